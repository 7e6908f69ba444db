// The chat desk's composer and shop strip as the seller uses them: the editor
// draws no box of its own when focused, and the strip stays where it was
// scrolled whatever the refresh does to the chips' unread badges.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, shot } from './support/page.mjs';
import { liveShop, workspace, chatPage as openChat } from './support/chat.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const chatPage = (...args) => openChat(server, ...args);

describe('shop strip', () => {
  test('opening an unread conversation keeps the strip\'s offset near its end while the badge clears', async () => {
    const shops = Array.from({ length: 12 }, (_, i) => liveShop(`live-${i}`, `第${i}家二手数码专营店`));
    const snapshot = workspace({ shops, sessions: 1 });
    const unread = snapshot.sessions.find((s) => s.accountId === 'live-11');
    unread.unread = 2;
    unread.time += 10_000;
    const p = await chatPage(snapshot);
    try {
      await p.page.waitForSelector('[data-chat-account="live-11"] .chip-unread');
      const scrolled = await p.page.evaluate(() => {
        const row = document.querySelector('.account-tab-list');
        // Near the end, short of what the badge's width gives back.
        row.scrollLeft = row.scrollWidth - row.clientWidth - 60;
        return row.scrollLeft;
      });
      assert.ok(scrolled > 200, `the strip scrolls (${scrolled})`);
      // The back end reads the conversation: its badge goes on this refresh.
      p.bridge.routes.read_local = () => { unread.unread = 0; return {}; };
      await p.page.click(`[data-session="${unread.id}"][data-account="live-11"]`);
      await p.page.waitForFunction(() => !document.querySelector('.chip-unread'));
      await until(() => p.bridge.count('sync_messages') > 0);
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await shot(p.page, 'chat-strip-badge-cleared');
      assert.equal(await p.page.evaluate(() => document.querySelector('.account-tab-list').scrollLeft), scrolled);
    } finally { await p.close(); }
  });
});

describe('composer', () => {
  test('the focused editor stays borderless: no outline, ring or border around it', async () => {
    const p = await chatPage(workspace());
    try {
      await p.page.click('[data-session="s0"]');
      await p.page.waitForSelector('#message-input');
      await p.page.locator('#message-input textarea').focus();
      await p.page.waitForFunction(() => document.activeElement?.id === 'message-input');
      const drawn = await p.page.evaluate(() => {
        const input = document.getElementById('message-input');
        const boxes = [input, ...input.shadowRoot.querySelectorAll('[part~="base"], [part~="textarea"]')];
        return boxes.map((el) => {
          const s = getComputedStyle(el);
          const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 && s.outlineColor !== 'rgba(0, 0, 0, 0)';
          const border = ['Top', 'Right', 'Bottom', 'Left'].some((side) => s[`border${side}Style`] !== 'none' && parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Color`] !== 'rgba(0, 0, 0, 0)');
          const background = s.backgroundColor !== 'rgba(0, 0, 0, 0)';
          return { part: el.getAttribute('part') || el.id, outline, border, ring: s.boxShadow !== 'none', background };
        }).filter((b) => b.outline || b.border || b.ring || b.background);
      });
      await shot(p.page, 'chat-editor-focused');
      assert.deepEqual(drawn, []);
    } finally { await p.close(); }
  });
});

describe('suggestions', () => {
  test('the "/" pop-up shows its key hint whole, inset like its rows, and the row the keys choose', async () => {
    const quickReplies = Array.from({ length: 6 }, (_, i) => ({ id: `q${i}`, accountId: 'live-1', name: `常用回复${i}`, text: `您好，这是第${i}条常用回复，欢迎随时咨询。`, group: '常用', shortcut: '' }));
    for (const [width, height] of [[1050, 700], [1440, 900]]) {
      const p = await chatPage(workspace({ extra: { quickReplies } }), {}, { page: { width, height } });
      try {
        await p.page.click('[data-session="s0"]');
        await p.page.waitForSelector('#message-input');
        await p.page.locator('#message-input textarea').focus();
        await p.page.keyboard.type('/');
        await p.page.waitForSelector('#reply-suggestions .suggestion-hint');
        const seen = await p.page.evaluate(() => {
          const hint = document.querySelector('.suggestion-hint');
          const row = document.querySelector('.suggestion');
          const text = document.createRange();
          text.selectNodeContents(hint);
          const t = text.getBoundingClientRect();
          const inset = (el) => { const r = document.createRange(); r.selectNodeContents(el.firstElementChild || el); return r.getBoundingClientRect().left - el.getBoundingClientRect().left; };
          // Every corner of the hint's text is drawn: the topmost element there is the hint.
          const at = (x, y) => { const e = document.elementFromPoint(x, y); return !!e && (e === hint || hint.contains(e)); };
          return {
            whole: at(t.left + 1, t.top + 1) && at(t.right - 1, t.bottom - 1) && at(t.left + 1, t.bottom - 1),
            inset: Math.round(inset(hint)) === Math.round(inset(row)) && inset(hint) >= 8,
          };
        });
        await shot(p.page, `chat-suggestions-${width}x${height}`);
        assert.deepEqual(seen, { whole: true, inset: true }, `${width}×${height}`);
        // The arrow keys walk past the rows in view: the chosen one is scrolled to.
        for (let i = 0; i < 5; i++) await p.page.keyboard.press('ArrowDown');
        await p.page.waitForSelector('.suggestion.active[data-suggest*="第5条"]');
        const inView = await p.page.evaluate(() => {
          const row = document.querySelector('.suggestion.active').getBoundingClientRect();
          const list = document.querySelector('#reply-suggestions [role="listbox"]').getBoundingClientRect();
          return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
        });
        assert.equal(inView, true, `${width}×${height}: the chosen row shows`);
      } finally { await p.close(); }
    }
  });
});
