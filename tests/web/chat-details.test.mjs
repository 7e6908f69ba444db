// The chat desk's details a seller meets every day: the shop strip keeping its
// place, the composer across refreshes, keyboard use of the reply buttons, the
// side panel's item sync, the layout sizes, and the foundation around the desk
// (toasts over dialogs, the app-account change, the onboarding dialogs).
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, shot, deferred, toastOf } from './support/page.mjs';
import { T0, liveShop, conversation, workspace, chatPage as openChat, changeTo } from './support/chat.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const chatPage = (...args) => openChat(server, ...args);

// The colour of one screen pixel, read from a screenshot of it.
async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  let at = 8;
  let width = 0;
  let bytes = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') { width = body.readUInt32BE(0); bytes = body[9] === 6 ? 4 : 3; }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  assert.equal(width, 1);
  const raw = zlib.inflateSync(Buffer.concat(data));
  return Array.from(raw.subarray(1, 4)).slice(0, Math.min(3, bytes));
}

describe('inbox', () => {
  const manyShops = () => Array.from({ length: 12 }, (_, i) => liveShop(`live-${i}`, `第${i}家二手数码专营店`));

  test('a refresh keeps the shop strip where the seller scrolled it', async () => {
    const shops = manyShops();
    const p = await chatPage(workspace({ shops, sessions: 1 }));
    try {
      const scrolled = await p.page.evaluate(() => {
        const list = document.querySelector('.account-tab-list');
        list.scrollLeft = 300;
        return list.scrollLeft;
      });
      assert.ok(scrolled > 200, `the strip scrolls (${scrolled})`);
      const next = workspace({ shops, sessions: 1 });
      next.sessions[7].unread = 3;
      await changeTo(p, next);
      await p.page.waitForSelector('.chip-unread');
      assert.equal(await p.page.evaluate(() => document.querySelector('.account-tab-list').scrollLeft), scrolled);
    } finally { await p.close(); }
  });

  test('the selected chip is scrolled into view, "全部账号" and a shop far right alike', async () => {
    const shops = Array.from({ length: 6 }, (_, i) => liveShop(`live-${i}`, `第${i}家二手数码专营店`));
    const p = await chatPage(workspace({ shops, sessions: 1 }));
    const inView = (selector) => p.page.evaluate((sel) => {
      const chip = document.querySelector(sel).getBoundingClientRect();
      const list = document.querySelector('.account-tab-list').getBoundingClientRect();
      return chip.left >= list.left - 1 && chip.right <= list.right + 1;
    }, selector);
    try {
      assert.equal(await inView('.account-chip.aggregate'), true, '"全部账号" shows whole');
      await p.page.evaluate(() => document.querySelector('[data-chat-account="live-5"]').click());
      await p.page.waitForSelector('[data-chat-account="live-5"].selected');
      await until(() => inView('[data-chat-account="live-5"]'));
      assert.equal(await inView('[data-chat-account="live-5"]'), true, 'the sixth shop shows whole');
      await shot(p.page, 'chat-chips-1380');
    } finally { await p.close(); }
  });

  test('the search box draws one border when focused', async () => {
    const p = await chatPage(workspace());
    try {
      await p.page.locator('#search input').focus();
      const inner = await p.page.evaluate(() => {
        const base = document.querySelector('#search').shadowRoot.querySelector('[part~="base"]');
        const s = getComputedStyle(base);
        return { border: s.borderTopStyle === 'none' || s.borderTopWidth === '0px' || s.borderTopColor === 'rgba(0, 0, 0, 0)', shadow: s.boxShadow, outline: s.outlineStyle };
      });
      assert.deepEqual(inner, { border: true, shadow: 'none', outline: 'none' });
      const outer = await p.page.evaluate(() => getComputedStyle(document.querySelector('.chat-search')).borderTopColor);
      assert.equal(outer, 'rgb(178, 188, 201)');
    } finally { await p.close(); }
  });
});

