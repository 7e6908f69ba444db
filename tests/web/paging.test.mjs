// Paging from the keyboard and the mouse, and the text a user typed, through
// the redraws the business pages make.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, dialogShown, fillField, shot } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf, text } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// 160 more orders and 80 more devices: four pages of each list.
function longWorkspace() {
  const snap = workspace();
  for (let i = 0; i < 160; i += 1) {
    snap.orders.push({ id: `O-${1000 + i}`, accountId: 'live-1', title: `订单 ${i}`, buyer: '小林', amountFen: 100 + i, status: i % 2 ? '待发货' : '交易成功', updatedAt: 1000 - i });
  }
  for (let i = 0; i < 80; i += 1) {
    snap.rentalDevices.push({ id: `g${i}`, accountId: 'live-1', name: `镜头 ${String(i).padStart(2, '0')}`, serialNumber: `L-${100 + i}`, status: 'ready', group: i % 2 ? '镜头' : '灯光', tags: [], version: 1 });
  }
  return snap;
}

const focusedMatches = (page, sel) => page.evaluate((s) => !!document.activeElement?.matches?.(s), sel);
const focusedNow = (page) => page.evaluate(() => { const a = document.activeElement; return a ? a.outerHTML.slice(0, 120) : 'nothing'; });
async function focusIsOn(page, sel) {
  if (!await until(() => focusedMatches(page, sel), 5000)) assert.fail(`the focus is not on ${sel} but on ${await focusedNow(page)}`);
}
// The focus, once the command has ended and every redraw has settled.
async function idle(page) {
  await page.waitForFunction(() => !document.body.classList.contains('busy'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
const pageText = (page) => text(page, '.pagination-page');

// [page, 下一页's command, the list's scrolling box or '' for the window, its
// first row, a control over the list that must stay in reach]
const LISTS = [
  ['orders', 'orders-page-next', '', '.order-table tbody tr', 'wa-button[data-status="待发货"]'],
  ['devices', 'rental-manage-next', '.device-list', '.device-table tbody tr', '[data-action="rental-manage-search"]'],
  ['rental', 'rental-devices-next', '.rental-calendar', '.rental-row:not(.rental-head)', '[data-action="rental-search"]'],
];

describe('paging', () => {
  for (const [key, next, scroller, firstRow, control] of LISTS) {
    test(`${key}: Enter twice on 下一页 moves two pages on with the focus kept, each shown from its first row`, async () => {
      const p = await openWorkspace(server, {}, longWorkspace(), { width: 1050, height: 700 });
      try {
        await goTo(p.page, key);
        assert.equal(await pageText(p.page), '1 / 4');
        for (const expected of ['2 / 4', '3 / 4']) {
          // The list scrolled to its end, where 下一页 is.
          await p.page.evaluate((box) => {
            const el = box ? document.querySelector(box) : document.scrollingElement;
            el.scrollTop = el.scrollHeight;
          }, scroller);
          await p.page.focus(`[data-action="${next}"]`);
          await p.page.keyboard.press('Enter');
          await p.page.waitForFunction((t) => document.querySelector('.pagination-page')?.textContent === t, expected);
          await idle(p.page);
          await focusIsOn(p.page, `[data-action="${next}"]`);
          // The new page's first row is in sight, below whatever sticks over the
          // list, and the control over the list is there to be clicked.
          const seen = await p.page.evaluate(([box, row, over]) => {
            const reached = (el, sel) => {
              const r = el.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 60), r.top + r.height / 2);
              return !!hit && !!hit.closest(sel);
            };
            const first = document.querySelector(row);
            const frame = box ? document.querySelector(box).getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
            const r = first.getBoundingClientRect();
            return { inside: r.top >= frame.top && r.top + r.height / 2 <= frame.bottom, onTop: reached(first, row), control: reached(document.querySelector(over), over) };
          }, [scroller, firstRow, control]);
          assert.deepEqual(seen, { inside: true, onTop: true, control: true }, `${key} at ${expected}`);
        }
        await shot(p.page, `paging-${key}`);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('Enter twice on 后 14 天 moves the board 28 days on with the focus kept', async () => {
    const p = await openWorkspace(server, {}, longWorkspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'rental');
      const begin = async () => (await text(p.page, '.rental-range')).split(' — ')[0];
      const first = await begin();
      await p.page.focus('[data-action="rental-next"]');
      for (const days of [14, 28]) {
        await p.page.keyboard.press('Enter');
        await until(async () => (await begin()) !== first && Math.round((Date.parse(await begin()) - Date.parse(first)) / 86400000) === days);
        await idle(p.page);
        await focusIsOn(p.page, '[data-action="rental-next"]');
      }
      assert.equal(Math.round((Date.parse(await begin()) - Date.parse(first)) / 86400000), 28);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

// A field's shown text, as the component holds it.
const valueOf = (page, id) => page.evaluate((i) => String(document.getElementById(i)?.value ?? ''), id);

describe('typed text survives redraws that are not about it', () => {
  // A save in another window: this one reloads and redraws.
  async function savedElsewhere(p) {
    const before = p.bridge.count('snapshot');
    await p.emit('workspace-changed', { source: 'chat-live-1-s1' });
    await until(() => p.bridge.count('snapshot') > before);
    await idle(p.page);
  }

  test('the devices search keeps what was typed through a group click, a device save and a save elsewhere; 搜索 applies it and 重置 clears it', async () => {
    const p = await openWorkspace(server, { rental_device_save: (x) => x }, longWorkspace(), { width: 1050, height: 700 });
    const count = () => text(p.page, '.device-count');
    try {
      await goTo(p.page, 'devices');
      await fillField(p.page, 'device-management-query', '镜头 0');
      const redraws = [
        ['a group click', async () => {
          await p.page.click('[data-action="rental-manage-group"][data-group="group:灯光"]');
          await until(async () => (await count()) === '40 / 82 台');
        }],
        ['a device saved', async () => {
          await p.page.click('[data-action="rental-device"][data-id="g0"]');
          await dialogShown(p.page);
          await p.page.click('[data-action="rental-device-save"]');
          await until(async () => (await toastOf(p.page))?.text === '设备已保存');
        }],
        ['a save in another window', () => savedElsewhere(p)],
      ];
      for (const [what, redraw] of redraws) {
        await redraw();
        await idle(p.page);
        assert.equal(await valueOf(p.page, 'device-management-query'), '镜头 0', what);
      }
      // Not applied yet: the group alone narrows the list.
      assert.equal(await count(), '40 / 82 台');
      await shot(p.page, 'typed-devices');
      await p.page.click('[data-action="rental-manage-search"]');
      await until(async () => (await count()) === '5 / 82 台');
      await p.page.click('[data-action="rental-manage-reset"]');
      await until(async () => (await count()) === '82 / 82 台');
      assert.equal(await valueOf(p.page, 'device-management-query'), '');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('the board search keeps what was typed through a booking save, 后 14 天 and a save elsewhere; 搜索 applies it', async () => {
    const p = await openWorkspace(server, { rental_save: (x) => x }, longWorkspace(), { width: 1050, height: 700 });
    const rows = () => p.page.evaluate(() => document.querySelectorAll('.rental-row:not(.rental-head)').length);
    try {
      await goTo(p.page, 'rental');
      await fillField(p.page, 'rental-device-query', 'L-10');
      const redraws = [
        ['a booking saved', async () => {
          await p.page.click('.rental-bar[data-id="O-1"]');
          await p.page.waitForSelector('#drawer #rental-note');
          await p.page.click('#drawer [data-action="rental-save"]');
          await until(async () => (await toastOf(p.page))?.text === '租赁排期已保存');
          await p.page.click('#drawer [data-action="rental-drawer-close"]');
          await p.page.waitForFunction(() => !document.querySelector('#drawer wa-drawer'));
        }],
        ['后 14 天', () => p.page.click('[data-action="rental-next"]')],
        ['a save in another window', () => savedElsewhere(p)],
      ];
      for (const [what, redraw] of redraws) {
        await redraw();
        await idle(p.page);
        assert.equal(await valueOf(p.page, 'rental-device-query'), 'L-10', what);
        assert.equal(await rows(), 25, what);
      }
      await shot(p.page, 'typed-board');
      await p.page.click('[data-action="rental-search"]');
      // L-100 .. L-109 and L-10 itself is no serial: ten devices.
      await until(async () => (await rows()) === 10);
      assert.equal(await valueOf(p.page, 'rental-device-query'), 'L-10');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('Enter in the devices search and in the board search applies it, as 搜索 does', async () => {
    const cases = [
      { page: 'devices', field: 'device-management-query', text: '镜头 0',
        shown: () => text(p.page, '.device-count'), before: '82 / 82 台', after: '10 / 82 台' },
      // L-100 .. L-109 and L-10 itself is no serial: ten devices.
      { page: 'rental', field: 'rental-device-query', text: 'L-10',
        shown: () => p.page.evaluate(() => String(document.querySelectorAll('.rental-row:not(.rental-head)').length)), before: '25', after: '10' },
    ];
    const p = await openWorkspace(server, {}, longWorkspace());
    try {
      for (const c of cases) {
        await goTo(p.page, c.page);
        await until(async () => (await c.shown()) === c.before);
        await fillField(p.page, c.field, c.text);
        await p.page.locator(`#${c.field} input`).press('Enter');
        assert.ok(await until(async () => (await c.shown()) === c.after), `${c.page}: ${await c.shown()}`);
        assert.equal(await valueOf(p.page, c.field), c.text, c.page);
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a typed 同步页码 stays while the search box is typed in, and 同步商品 syncs that page', async () => {
    const p = await openWorkspace(server, { sync_items: () => ({ count: 0 }) });
    try {
      await goTo(p.page, 'items');
      await fillField(p.page, 'item-page', '3');
      await fillField(p.page, 'search', '相');
      await idle(p.page);
      assert.equal(await valueOf(p.page, 'item-page'), '3');
      await p.page.click('[data-action="sync-items"]');
      await p.page.click('#modal [data-action="confirm-account"]');
      await until(() => p.bridge.count('sync_items') === 1);
      assert.equal(p.bridge.of('sync_items')[0].payload.page, 3);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
