// The look of the business pages where a rule can be measured: field heights and padding,
// tool rows that keep to one row, table cells on one centre line, cards that keep their
// drawings and tiles in place, and controls that keep apart. The rules are the shared
// page script the program's GUI tests apply too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, dialogShown, shot } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (initial, options) => openWorkspace(server, {}, initial, options);

const LOOK = fs.readFileSync(new URL('./fixtures/look.js', import.meta.url), 'utf8');
// The faults of the named rules on what the page shows.
const faults = (page, ...rules) => page.evaluate(`(${LOOK})(${JSON.stringify(rules)})`);

// One page tried at several widths: the layout has followed once two frames are drawn.
async function resize(page, width, height) {
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Enough devices for a three-digit count in the devices tool row.
function manyDevices() {
  const snap = workspace();
  snap.rentalDevices.push(...Array.from({ length: 120 }, (_, i) => ({
    id: `m${i}`, accountId: 'live-1', name: `设备 ${i}`, serialNumber: `M-${i}`, status: 'ready', group: `分组${i % 4}`, tags: [`标签${i % 5}`], version: 1,
  })));
  return snap;
}

describe('fields and tool rows', () => {
  test('search boxes are as high as the controls beside them, with room around their text', async () => {
    const p = await open(workspace(), { width: 1050, height: 700 });
    try {
      for (const page of ['orders', 'items', 'devices', 'rental']) {
        await goTo(p.page, page);
        const found = await p.page.evaluate(() => document.querySelectorAll('.search .ui-field').length);
        assert.equal(found, 1, page);
        assert.deepEqual(await faults(p.page, 'search'), [], page);
      }
    } finally { await p.close(); }
  });

  test('at the smallest window the devices and board tool rows keep every control on one row, the search hint whole', async () => {
    const p = await open(manyDevices(), { width: 1050, height: 700 });
    try {
      for (const page of ['devices', 'rental']) {
        await goTo(p.page, page);
        await shot(p.page, `tool-row-${page}-1050x700`);
        assert.deepEqual(await faults(p.page, 'toolRow'), [], page);
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('tables and cards', () => {
  test('every cell of an order row shares one vertical centre, on the home page and the orders page', async () => {
    const p = await open(workspace());
    try {
      for (const width of [1050, 1440]) {
        await resize(p.page, width, 900);
        for (const page of ['home', 'orders']) {
          await goTo(p.page, page);
          assert.equal(await p.page.evaluate(() => document.querySelectorAll('.order-table tbody tr').length), 2, page);
          assert.deepEqual(await faults(p.page, 'tableCells'), [], `${page} at ${width}`);
        }
      }
    } finally { await p.close(); }
  });

  test('the welcome card keeps its drawing off the title; the to-do rows fill their card, tiles off the separators', async () => {
    const p = await open(workspace());
    try {
      for (const width of [1050, 1440, 1920]) {
        await resize(p.page, width, 900);
        assert.deepEqual(await faults(p.page, 'welcome', 'todo'), [], String(width));
      }
    } finally { await p.close(); }
  });

  test('the add-shop card centres its text in the box, with one shop or four', async () => {
    const shops = (count) => {
      const snap = workspace();
      snap.accounts = snap.accounts.slice(0, 1);
      for (let i = 1; i < count; i += 1) snap.accounts.push({ ...snap.accounts[0], id: `live-x${i}`, accountId: `live-x${i}`, name: `店${i}` });
      return snap;
    };
    const p = await open(shops(1), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'accounts');
      for (const count of [1, 4]) {
        if (count > 1) {
          // Another window's change brings more shops; the grid's second row holds the add card alone.
          p.bridge.routes.snapshot = shops(count);
          await p.emit('workspace-changed', {});
          await p.page.waitForFunction((n) => document.querySelectorAll('.account-card').length === n, count);
        }
        assert.deepEqual(await faults(p.page, 'addCard'), [], `${count} shops`);
      }
    } finally { await p.close(); }
  });

  test('a rule card\'s edit and remove buttons read like every other button', async () => {
    const p = await open(workspace());
    try {
      await goTo(p.page, 'rules');
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('.rule-card wa-button.btn').length), 2);
      assert.deepEqual(await faults(p.page, 'cardButtons'), []);
    } finally { await p.close(); }
  });

  test('the device dialog keeps its two picture buttons apart', async () => {
    const p = await open(workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'devices');
      await p.page.click('.device-tools [data-action="rental-device-new"]');
      await p.page.click('#modal [data-action="confirm-account"]');
      await p.page.waitForSelector('#modal [data-action="rental-device-photo-reset"]');
      await dialogShown(p.page);
      assert.deepEqual(await faults(p.page, 'spacing'), []);
    } finally { await p.close(); }
  });
});

describe('drawn pseudo-elements', () => {
  // Every element is sized border-box; the marks drawn before or after one
  // (the board's legend and today line, the drawer's switch knobs, the busy
  // line) are sized the same way, borders inside their width.
  test('every drawn ::before and ::after is sized border-box, as the elements are', async () => {
    const drawn = (page) => page.evaluate(() => {
      const found = [];
      for (const el of document.querySelectorAll('*')) {
        for (const pseudo of ['::before', '::after']) {
          const style = getComputedStyle(el, pseudo);
          if (style.content === 'none' || style.content === 'normal') continue;
          found.push({ at: `${el.localName}.${[...el.classList].join('.')}${pseudo}`, sizing: style.boxSizing });
        }
      }
      return found;
    });
    const p = await open(workspace());
    try {
      const seen = new Set();
      const check = async (where) => {
        for (const { at, sizing } of await drawn(p.page)) {
          seen.add(at.replace(/\..*::/, '::'));
          assert.equal(sizing, 'border-box', `${where}: ${at}`);
        }
      };
      for (const page of ['home', 'orders', 'items', 'devices', 'rules', 'accounts', 'chat', 'rental']) {
        await goTo(p.page, page);
        await check(page);
      }
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer .rental-pick input[role="switch"]');
      await check('booking drawer');
      await p.page.evaluate(() => document.body.classList.add('busy', 'busy-long'));
      await check('busy');
      // The marks this test is about were there to be measured.
      for (const mark of ['span::before', 'input::before', 'body::before']) assert.ok(seen.has(mark), `${mark} among ${[...seen]}`);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('chat side panel', () => {
  test('the panel keeps a name over its status or id, its buttons apart and the orders hint to a line a phrase', async () => {
    const snap = workspace();
    snap.accounts[0].name = '拾光数码';
    snap.sessions = [{ id: 's1', accountId: 'live-1', buyer: '阿白', buyerId: 'buyer-s5', lastText: '在吗', time: Date.now(), unread: 0, source: 'im', sessionType: 1, messagePage: { hasMore: false } }];
    const p = await open(snap, { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'chat');
      await p.page.click('.session[data-session]');
      for (const [tab, part] of [['staff', '.staff-card'], ['customer', '.customer-head'], ['orders', '.order-lookup']]) {
        await p.page.click(`[data-desk-launch="${tab}"]`);
        await p.page.waitForSelector(`.desk-panel:not([hidden]) ${part}`);
        await shot(p.page, `side-panel-${tab}-1050x700`);
        assert.deepEqual(await faults(p.page, 'spacing'), [], tab);
      }
      // Two phrases, each whole on its own line.
      const lines = await p.page.evaluate(() => {
        const hint = [...document.querySelectorAll('.desk-body .panel-hint')].find((el) => el.textContent.includes('暂未缓存此联系人的订单'));
        const tops = new Set();
        const walk = document.createTreeWalker(hint, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(n);
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
        }
        return tops.size;
      });
      assert.equal(lines, 2);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
