// The update notice in chromium with a fake clock: when it opens on its own,
// the six-hour snooze per version, the top-bar button and the dialog buttons.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, pausedClock, FakeBridge, until, signedIn, snapshotOf, shot, toastOf } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const START = new Date('2026-12-14T02:00:00Z').getTime();
const HOUR = 3600 * 1000;
const newer = { currentVersion: '0.1.2', version: '0.1.3', available: true, notes: '修复若干问题\n<b>更快</b>' };
const same = { currentVersion: '0.1.2', version: '0.1.2', available: false, notes: '' };

async function open(routes, { snooze, signed = true } = {}) {
  const bridge = new FakeBridge({
    app_auth_status: signed ? signedIn() : { connected: false },
    snapshot: snapshotOf(),
    marketing_banner: { banners: [] },
    ...routes,
  });
  const p = await openPage(server, bridge, {
    setup: async (page) => {
      await pausedClock(page, START);
      if (snooze) await page.addInitScript((v) => localStorage.setItem('update-notice-snooze', v), JSON.stringify(snooze));
    },
  });
  await p.page.waitForSelector(signed ? '.sidebar' : '.auth-gate, #app');
  return { bridge, ...p };
}

const dialog = (page) => page.evaluate(() => {
  const d = document.querySelector('#modal wa-dialog');
  return d ? { label: d.getAttribute('label'), text: d.querySelector('.modal-body').textContent } : null;
});
const snoozeEntry = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('update-notice-snooze') || 'null'));
const entryLabel = (page) => page.evaluate(() => document.querySelector('.update-entry').textContent);

describe('update notice', () => {
  test('a found update waits for the signed-in, idle window and then snoozes itself for six hours', async () => {
    const p = await open({ app_update_check: newer });
    try {
      // The first check ran before the account was known: no notice yet.
      assert.equal(await dialog(p.page), null);
      assert.equal(await entryLabel(p.page), '发现新版本');
      await p.page.clock.runFor(60000);
      const shown = await until(() => dialog(p.page));
      assert.equal(shown.label, '发现新版本 0.1.3');
      await shot(p.page, 'update-notice');
      // Notes are text with their line breaks; nothing in them becomes markup.
      assert.equal(shown.text, '当前版本 0.1.2修复若干问题\n<b>更快</b>');
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#modal .update-notes b')), false);
      const entry = await snoozeEntry(p.page);
      assert.equal(entry.version, '0.1.3');
      // Six hours from the showing at the minute tick.
      assert.equal(entry.until, START + 60000 + 6 * HOUR);

      await p.page.click('wa-button[data-action="update-later"]');
      assert.equal(await until(async () => (await dialog(p.page)) === null), true);
      // Snoozed: the minute ticks do not bring it back, and there is no new check before six hours.
      await p.page.clock.runFor(5 * HOUR);
      assert.equal(await dialog(p.page), null);
      assert.equal(p.bridge.count('app_update_check'), 1);
      await p.page.clock.runFor(HOUR + 120000);
      await until(() => p.bridge.count('app_update_check') === 2);
      assert.equal(p.bridge.count('app_update_check'), 2);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a snooze for this version holds the notice back, one for an older version does not', async () => {
    const held = await open({ app_update_check: newer }, { snooze: { version: '0.1.3', until: START + HOUR } });
    try {
      await held.page.clock.runFor(3 * 60000);
      assert.equal(await dialog(held.page), null);
      // The top-bar button always shows an available update.
      await held.page.click('.update-entry');
      assert.equal((await until(() => dialog(held.page))).label, '发现新版本 0.1.3');
    } finally { await held.close(); }

    const older = await open({ app_update_check: newer }, { snooze: { version: '0.1.1', until: START + HOUR } });
    try {
      await older.page.clock.runFor(60000);
      assert.equal((await until(() => dialog(older.page))).label, '发现新版本 0.1.3');
    } finally { await older.close(); }
  });

  test('never on its own while signed out or over another dialog', async () => {
    const out = await open({ app_update_check: newer }, { signed: false });
    try {
      await out.page.clock.runFor(3 * 60000);
      assert.equal(await out.page.evaluate(() => !!document.querySelector('#modal wa-dialog[label^="发现新版本"]')), false);
    } finally { await out.close(); }

    const busy = await open({ app_update_check: newer, app_sync_info: { status: {}, conflicts: [] } });
    try {
      await busy.page.click('.product-account');  // the account dialog is open
      assert.notEqual((await until(() => dialog(busy.page))).label, '发现新版本 0.1.3');
      await busy.page.clock.runFor(2 * 60000);
      assert.notEqual((await dialog(busy.page)).label, '发现新版本 0.1.3');
    } finally { await busy.close(); }
  });

  test('manual checks: the current version, a failure, and the download button', async () => {
    let reply = same;
    const p = await open({
      app_update_check: () => { if (reply instanceof Error) throw reply; return reply; },
      app_update_open: {},
    });
    try {
      await until(() => p.bridge.count('app_update_check') === 1);
      assert.equal(await entryLabel(p.page), '检查更新');
      await p.page.click('.update-entry');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '当前已是最新版本（0.1.2）', error: false });

      reply = new Error('暂时无法检查更新，请稍后重试');
      await p.page.click('.update-entry');
      assert.deepEqual(await until(async () => { const t = await toastOf(p.page); return t && t.error && t; }),
        { text: '暂时无法检查更新，请稍后重试', error: true });

      reply = newer;
      await p.page.click('.update-entry');
      await until(() => dialog(p.page));
      assert.equal(await entryLabel(p.page), '发现新版本');
      await p.page.click('wa-button[data-action="update-download"]');
      await until(async () => (await dialog(p.page)) === null);
      assert.equal(p.bridge.count('app_update_open'), 1);
    } finally { await p.close(); }
  });
});
