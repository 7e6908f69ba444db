// The chat desk in chromium under the program's policy, with a scripted bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, toastOf } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const T0 = Date.UTC(2026, 11, 14, 4, 0, 0);
const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function liveShop(id, name, extra = {}) {
  return { id, name, mode: 'live', status: 'online', sessionPage: { hasMore: false }, sessionsSyncedAt: T0, ...extra };
}
function conversation(shop, n, extra = {}) {
  return {
    id: `s${n}`, accountId: shop, buyer: `买家${n}`, buyerId: `b${n}`, lastText: `消息${n}`, time: T0 - n * 1000,
    unread: 0, source: 'im', sessionType: 1, userType: 0, peerType: 0, messagePage: { hasMore: false }, ...extra,
  };
}
function messages(shop, session, count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `${session}-m${i}`, accountId: shop, sessionId: session, text: `第${i}条`, mine: i % 2 === 0, time: T0 - (count - i) * 60_000,
  }));
}

function workspace({ sessions = 3, perSession = 4, shops = [liveShop('live-1', '甲店')] } = {}) {
  const list = [];
  const msgs = [];
  for (const shop of shops) {
    for (let n = 0; n < sessions; n++) {
      list.push(conversation(shop.id, n));
      msgs.push(...messages(shop.id, `s${n}`, perSession));
    }
  }
  return snapshotOf({ accounts: shops, sessions: list, messages: msgs });
}

async function chatPage(snapshot, routes = {}, options = {}) {
  const bridge = new FakeBridge({
    app_auth_status: signedIn(), snapshot, sync_sessions: {}, sync_messages: {}, read_local: {}, ...routes,
  }, options);
  const p = await openPage(server, bridge, options.page || {});
  await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
  await p.page.waitForSelector(options.single ? '.inbox' : '.sidebar');
  if (!options.single && !options.stay) await p.page.click('.nav-item[data-page="chat"]');
  await p.page.waitForSelector('.inbox');
  return { bridge, ...p };
}

async function typeInEditor(page, text) {
  await page.locator('#message-input textarea').fill(text);
}

