// An open form while its record is saved elsewhere: the fields the user has
// not touched follow the stored record, the typed ones stay, and the save
// carries the typed text on the newest record with the base it stands on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { followValues, baseOf } from '../../public/form-follow.js';
import { startServer, closeBrowser, until, dialogShown, fillField, shot, signedIn } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';
import { chatPage, workspace as chats } from './support/chat.mjs';

const STALE = '记录已被其他窗口修改，请刷新后重试';

describe('the rule of following', () => {
  test('untouched fields take the new value, typed ones stay', () => {
    const cases = [
      { current: { a: 'x', b: 'y' }, shown: { a: 'x', b: 'y' }, next: { a: 'X', b: 'Y' }, want: { a: 'X', b: 'Y' } },
      { current: { a: 'typed', b: 'y' }, shown: { a: 'x', b: 'y' }, next: { a: 'X', b: 'Y' }, want: { a: 'typed', b: 'Y' } },
      // Typed back to what was shown: no edit left, it follows.
      { current: { a: 'x' }, shown: { a: 'x' }, next: { a: '' }, want: { a: '' } },
      { current: { a: '' }, shown: { a: 'x' }, next: { a: 'x' }, want: { a: '' } },
    ];
    for (const c of cases) assert.deepEqual(followValues(c.current, c.shown, c.next), c.want, JSON.stringify(c));
  });

  test('the base holds the written members, missing ones as null, and null for no record', () => {
    assert.deepEqual(baseOf({ name: 'a', priority: 0, enabled: false, extra: 1 }, ['name', 'priority', 'enabled', 'note']),
      { name: 'a', priority: 0, enabled: false, note: null });
    assert.equal(baseOf(undefined, ['name']), null);
    assert.equal(baseOf(null, ['name']), null);
  });
});

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const valueOf = (page, id) => page.evaluate((i) => String(document.getElementById(i)?.value ?? ''), id);

// Each form: how to open it, the field typed in, the other window's change,
// the untouched field that must follow it, and what the save must send.
const rule = (snap) => snap.rules[0];
const forms = [
  {
    name: 'the rule dialog',
    open: async (p) => { await goTo(p.page, 'rules'); await p.page.click('[data-action="edit-rule"]'); await dialogShown(p.page); },
    type: ['rule-reply', '打好的回复'],
    change: (snap) => { snap.rules[0] = { ...rule(snap), keywords: ['几天到'], priority: 42, enabled: false }; },
    follows: { 'rule-keywords': '几天到', 'rule-priority': '42', 'rule-name': '发货说明' },
    save: '#modal [data-action="save-rule"]',
    action: 'rule_save',
    sent: (snap) => ({
      keywords: ['几天到'], priority: 42, reply: '打好的回复', enabled: false,
      base: { name: '发货说明', keywords: ['几天到'], reply: '<script>x</script>', enabled: false, matchMode: 'any', priority: 42 },
    }),
  },
  {
    name: 'the shop name dialog',
    open: async (p) => { await goTo(p.page, 'accounts'); await p.page.click('[data-action="rename"][data-account="live-1"]'); await dialogShown(p.page); },
    type: null,
    change: (snap) => { snap.accounts[0] = { ...snap.accounts[0], name: '别处改的名' }; },
    follows: { 'new-name': '别处改的名' },
    save: '#modal [data-action="save-name"]',
    action: 'account_rename',
    sent: () => ({ name: '别处改的名', base: { name: '别处改的名' } }),
  },
];

