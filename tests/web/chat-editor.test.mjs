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