describe('inbox search', () => {
  test('a keystroke redraws the list and, when the first match changes, the conversation with its own text', async () => {
    const snapshot = workspace({
      sessions: 3,
      extra: {
        quickReplies: [{ accountId: 'live-1', id: 'q1', name: '发货', text: '今天下午发货', group: '售前', shortcut: 'fh' }],
        customers: [{ accountId: 'live-1', id: 'b2', name: '二号老客' }],
      },
    });
    const p = await chatPage(snapshot);
    try {
      await p.page.click('[data-desk-launch="customer"]');
      await p.page.waitForSelector('#desk-customer-name');
      await p.page.locator('#message-input textarea').fill('/fh');
      await p.page.waitForSelector('#reply-suggestions .suggestion');
      const marked = await p.page.evaluate(() => {
        window.__strip = document.querySelector('.account-tab-list');
        window.__editor = document.getElementById('message-input');
        return !!window.__strip && !!window.__editor;
      });
      assert.ok(marked);
      await p.page.locator('#search input').fill('买家2');
      await p.page.waitForSelector('.inbox[data-session="s2|live-1"]');
      const after = await p.page.evaluate(() => ({
        rows: Array.from(document.querySelectorAll('.session'), (r) => r.getAttribute('data-session')),
        title: document.querySelector('.conversation-title b').textContent,
        editor: document.getElementById('message-input').value,
        suggestions: document.querySelectorAll('#reply-suggestions .suggestion').length,
        customer: document.getElementById('desk-customer-name').value,
        panelOpen: !document.getElementById('chat-panel').hidden,
        searchFocused: document.activeElement === document.getElementById('search'),
        sameStrip: document.querySelector('.account-tab-list') === window.__strip,
        sameEditor: document.getElementById('message-input') === window.__editor,
      }));
      assert.deepEqual(after, {
        rows: ['s2'], title: '买家2', editor: '', suggestions: 0, customer: '二号老客', panelOpen: true,
        searchFocused: true, sameStrip: true, sameEditor: true,
      });
      // Back to the first conversation: its text is still there.
      await p.page.locator('#search input').fill('');
      await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
      await p.page.waitForSelector('.inbox[data-session="s0|live-1"]');
      assert.equal(await p.page.evaluate(() => document.getElementById('message-input').value), '/fh');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('sizes', () => {
  const withItem = () => workspace({
    each: { itemId: 'i1', itemImageUrl: 'https://img.pellowcdn.example/a.jpg' },
    extra: { items: [{ accountId: 'live-1', id: 'i1', title: '相机', priceFen: 10000 }] },
  });
  const sizes = (page) => page.evaluate(() => {
    const h = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().height);
    const product = getComputedStyle(document.querySelector('.conversation-product'));
    return {
      editor: h('#message-input'), head: h('.conversation-head'),
      product: { min: product.minHeight, padding: `${product.paddingTop} ${product.paddingBottom}` },
    };
  });

  for (const [width, height, want] of [
    [1440, 900, { editor: 92, head: 58, product: { min: '64px', padding: '10px 10px' } }],
    [1050, 701, { editor: 92, head: 58, product: { min: '64px', padding: '10px 10px' } }],
    [1050, 700, { editor: 66, head: 50, product: { min: '56px', padding: '7px 7px' } }],
  ]) {
    test(`editor, conversation head and product strip at ${width}×${height}`, async () => {
      const p = await chatPage(withItem(), {}, { page: { width, height } });
      try {
        assert.deepEqual(await sizes(p.page), want);
        await shot(p.page, `chat-${width}x${height}`);
      } finally { await p.close(); }
    });
  }

  test('the send button is "#ffe466" and a disabled field shows at 55 % opacity', async () => {
    const p = await chatPage(workspace());
    try {
      await p.page.locator('#message-input textarea').fill('你好');
      const colour = await p.page.evaluate(() => getComputedStyle(document.querySelector('.send-button')).backgroundColor);
      assert.equal(colour, 'rgb(255, 228, 102)');
      const opacity = await p.page.evaluate(async () => {
        const field = document.getElementById('search');
        field.disabled = true;
        await field.updateComplete;
        return getComputedStyle(field).opacity;
      });
      assert.equal(opacity, '0.55');
    } finally { await p.close(); }
  });
});

describe('composer', () => {
  const withReplies = () => workspace({
    extra: {
      quickReplies: [{ accountId: 'live-1', id: 'q1', name: '发货', text: '今天下午发货', group: '售前', shortcut: 'fh' }],
      rules: [{ accountId: 'live-1', id: 'r1', name: '在吗', keywords: ['在吗'], reply: '在的，请问想了解哪件？', enabled: true, matchMode: 'any', priority: 1 }],
    },
  });

  test('the first refresh after a conversation is shown keeps the suggestion list, and Tab acts only on rows it shows', async () => {
    const p = await chatPage(withReplies());
    try {
      // The messages of the newly chosen conversation arrive after the seller started typing.
      const messages = deferred();
      p.bridge.routes.sync_messages = () => messages.promise;
      await p.page.evaluate(() => document.querySelector('[data-session="s1"]').click());
      await p.page.waitForSelector('.inbox[data-session="s1|live-1"] #message-input');
      await p.page.locator('#message-input textarea').fill('/fh');
      await p.page.waitForSelector('#reply-suggestions .suggestion');
      const reloads = p.bridge.count('snapshot');
      messages.resolve({});
      await until(() => p.bridge.count('snapshot') > reloads);
      await p.page.waitForFunction(() => /更新$/.test(document.querySelector('.chat-sync-status').textContent));
      assert.equal(await p.page.locator('#reply-suggestions .suggestion').count(), 1, 'the list still shows its row');
      // Emptied behind the keys' back, the list takes no key.
      await p.page.evaluate(() => { document.getElementById('reply-suggestions').innerHTML = ''; });
      await p.page.locator('#message-input textarea').press('Tab');
      assert.equal(await p.page.evaluate(() => document.getElementById('message-input').value), '/fh');
    } finally { await p.close(); }
  });

  for (const mode of ['live', 'demo']) {
    test(`the send button is disabled whenever the editor holds only blanks, after an Enter send too (${mode})`, async () => {
      const shops = [{ ...liveShop('shop-1', '甲店'), mode, status: mode === 'demo' ? 'demo' : 'online' }];
      // A demo conversation is at hand in its own window, which stays in the live workspace.
      const routes = { send_text: {}, demo_send: {}, draft_store: {}, window_context: mode === 'demo' ? { accountId: 'shop-1', sessionId: 's0' } : null };
      const p = await chatPage(workspace({ shops }), routes, mode === 'demo' ? { single: true, label: 'chat-1' } : {});
      const disabled = () => p.page.evaluate(() => document.querySelector('.send-button').disabled);
      try {
        // A refresh before typing: the composer then stands as last drawn.
        const next = workspace({ shops });
        next.sessions[0].lastText = '刚刚的消息';
        await changeTo(p, next);
        assert.equal(await disabled(), true, 'empty at start');
        await p.page.locator('#message-input textarea').fill('在吗');
        assert.equal(await disabled(), false);
        await p.page.locator('#message-input textarea').press('Enter');
        assert.match(await until(async () => (await toastOf(p.page))?.text), mode === 'demo' ? /演示消息/ : /已发送/);
        await p.page.waitForFunction(() => document.getElementById('message-input').value === '');
        assert.equal(await disabled(), true, 'after the send');
        await p.page.locator('#message-input textarea').fill('  ');
        assert.equal(await disabled(), true, 'blanks');
        await p.page.locator('#message-input textarea').fill('好');
        await p.page.locator('#message-input textarea').press('Control+a');
        await p.page.locator('#message-input textarea').press('Delete');
        assert.equal(await disabled(), true, 'deleted');
      } finally { await p.close(); }
    });
  }

  test('"插入回复" and the matched replies are buttons that Enter and Space press', async () => {
    const p = await chatPage(withReplies());
    try {
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.waitForSelector('.reply-card .suggest-button');
      const tags = await p.page.evaluate(() => Array.from(document.querySelectorAll('#chat-panel .suggest-button'), (b) => b.tagName));
      assert.deepEqual(tags, ['WA-BUTTON', 'WA-BUTTON', 'WA-BUTTON']);
      await p.page.locator('.reply-card .suggest-button', { hasText: '插入回复' }).first().focus();
      await p.page.keyboard.press('Enter');
      await p.page.waitForFunction(() => document.getElementById('message-input').value === '今天下午发货');
      await p.page.locator('.match-banner .suggest-button').focus();
      await p.page.keyboard.press(' ');
      await p.page.waitForFunction(() => document.getElementById('message-input').value === '在的，请问想了解哪件？');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('side panel', () => {
  test('"同步" on the items tab syncs the conversation\'s shop, asks for no shop and keeps the items page', async () => {
    const shops = [liveShop('live-1', '甲店'), liveShop('live-2', '乙店')];
    const p = await chatPage(workspace({ shops, sessions: 1 }), { sync_items: { count: 2 } });
    try {
      await p.page.evaluate(() => document.querySelector('[data-session="s0"][data-account="live-2"]').click());
      await p.page.waitForSelector('.inbox[data-session="s0|live-2"]');
      await p.page.click('[data-desk-launch="items"]');
      await p.page.click('#chat-panel [data-action="sync-items"]');
      await until(() => p.bridge.count('sync_items') === 1);
      assert.deepEqual(p.bridge.of('sync_items')[0].payload, { accountId: 'live-2', page: 1 });
      assert.equal(await until(async () => (await toastOf(p.page))?.text), '已同步 2 条商品');
      assert.equal(await p.page.$('#modal wa-dialog'), null, 'no shop chooser');
      assert.equal(await p.page.evaluate(() => document.querySelector('.nav-item.active').getAttribute('data-page')), 'chat');
    } finally { await p.close(); }
  });

  test('in a standalone window the rules links bring the main window forward on its rules page', async () => {
    const snapshot = workspace({ sessions: 1 });
    const p = await chatPage(snapshot, { window_context: { accountId: 'live-1', sessionId: '' }, window_return: {} }, { single: true, label: 'chat-1' });
    try {
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.click('#chat-panel [data-action="desk-rules"]');
      await until(() => p.bridge.count('window_return') === 1);
      assert.deepEqual(p.bridge.of('window_return')[0].payload, { page: 'rules' });
      assert.equal(p.bridge.count('window_close'), 0, 'the chat window stays');
      assert.ok(await p.page.$('.inbox #chat-panel'), 'and keeps the desk');
    } finally { await p.close(); }

    const main = await chatPage(snapshot);
    try {
      await main.emit('chat-return', { accountId: 'live-1', sessionId: '', page: 'rules' });
      await main.page.waitForFunction(() => document.querySelector('.nav-item.active')?.getAttribute('data-page') === 'rules');
    } finally { await main.close(); }
  });
});

describe('foundation', () => {
  test('an error toast raised under an open dialog shows above it and its backdrop', async () => {
    // The page's clock stands still, so the toast stays up however long a loaded
    // machine takes to grab its pixels.
    const p = await chatPage(workspace(), {}, { page: { clock: Date.now() } });
    try {
      await p.page.click('[data-action="desk-history"]');
      await p.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
      // A failing command shows its error toast while the dialog stays open.
      p.bridge.routes.sync_messages = () => { throw new Error('消息通道暂不可用'); };
      await p.page.evaluate(() => document.querySelector('[data-action="sync-messages"]').click());
      await until(async () => (await toastOf(p.page))?.error);
      // The toast's own colour shows at its centre: nothing lies over it, no backdrop greys it.
      // Read where the toast stands at each look: the redraw after the failed
      // command may place it anew beside the control it concerns.
      const boxNow = () => p.page.evaluate(() => {
        const t = document.getElementById('toast').getBoundingClientRect();
        return { x: Math.round(t.left + 8), y: Math.round(t.top + t.height / 2) };
      });
      const seen = await until(async () => {
        const box = await boxNow();
        const rgb = await pixelAt(p.page, box.x, box.y);
        return rgb.join(',') === '146,94,89' ? rgb : null;
      }, 10_000);
      await shot(p.page, 'dialog-error-toast');
      const box = await boxNow();
      assert.deepEqual(seen || await pixelAt(p.page, box.x, box.y), [146, 94, 89]);
    } finally { await p.close(); }
  });

  test('an app-account change closes the side panel and forgets the conversation remembered per shop', async () => {
    const shops = [liveShop('live-1', '甲店'), liveShop('live-2', '乙店')];
    const p = await chatPage(workspace({ shops, sessions: 3 }));
    try {
      await p.page.evaluate(() => document.querySelector('[data-chat-account="live-1"]').click());
      await p.page.waitForSelector('[data-chat-account="live-1"].selected');
      await p.page.evaluate(() => document.querySelector('[data-session="s2"]').click());
      await p.page.waitForSelector('.inbox[data-session="s2|live-1"]');
      await p.page.evaluate(() => document.querySelector('[data-chat-account="live-2"]').click());
      await p.page.waitForSelector('[data-chat-account="live-2"].selected');
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.waitForSelector('#chat-panel:not([hidden])');
      // Another user is signed in when the window comes back to the front.
      p.bridge.routes.app_auth_status = signedIn({ id: 'u-2', displayName: '另一位店主' });
      await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await p.page.waitForFunction(() => document.querySelector('.product-account')?.textContent === '另一位店主');
      if (!await p.page.$('.inbox')) await p.page.click('.nav-item[data-page="chat"]');
      await p.page.waitForSelector('.inbox');
      assert.equal(await p.page.evaluate(() => document.getElementById('chat-panel').hidden), true);
      await p.page.evaluate(() => document.querySelector('[data-chat-account="live-1"]').click());
      await p.page.waitForSelector('[data-chat-account="live-1"].selected');
      assert.equal(await p.page.evaluate(() => document.querySelector('.inbox').getAttribute('data-session')), 's0|live-1');
    } finally { await p.close(); }
  });

  test('the onboarding profile dialog shows no close button; a finished profile\'s dialog does', async () => {
    const closeShown = (page) => page.evaluate(() => {
      const button = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('[part~="close-button"]');
      return !!button && getComputedStyle(button).display !== 'none';
    });
    const fresh = await openPage(server, new FakeBridge({ app_auth_status: signedIn({ displayName: '', phone: '', onboardingCompleted: false, surveyCompleted: false }), snapshot: snapshotOf() }));
    try {
      await fresh.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
      assert.equal(await closeShown(fresh.page), false);
    } finally { await fresh.close(); }
    const known = await openPage(server, new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf(), app_sync_info: { status: {}, conflicts: [] } }));
    try {
      await known.page.waitForSelector('.product-account');
      await known.page.click('.product-account');
      await known.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
      assert.equal(await closeShown(known.page), true);
    } finally { await known.close(); }
  });

  for (const how of ['Escape', 'close button']) {
    test(`the survey closed with ${how} lets the status refresh run when the window shows again`, async () => {
      const bridge = new FakeBridge({ app_auth_status: signedIn({ surveyCompleted: false }), snapshot: snapshotOf(), app_sync_info: { status: {}, conflicts: [] } });
      const p = await openPage(server, bridge);
      try {
        await p.page.waitForSelector('.product-survey');
        await p.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
        if (how === 'Escape') await p.page.keyboard.press('Escape');
        else await p.page.evaluate(() => document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('[part~="close-button"]').click());
        await p.page.waitForFunction(() => !document.querySelector('wa-dialog.app-dialog')?.open);
        const before = bridge.count('app_auth_status');
        await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        assert.ok(await until(() => bridge.count('app_auth_status') > before), 'the status is asked again');
        // Closed is as good as "later": the survey does not come straight back.
        assert.equal(await p.page.$('.product-survey'), null);
      } finally { await p.close(); }
    });
  }

  test('a demo picture given as a data URL keeps its fallback icon when it fails', async () => {
    const demo = { id: 'demo-1', name: '演示店', mode: 'demo', status: 'demo' };
    const broken = 'data:image/png;base64,AAAA';
    const snapshot = snapshotOf({
      accounts: [demo],
      sessions: [conversation('demo-1', 0, { itemId: 'i1' })],
      items: [{ accountId: 'demo-1', id: 'i1', title: '相机', priceFen: 100, imageUrl: broken }],
    });
    const p = await chatPage(snapshot, { window_context: { accountId: 'demo-1', sessionId: 's0' }, draft_store: {} }, { single: true, label: 'chat-1' });
    try {
      await p.page.waitForSelector('.conversation-product .product-media.image-failed');
      const shown = await p.page.evaluate(() => {
        const fallback = document.querySelector('.conversation-product .product-image-fallback');
        return !!fallback && getComputedStyle(fallback).display !== 'none' && !!fallback.querySelector('svg');
      });
      assert.equal(shown, true);
    } finally { await p.close(); }
  });
});