const chatForms = [
  {
    name: 'the quick reply editor',
    open: async (p) => {
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.click('[data-action="desk-quick-edit"][data-id="q1"]');
      await dialogShown(p.page);
    },
    type: ['quick-text', '打好的内容'],
    change: (snap) => { snap.quickReplies[0] = { ...snap.quickReplies[0], name: '发货时间', group: '售后' }; },
    follows: { 'quick-name': '发货时间', 'quick-group': '售后', 'quick-code': 'fh' },
    save: '#modal [data-action="desk-quick-save"]',
    action: 'quick_save',
    sent: () => ({ name: '发货时间', group: '售后', text: '打好的内容', base: { name: '发货时间', text: '今天下午发货', group: '售后', shortcut: 'fh' } }),
  },
  {
    name: 'the chat settings dialog',
    open: async (p) => { await p.page.click('[data-action="desk-settings"]'); await dialogShown(p.page); },
    type: null,
    change: (snap) => { snap.chatSettings = [{ id: 'live-1', accountId: 'live-1', suggest: false, sound: false }]; },
    follows: { 'setting-suggest': 'off', 'setting-sound': 'off' },
    save: '#modal [data-action="desk-settings-save"]',
    action: 'chat_settings_save',
    sent: () => ({ suggest: false, sound: false, base: { suggest: false, sound: false } }),
  },
  {
    name: 'the customer fields of the side panel, typed in while the change lands',
    open: async (p) => { await p.page.click('[data-desk-launch="customer"]'); await p.page.waitForSelector('#desk-customer-note'); },
    type: ['desk-customer-note', '周末才收货'],
    change: (snap) => { snap.customers = [{ id: 'b0', accountId: 'live-1', name: '老王', tags: '租赁', note: '' }]; },
    follows: { 'desk-customer-name': '老王', 'desk-customer-tags': '租赁' },
    save: '[data-action="desk-customer-save"]',
    action: 'customer_save',
    sent: () => ({ name: '老王', tags: '租赁', note: '周末才收货', base: { name: '老王', note: '', tags: '租赁' } }),
  },
  {
    name: 'the customer fields of the side panel',
    open: async (p) => { await p.page.click('[data-desk-launch="customer"]'); await p.page.waitForSelector('#desk-customer-note'); },
    type: ['desk-customer-note', '周末才收货'],
    // The focus leaves the panel first: the panel is drawn again, not kept.
    blur: true,
    change: (snap) => { snap.customers = [{ id: 'b0', accountId: 'live-1', name: '老王', tags: '租赁', note: '' }]; },
    follows: { 'desk-customer-name': '老王', 'desk-customer-tags': '租赁' },
    save: '[data-action="desk-customer-save"]',
    action: 'customer_save',
    sent: () => ({ name: '老王', tags: '租赁', note: '周末才收货', base: { name: '老王', note: '', tags: '租赁' } }),
  },
];

async function follows(p, snap, c) {
  if (c.type) await fillField(p.page, c.type[0], c.type[1]);
  if (c.blur) await p.page.locator('#message-input textarea').focus();
  c.change(snap);
  await p.emit('workspace-changed', { source: 'chat-live-1-s1' });
  const now = async () => Object.fromEntries(await Promise.all(Object.keys(c.follows).map(async (id) => [id, await valueOf(p.page, id)])));
  assert.deepEqual(await until(async () => { const v = await now(); return JSON.stringify(v) === JSON.stringify(c.follows) ? v : null; }) || await now(), c.follows);
  if (c.type) assert.equal(await valueOf(p.page, c.type[0]), c.type[1], 'the typed text stays');
}

async function savesOnTheNewest(p, snap, c, name) {
  await shot(p.page, `form-follow-${name}`);
  await p.page.click(c.save);
  await until(() => p.bridge.count(c.action) === 1);
  const { payload } = p.bridge.of(c.action)[0];
  const want = c.sent(snap);
  assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, payload[k]])), want);
}

