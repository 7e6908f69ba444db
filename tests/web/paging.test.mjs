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
