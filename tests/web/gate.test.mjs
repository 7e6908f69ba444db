// The app-account gate, sign-in polling, onboarding and the account dialog.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, deferred, delay, until, signedIn, snapshotOf, shot, toastOf } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

async function gatePage(routes = {}, options) {
  const bridge = new FakeBridge({ snapshot: snapshotOf(), ...routes }, options);
  const p = await openPage(server, bridge);
  await p.page.waitForSelector('.auth-gate-card, .sidebar');
  return { bridge, ...p };
}

const pending = { connected: false, pending: true, expiresAt: Date.now() + 300000 };

describe('gate', () => {
  test('signed out: the gate in Chinese, only its own commands pass', async () => {
    const p = await gatePage();
    try {
      const facts = await p.page.evaluate(() => ({
        title: document.querySelector('.auth-gate-card h1').textContent,
        tagline: document.querySelector('.auth-gate-tagline').textContent,
        button: document.querySelector('[data-action="product-login"]').textContent,
        status: document.querySelector('.auth-gate-status').textContent,
        logo: document.querySelector('.auth-gate-logo').complete && document.querySelector('.auth-gate-logo').naturalWidth,
      }));
      assert.deepEqual(facts, { title: 'Tandrel', tagline: '让小生意，更轻松', button: '微信扫码登录', status: '登录后开始使用，60 天内免重复登录。', logo: 256 });
      // A workspace command slipped into the gate is ignored.
      await p.page.evaluate(() => {
        const b = document.createElement('wa-button');
        b.id = 'x'; b.setAttribute('data-action', 'refresh');
        document.querySelector('.auth-gate-card').appendChild(b);
      });
      await p.page.click('#x');
      await delay(100);
      assert.equal(p.bridge.count('snapshot'), 0);
      assert.deepEqual(await p.violations(), []);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a failed first status shows the gate', async () => {
    const p = await gatePage({ app_auth_status: () => { throw new Error('网络不可用'); } });
    try {
      assert.ok(await p.page.$('[data-action="product-login"]'));
    } finally { await p.close(); }
  });

  test('a standalone chat window offers no sign-in and points to the main window', async () => {
    const p = await gatePage({ window_context: { accountId: 'live-1', sessionId: 's1' } }, { label: 'chat-0123' });
    try {
      assert.equal(await p.page.$('[data-action="product-login"]'), null);
      assert.equal(await p.page.textContent('.auth-gate-elsewhere'), '请在主窗口重新登录');
    } finally { await p.close(); }
  });

  test('sign-in polls every 2 s and at once on product-login-returned, then opens the workspace', async () => {
    let connected = false;
    // The page's clock moves only when the test moves it, so each poll is known
    // to come from the timer or from the event, however busy the machine.
    const bridge = new FakeBridge({
      snapshot: snapshotOf(),
      app_auth_start: pending,
      app_auth_poll: () => (connected ? signedIn() : { connected: false, pending: true }),
    });
    const p = await openPage(server, bridge, { clock: Date.UTC(2026, 11, 14) });
    const polls = () => bridge.count('app_auth_poll');
    try {
      await p.page.waitForSelector('.auth-gate-card');
      await p.page.click('[data-action="product-login"]');
      await until(() => p.page.evaluate(() => document.querySelector('.auth-gate-status').textContent.startsWith('请在扫码窗口')));
      assert.equal(await p.page.textContent('[data-action="product-login"]'), '重新扫码');
      await p.page.clock.runFor(1900);
      await delay(100);
      assert.equal(polls(), 0, 'no poll before 2 s');
      await p.page.clock.runFor(100);
      await until(() => polls() === 1);
      await p.page.clock.runFor(1900);
      await delay(100);
      assert.equal(polls(), 1);
      await p.page.clock.runFor(100);
      await until(() => polls() === 2);
      assert.ok(bridge.of('app_auth_poll').every((c) => c.payload.callback === false));

      connected = true;
      await p.emit('product-login-returned', null);
      await p.page.waitForSelector('.sidebar');
      assert.equal(polls(), 3, 'the return event polls at once, not on the next tick');
      assert.equal(bridge.of('app_auth_poll')[2].payload.callback, true);
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '登录成功', error: false });
      assert.equal(await p.page.evaluate(() => localStorage.getItem('mode')), 'live');
      assert.equal(await p.page.textContent('.product-account'), '小店主');
      await p.page.clock.runFor(4000);
      await delay(200);
      assert.equal(polls(), 3, 'polling stopped after sign-in');
    } finally { await p.close(); }
  });

  test('the return event during a poll in flight gives exactly one more poll, with callback', async () => {
    const first = deferred();
    const p = await gatePage({ app_auth_start: pending });
    try {
      p.bridge.routes.app_auth_poll = () => first.promise;
      await p.page.click('[data-action="product-login"]');
      await until(() => p.bridge.count('app_auth_poll') === 1);
      p.bridge.routes.app_auth_poll = { connected: false, pending: true };
      await p.emit('product-login-returned', null);
      await p.emit('product-login-returned', null);
      await delay(100);
      assert.equal(p.bridge.count('app_auth_poll'), 1);
      first.resolve({ connected: false, pending: true });
      await until(() => p.bridge.count('app_auth_poll') === 2);
      await delay(200);
      const polls = p.bridge.of('app_auth_poll');
      assert.equal(polls.length, 2);
      assert.deepEqual(polls.map((c) => c.payload.callback), [false, true]);
    } finally { await p.close(); }
  });

  test('an expired attempt stops polling with an error toast; a new click starts again', async () => {
    const p = await gatePage({ app_auth_start: pending, app_auth_poll: { connected: false, expired: true } });
    try {
      await p.page.click('[data-action="product-login"]');
      await until(() => p.bridge.count('app_auth_poll') === 1);
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '二维码已过期，请重新扫码', error: true });
      await delay(2300);
      assert.equal(p.bridge.count('app_auth_poll'), 1);
      assert.equal(await p.page.textContent('[data-action="product-login"]'), '微信扫码登录');
      await p.page.click('[data-action="product-login"]');
      assert.equal(p.bridge.count('app_auth_start'), 2);
    } finally { await p.close(); }
  });

  test('a start failure is one error toast and the gate stays idle', async () => {
    const p = await gatePage({ app_auth_start: () => { throw new Error('无法打开应用内扫码窗口'); } });
    try {
      await p.page.click('[data-action="product-login"]');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '无法打开应用内扫码窗口', error: true });
      await delay(2200);
      assert.equal(p.bridge.count('app_auth_poll'), 0);
    } finally { await p.close(); }
  });

  test('a start that answers connected behaves as a completed sign-in', async () => {
    const p = await gatePage({ app_auth_start: signedIn() });
    try {
      await p.page.click('[data-action="product-login"]');
      await p.page.waitForSelector('.sidebar');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '登录成功', error: false });
      assert.equal(p.bridge.count('snapshot'), 1);
    } finally { await p.close(); }
  });
});

