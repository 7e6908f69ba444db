// A dialog closed by the pointer (取消, ×, a save) or by Esc gives the focus
// back to the control that opened it, or to the one a redraw put in its
// place, as Esc already did: never to the page's top.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, pausedClock, FakeBridge, until, signedIn, snapshotOf } from './support/page.mjs';
import { openWorkspace, workspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// The focused element, by its command (and record) or its id.
const focusName = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  const action = el.getAttribute('data-action');
  return action ? [action, el.getAttribute('data-id')].filter(Boolean).join(' ') : el.id || el.localName;
});
const dialogOpen = (page) => page.evaluate(() => !!document.querySelector('#modal wa-dialog')?.open);
const shown = (page) => page.waitForFunction(() => {
  const d = document.querySelector('#modal wa-dialog');
  return d?.open && d.shadowRoot?.querySelector('dialog')?.open;
});
const CLOSE_X = '#modal wa-dialog [part~="close-button"]';

// [what, page, opener selector, then (before the close), closing press, focus wanted]
const POINTER = [
  ['an unedited rule dialog, 取消', 'rules', '[data-action="new-rule"]', null, '#modal [data-action="close-modal"]', 'new-rule'],
  ['an unedited device dialog, 取消', 'devices', '[data-action="rental-device"][data-id="d1"]', null, '#modal [data-action="close-modal"]', 'rental-device'],
  ['the add-account dialog, ×', 'accounts', '[data-action="add-account"]', null, CLOSE_X, 'add-account'],
  ['the cookie dialog, 取消', 'accounts', '[data-action="add-account"]', '#modal [data-action="cookie-form"]', '#modal [data-action="close-modal"]', 'add-account'],
  ['the cookie dialog, ×', 'accounts', '[data-action="add-account"]', '#modal [data-action="cookie-form"]', CLOSE_X, 'add-account'],
  ['the import dialog, 取消', 'devices', '[data-action="rental-excel-open"]', '#modal [data-action="confirm-account"]', '#modal [data-action="close-modal"]', 'rental-excel-open'],
];

