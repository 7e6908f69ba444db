// Typing in the chat's search box: a word being composed with an input method
// narrows nothing until it is committed, and the box's tooltip makes way for
// the typing and goes with its box.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, shot } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const T0 = Date.UTC(2026, 11, 14, 4, 0, 0);
const BUYERS = ['相机买家', '镜头买家', '三脚架买家', '老王'];

function workspace() {
  const shop = { id: 'live-1', name: '甲店', mode: 'live', status: 'online', sessionPage: { hasMore: false }, sessionsSyncedAt: T0 };
  const sessions = BUYERS.map((buyer, n) => ({
    id: `s${n}`, accountId: 'live-1', buyer, buyerId: `b${n}`, lastText: `消息${n}`, time: T0 - n * 1000,
    unread: 0, source: 'im', sessionType: 1, userType: 0, peerType: 0, messagePage: { hasMore: false },
  }));
  return snapshotOf({ accounts: [shop], sessions, messages: [] });
}

async function chatPage() {
  const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: workspace(), sync_sessions: {}, sync_messages: {}, read_local: {} });
  const p = await openPage(server, bridge, { width: 1050, height: 700 });
  await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
  await p.page.waitForSelector('.sidebar');
  await p.page.click('.nav-item[data-page="chat"]');
  await p.page.waitForSelector('.inbox .session');
  return p;
}

const buyersShown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.session')).map((s) => s.getAttribute('data-session')));
const tooltip = (page) => page.evaluate(() => {
  const t = document.getElementById('shared-ui-tooltip');
  return t && t.open ? t.textContent : null;
});

describe('the chat search', () => {
  test('a word still being composed leaves the list alone; once committed the list follows it', async () => {
    const p = await chatPage();
    try {
      const all = await buyersShown(p.page);
      assert.equal(all.length, BUYERS.length);
      await p.page.focus('#search');
      const ime = await p.page.context().newCDPSession(p.page);
      for (const text of ['x', 'xiang', 'xiangji']) {
        await ime.send('Input.imeSetComposition', { text, selectionStart: text.length, selectionEnd: text.length });
      }
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await buyersShown(p.page), all, 'pinyin being composed filters nothing');
      assert.equal(await p.page.evaluate(() => document.getElementById('search').value), 'xiangji');
      await ime.send('Input.insertText', { text: '相机' });
      assert.ok(await until(async () => (await buyersShown(p.page)).length === 1), 'the committed word is searched for');
      assert.deepEqual(await buyersShown(p.page), [all[0]]);
      assert.deepEqual(await p.page.evaluate(() => ({ value: document.getElementById('search').value, focused: document.activeElement?.id })),
        { value: '相机', focused: 'search' });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('its tooltip, shown on focus, goes at the first key and does not come back while typing', async () => {
    const p = await chatPage();
    try {
      await p.page.focus('#search');
      assert.ok(await until(async () => (await tooltip(p.page)) !== null), 'the tooltip shows on focus');
      await shot(p.page, 'chat-search-tooltip-focused');
      await p.page.keyboard.type('老');
      assert.equal(await tooltip(p.page), null, 'typing hides the tooltip');
      await p.page.keyboard.type('王');
      await p.page.waitForTimeout(600);
      assert.equal(await tooltip(p.page), null, 'and it stays hidden');
      // What it covered is in reach again.
      const filters = await p.page.evaluate(() => Array.from(document.querySelectorAll('#chat-filters [data-trade-filter], #chat-filters wa-button, #chat-filters button'))
        .map((b) => { const r = b.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return b === hit || b.contains(hit); }));
      assert.ok(filters.length && filters.every(Boolean), JSON.stringify(filters));
      await shot(p.page, 'chat-search-typed');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a tooltip goes with its box when a redraw takes the box away', async () => {
    const p = await chatPage();
    try {
      await p.page.hover('#search');
      assert.ok(await until(async () => (await tooltip(p.page)) !== null), 'the tooltip shows under the pointer');
      // Another page drawn in its place, the pointer still where it was.
      await p.page.evaluate(() => document.querySelector('.nav-item[data-page="home"]').click());
      await p.page.waitForSelector('.inbox', { state: 'detached' });
      assert.ok(await until(async () => (await tooltip(p.page)) === null), 'the tooltip went with its box');
      await shot(p.page, 'chat-search-drawn-away');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
