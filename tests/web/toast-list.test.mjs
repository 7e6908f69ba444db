// A toast and the open list of a select: whichever shows first, the toast lies
// clear of the list, and a pointer at each row in view reaches that row.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, shot, holdToasts, dialogShown } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// A short toast goes beside the control it is about where it can; a long one
// further off.
const TEXTS = { short: '同步失败', long: '保存失败：本地数据文件暂时无法写入，请稍后重试；若多次失败，请检查磁盘空间后重新打开客户端' };

const notify = (page, text) => page.evaluate(async (t) => (await import('./vendor/components.js')).notify(t, { error: true }), text);

// The open list against the toast: whether they meet, and the rows in view
// that a pointer at their centre misses.
const facts = (page) => page.evaluate(() => {
  const list = document.getElementById('ui-select-list');
  const t = document.getElementById('toast').getBoundingClientRect();
  const l = list.getBoundingClientRect();
  const meets = t.left < l.right && l.left < t.right && t.top < l.bottom && l.top < t.bottom;
  const missed = [];
  const rows = [...list.querySelectorAll('[role="option"]')];
  for (const row of rows) {
    const r = row.getBoundingClientRect();
    const y = (r.top + r.bottom) / 2;
    if (y < l.top || y > l.bottom) continue;
    const hit = document.elementFromPoint((r.left + r.right) / 2, y);
    if (hit !== row && !row.contains(hit)) missed.push(row.textContent);
  }
  return { rows: rows.length, meets, missed, toast: t.width > 0 && t.height > 0 };
});

// Selects whose list is drawn by the page, on a page and in a drawer.
const PLACES = [
  { what: 'the shop filter on the orders page', page: 'orders', select: '#account-filter' },
  {
    what: '租赁状态 in the booking drawer',
    page: 'rental',
    select: '#rental-status',
    async open(page) {
      await page.click('.rental-bar[data-id="O-1"]');
      await page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
    },
  },
  {
    // A small fixture: its list opens downwards over the toast's usual place.
    what: 'a select in the page whose list reaches the page\'s foot',
    page: 'orders',
    select: '#fixture-select',
    open: (page) => page.evaluate(() => {
      const s = document.createElement('select');
      s.id = 'fixture-select';
      s.setAttribute('aria-label', '示例');
      s.append(...Array.from({ length: 6 }, (_, i) => new Option(`选项 ${i + 1}`, String(i))));
      s.style.cssText = 'position: fixed; left: 520px; top: 400px; width: 200px';
      document.body.appendChild(s);
    }),
  },
  {
    what: '匹配方式 in the new rule dialog',
    page: 'rules',
    select: '#rule-mode',
    open: (page) => openDialog(page, '[data-action="new-rule"]'),
  },
  {
    what: '设备状态 in the new device dialog',
    page: 'devices',
    select: '#rental-device-status',
    open: (page) => openDialog(page, '.device-tools [data-action="rental-device-new"]'),
  },
  {
    what: '关联Pellow商品 in the new device dialog',
    page: 'devices',
    select: '#rental-device-item',
    open: (page) => openDialog(page, '.device-tools [data-action="rental-device-new"]'),
  },
  {
    // Too long to open below the select: it opens above, where a short toast
    // about the select would go.
    what: '关联Pellow商品 with twelve products, in the new device dialog',
    page: 'devices',
    select: '#rental-device-item',
    snapshot() {
      const snap = workspace();
      snap.items = Array.from({ length: 12 }, (_, i) => ({ id: `I-${i}`, accountId: 'live-1', title: `商品 ${i + 1}`, priceFen: 100, status: '在售', views: 0, browse: 0, want: 0 }));
      return snap;
    },
    open: (page) => openDialog(page, '.device-tools [data-action="rental-device-new"]'),
  },
];

// Opens a dialog, through the shop chooser where two shops are shown.
async function openDialog(page, opener) {
  await page.click(opener);
  await dialogShown(page);
  if (await page.$('#modal [data-action="confirm-account"]')) {
    await page.click('#modal [data-action="confirm-account"]');
    await page.waitForSelector('#modal select:not(#form-account)');
    await dialogShown(page);
  }
}

// A desktop's screen, larger than the window standing in it: a list may
// reach down to the window's foot, where the toast's usual place is.
const tallScreen = (page) => page.addInitScript(() => {
  for (const [name, value] of [['availHeight', 1200], ['height', 1200], ['availWidth', 1920], ['width', 1920]]) {
    Object.defineProperty(Screen.prototype, name, { get: () => value, configurable: true });
  }
});

describe('a toast beside an open select list', () => {
  for (const place of PLACES) {
    for (const [first, size] of [['toast', 'short'], ['list', 'short'], ['list', 'long']]) {
      test(`at 1050×700, ${place.what}, the ${first} shown first, a ${size} toast: it covers no row`, async () => {
        const LONG = TEXTS[size];
        const p = await openWorkspace(server, {}, place.snapshot ? place.snapshot() : workspace(), { width: 1050, height: 700, setup: tallScreen });
        try {
          await goTo(p.page, place.page);
          if (place.open) await place.open(p.page);
          await holdToasts(p.page);
          const openList = async () => {
            await p.page.click(place.select);
            await p.page.waitForSelector('#ui-select-list [role="option"]');
          };
          if (first === 'toast') { await notify(p.page, LONG); await openList(); } else { await openList(); await notify(p.page, LONG); }
          await until(async () => (await toastOf(p.page))?.text === LONG);
          // A toast moved after the list opened settles within a frame or two.
          const f = await until(async () => {
            const now = await facts(p.page);
            return !now.meets && now.missed.length === 0 ? now : null;
          }, 5000) || await facts(p.page);
          await shot(p.page, `toast-over-list-${place.select.slice(1)}${place.snapshot ? '-long' : ''}-${first}-first-${size}-1050x700`);
          assert.ok(f.rows > 1, JSON.stringify(f));
          assert.equal(f.toast, true);
          assert.deepEqual({ meets: f.meets, missed: f.missed }, { meets: false, missed: [] });
          assert.equal(await p.page.evaluate(() => !!document.getElementById('ui-select-list')), true, 'the list stays open');
          assert.deepEqual(p.errors, []);
        } finally { await p.close(); }
      });
    }
  }
});
