// Layout under long lists, in chromium with a scripted bridge: the booking's
// device list as one keyboard stop, the devices paging bar at its card's foot,
// controls beside a long list keeping their height, and the select's focus look.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, shot, ROOT } from './support/page.mjs';
import { workspace, openWorkspace, goTo, text } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (routes, initial, options) => openWorkspace(server, routes, initial, options);
const squeezed = fs.readFileSync(path.join(ROOT, 'tests/web/fixtures/squeezed-controls.js'), 'utf8');
const squeezedControls = (page) => page.evaluate(`(${squeezed})()`);

function manyDevices(count) {
  const snap = workspace();
  snap.rentalDevices.push(...Array.from({ length: count }, (_, i) => ({
    id: `m${i}`, accountId: 'live-1', name: `镜头 ${i}`, serialNumber: `M-${String(i).padStart(3, '0')}`, status: 'ready', tags: [], version: 1,
  })));
  return snap;
}

describe('the booking\'s device list', () => {
  test('is one Tab stop: the arrows, Home and End move in it, Space turns a device on, Tab goes on to the dates', async () => {
    const snap = manyDevices(300);
    const p = await open({ rental_save: (payload) => payload }, snap);
    const focused = () => p.page.evaluate(() => {
      const a = document.activeElement;
      const box = document.getElementById('rental-device-ids');
      const row = a?.closest('[role="row"]');
      const r = a?.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return {
        device: a?.dataset?.device ?? null,
        row: row ? Number(row.getAttribute('aria-rowindex')) : null,
        stops: [...box.querySelectorAll('[data-device]')].filter((el) => el.tabIndex >= 0).map((el) => el.dataset.device),
        inView: !!r && r.top >= b.top - 1 && r.bottom <= b.bottom + 1,
      };
    });
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-device-ids [data-device="d1"]');
      assert.deepEqual(await p.page.evaluate(() => {
        const box = document.getElementById('rental-device-ids');
        return [box.getAttribute('role'), box.getAttribute('aria-rowcount'), box.querySelector('[role="row"] [role="gridcell"] input[role="switch"]') !== null];
      }), ['grid', '301', true]);
      // The booking's own device is the list's one stop.
      await p.page.focus('#drawer #rental-device-ids [data-device="d1"]');
      assert.deepEqual(await focused(), { device: 'd1', row: 1, stops: ['d1'], inView: true });
      await p.page.keyboard.press('ArrowDown');
      assert.deepEqual(await focused(), { device: 'm0', row: 2, stops: ['m0'], inView: true });
      await p.page.keyboard.press('Space');
      await until(() => p.page.evaluate(() => document.querySelector('[data-device="m0"]').checked));
      // End reaches the last device though it was not drawn yet.
      await p.page.keyboard.press('End');
      assert.deepEqual(await focused(), { device: 'm299', row: 301, stops: ['m299'], inView: true });
      await p.page.keyboard.press('ArrowUp');
      assert.equal((await focused()).device, 'm298');
      await p.page.keyboard.press('PageUp');
      const paged = await focused();
      assert.ok(paged.row < 300 && paged.inView, JSON.stringify(paged));
      await p.page.keyboard.press('Home');
      assert.deepEqual(await focused(), { device: 'd1', row: 1, stops: ['d1'], inView: true });
      // Past the ends the focus stays put.
      await p.page.keyboard.press('ArrowUp');
      assert.equal((await focused()).device, 'd1');
      // One Tab leaves the list for the first date; Shift+Tab comes back to where it was.
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement?.closest('#rental-ship') !== null || document.activeElement?.id === 'rental-ship'), true);
      await p.page.keyboard.press('Shift+Tab');
      assert.equal((await focused()).device, 'm0');
      await p.page.click('#drawer [data-action="rental-save"]');
      await until(() => p.bridge.count('rental_save') === 1);
      assert.deepEqual(p.bridge.of('rental_save')[0].payload.deviceIds, ['d1', 'm0']);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('long groups of like controls', () => {
  // Per group: where it lies, and the controls in it that Tab stops at.
  const stops = (page, box) => page.evaluate((b) => [...document.querySelectorAll(`${b} [data-action]`)]
    .filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0).map((el) => `${el.dataset.action}:${el.dataset.id ?? el.dataset.group}`), box);
  const at = (page) => page.evaluate(() => { const a = document.activeElement; return `${a?.dataset?.action}:${a?.dataset?.id ?? a?.dataset?.group}`; });

  for (const [where, box, first, keys] of [
    ['devices', '.device-table tbody', 'rental-device:d1', [['ArrowRight', 'rental-device-schedule:d1'], ['ArrowDown', 'rental-device-schedule:d2'], ['ArrowLeft', 'rental-device:d2'], ['End', 'rental-device-schedule:m22'], ['Home', 'rental-device:d1']]],
    ['devices', '.device-group-list', 'rental-manage-group:all', [['ArrowDown', 'rental-manage-group:ungrouped'], ['ArrowDown', 'rental-manage-group:group:相机'], ['ArrowUp', 'rental-manage-group:ungrouped']]],
    ['rental', '.rental-grid', 'rental-device:d1', [['ArrowRight', 'rental-detail:O-1'], ['ArrowDown', 'rental-device:d2'], ['ArrowUp', 'rental-device:d1'], ['End', 'rental-device:m22']]],
  ]) {
    test(`${box} on the ${where} page is one Tab stop, moved through with the arrow keys`, async () => {
      const p = await open({}, manyDevices(60), { width: 1440, height: 900 });
      try {
        await goTo(p.page, where);
        assert.deepEqual(await stops(p.page, box), [first]);
        await p.page.focus(`${box} [tabindex="0"]`);
        for (const [key, expected] of keys) {
          await p.page.keyboard.press(key);
          assert.equal(await at(p.page), expected, key);
          assert.deepEqual(await stops(p.page, box), [expected], key);
        }
        // Tab leaves the group for the next control outside it.
        await p.page.keyboard.press('Tab');
        assert.equal(await p.page.evaluate((b) => !!document.activeElement && !document.activeElement.closest(b), box), true);
        // The group keeps its stop through a redraw.
        await p.page.keyboard.press('Shift+Tab');
        assert.equal(await at(p.page), keys[keys.length - 1][1]);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});

describe('the devices page', () => {
  test('keeps its paging bar at the card\'s foot, for a short list as for a long one', async () => {
    const p = await open({}, manyDevices(60), { width: 1440, height: 900 });
    const place = () => p.page.evaluate(() => {
      const card = document.querySelector('.device-card').getBoundingClientRect();
      const bar = document.querySelector('.device-card > .list-pagination').getBoundingClientRect();
      const rows = document.querySelector('.device-list').getBoundingClientRect();
      return { foot: Math.round(card.bottom - bar.bottom), above: Math.round(bar.top - rows.bottom), text: document.querySelector('.list-pagination span').textContent };
    });
    try {
      await goTo(p.page, 'devices');
      assert.deepEqual(await place(), { foot: 1, above: 0, text: '共 62 台设备 · 当前 1–25' });
      await p.page.fill('#device-management-query input', 'M-00');
      await p.page.keyboard.press('Enter');
      await until(async () => (await text(p.page, '.list-pagination span')) === '共 10 台设备 · 当前 1–10');
      assert.deepEqual(await place(), { foot: 1, above: 0, text: '共 10 台设备 · 当前 1–10' });
      await shot(p.page, 'devices-short-list-1440x900');
    } finally { await p.close(); }
  });
});

describe('controls beside a long list', () => {
  const replies = (count) => Array.from({ length: count }, (_, i) => ({
    id: `q${i}`, accountId: 'live-1', name: `回复 ${i}`, group: i % 2 ? '售后' : '售前', shortcut: `k${i}`, text: '您好，今天下单今天发货，顺丰包邮。'.repeat(3),
  }));
  for (const [width, height, count] of [[1050, 700, 12], [1920, 1080, 7]]) {
    test(`keep their own height in the quick replies at ${width}×${height} with ${count} replies, and the group filter still filters`, async () => {
      const snap = workspace();
      snap.sessions = [{ id: 's1', accountId: 'live-1', buyer: '阿白', buyerId: 'buyer-s5', lastText: '在吗', time: Date.now(), unread: 0, source: 'im', sessionType: 1, messagePage: { hasMore: false } }];
      snap.quickReplies = replies(count);
      const p = await open({}, snap, { width, height });
      try {
        await goTo(p.page, 'chat');
        await p.page.click('.session[data-session]');
        await p.page.click('[data-desk-launch="quick"]');
        await p.page.waitForSelector('.desk-panel:not([hidden]) #desk-group');
        const sizes = await p.page.evaluate(() => {
          const body = document.getElementById('desk-body');
          return {
            group: document.getElementById('desk-group').getBoundingClientRect().height,
            search: document.getElementById('desk-search').getBoundingClientRect().height,
            scrolls: body.scrollHeight > body.clientHeight,
          };
        });
        await shot(p.page, `quick-replies-${width}x${height}`);
        assert.equal(sizes.scrolls, true, 'the list is longer than the panel');
        assert.ok(sizes.group >= 28 && Math.abs(sizes.group - sizes.search) <= 1, JSON.stringify(sizes));
        assert.deepEqual(await squeezedControls(p.page), []);
        await p.page.selectOption('#desk-group', '售后');
        await until(() => p.page.evaluate(() => [...document.querySelectorAll('#desk-body .reply-card small:first-of-type')].every((s) => s.textContent.startsWith('售后'))));
      } finally { await p.close(); }
    });
  }

  test('keep their own height on every page at the smallest window', async () => {
    const snap = manyDevices(60);
    snap.sessions = [{ id: 's1', accountId: 'live-1', buyer: '阿白', buyerId: 'buyer-s5', lastText: '在吗', time: Date.now(), unread: 0, source: 'im', sessionType: 1, messagePage: { hasMore: false } }];
    snap.quickReplies = replies(12);
    const p = await open({}, snap, { width: 1050, height: 700 });
    try {
      for (const page of ['home', 'orders', 'items', 'rules', 'accounts', 'logs', 'rental', 'devices', 'chat']) {
        const entry = await p.page.$(`.nav-item[data-page="${page}"]`);
        if (!entry) continue;
        await goTo(p.page, page);
        assert.deepEqual(await squeezedControls(p.page), [], page);
      }
    } finally { await p.close(); }
  });
});

describe('a select', () => {
  test('shows the field\'s own focus look, not the loud ring, whether clicked or reached by Tab', async () => {
    const p = await open({}, manyDevices(3), { width: 1440, height: 900 });
    // Once the field's transitions are done.
    const look = async () => {
      await until(() => p.page.evaluate(() => document.getElementById('device-management-status').getAnimations().length === 0));
      return p.page.evaluate(() => {
      const s = document.getElementById('device-management-status');
      const c = getComputedStyle(s);
      return { focused: document.activeElement === s, outline: c.outlineStyle === 'none' || parseFloat(c.outlineWidth) === 0 ? 'none' : `${c.outlineWidth} ${c.outlineColor}`, ring: c.boxShadow !== 'none', border: c.borderTopColor };
      });
    };
    try {
      await goTo(p.page, 'devices');
      const rest = (await look()).border;
      await p.page.click('#device-management-status');
      await p.page.keyboard.press('Escape');
      const clicked = await look();
      assert.equal(clicked.focused, true);
      assert.equal(clicked.outline, 'none');
      assert.equal(clicked.ring, true);
      assert.notEqual(clicked.border, rest);
      // From the keyboard the same look: still plain to see.
      await p.page.focus('[data-action="rental-manage-search"]');
      await p.page.keyboard.press('Tab');
      const tabbed = await look();
      assert.deepEqual(tabbed, clicked);
    } finally { await p.close(); }
  });
});
