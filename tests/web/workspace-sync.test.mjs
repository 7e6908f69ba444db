// The main window keeps its copy of the workspace by asking only for what
// moved since its revision: replies of changes are merged in row order, a
// reply that does not start where the copy stands is asked again, and a bound
// window keeps asking for the whole snapshot.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, deferred, toastOf } from './support/page.mjs';
import { applySnapshot } from '../../public/workspace-sync.js';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const shop = { id: 'live-1', accountId: 'live-1', name: '甲店', mode: 'live', status: 'online' };
const rule = (id, name) => ({ id, accountId: 'live-1', name, keywords: ['包邮'], reply: '包邮的', enabled: true });
const rowids = (extra) => ({ accounts: [1], sessions: [], messages: [], orders: [], items: [], rules: [], drafts: [], ...extra });

const ruleNames = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.rule-card h3')).map((h) => h.textContent));

test('changes are merged in row order, a crossed reply is asked again, and a removal drops the record', async () => {
  const replies = [
    snapshotOf({ accounts: [shop], rules: [rule('r1', '一号')], rowids: rowids({ rules: [5] }), revision: 'e.1.0' }),
    // Two reloads crossed: this one starts from an older revision.
    { since: 'e.0.0', revision: 'e.2.0', changes: { rows: [], gone: [5] }, logs: [] },
    { since: 'e.1.0', revision: 'e.2.0', changes: { rows: [[3, 'rules', rule('r0', '零号')], [5, 'rules', rule('r1', '一号改')]], gone: [] }, logs: [] },
    { since: 'e.2.0', revision: 'e.3.0', changes: { rows: [], gone: [3, 99] }, logs: [], cloudBackup: { configured: true, running: true, error: '' } },
  ];
  const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: () => replies.shift() });
  const p = await openPage(server, bridge);
  try {
    await p.page.waitForSelector('.sidebar');
    await p.page.click('.nav-item[data-page="rules"]');
    assert.deepEqual(await ruleNames(p.page), ['一号']);

    await p.page.click('[data-action="refresh"]');
    assert.ok(await until(async () => (await ruleNames(p.page)).length === 2));
    assert.deepEqual(await ruleNames(p.page), ['零号', '一号改']);

    await p.page.click('[data-action="refresh"]');
    assert.ok(await until(async () => (await ruleNames(p.page)).length === 1));
    assert.deepEqual(await ruleNames(p.page), ['一号改']);

    assert.deepEqual(bridge.of('snapshot').map((c) => c.payload),
      [{ since: '' }, { since: 'e.1.0' }, { since: 'e.1.0' }, { since: 'e.2.0' }]);
    assert.deepEqual(p.errors, []);
  } finally { await p.close(); }
});

test('a bound window asks for the whole snapshot every time', async () => {
  const bridge = new FakeBridge({
    window_context: { accountId: 'live-1', sessionId: '' },
    app_auth_status: signedIn(),
    snapshot: () => snapshotOf({ accounts: [shop] }),
  }, { label: 'chat-live-1' });
  const p = await openPage(server, bridge);
  try {
    await p.page.waitForSelector('.inbox');
    await p.emit('workspace-changed', { source: 'main' });
    assert.ok(await until(() => bridge.count('snapshot') >= 2));
    // Each ask is whole; how many there are depends on timing (beside stress
    // the page asked three times).
    const asked = bridge.of('snapshot').map((c) => c.payload);
    assert.deepEqual(asked, asked.map(() => ({})));
  } finally { await p.close(); }
});