describe('account', () => {
  const newUser = signedIn({ displayName: '', phone: '', onboardingCompleted: false, surveyCompleted: false });

  test('a new user must complete the profile: refused inputs, no dismissal, then the survey', async () => {
    let user = newUser;
    const p = await gatePage({
      app_auth_status: () => user,
      app_auth_profile: (payload) => { user = signedIn({ ...payload, onboardingCompleted: true, surveyCompleted: false }); return user; },
    });
    try {
      await p.page.waitForSelector('wa-dialog.app-dialog[open]', { state: 'attached' });
      assert.equal(await p.page.getAttribute('wa-dialog', 'label'), '欢迎来到Tandrel');
      const fill = (name, phone) => p.page.evaluate(([n, ph]) => {
        document.getElementById('profile-name').value = n;
        document.getElementById('profile-phone').value = ph;
      }, [name, phone]);
      const cases = [
        ['  ', '12800000000', '请填写昵称'],
        ['小王', '12800000000', '请填写正确的 11 位手机号'],
        ['小王', '1380000000', '请填写正确的 11 位手机号'],
        ['小王', '1380000000a', '请填写正确的 11 位手机号'],
      ];
      for (const [name, phone, error] of cases) {
        await fill(name, phone);
        await p.page.click('[data-action="product-profile-save"]');
        assert.equal(await p.page.textContent('#profile-error'), error, `${name}/${phone}`);
      }
      assert.equal(p.bridge.count('app_auth_profile'), 0);
      // Escape and close-modal do not dismiss it.
      await p.page.keyboard.press('Escape');
      await delay(400);
      assert.ok(await p.page.$('wa-dialog.app-dialog[open]'));

      await fill(' 小王 ', '13912345678');
      await p.page.click('[data-action="product-profile-save"]');
      // The toast is read as soon as it shows: a loaded machine can take longer
      // than its five seconds to open the survey.
      const saved = await until(() => toastOf(p.page));
      await until(() => p.page.evaluate(() => document.querySelector('wa-dialog')?.getAttribute('label') === '了解一下你的生意'));
      assert.deepEqual(p.bridge.of('app_auth_profile')[0].payload, { displayName: '小王', phone: '13912345678', base: { displayName: '', phone: '' } });
      assert.deepEqual(saved, { text: '账号资料已保存', error: false });
      await p.page.click('[data-action="product-survey-later"]');
      await until(() => p.page.evaluate(() => !document.querySelector('#modal wa-dialog')));
    } finally { await p.close(); }
  });

  test('survey: "其他" needs its text, which is sent in its place', async () => {
    const user = signedIn({ surveyCompleted: false });
    const p = await gatePage({
      app_auth_status: user,
      app_auth_survey: (payload) => signedIn({ ...payload, surveyCompleted: true }),
    });
    try {
      await p.page.waitForSelector('.product-survey');
      const choose = (q, c) => p.page.click(`[data-question="${q}"][data-choice="${c}"]`);
      await choose('merchantType', '个人卖家');
      await choose('discoverySource', '其他');
      assert.ok(await p.page.$('#survey-discoverySource'));
      await p.page.click('[data-action="product-survey-save"]');
      assert.equal(await p.page.textContent('#survey-error'), '请回答两道问题，选择其他时补充说明');
      assert.equal(p.bridge.count('app_auth_survey'), 0);
      await p.page.evaluate(() => { document.getElementById('survey-discoverySource').value = '  展会  '; });
      // Picking another question's choice keeps the typed text.
      await choose('merchantType', '二手商品商家');
      assert.equal(await p.page.evaluate(() => document.getElementById('survey-discoverySource').value), '展会');
      await p.page.click('[data-action="product-survey-save"]');
      await until(() => p.bridge.count('app_auth_survey') === 1);
      assert.deepEqual(p.bridge.of('app_auth_survey')[0].payload, { merchantType: '二手商品商家', discoverySource: '展会' });
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '感谢反馈', error: false });
    } finally { await p.close(); }
  });

  test('the account dialog shows conflicts, resolves one, and signs out to the gate', async () => {
    let conflicts = [
      { kind: 'rules', accountId: 'live-1', id: 'r1', local: { id: 'r1', name: '<i>本机规则</i>' }, cloud: null },
      { kind: 'items', accountId: 'live-1', id: 'i9', local: null, cloud: { id: 'i9', title: '云端商品' } },
    ];
    const p = await gatePage({
      app_auth_status: signedIn({ phoneVerified: true }),
      app_sync_info: () => ({ status: {}, conflicts }),
      app_sync_resolve: (payload) => { conflicts = conflicts.filter((c) => c.id !== payload.id); return { ok: true }; },
      app_auth_logout: { connected: false },
    });
    try {
      await p.page.waitForSelector('.sidebar');
      await p.page.click('.product-account');
      await p.page.waitForSelector('wa-dialog[label="我的账号"]', { state: 'attached' });
      assert.equal(await p.page.textContent('.product-note'), '手机号已由登录服务验证');
      await p.page.click('[data-action="product-sync"]');
      await p.page.waitForSelector('.sync-conflict');
      const headings = await p.page.$$eval('.sync-conflict h3', (hs) => hs.map((h) => h.textContent));
      assert.deepEqual(headings, ['<i>本机规则</i>', 'i9']);
      assert.equal(await p.page.$$eval('.sync-conflict i', (x) => x.length), 0);
      assert.equal(await p.page.textContent('.sync-conflict pre'), '{\n  "id": "r1",\n  "name": "<i>本机规则</i>"\n}');
      await p.page.click('[data-action="product-sync-cloud"][data-conflict="0"]');
      await until(() => p.page.evaluate(() => document.querySelectorAll('.sync-conflict').length === 1));
      assert.deepEqual(p.bridge.of('app_sync_resolve')[0].payload, { kind: 'rules', accountId: 'live-1', id: 'r1', choice: 'cloud' });
      await p.page.click('.modal-footer [data-action="product-account"]');
      await p.page.waitForSelector('wa-dialog[label="我的账号"]', { state: 'attached' });
      await p.page.click('[data-action="product-logout"]');
      await p.page.waitForSelector('.auth-gate-card');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '已退出登录', error: false });
      assert.equal(await p.page.$('#modal wa-dialog'), null);
    } finally { await p.close(); }
  });

  test('the account dialog counts the records that did not sync and lists them on a click', async () => {
    const skipped = [
      { kind: 'accounts', accountId: 'live-1', id: 'live-1', error: '云端店铺模式无效' },
      { kind: 'quickReplies', accountId: 'live-2', id: '<b>q1</b>', error: 'quickReplies 数据过大，已保留在本机' },
      { kind: 'staff', accountId: 'live-2', id: 's1', error: '<i>原因</i>' },
    ];
    let report = { uploaded: 1, downloaded: 0, conflicts: 0, skipped };
    const p = await gatePage({
      app_auth_status: signedIn(),
      app_sync_info: () => ({ status: { configured: true, running: false, error: '', report }, conflicts: [] }),
    });
    try {
      await p.page.waitForSelector('.sidebar');
      await p.page.click('.product-account');
      await p.page.waitForSelector('wa-dialog[label="我的账号"]', { state: 'attached' });
      assert.equal(await p.page.textContent('.product-cloud h3'), '云端同步');
      assert.equal(await p.page.textContent('[data-action="product-sync-skipped"]'), '3 条记录未同步');
      await shot(p.page, 'account-cloud-section');
      await p.page.click('[data-action="product-sync-skipped"]');
      await p.page.waitForSelector('wa-dialog[label="未同步的记录"]', { state: 'attached' });
      const rows = await p.page.$$eval('.sync-skipped tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      assert.deepEqual(rows, [
        ['店铺live-1', 'live-1', '云端店铺模式无效'],
        ['快捷回复<b>q1</b>', 'live-2', 'quickReplies 数据过大，已保留在本机'],
        ['staffs1', 'live-2', '<i>原因</i>'],
      ]);
      assert.equal(await p.page.$$eval('.sync-skipped b, .sync-skipped i', (x) => x.length), 0);
      await shot(p.page, 'account-skipped-records');
      // Back in the account dialog after a clean sync: nothing left out.
      report = { uploaded: 0, downloaded: 0, conflicts: 0 };
      await p.page.click('.modal-footer [data-action="product-account"]');
      await p.page.waitForSelector('.product-cloud-ok');
      assert.equal(await p.page.textContent('.product-cloud-ok'), '记录均已同步');
      assert.equal(await p.page.$('[data-action="product-sync-skipped"]'), null);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a session that ends while the page is open locks it at its expiry', async () => {
    // The session ends 1.5 s (of the page's paused clock) after the page opens.
    const start = Date.UTC(2026, 11, 14);
    const bridge = new FakeBridge({ snapshot: snapshotOf(), app_auth_status: { ...signedIn(), session: { expiresAt: start + 1500 } } });
    const p = await openPage(server, bridge, { clock: start });
    try {
      await p.page.waitForSelector('.sidebar');
      await p.page.clock.runFor(1000);
      assert.equal(await p.page.evaluate(() => !!document.querySelector('.auth-gate-card')), false);
      await p.page.clock.runFor(1000);
      await p.page.waitForSelector('.auth-gate-card');
    } finally { await p.close(); }
  });

  test('a session 60 days ahead outlasts the longest timer and locks at its expiry', async () => {
    const MAX = 2147483647;
    const start = Date.UTC(2026, 11, 14);
    const expiresAt = start + 60 * 86400 * 1000;
    const bridge = new FakeBridge({ app_auth_status: { ...signedIn(), session: { expiresAt } }, snapshot: snapshotOf() });
    const p = await openPage(server, bridge, { clock: start });
    try {
      await p.page.waitForSelector('.sidebar');
      const signedOut = () => p.page.evaluate(() => !!document.querySelector('.auth-gate-card'));
      const now = () => p.page.evaluate(() => Date.now());
      const jumpTo = async (t) => { await p.page.clock.fastForward(t - (await now())); await delay(150); };
      await jumpTo(start + MAX + 5000);
      assert.equal(await signedOut(), false, 'still signed in past the longest timer');
      await jumpTo(start + 2 * MAX + 5000);
      assert.equal(await signedOut(), false);
      await jumpTo(expiresAt - 1000);
      assert.equal(await signedOut(), false, 'a second before expiry');
      await jumpTo(expiresAt + 1000);
      await p.page.waitForSelector('.auth-gate-card');
    } finally { await p.close(); }
  });
});
