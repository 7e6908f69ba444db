// A key in a list page's search box: the results follow it while the box
// itself, with its text, caret and any word being composed, is left alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, shot } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// 60 orders and 6 items, half of each 相机 and half 镜头: a page and a bit of orders.
function searchable() {
  const snap = workspace();
  snap.orders = Array.from({ length: 60 }, (_, i) => ({
    id: `O-${100 + i}`, accountId: 'live-1', title: `${i % 2 ? '相机' : '镜头'} ${i}`, buyer: '小林', amountFen: 100 + i, status: '待发货', updatedAt: 1000 - i,
  }));
  snap.items = Array.from({ length: 6 }, (_, i) => ({
    id: `I-${i}`, accountId: 'live-1', title: `${i % 2 ? '相机' : '镜头'} ${i}`, priceFen: 500, status: '在售',
  }));
  return snap;
}

// Titles of the results shown, and whether the empty state stands instead.
const shown = (page, titles) => page.evaluate((sel) => ({
  titles: Array.from(document.querySelectorAll(sel), (el) => el.textContent),
  empty: !!document.querySelector('#view .empty'),
}), titles);
const allOf = (list, word, count) => list.titles.length === count && list.titles.every((t) => t.startsWith(word));

// Marks the search box and what stands around it, and records every change
// made to the page body outside the results and outside the box itself.
const watch = (page) => page.evaluate(() => {
  const field = document.getElementById('search');
  field.__kept = true;
  field.input.__kept = true;
  document.querySelector('#view .toolbar').__kept = true;
  window.__outside = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      if (!el.closest('[data-search-results], #search')) window.__outside.push(el.outerHTML.slice(0, 80));
    }
  }).observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
});
const watched = (page) => page.evaluate(() => {
  const field = document.getElementById('search');
  return {
    kept: field.__kept === true && field.input.__kept === true && document.querySelector('#view .toolbar').__kept === true,
    focused: document.activeElement === field,
    value: field.value,
    caret: [field.input.selectionStart, field.input.selectionEnd],
    outside: window.__outside,
  };
});

describe('search box', () => {
  // [page, a result's title, results on the first page unsearched, of one word]
  const PAGES = [
    ['orders', '.order-table tbody tr b', 50, 30],
    ['items', '.product-card h3', 6, 3],
  ];
  for (const [key, titles, all, half] of PAGES) {
    test(`${key}: the results follow every key while the box keeps its element, text, caret and focus`, async () => {
      const p = await openWorkspace(server, {}, searchable(), { width: 1050, height: 700 });
      try {
        await goTo(p.page, key);
        assert.equal((await shown(p.page, titles)).titles.length, all);
        await watch(p.page);
        await p.page.click('#search');
        await p.page.keyboard.type('相机', { delay: 30 });
        assert.ok(await until(async () => allOf(await shown(p.page, titles), '相机', half)), 'only 相机 is shown');
        // Typed in the middle: 镜头相机 matches nothing, then 镜头 with the caret kept after it.
        await p.page.keyboard.press('Home');
        await p.page.keyboard.type('镜头', { delay: 30 });
        assert.ok(await until(async () => (await shown(p.page, titles)).empty), 'nothing matches 镜头相机');
        await p.page.keyboard.press('Delete');
        await p.page.keyboard.press('Delete');
        assert.ok(await until(async () => allOf(await shown(p.page, titles), '镜头', half)), 'only 镜头 is shown');
        await shot(p.page, `search-${key}`);
        assert.deepEqual(await watched(p.page), { kept: true, focused: true, value: '镜头', caret: [2, 2], outside: [] });
        // Emptied, the box shows everything again.
        await p.page.keyboard.press('Backspace');
        await p.page.keyboard.press('Backspace');
        assert.ok(await until(async () => (await shown(p.page, titles)).titles.length === all), 'everything is shown again');
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a word still being composed leaves the results alone; once it is committed they follow it', async () => {
    const p = await openWorkspace(server, {}, searchable(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('#search');
      await p.page.evaluate(() => { document.querySelector('.order-table tbody tr').__first = true; });
      const ime = await p.page.context().newCDPSession(p.page);
      for (const text of ['x', 'xiang', 'xiangji']) {
        await ime.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      }
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const composing = await p.page.evaluate(() => ({
        value: document.getElementById('search').value,
        sameRows: document.querySelector('.order-table tbody tr')?.__first === true,
        rows: document.querySelectorAll('.order-table tbody tr').length,
      }));
      assert.deepEqual(composing, { value: 'xiangji', sameRows: true, rows: 50 });
      await ime.send('Input.insertText', { text: '相机' });
      assert.ok(await until(async () => allOf(await shown(p.page, '.order-table tbody tr b'), '相机', 30)), 'the committed word is searched for');
      const done = await p.page.evaluate(() => ({ value: document.getElementById('search').value, focused: document.activeElement?.id }));
      assert.deepEqual(done, { value: '相机', focused: 'search' });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