describe('chat desk', () => {
  test('entering the inbox syncs the list and the selected conversation, and draws the first page', async () => {
    const p = await chatPage(workspace({ sessions: 120, perSession: 100 }));
    try {
      await until(() => p.bridge.count('sync_messages') === 1);
      const facts = await p.page.evaluate(() => ({
        rows: document.querySelectorAll('.session').length,
        selected: document.querySelector('.session.selected').getAttribute('data-session'),
        messages: document.querySelectorAll('#chat-messages [data-message-id]').length,
        footer: document.querySelector('#chat-scroll .chat-page-status').textContent,
        title: document.querySelector('.conversation-title b').textContent,
      }));
      assert.equal(facts.rows, 50);
      assert.equal(facts.selected, 's0');
      assert.equal(facts.messages, 100);
      assert.equal(facts.footer, '继续加载');
      assert.equal(facts.title, '买家0');
      assert.deepEqual(p.bridge.of('sync_sessions').map((c) => c.payload), [{ accountId: 'live-1' }]);
      assert.deepEqual(p.bridge.of('sync_messages')[0].payload, { accountId: 'live-1', sessionId: 's0' });
      // Paging waits for no refresh: let the entry cycle end first.
      await p.page.waitForFunction(() => /^\d\d:\d\d 更新$/.test(document.querySelector('.chat-sync-status').textContent));
      // A click without scrolling: scrolling the list near its end pages by itself.
      await p.page.evaluate(() => document.querySelector('wa-button[data-action="chat-more-sessions"]').click());
      const grown = await until(() => p.page.evaluate(() => document.querySelectorAll('.session').length === 100));
      assert.ok(grown, await p.page.evaluate(() => `rows ${document.querySelectorAll('.session').length}, `
        + `footer ${document.querySelector('#chat-scroll .chat-page-status').textContent}, status ${document.querySelector('.chat-sync-status').textContent}`));
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.violations(), []);
    } finally { await p.close(); }
  });

  test('scrolling the list near its end shows the next 50 cached conversations', async () => {
    const p = await chatPage(workspace({ sessions: 120, perSession: 1 }));
    try {
      await p.page.waitForFunction(() => /^\d\d:\d\d 更新$/.test(document.querySelector('.chat-sync-status').textContent));
      await p.page.evaluate(() => { const l = document.getElementById('chat-scroll'); l.scrollTop = l.scrollHeight; });
      await p.page.waitForFunction(() => document.querySelectorAll('.session').length === 100);
      assert.equal(p.bridge.count('sync_sessions_more'), 0, 'cached rows come first');
    } finally { await p.close(); }
  });

  test('Enter sends the text once with a fresh request id, clears the editor and confirms', async () => {
    const p = await chatPage(workspace(), { send_text: {} });
    try {
      await typeInEditor(p.page, '在吗');
      await p.page.locator('#message-input textarea').press('Enter');
      await until(() => p.bridge.count('send_text') === 1);
      const [call] = p.bridge.of('send_text');
      assert.equal(call.payload.text, '在吗');
      assert.equal(call.payload.accountId, 'live-1');
      assert.match(call.payload.requestId, V4);
      assert.equal(await until(async () => (await toastOf(p.page))?.text), '已发送');
      assert.equal(await p.page.evaluate(() => document.getElementById('message-input').value), '');
      // A text of blanks sends nothing.
      await typeInEditor(p.page, '   ');
      await p.page.locator('#message-input textarea').press('Enter');
      assert.equal(p.bridge.count('send_text'), 1);
    } finally { await p.close(); }
  });

  test('an open outcome keeps the text and offers only the confirmed re-send, with a new id', async () => {
    let fail = true;
    const p = await chatPage(workspace(), {
      send_text: () => { if (fail) throw new Error('消息回执不一致，请先同步或到官方聊天核对结果，避免重复发送'); return {}; },
    });
    try {
      await typeInEditor(p.page, '押金多少');
      await p.page.locator('#message-input textarea').press('Enter');
      await p.page.waitForSelector('wa-button[data-action="retry-send"]');
      const facts = await p.page.evaluate(() => ({
        text: document.getElementById('message-input').value,
        label: document.querySelector('.send-button').textContent.trim(),
        disabled: document.querySelector('.send-button').disabled,
        error: document.querySelector('.send-error').textContent,
      }));
      assert.deepEqual(facts, { text: '押金多少', label: '结果待确认', disabled: true, error: '消息回执不一致，请先同步或到官方聊天核对结果，避免重复发送' });
      await p.page.locator('#message-input textarea').press('Enter');
      assert.equal(p.bridge.count('send_text'), 1);
      fail = false;
      await p.page.click('wa-button[data-action="retry-send"]');
      await until(() => p.bridge.count('send_text') === 2);
      const [first, second] = p.bridge.of('send_text');
      assert.equal(second.payload.text, '押金多少');
      assert.notEqual(first.payload.requestId, second.payload.requestId);
    } finally { await p.close(); }
  });

  test('a lost marketplace login stops the timer until the window is shown again a minute later', async () => {
    const p = await chatPage(workspace(), { sync_sessions: () => { throw new Error('AUTH: 登录已过期，请重新登录账号。'); } }, { page: { clock: T0 } });
    try {
      await until(() => p.bridge.count('sync_sessions') === 1);
      await p.page.waitForFunction(() => document.querySelector('.chat-sync-status')?.textContent === '更新失败');
      await p.page.clock.runFor(130_000);
      assert.equal(p.bridge.count('sync_sessions'), 1);
      await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await until(() => p.bridge.count('sync_sessions') === 2);
      assert.equal(p.bridge.count('sync_sessions'), 2);
    } finally { await p.close(); }
  });

  test('the timer refreshes a minute after the last refresh, not before', async () => {
    const p = await chatPage(workspace(), {}, { page: { clock: T0 } });
    try {
      await until(() => p.bridge.count('sync_messages') === 1);
      await p.page.clock.runFor(50_000);
      assert.equal(p.bridge.count('sync_sessions'), 1);
      await p.page.clock.runFor(20_000);
      await until(() => p.bridge.count('sync_sessions') === 2);
      assert.equal(p.bridge.count('sync_sessions'), 2);
    } finally { await p.close(); }
  });

  test('a pasted picture over 10 MiB is refused', async () => {
    const p = await chatPage(workspace());
    try {
      await p.page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(10 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' }));
        const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, composed: true, cancelable: true });
        document.getElementById('message-input').dispatchEvent(ev);
      });
      const t = await until(() => toastOf(p.page));
      assert.deepEqual(t, { text: '请选择 10 MB 以内的 PNG、JPEG、GIF 或 WebP 图片', error: true });
      assert.equal(await p.page.evaluate(() => !!document.querySelector('.image-preview')), false);
    } finally { await p.close(); }
  });

  test('a row click marks it read and fetches its messages once within 30 s; the button fetches at once', async () => {
    const snap = workspace();
    snap.sessions[1].unread = 3;
    const p = await chatPage(snap, {
      snapshot: () => snap,
      read_local: ({ sessionId }) => { snap.sessions.find((x) => x.id === sessionId).unread = 0; return {}; },
    });
    try {
      await until(() => p.bridge.count('sync_messages') === 1);
      await p.page.click('.session[data-session="s1"]');
      await until(() => p.bridge.count('sync_messages') === 2);
      assert.deepEqual(p.bridge.of('read_local')[0].payload, { accountId: 'live-1', sessionId: 's1' });
      assert.deepEqual(p.bridge.of('sync_messages')[1].payload, { accountId: 'live-1', sessionId: 's1' });
      await p.page.waitForFunction(() => !document.querySelector('.session[data-session="s1"] .session-unread')
        && document.querySelector('.conversation-title b')?.textContent === '买家1');
      await p.page.click('.session[data-session="s0"]');
      await p.page.click('.session[data-session="s1"]');
      await until(() => p.bridge.count('read_local') === 3);
      await p.page.waitForTimeout(200);
      // s0 was fetched on entry and s1 just now: neither is fetched again.
      assert.equal(p.bridge.count('sync_messages'), 2);
      await p.page.click('[data-action="sync-messages"]');
      await until(() => p.bridge.count('sync_messages') === 3);
      assert.equal(p.bridge.count('sync_sessions'), 1);
      // The keyboard reaches a row too.
      await p.page.focus('.session[data-session="s2"]');
      await p.page.keyboard.press('Enter');
      await until(() => p.bridge.count('sync_messages') === 4);
      assert.deepEqual(p.bridge.of('read_local').at(-1).payload, { accountId: 'live-1', sessionId: 's2' });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a row clicked while a refresh runs gets its messages right after it', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const p = await chatPage(workspace(), { sync_sessions: () => held.then(() => ({})) });
    try {
      await until(() => p.bridge.count('sync_sessions') === 1);
      await p.page.click('.session[data-session="s2"]');
      await until(() => p.bridge.count('read_local') === 1);
      assert.equal(p.bridge.count('sync_messages'), 0);
      release();
      await until(() => p.bridge.count('sync_messages') === 1);
      assert.deepEqual(p.bridge.of('sync_messages').map((c) => c.payload.sessionId), ['s2']);
    } finally { await p.close(); }
  });

  test('loading 50 older messages keeps the first visible message in its place', async () => {
    const snap = workspace({ sessions: 1, perSession: 0 });
    const older = messages('live-1', 's0', 100);
    snap.messages = older.slice(50);
    snap.sessions[0].messagePage = { hasMore: true };
    const p = await chatPage(snap, {
      snapshot: () => snap,
      sync_messages_more: () => {
        snap.messages = older;
        snap.sessions[0].messagePage = { hasMore: false };
        return {};
      },
    });
    try {
      await until(() => p.bridge.count('sync_messages') === 1);
      await p.page.waitForFunction(() => {
        const l = document.getElementById('chat-messages');
        return l && l.scrollHeight - l.scrollTop - l.clientHeight < 5;
      });
      // Read upwards until a message near the top is the first one visible.
      const before = await p.page.evaluate(() => {
        const list = document.getElementById('chat-messages');
        list.scrollTop = 0;
        list.scrollTop = 40;
        const top = list.getBoundingClientRect().top;
        const first = [...list.querySelectorAll('[data-message-id]')].find((m) => m.getBoundingClientRect().bottom > top);
        return { id: first.getAttribute('data-message-id'), y: first.getBoundingClientRect().top - top };
      });
      await until(() => p.bridge.count('sync_messages_more') === 1);
      await p.page.waitForFunction(() => document.querySelectorAll('#chat-messages [data-message-id]').length === 100);
      await p.page.waitForFunction(() => document.querySelector('#chat-messages .chat-page-status')?.textContent === '已到最早消息');
      const after = await p.page.evaluate((id) => {
        const list = document.getElementById('chat-messages');
        const m = list.querySelector(`[data-message-id="${id}"]`);
        return { y: m.getBoundingClientRect().top - list.getBoundingClientRect().top, scrolled: list.scrollTop };
      }, before.id);
      assert.equal(before.id, 's0-m50');
      assert.ok(Math.abs(after.y - before.y) <= 1, `moved from ${before.y} to ${after.y}`);
      assert.ok(after.scrolled > 1000, 'the older messages lie above the reading place');
      assert.equal(p.bridge.count('sync_messages_more'), 1);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('saving the customer notes stores the fields as typed and leaves the panel as it is', async () => {
    const snap = workspace();
    const p = await chatPage(snap, {
      snapshot: () => snap,
      customer_save: (payload) => { snap.customers = [{ accountId: payload.accountId, id: 'b0', name: payload.name, tags: payload.tags, note: payload.note }]; return {}; },
    });
    try {
      await p.page.click('[data-desk-launch="customer"]');
      await p.page.waitForSelector('#desk-customer-name');
      await p.page.locator('#desk-customer-name input').fill('老王');
      await p.page.locator('#desk-customer-note textarea').fill('只要顺丰');
      await p.page.evaluate(() => { document.getElementById('desk-customer-name').__mark = 1; });
      await p.page.click('wa-button[data-action="desk-customer-save"]');
      assert.equal(await until(async () => (await toastOf(p.page))?.text), '客户资料已保存');
      assert.deepEqual(p.bridge.of('customer_save')[0].payload, { accountId: 'live-1', sessionId: 's0', name: '老王', tags: '', note: '只要顺丰', base: null });
      assert.equal(await p.page.evaluate(() => document.getElementById('desk-customer-name').__mark), 1);
      // The fresh snapshot is the page's data: the next render shows the stored record.
      await p.page.click('[data-desk-tab="quick"]');
      await p.page.click('[data-desk-tab="customer"]');
      assert.equal(await p.page.evaluate(() => document.getElementById('desk-customer-name').value), '老王');
    } finally { await p.close(); }
  });

  // The wide layout's gaps between a button's slots left no room for the icon in
  // the rail: WebKitGTK squeezed it to a dot, chromium widened the button past
  // the rail's padding.
  test('the narrow navigation rail shows each page icon whole, centred within the rail\'s padding', async () => {
    const p = await chatPage(workspace());
    try {
      const rail = await p.page.evaluate(() => {
        const side = document.querySelector('.sidebar');
        const box = side.getBoundingClientRect();
        const style = getComputedStyle(side);
        const left = box.left + parseFloat(style.paddingLeft);
        const right = box.right - parseFloat(style.paddingRight);
        return [...document.querySelectorAll('.sidebar .nav-item')].map((b) => {
          const r = b.shadowRoot.querySelector('[part~=base]').getBoundingClientRect();
          const i = b.querySelector('svg.icon').getBoundingClientRect();
          return {
            page: b.dataset.page, icon: [i.width, i.height], inside: r.left >= left && r.right <= right,
            offCentre: Math.abs((i.left + i.right) / 2 - (r.left + r.right) / 2),
          };
        });
      });
      assert.ok(rail.length >= 5, JSON.stringify(rail));
      for (const b of rail) {
        assert.ok(b.icon[0] >= 12 && b.icon[0] === b.icon[1], JSON.stringify(b));
        assert.ok(b.inside && b.offCentre < 1, JSON.stringify(b));
      }
    } finally { await p.close(); }
  });

  test('record text is shown as text', async () => {
    const snap = workspace();
    snap.sessions[0].buyer = '"><img src=x onerror=alert(1)>';
    snap.messages[0].text = '<b>粗体</b>';
    const p = await chatPage(snap);
    try {
      const facts = await p.page.evaluate(() => ({
        imgs: document.querySelectorAll('.inbox img[src="x"]').length,
        bold: document.querySelectorAll('.bubble b').length,
        name: document.querySelector('.session-name b').textContent,
      }));
      assert.deepEqual(facts, { imgs: 0, bold: 0, name: '"><img src=x onerror=alert(1)>' });
    } finally { await p.close(); }
  });
});

describe('standalone windows', () => {
  const twoShops = () => workspace({ shops: [liveShop('live-1', '甲店'), liveShop('live-2', '乙店')] });

  async function drag(page, selector, path) {
    const box = await page.locator(selector).boundingBox();
    const x = box.x + 10;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const [dx, dy] of path) await page.mouse.move(x + dx, y + dy, { steps: 4 });
    await page.mouse.up();
  }

  test('a chip dragged 40 px and back to 10 px opens one window; 20 px only switches the shop', async () => {
    const p = await chatPage(twoShops(), { window_open: {} });
    try {
      await drag(p.page, '.account-chip[data-chat-account="live-2"]', [[0, 40], [0, 10]]);
      await until(() => p.bridge.count('window_open') === 1);
      assert.deepEqual(p.bridge.of('window_open')[0].payload.accountId, 'live-2');
      assert.equal(p.bridge.of('window_open')[0].payload.sessionId, '');
      assert.equal(await p.page.evaluate(() => document.getElementById('tear-off-hint')), null);
      await p.page.waitForTimeout(600);
      await drag(p.page, '.account-chip[data-chat-account="live-2"]', [[0, 20]]);
      await p.page.waitForFunction(() => document.querySelector('.account-chip.selected')?.getAttribute('data-chat-account') === 'live-2');
      assert.equal(p.bridge.count('window_open'), 1);
    } finally { await p.close(); }
  });

  test('a change made in a second window reaches the first through "workspace-changed"', async () => {
    // One back end for both windows: a change stores into the shared snapshot
    // and is announced to every window, as the shell does.
    const snap = workspace();
    const windows = [];
    const announce = (source) => Promise.all(windows.map((w) => w.emit('workspace-changed', { source })));
    const routes = (label) => ({
      snapshot: () => snap,
      send_text: (payload) => {
        snap.messages.push({ id: 'new-1', accountId: payload.accountId, sessionId: payload.sessionId, text: payload.text, mine: true, time: T0 + 1000, delivery: 'sent' });
        announce(label);
        return {};
      },
      draft_store: (payload) => {
        snap.drafts = [{ accountId: payload.accountId, sessionId: payload.sessionId, text: payload.text }];
        announce(label);
        return {};
      },
    });
    const main = await chatPage(snap, routes('main'));
    windows.push(main);
    const side = await chatPage(snap, { window_context: { accountId: 'live-1', sessionId: 's0' }, ...routes('chat-1') }, { label: 'chat-1', single: true });
    windows.push(side);
    try {
      await side.page.waitForSelector('#message-input');
      await typeInEditor(side.page, '马上发货');
      await side.page.locator('#message-input textarea').press('Enter');
      await until(() => side.bridge.count('send_text') === 1);
      await main.page.waitForFunction(() => [...document.querySelectorAll('#chat-messages .bubble')].some((b) => b.textContent === '马上发货'));
      // A draft typed there shows in the main window's editor, which has no text of its own.
      await typeInEditor(side.page, '稍等');
      await main.page.waitForFunction(() => document.getElementById('message-input')?.value === '稍等');
      assert.deepEqual(main.errors, []);
      assert.deepEqual(side.errors, []);
    } finally { await side.close(); await main.close(); }
  });

  test('a handed-back conversation opens in the main window with the draft typed over there', async () => {
    const snap = workspace({ shops: [liveShop('live-1', '甲店'), liveShop('live-2', '乙店')] });
    const p = await chatPage(snap, { snapshot: () => snap });
    try {
      await p.page.click('.session[data-session="s1"][data-account="live-2"]');
      await p.page.waitForFunction(() => document.querySelector('.conversation-title small')?.textContent === '乙店');
      await typeInEditor(p.page, '这里的旧字');
      await p.page.click('.nav-item[data-page="home"]');
      await p.page.waitForFunction(() => !document.querySelector('.inbox'));
      snap.drafts = [{ accountId: 'live-2', sessionId: 's1', text: '窗口里写的' }];
      await p.emit('chat-return', { accountId: 'live-2', sessionId: 's1' });
      await p.page.waitForFunction(() => document.getElementById('message-input')?.value === '窗口里写的');
      const facts = await p.page.evaluate(() => ({
        chip: document.querySelector('.account-chip.selected').getAttribute('data-chat-account'),
        session: document.querySelector('.inbox').getAttribute('data-session'),
        title: document.querySelector('.conversation-title b').textContent,
      }));
      assert.deepEqual(facts, { chip: 'live-2', session: 's1|live-2', title: '买家1' });
    } finally { await p.close(); }
  });

  test('closing a standalone window stores its drafts first, and stays open when that fails', async () => {
    let refuse = false;
    const p = await chatPage(workspace(), {
      window_context: { accountId: 'live-1', sessionId: '' },
      draft_store: () => { if (refuse) throw new Error('草稿过长'); return {}; },
      window_close: {},
    }, { label: 'chat-2', single: true });
    try {
      await p.page.waitForSelector('#message-input');
      await typeInEditor(p.page, '还没写完');
      await until(() => p.bridge.count('draft_store') === 1);
      refuse = true;
      assert.equal(await p.emit('close-requested', null), false);
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '草稿保存失败，窗口已保留：草稿过长', error: true });
      assert.equal(p.bridge.count('window_close'), 0);
      refuse = false;
      assert.equal(await p.emit('close-requested', null), false);
      await until(() => p.bridge.count('window_close') === 1);
      assert.deepEqual(p.bridge.of('draft_store').at(-1).payload, { accountId: 'live-1', sessionId: 's0', text: '还没写完' });
      // A shop window ignores a hand-back meant for the main window.
      await p.emit('chat-return', { accountId: 'live-1', sessionId: 's2' });
      await p.page.waitForTimeout(200);
      assert.equal(await p.page.evaluate(() => document.querySelector('.inbox').getAttribute('data-session')), 's0|live-1');
    } finally { await p.close(); }
  });

  test('a window of a demo conversation shows it and stays local', async () => {
    const snap = workspace({ shops: [{ id: 'demo-1', name: '演示店', mode: 'demo', status: 'demo' }] });
    const p = await chatPage(snap, { window_context: { accountId: 'demo-1', sessionId: 's1' } }, { label: 'chat-3', single: true });
    try {
      await p.page.waitForSelector('#message-input');
      await p.page.waitForTimeout(300);
      const facts = await p.page.evaluate(() => ({
        status: document.querySelector('.chat-sync-status').textContent,
        title: document.querySelector('.conversation-title b').textContent,
        send: document.querySelector('.send-button').getAttribute('data-action'),
        chip: document.querySelector('.account-chip')?.getAttribute('data-chat-account'),
      }));
      assert.deepEqual(facts, { status: '演示', title: '买家1', send: 'send-demo', chip: 'demo-1' });
      assert.equal(p.bridge.count('sync_sessions') + p.bridge.count('sync_messages'), 0);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('"返回工作台" stores the drafts, hands back and closes, and stays open when the hand-back fails', async () => {
    let mainGone = true;
    const p = await chatPage(workspace(), {
      window_context: { accountId: 'live-1', sessionId: 's1' },
      draft_store: {}, window_close: {},
      window_return: () => { if (mainGone) throw new Error('主窗口已关闭'); return {}; },
    }, { label: 'chat-4', single: true });
    try {
      await p.page.waitForSelector('#message-input');
      await typeInEditor(p.page, '带回去');
      await until(() => p.bridge.count('draft_store') === 1);
      await p.page.click('wa-button[data-action="window-return"]');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '主窗口已关闭', error: true });
      assert.equal(p.bridge.count('window_close'), 0);
      mainGone = false;
      const before = p.bridge.calls.length;
      await p.page.evaluate(() => document.querySelector('wa-button[data-action="window-return"]').click());
      await until(() => p.bridge.count('window_close') === 1);
      const order = p.bridge.calls.slice(before).map((c) => c.action).filter((a) => ['draft_store', 'window_return', 'window_close'].includes(a));
      assert.deepEqual(order, ['draft_store', 'window_return', 'window_close']);
      assert.deepEqual(p.bridge.of('draft_store').at(-1).payload, { accountId: 'live-1', sessionId: 's1', text: '带回去' });
    } finally { await p.close(); }
  });

  test('typing in a standalone window stores the draft 400 ms after the last key', async () => {
    const p = await chatPage(workspace(), { window_context: { accountId: 'live-1', sessionId: 's1' }, draft_store: {} },
      { label: 'chat-1', single: true });
    try {
      await p.page.waitForSelector('#message-input');
      await typeInEditor(p.page, '稍等一下');
      await until(() => p.bridge.count('draft_store') >= 1);
      const last = p.bridge.of('draft_store').at(-1);
      assert.deepEqual(last.payload, { accountId: 'live-1', sessionId: 's1', text: '稍等一下' });
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('.session').length), 1);
    } finally { await p.close(); }
  });
});