describe('an open form follows its record saved elsewhere', () => {
  for (const [i, c] of forms.entries()) {
    test(`${c.name}: untouched fields follow, typed ones stay, the save stands on the newest record`, async () => {
      const snap = workspace();
      const p = await openWorkspace(server, { [c.action]: (x) => x }, snap);
      try {
        await c.open(p);
        await follows(p, snap, c);
        await savesOnTheNewest(p, snap, c, `page-${i}`);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  const chatSnap = () => chats({
    sessions: 2,
    extra: { quickReplies: [{ accountId: 'live-1', id: 'q1', name: '发货', text: '今天下午发货', group: '售前', shortcut: 'fh' }] },
  });
  for (const [i, c] of chatForms.entries()) {
    test(`${c.name}: untouched fields follow, typed ones stay, the save stands on the newest record`, async () => {
      const snap = chatSnap();
      const p = await chatPage(server, snap, { [c.action]: (x) => x });
      try {
        await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
        await p.page.waitForSelector('.inbox[data-session="s0|live-1"]');
        await c.open(p);
        await follows(p, snap, c);
        await savesOnTheNewest(p, snap, c, `chat-${i}`);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a conversation marked done stands on the marks it was turned from', async () => {
    const snap = chatSnap();
    snap.sessionMeta = [{ id: 's0', accountId: 'live-1', pinned: true, done: false }];
    const p = await chatPage(server, snap, { session_meta_save: (x) => x });
    try {
      await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
      await p.page.waitForSelector('.inbox[data-session="s0|live-1"]');
      await p.page.click('[data-desk-launch="customer"]');
      await p.page.click('[data-action="desk-done"]');
      await until(() => p.bridge.count('session_meta_save') === 1);
      assert.deepEqual(p.bridge.of('session_meta_save')[0].payload,
        { accountId: 'live-1', sessionId: 's0', pinned: true, done: true, base: { pinned: true, done: false } });
    } finally { await p.close(); }
  });

  test('the account dialog refused over a profile changed elsewhere takes it where nothing was typed', async () => {
    let user = signedIn().user;
    const newer = { ...user, phone: '13900139000' };
    const profiles = [];
    const p = await openWorkspace(server, {
      app_auth_status: () => ({ ...signedIn(), user }),
      app_sync_info: { status: {}, conflicts: [] },
      app_auth_profile: (x) => {
        profiles.push(x);
        // Another computer saved the phone after this form was opened.
        if (profiles.length === 1) { user = newer; throw new Error(STALE); }
        user = { ...user, displayName: x.displayName, phone: x.phone };
        return { ...signedIn(), user };
      },
    });
    try {
      await p.page.click('.product-account');
      await dialogShown(p.page);
      await fillField(p.page, 'profile-name', '新名字');
      await p.page.click('#modal [data-action="product-profile-save"]');
      await p.page.waitForFunction((t) => document.getElementById('profile-error')?.textContent === t, STALE);
      await until(async () => (await valueOf(p.page, 'profile-phone')) === newer.phone);
      assert.deepEqual([await valueOf(p.page, 'profile-name'), await valueOf(p.page, 'profile-phone')], ['新名字', newer.phone]);
      await shot(p.page, 'form-follow-account');
      await p.page.click('#modal [data-action="product-profile-save"]');
      await until(() => profiles.length === 2);
      assert.deepEqual(profiles, [
        { displayName: '新名字', phone: '13800000000', base: { displayName: '小店主', phone: '13800000000' } },
        { displayName: '新名字', phone: newer.phone, base: { displayName: '小店主', phone: newer.phone } },
      ]);
    } finally { await p.close(); }
  });

  test('a save refused as stale keeps the dialog and the typed text, and the next save goes through', async () => {
    const snap = workspace();
    let refuse = true;
    const p = await openWorkspace(server, { rule_save: (x) => { if (refuse) { refuse = false; throw new Error(STALE); } return x; } }, snap);
    try {
      await forms[0].open(p);
      await fillField(p.page, 'rule-reply', '打好的回复');
      await p.page.click('#modal [data-action="save-rule"]');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: STALE, error: true });
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#modal wa-dialog')?.open), true);
      assert.equal(await valueOf(p.page, 'rule-reply'), '打好的回复');
      await p.page.click('#modal [data-action="save-rule"]');
      await until(() => p.bridge.count('rule_save') === 2);
      assert.equal(p.bridge.of('rule_save')[1].payload.reply, '打好的回复');
    } finally { await p.close(); }
  });
});