describe('focus after a dialog closes', () => {
  test('closed with the pointer, an unedited dialog gives the focus back to its opener', async () => {
    const p = await openWorkspace(server, { login_status: { phase: 'idle', attempt: '', revision: 0, message: '' } }, workspace(), { width: 1050, height: 700 });
    try {
      for (const [what, key, opener, then, close, want] of POINTER) {
        await goTo(p.page, key);
        await p.page.click(opener);
        await shown(p.page);
        if (then) {
          await p.page.click(then);
          await p.page.waitForSelector('#modal #import-cookie, #modal #device-import-root');
          await shown(p.page);
        }
        await p.page.click(close);
        assert.ok(await until(async () => !(await dialogOpen(p.page))), what);
        assert.ok(await until(async () => (await focusName(p.page)).split(' ')[0] === want), `${what}: ${await focusName(p.page)}`);
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a quick reply saved with the pointer gives the focus back to its 编辑, drawn anew by the reload', async () => {
    const T0 = Date.UTC(2026, 11, 14, 4, 0, 0);
    let snap = snapshotOf({
      accounts: [{ id: 'live-1', name: '甲店', mode: 'live', status: 'online', sessionPage: { hasMore: false }, sessionsSyncedAt: T0 }],
      sessions: [{ id: 's0', accountId: 'live-1', buyer: '买家', buyerId: 'b0', lastText: '你好', time: T0, unread: 0, source: 'im', sessionType: 1, userType: 0, peerType: 0, messagePage: { hasMore: false } }],
      messages: [],
      quickReplies: [{ id: 'q1', accountId: 'live-1', name: '发货时间', text: '今天发货', group: '', shortcut: '' }],
    });
    const bridge = new FakeBridge({
      app_auth_status: signedIn(), snapshot: () => snap, sync_sessions: {}, sync_messages: {}, read_local: {},
      quick_save: (payload) => {
        const { base, ...rest } = payload;
        const stored = { ...rest, updatedAt: T0 };
        snap = { ...snap, quickReplies: [stored] };
        return stored;
      },
    });
    const p = await openPage(server, bridge, { width: 1380, height: 900 });
    try {
      await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
      await p.page.waitForSelector('.sidebar');
      await p.page.click('.nav-item[data-page="chat"]');
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.click('[data-action="desk-quick-edit"][data-id="q1"]');
      await shown(p.page);
      await p.page.locator('#quick-text textarea').fill('明天发货');
      await p.page.click('#modal [data-action="desk-quick-save"]');
      assert.ok(await until(async () => !(await dialogOpen(p.page))));
      await until(() => bridge.count('quick_save') === 1);
      assert.ok(await until(async () => (await focusName(p.page)) === 'desk-quick-edit q1'), await focusName(p.page));
      assert.equal(await p.page.evaluate(() => document.querySelector('.reply-card p')?.textContent), '明天发货');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('Esc on the update notice, which opened by itself, gives the focus back to where it was', async () => {
    const START = new Date('2026-12-14T02:00:00Z').getTime();
    const bridge = new FakeBridge({
      app_auth_status: signedIn(), snapshot: snapshotOf(), marketing_banner: { banners: [] },
      app_update_check: { currentVersion: '0.1.2', version: '0.1.3', available: true, notes: '修复若干问题' },
    });
    const p = await openPage(server, bridge, { setup: (page) => pausedClock(page, START) });
    try {
      await p.page.waitForSelector('.sidebar');
      await p.page.focus('.nav-item[data-page="orders"]');
      await p.page.clock.runFor(60000);
      await until(() => dialogOpen(p.page));
      await shown(p.page);
      await p.page.keyboard.press('Escape');
      assert.ok(await until(async () => !(await dialogOpen(p.page))));
      assert.ok(await until(async () => (await p.page.evaluate(() => document.activeElement?.getAttribute('data-page'))) === 'orders'),
        await focusName(p.page));
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

// Dialogs that come up on their own, at start or on the update check's
// timer, while no control has the focus: closed, they leave it on the control
// they are about, never on the page's body.
describe('focus after a dialog that opened on its own', () => {
  const START = new Date('2026-12-14T02:00:00Z').getTime();
  const UPDATE = { currentVersion: '0.1.2', version: '0.1.3', available: true, notes: '修复若干问题' };
  // [what, signed-in user, update check, closing (a key or a button), focus wanted]
  const CASES = [
    ['the update notice, Esc', {}, UPDATE, 'Escape', 'update-check'],
    ['the update notice, 稍后提醒', {}, UPDATE, '#modal [data-action="update-later"]', 'update-check'],
    ['the survey at start, Esc', { surveyCompleted: false }, null, 'Escape', 'product-account'],
    ['the survey at start, 稍后填写', { surveyCompleted: false }, null, '#modal [data-action="product-survey-later"]', 'product-account'],
  ];
  for (const [what, user, update, close, want] of CASES) {
    test(what, async () => {
      const bridge = new FakeBridge({
        app_auth_status: signedIn(user), snapshot: snapshotOf(), marketing_banner: { banners: [] },
        ...(update ? { app_update_check: update } : {}),
      });
      const p = await openPage(server, bridge, { setup: (page) => pausedClock(page, START) });
      try {
        await p.page.waitForSelector('.sidebar');
        // The automatic check shows the notice on its next tick, once the start is over.
        if (update) await p.page.clock.runFor(60000);
        assert.ok(await until(() => dialogOpen(p.page)), what);
        await shown(p.page);
        if (close === 'Escape') await p.page.keyboard.press('Escape');
        else await p.page.click(close);
        assert.ok(await until(async () => !(await dialogOpen(p.page))), what);
        assert.ok(await until(async () => (await focusName(p.page)) === want), `${what}: ${await focusName(p.page)}`);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('with no control it is about, the focus goes to the page heading, and Tab goes on from there', async () => {
    const bridge = new FakeBridge({
      app_auth_status: signedIn(), snapshot: snapshotOf(), marketing_banner: { banners: [] },
      app_update_check: UPDATE,
    });
    const p = await openPage(server, bridge, { setup: (page) => pausedClock(page, START) });
    try {
      await p.page.waitForSelector('.sidebar');
      // The update button goes, as in a window without one.
      await p.page.evaluate(() => { for (const b of document.querySelectorAll('[data-action="update-check"]')) b.hidden = true; });
      await p.page.clock.runFor(60000);
      assert.ok(await until(() => dialogOpen(p.page)));
      await shown(p.page);
      await p.page.keyboard.press('Escape');
      assert.ok(await until(async () => !(await dialogOpen(p.page))));
      assert.ok(await until(async () => (await p.page.evaluate(() => document.activeElement?.localName)) === 'h1'), await focusName(p.page));
      await p.page.keyboard.press('Tab');
      assert.notEqual(await focusName(p.page), 'body');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
