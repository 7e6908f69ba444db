// An open form while its record is saved elsewhere: the fields the user has
// not touched follow the stored record, the typed ones stay, and the save
// carries the typed text on the newest record with the base it stands on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { followValues, baseOf, ownSaves } from '../../public/form-follow.js';
import { startServer, closeBrowser, until, dialogShown, fillField, shot, signedIn } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';
import { chatPage, workspace as chats } from './support/chat.mjs';

const STALE = '记录已被其他窗口修改，请刷新后重试';
const DELETED = '记录已被其他窗口删除';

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

describe('a form\'s own saves', () => {
  test('its next save stands on what its own save stored until the page\'s copy moves on', () => {
    const saves = ownSaves();
    const old = { note: '' };
    const mine = { note: 'a' };
    assert.equal(saves.current('k', old), old, 'nothing saved yet: the copy');
    saves.saved('k', old, mine);
    assert.equal(saves.current('k', old), mine, 'the copy not reloaded yet: the own save');
    assert.equal(saves.current('other', old), old, 'another record keeps its copy');
    const elsewhere = { note: 'b' };
    assert.equal(saves.current('k', elsewhere), elsewhere, 'the copy moved on: the copy');
    assert.equal(saves.current('k', old), old, 'and the own save is forgotten');
    saves.saved('k', undefined, mine);
    assert.equal(saves.current('k', undefined), mine, 'a first save of a record not stored before');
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

// The back end as it answers: the stored record, the base checked against it.
function storing(snap, kind, key) {
  return (payload) => {
    const { base, sessionId, ...fields } = payload;
    const list = snap[kind] || [];
    const at = list.findIndex((r) => r[key[0]] === (key[1](payload)));
    const stored = at >= 0 ? list[at] : null;
    if (base !== undefined) {
      if (base === null ? stored : !stored || Object.keys(base).some((k) => JSON.stringify(stored[k] ?? null) !== JSON.stringify(base[k]))) {
        throw new Error(stored || base === null ? STALE : DELETED);
      }
    }
    const record = { ...fields, id: key[1](payload), updatedAt: Date.now() };
    snap[kind] = at >= 0 ? list.map((r, i) => (i === at ? record : r)) : [...list, record];
    return record;
  };
}

describe('a form that stays open after its save', () => {
  test('a second save before the reload lands stands on the first one: customer fields and 标记已处理', async () => {
    const snap = chats({ sessions: 2 });
    snap.sessionMeta = [{ id: 's0', accountId: 'live-1', pinned: false, done: false }];
    // The page's copy lags: every reload still answers the records as they were.
    const store = structuredClone(snap);
    const p = await chatPage(server, snap, {
      customer_save: storing(store, 'customers', ['id', () => 'b0']),
      session_meta_save: storing(store, 'sessionMeta', ['id', (x) => x.sessionId]),
    });
    try {
      await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
      await p.page.waitForSelector('.inbox[data-session="s0|live-1"]');
      await p.page.click('[data-desk-launch="customer"]');
      await p.page.waitForSelector('#desk-customer-note');
      for (const note of ['周末收货', '周末收货，要发票']) {
        await fillField(p.page, 'desk-customer-note', note);
        await p.page.click('[data-action="desk-customer-save"]');
        await p.page.waitForFunction(() => !document.body.classList.contains('busy'));
      }
      for (let i = 0; i < 2; i++) {
        await p.page.click('[data-action="desk-done"]');
        await p.page.waitForFunction(() => !document.body.classList.contains('busy'));
      }
      const sent = (action) => p.bridge.of(action).map((c) => ({ note: c.payload.note, done: c.payload.done, base: c.payload.base }));
      assert.deepEqual(sent('customer_save'), [
        { note: '周末收货', done: undefined, base: null },
        { note: '周末收货，要发票', done: undefined, base: { name: '', note: '周末收货', tags: '' } },
      ]);
      assert.deepEqual(sent('session_meta_save'), [
        { note: undefined, done: true, base: { pinned: false, done: false } },
        { note: undefined, done: false, base: { pinned: false, done: true } },
      ]);
      assert.deepEqual((await p.page.evaluate(() => window.__toasts.shown)).filter((t) => t.error), [], 'no save was refused');
      assert.deepEqual([store.customers[0].note, store.sessionMeta[0].done], ['周末收货，要发票', false], 'both stored');
      assert.equal(await p.page.evaluate(() => document.querySelector('[data-action="desk-done"]').textContent.trim()), '标记已处理');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('a form over a record deleted elsewhere', () => {
  test('the quick reply editor says so, keeps the typed text, and saves it as a new reply', async () => {
    const snap = chats({
      sessions: 1,
      extra: { quickReplies: [{ accountId: 'live-1', id: 'q1', name: '发货', text: '今天下午发货', group: '售前', shortcut: 'fh' }] },
    });
    const p = await chatPage(server, snap, {
      quick_save: (payload) => {
        if (payload.id === 'q1') throw new Error(DELETED);
        const { base, ...fields } = payload;
        return { ...fields, id: 'q-new' };
      },
    });
    try {
      await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.click('[data-action="desk-quick-edit"][data-id="q1"]');
      await dialogShown(p.page);
      await fillField(p.page, 'quick-text', '明天上午发货');
      await p.page.click('#modal [data-action="desk-quick-save"]');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: DELETED, error: true });
      const facts = await p.page.evaluate(() => {
        const d = document.querySelector('#modal wa-dialog');
        return {
          open: !!d?.open,
          label: d?.label,
          note: d?.querySelector('.record-gone')?.textContent ?? null,
          buttons: Array.from(d?.querySelectorAll('.modal-footer [data-action]') || []).map((b) => b.textContent.trim()),
          text: document.getElementById('quick-text')?.value,
        };
      });
      assert.deepEqual(facts, {
        open: true, label: '另存为新回复', note: '这条快捷回复已在其他窗口删除。填写的内容仍在，可另存为新回复。',
        buttons: ['取消', '另存为新回复'], text: '明天上午发货',
      });
      await shot(p.page, 'form-deleted-quick-reply');
      await p.page.click('#modal [data-action="desk-quick-save"]');
      await until(() => p.bridge.count('quick_save') === 2);
      const { payload } = p.bridge.of('quick_save')[1];
      assert.deepEqual({ id: payload.id, name: payload.name, text: payload.text, base: payload.base }, { id: '', name: '发货', text: '明天上午发货', base: undefined });
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog')?.open);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('the customer fields say so and their next save stores the typed text as a new record', async () => {
    const snap = chats({ sessions: 1 });
    snap.customers = [{ id: 'b0', accountId: 'live-1', name: '老王', tags: '', note: '' }];
    const p = await chatPage(server, snap, {
      customer_save: (payload) => {
        if (payload.base) throw new Error(DELETED);
        const { base, sessionId, ...fields } = payload;
        return { ...fields, id: 'b0' };
      },
    });
    try {
      await p.page.evaluate(() => document.querySelector('[data-session="s0"]').click());
      await p.page.click('[data-desk-launch="customer"]');
      await p.page.waitForSelector('#desk-customer-note');
      await fillField(p.page, 'desk-customer-note', '只收顺丰');
      await p.page.click('[data-action="desk-customer-save"]');
      const toast = await until(() => toastOf(p.page));
      assert.equal(toast.error, true);
      assert.match(toast.text, /已在其他窗口删除/);
      assert.equal(await valueOf(p.page, 'desk-customer-note'), '只收顺丰');
      await p.page.waitForFunction(() => !document.body.classList.contains('busy'));
      await p.page.click('[data-action="desk-customer-save"]');
      await until(() => p.bridge.count('customer_save') === 2);
      const { payload } = p.bridge.of('customer_save')[1];
      assert.deepEqual({ name: payload.name, note: payload.note, base: payload.base }, { name: '老王', note: '只收顺丰', base: null });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('a page form over a record deleted elsewhere', () => {
  // [form, how it opens, the field typed in, its save, the action, the save's
  // record id, whether it stood on a stored record (version) and the typed text]
  const cases = [
    ['the rule dialog', async (p) => { await goTo(p.page, 'rules'); await p.page.click('[data-action="edit-rule"]'); await dialogShown(p.page); },
      'rule-reply', '#modal [data-action="save-rule"]', 'rule_save', (x) => ({ id: x.id, version: x.base ? 1 : 0, note: x.reply })],
    ['the device dialog', async (p) => { await goTo(p.page, 'devices'); await p.page.click('[data-action="rental-device"][data-id="d1"]'); await dialogShown(p.page); },
      'rental-device-note', '#modal [data-action="rental-device-save"]', 'rental_device_save', (x) => ({ id: x.id, version: x.version, note: x.note })],
    ['the booking drawer', async (p) => {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open && document.getElementById('rental-note'));
    }, 'rental-note', '#drawer [data-action="rental-save"]', 'rental_save', (x) => ({ id: x.orderId, version: x.version, note: x.note })],
  ];
  for (const [name, open, field, save, action, fields] of cases) {
    test(`${name} says so, keeps the typed text, and its next save stores it as a new record`, async () => {
      let first = true;
      const p = await openWorkspace(server, {
        [action]: (x) => { if (first) { first = false; throw new Error(DELETED); } return x; },
      });
      try {
        await open(p);
        await fillField(p.page, field, '别处删了也要留下');
        await p.page.click(save);
        const toast = await until(() => toastOf(p.page));
        assert.equal(toast.error, true);
        assert.match(toast.text, /已在其他窗口删除，填写的内容仍在，再次保存即存为新/);
        assert.equal(await valueOf(p.page, field), '别处删了也要留下');
        await p.page.waitForFunction(() => !document.body.classList.contains('busy'));
        await p.page.click(save);
        await until(() => p.bridge.count(action) === 2);
        const [was, now] = p.bridge.of(action).map((c) => fields(c.payload));
        assert.ok(was.version > 0, JSON.stringify(was));
        assert.equal(now.version, 0, 'stored anew');
        assert.equal(now.note, '别处删了也要留下');
        if (action !== 'rental_save') assert.equal(now.id, '');
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});