// A whole reply that answers an earlier ask can land after a newer one. Two
// revisions of one epoch are ordered by other connections' commits, then by
// this connection's changes; across epochs (the program started again) or
// without a revision nothing can be told, and the reply is taken.
test('a whole reply older than the copy leaves it as it is, with row ids or without', () => {
  // Without row ids: a bound window's cut of the workspace.
  for (const cut of [false, true]) {
    const held = { data: { rules: [rule('r1', '新')] }, rowids: cut ? null : { rules: [7] }, revision: 'e.5.2' };
    const whole = (revision) => ({ rules: [rule('r1', '旧')], ...(cut ? {} : { rowids: { rules: [3] } }), ...(revision === undefined ? {} : { revision }) });
    const cases = [
      ['fewer changes, same commits', 'e.4.2', false],
      ['more changes but fewer commits', 'e.9.1', false],
      ['the same revision', 'e.5.2', true],
      ['more changes', 'e.6.2', true],
      ['another commit elsewhere', 'e.1.3', true],
      ['another epoch', 'f.1.0', true],
      ['no revision', undefined, true],
      ['an unreadable revision', 'e.x.2', true],
    ];
    for (const [name, revision, taken] of cases) {
      const label = `${cut ? 'cut' : 'whole'}: ${name}`;
      const next = applySnapshot(held, whole(revision));
      assert.equal(next.data.rules[0].name, taken ? '旧' : '新', label);
      assert.deepEqual(next.rowids, taken ? (cut ? null : { rules: [3] }) : held.rowids, label);
      assert.equal(next.revision, taken ? (revision === undefined ? '' : revision) : 'e.5.2', label);
    }
  }
});

// A bound window asks whole, and its replies name the revision they were read
// at: one to an earlier ask that lands after a newer one is left unapplied.
test('a bound window keeps its copy when a whole reply to an earlier ask lands after a newer one', async () => {
  const demo = { id: 'demo-1', name: '演示店', mode: 'demo', status: 'demo' };
  const at = Date.UTC(2026, 11, 14, 4, 0, 0);
  const state = (text, revision) => snapshotOf({
    accounts: [demo],
    sessions: [{ id: 's0', accountId: 'demo-1', buyer: '买家0', buyerId: 'b0', lastText: text, time: at, unread: 0, source: 'im', sessionType: 1, userType: 0, peerType: 0 }],
    messages: [{ id: 'm0', accountId: 'demo-1', sessionId: 's0', text, mine: false, time: at }],
    revision,
  });
  let current = state('第一版', 'e.1.0');
  // While `hold` is set, each ask waits here until the test answers it.
  let hold = false;
  const held = [];
  const bridge = new FakeBridge({
    window_context: { accountId: 'demo-1', sessionId: 's0' },
    app_auth_status: signedIn(),
    demo_send: {},
    draft_store: {},
    snapshot: () => {
      if (!hold) return current;
      const d = deferred();
      held.push(d);
      return d.promise;
    },
  }, { label: 'chat-demo-1' });
  const p = await openPage(server, bridge);
  const bubbles = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.bubble'), (b) => b.textContent));
  const send = async (text) => {
    await p.page.locator('#message-input textarea').fill(text);
    await p.page.click('.send-button');
  };
  try {
    await p.page.waitForSelector('#message-input');
    assert.ok(await until(async () => (await bubbles()).includes('第一版')));

    // Another window's change: this window asks, and its answer is slow.
    hold = true;
    await p.emit('workspace-changed', { source: 'main' });
    assert.ok(await until(() => held.length === 1));

    // Meanwhile a command's reload reads a newer state.
    hold = false;
    current = state('第三版', 'e.3.0');
    await send('一');
    assert.deepEqual(await until(() => toastOf(p.page)), { text: '演示消息已保存到本机', error: false });
    assert.deepEqual(await bubbles(), ['第三版']);

    // The slow answer lands, read before the newer one.
    held[0].resolve(state('第二版', 'e.2.0'));
    // The next command's own ask is made only after the page has taken the
    // slow answer in (it came first); held, the page shows what it kept.
    hold = true;
    await send('二');
    assert.ok(await until(() => held.length === 2));
    assert.deepEqual(await bubbles(), ['第三版']);

    // A newer whole answer is still taken.
    held[1].resolve(state('第四版', 'e.4.0'));
    assert.deepEqual(await until(() => toastOf(p.page)), { text: '演示消息已保存到本机', error: false });
    assert.deepEqual(await bubbles(), ['第四版']);
    assert.deepEqual(bridge.of('snapshot').map((c) => c.payload), bridge.of('snapshot').map(() => ({})));
    assert.deepEqual(p.errors, []);
  } finally { await p.close(); }
});
