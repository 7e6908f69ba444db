// The rental board's commands, its schedule dialog and booking drawer, and the device dialog,
// in chromium with a scripted bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, dialogShown, fillField, shot } from './support/page.mjs';
import { HOSTILE, today, shop, workspace, openWorkspace, goTo, toastOf, text, addDays } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (routes, initial, options) => openWorkspace(server, routes, initial, options);

describe('rental commands', () => {
  test('switching rental mode off asks first; on goes straight', async () => {
    let snap = workspace();
    const p = await open({
      snapshot: () => snap,
      rental_settings_save: ({ accountId, enabled }) => {
        snap = { ...snap, rentalSettings: [{ id: accountId, accountId, enabled }] };
        return snap.rentalSettings[0];
      },
    });
    try {
      await goTo(p.page, 'accounts');
      await p.page.click('[data-action="rental-toggle"][data-account="live-1"]');
      await p.page.waitForSelector('#modal .confirm-copy');
      assert.equal(p.bridge.count('rental_settings_save'), 0);
      await p.page.click('#modal [data-action="confirm-operation"]');
      await until(async () => (await toastOf(p.page))?.text === '租赁模式已关闭');
      // Without a rental shop the board and devices entries leave the navigation.
      const nav = await p.page.evaluate(() => [...document.querySelectorAll('.nav-item')].map((b) => b.getAttribute('data-page')));
      assert.equal(nav.includes('rental') || nav.includes('devices'), false);
      await p.page.click('[data-action="rental-toggle"][data-account="live-1"]');
      await until(async () => (await toastOf(p.page))?.text === '租赁模式已开启');
      // Each stands on the setting it was turned from.
      assert.deepEqual(p.bridge.of('rental_settings_save').map((c) => [c.payload.enabled, c.payload.base]), [[false, { enabled: true }], [true, { enabled: false }]]);
    } finally { await p.close(); }
  });

  test('a new booking warns of a conflict as devices are chosen; a refused save keeps the dialog with the reason', async () => {
    const snap = workspace();
    snap.orders.push({ id: 'O-NEW', accountId: 'live-1', title: '新订单', buyer: '小王', amountFen: 100, status: '待发货' });
    const p = await open({ snapshot: snap, rental_save: () => { throw new Error('设备 SN-1 与订单 O-1 冲突（x 至 y）'); } });
    try {
      await goTo(p.page, 'rental');
      await p.page.click('[data-action="rental-new"]');
      await p.page.click('#modal [data-action="confirm-account"]');
      await p.page.waitForSelector('#rental-order-pick');
      assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('#rental-order-pick option')].map((o) => o.getAttribute('value'))), ['O-NEW']);
      await p.page.click('#modal [data-action="rental-pick"]');
      await p.page.waitForSelector('#rental-device-ids');
      assert.equal(await text(p.page, '#rental-form-feedback'), '设备占用包含发出与回库当天；保存时会再次检查。');
      await p.page.click('#rental-device-ids [data-device="d1"]');
      await until(async () => (await text(p.page, '#rental-form-feedback')).startsWith('排期冲突：'));
      // Both stored bookings of d1 overlap the default days; the crafted order id stays text.
      assert.equal(await text(p.page, '#rental-form-feedback'), `排期冲突：O-1（${today} 至 ${addDays(today, 2)}）、${HOSTILE}（${addDays(today, 2)} 至 ${addDays(today, 4)}）`);
      await p.page.click('#modal [data-action="rental-save"]');
      assert.equal((await until(async () => { const t = await toastOf(p.page); return t?.error && t; }))?.text, '设备 SN-1 与订单 O-1 冲突（x 至 y）');
      assert.equal(await text(p.page, '#rental-form-feedback'), '设备 SN-1 与订单 O-1 冲突（x 至 y）');
      const sent = p.bridge.of('rental_save')[0].payload;
      assert.deepEqual([sent.orderId, sent.version, sent.status, sent.deviceIds], ['O-NEW', 0, 'reserved', ['d1']]);
    } finally { await p.close(); }
  });

  test('a finished booking opens read-only with its closing time once, in the local zone', async () => {
    const snap = workspace();
    Object.assign(snap.rentals[0], { status: 'completed', closedAt: Date.UTC(2026, 0, 31, 16, 30) });
    // Berlin is UTC+1: the local time is 17:30 on the 31st, where Shanghai would read 00:30 on the 1st.
    const p = await open({}, snap, { timezoneId: 'Europe/Berlin' });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="rental-order"][data-id="O-1"]');
      await p.page.waitForSelector('#drawer .rental-milestones');
      const facts = await p.page.evaluate(() => {
        const terms = [...document.querySelectorAll('#drawer .rental-milestones dt')];
        const closed = terms.find((t) => t.textContent === '结束于');
        return {
          label: document.querySelector('#drawer wa-drawer').label,
          closed: closed?.nextElementSibling.textContent,
          mentions: document.querySelector('#drawer .drawer-body').textContent.split('结束于').length - 1,
          fields: !!document.querySelector('#drawer #rental-status'),
        };
      });
      assert.deepEqual(facts, { label: '租赁历史', closed: '2026/01/31 17:30', mentions: 1, fields: false });
    } finally { await p.close(); }
  });

  test('the booking drawer shows the tracking number; a finished status is never checked for conflicts', async () => {
    const snap = workspace();
    Object.assign(snap.orders[0], { trackingNo: 'SF1234567890', logisticsCompany: '顺丰速运' });
    const p = await open({}, snap);
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-status');
      const info = await p.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#drawer .detail-list dt')]
        .map((t) => [t.textContent, t.nextElementSibling.textContent])));
      assert.deepEqual([info['物流公司'], info['物流单号']], ['顺丰速运', 'SF1234567890']);
      await shot(p.page, 'booking-drawer');
      // The other booking of d1 meets this one on its return day.
      const feedback = () => p.page.evaluate(() => {
        const line = document.getElementById('rental-form-feedback');
        return { text: line.textContent, warning: line.classList.contains('warning') };
      });
      assert.equal((await feedback()).warning, true);
      const cases = [
        ['completed', '保存表示设备已实际回库，将释放占用并保留租赁历史。', false],
        ['returned', '保存表示设备已实际回库，将释放占用并保留租赁历史。', false],
        ['cancelled', '保存后取消预约并释放设备占用。', false],
        ['paid', `排期冲突：${HOSTILE}（${addDays(today, 2)} 至 ${addDays(today, 4)}）`, true],
      ];
      for (const [status, expected, warning] of cases) {
        await p.page.evaluate((v) => {
          const select = document.getElementById('rental-status');
          select.value = v;
          select.dispatchEvent(new Event('change', { bubbles: true }));
        }, status);
        assert.deepEqual(await feedback(), { text: expected, warning }, status);
      }
    } finally { await p.close(); }
  });

  test('a switch turned on by hand is on in colour too; the booking\'s own device leads a list of 270, drawn as it scrolls and saved whole', async () => {
    const snap = workspace();
    snap.rentalDevices.push(...Array.from({ length: 270 }, (_, i) => ({
      id: `m${i}`, accountId: 'live-1', name: `镜头 ${i}`, serialNumber: `M-${String(i).padStart(3, '0')}`, status: 'ready', tags: [], version: 1,
    })));
    snap.rentals[0].deviceIds = ['m200'];
    const p = await open({ rental_save: (payload) => payload }, snap);
    try {
      await goTo(p.page, 'rental');
      await p.page.fill('#rental-device-query input', 'M-200');
      await p.page.click('[data-action="rental-search"]');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-device-ids [data-device="m200"]');
      // Each device is a native switch that says its state to assistive technology.
      const state = (device) => p.page.evaluate((d) => {
        const box = document.getElementById('rental-device-ids');
        const sw = box.querySelector(`[data-device="${d}"]`);
        const a = box.getBoundingClientRect();
        const b = sw.getBoundingClientRect();
        return {
          checked: sw.checked,
          said: `${sw.getAttribute('role')}:${sw.getAttribute('aria-checked')}`,
          track: getComputedStyle(sw).backgroundColor,
          inView: b.top >= a.top && b.bottom <= a.bottom,
        };
      }, device);
      const ON = 'rgb(233, 201, 79)';
      const OFF = 'rgb(221, 227, 233)';
      assert.deepEqual(await state('m200'), { checked: true, said: 'switch:true', track: ON, inView: true });
      assert.deepEqual(await state('d1'), { checked: false, said: 'switch:false', track: OFF, inView: true });
      await p.page.click('#rental-device-ids [data-device="d1"]');
      await until(async () => (await state('d1')).track === ON);
      assert.deepEqual(await state('d1'), { checked: true, said: 'switch:true', track: ON, inView: true });
      // The switch's text toggles it too, as the library's label did.
      await p.page.click('#rental-device-ids label:has([data-device="m200"]) span');
      await until(async () => (await state('m200')).track === OFF);
      assert.deepEqual(await state('m200'), { checked: false, said: 'switch:false', track: OFF, inView: true });
      // The keyboard turns it back on; the list holds no library component, one per device.
      await p.page.focus('#rental-device-ids [data-device="m200"]');
      await p.page.keyboard.press('Space');
      await until(async () => (await state('m200')).track === ON);
      assert.deepEqual(await state('m200'), { checked: true, said: 'switch:true', track: ON, inView: true });
      // Only the list's first part is drawn; the rest comes as it scrolls, and
      // the switches turned on before stay on.
      const drawn = () => p.page.evaluate(() => document.querySelectorAll('#rental-device-ids input[role="switch"]').length);
      assert.ok(await drawn() < 271, 'the whole list is not drawn at once');
      await until(async () => {
        await p.page.evaluate(() => { const box = document.getElementById('rental-device-ids'); box.scrollTop = box.scrollHeight; });
        return await drawn() === 271;
      });
      assert.deepEqual(await p.page.evaluate(() => {
        const box = document.getElementById('rental-device-ids');
        return [box.querySelectorAll('input[role="switch"][aria-label]').length, [...box.querySelectorAll('*')].filter((el) => el.tagName.includes('-')).length,
          new Set([...box.querySelectorAll('[data-device]')].map((el) => el.dataset.device)).size];
      }), [271, 0, 271]);
      assert.deepEqual(await state('m200'), { checked: true, said: 'switch:true', track: ON, inView: false });
      await p.page.click('#rental-device-ids [data-device="m269"]');
      await p.page.click('#drawer [data-action="rental-save"]');
      await until(() => p.bridge.count('rental_save') === 1);
      assert.deepEqual(p.bridge.of('rental_save')[0].payload.deviceIds, ['m200', 'd1', 'm269']);
    } finally { await p.close(); }
  });

  test('the devices page counts again from the records a save brings back: bookings in progress and groups', async () => {
    let current = workspace();
    const p = await open({ snapshot: () => current, rental_device_save: (x) => x });
    const line = (id) => p.page.evaluate((d) => document.querySelector(`[data-action="rental-device"][data-id="${d}"]`).closest('tr').querySelector('small:last-child').textContent, id);
    const groups = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.device-groups .group-item'), (b) => b.textContent.trim()));
    try {
      await goTo(p.page, 'devices');
      assert.equal(await line('d1'), '2 笔进行中');
      assert.deepEqual(await groups(), ['全部设备 · 2', '未分组 · 1', '相机 · 1']);
      // The next snapshot has one of d1's bookings cancelled and d2 in a group.
      const next = workspace();
      next.rentals[0].status = 'cancelled';
      next.rentalDevices[1].group = '相机';
      current = next;
      await p.page.click('[data-action="rental-device"][data-id="d1"]');
      await dialogShown(p.page);
      await p.page.click('[data-action="rental-device-save"]');
      await until(async () => (await toastOf(p.page))?.text === '设备已保存');
      await until(async () => (await line('d1')) === '1 笔进行中');
      assert.deepEqual(await groups(), ['全部设备 · 2', '未分组 · 0', '相机 · 2']);
    } finally { await p.close(); }
  });

  test('a device is saved with its tags parsed; too many tags stop it', async () => {
    // A still clock keeps the refusal's toast up however slowly a loaded machine looks.
    const p = await open({ rental_device_save: (x) => x }, workspace(), { clock: Date.now() });
    try {
      await goTo(p.page, 'devices');
      await p.page.click('[data-action="rental-device"][data-id="d1"]');
      await p.page.waitForSelector('#rental-device-tags');
      await dialogShown(p.page);
      // Filled until the component holds it: an early fill leaves the old tags, and the save then goes through.
      await fillField(p.page, 'rental-device-tags', Array.from({ length: 13 }, (_, i) => `t${i}`).join(','));
      await p.page.click('[data-action="rental-device-save"]');
      assert.equal((await until(async () => { const t = await toastOf(p.page); return t?.error && t; }))?.text, '每台设备最多 12 个标签');
      assert.equal(p.bridge.count('rental_device_save'), 0);
      await fillField(p.page, 'rental-device-tags', '热门, 热门；全画幅');
      await p.page.click('[data-action="rental-device-save"]');
      await until(() => p.bridge.count('rental_device_save') === 1);
      const sent = p.bridge.of('rental_device_save')[0].payload;
      assert.deepEqual([sent.id, sent.version, sent.serialNumber, sent.tags, sent.group], ['d1', 1, 'SN-1', ['热门', '全画幅'], '相机']);
      await until(async () => (await toastOf(p.page))?.text === '设备已保存');
    } finally { await p.close(); }
  });
});
