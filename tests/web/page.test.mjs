// The page core in chromium under the program's CSP, with a scripted bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, deferred, delay, until, signedIn, snapshotOf, WAIT_MS, toastOf } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const shop = (id, name, mode = 'live') => ({ id, accountId: id, name, mode, status: 'online' });

async function signedInPage(routes = {}, options, pageOptions = {}) {
  const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf(), ...routes }, options);
  const p = await openPage(server, bridge, pageOptions);
  await p.page.waitForSelector('.sidebar');
  return { bridge, ...p };
}

describe('workspace shell', () => {
  test('a signed-in window renders the live workspace with its navigation and no policy violation', async () => {
    const p = await signedInPage({ snapshot: snapshotOf({ accounts: [shop('live-1', '甲店'), shop('demo-1', '演示店', 'demo')] }) });
    try {
      const facts = await p.page.evaluate(() => ({
        nav: Array.from(document.querySelectorAll('.nav-item')).map((b) => b.getAttribute('data-page')),
        active: document.querySelector('.nav-item.active').getAttribute('data-page'),
        crumb: document.querySelector('.crumb').textContent,
        eyebrow: document.querySelector('.page-heading small').textContent,
        filter: Array.from(document.querySelectorAll('#account-filter option')).map((o) => o.textContent),
        view: document.getElementById('view').textContent,
        banner: !!document.querySelector('.mode-banner'),
        footer: document.querySelector('.footer').textContent,
        // The library styled its own button under style-src 'self'.
        buttonStyled: getComputedStyle(document.querySelector('wa-button.btn').shadowRoot.querySelector('[part~="base"]')).display !== 'inline',
      }));
      assert.deepEqual(facts.nav, ['home', 'chat', 'orders', 'items', 'rules', 'accounts', 'logs']);
      assert.equal(facts.active, 'home');
      assert.equal(facts.crumb, '我的工作空间/工作台');
      assert.equal(facts.eyebrow, 'MY WORKSPACE');
      assert.deepEqual(facts.filter, ['全部店铺', '甲店']);
      assert.match(facts.view, /今天，先做这些/);
      assert.equal(facts.banner, false);
      assert.equal(facts.footer, 'Tandrel · 你的经营伙伴真实账号空间 · 业务数据自动同步');
      assert.ok(facts.buttonStyled);
      assert.deepEqual(await p.violations(), []);
      assert.deepEqual(p.errors, []);
      // The update check runs at start before the account is known; the main window asks for the
      // seller-login status and the banners once it is signed in.
      assert.deepEqual(p.bridge.calls.map((c) => c.action),
        ['window_context', 'app_update_check', 'app_auth_status', 'snapshot', 'login_status', 'marketing_banner']);
    } finally { await p.close(); }
  });

  test('navigation, the mode switch and the demo banner', async () => {
    const p = await signedInPage({ snapshot: snapshotOf({ accounts: [shop('demo-1', '演示店', 'demo')] }) });
    try {
      await p.page.click('.nav-item[data-page="logs"]');
      assert.equal(await p.page.textContent('.crumb b'), '操作记录');
      await p.page.evaluate(() => localStorage.setItem('chat-account-demo', 'demo-1'));
      await p.page.click('.mode-switch [data-mode="demo"]');
      const facts = await p.page.evaluate(() => ({
        shop: document.getElementById('account-filter').value,
        banner: document.querySelector('.mode-banner span').textContent,
        eyebrow: document.querySelector('.page-heading small').textContent,
        stored: localStorage.getItem('mode'),
        filter: Array.from(document.querySelectorAll('#account-filter option')).map((o) => o.textContent),
      }));
      assert.equal(facts.banner, '正在体验演示空间 · 数据为本地示例，所有操作不会影响真实店铺。');
      assert.equal(facts.eyebrow, 'DEMO WORKSPACE');
      assert.equal(facts.stored, 'demo');
      assert.equal(facts.shop, 'demo-1', 'the mode switch takes the shop kept for that mode');
      assert.deepEqual(facts.filter, ['全部店铺', '演示店']);
      // "switch-live" goes to the accounts page of the live workspace.
      await p.page.click('.mode-banner wa-button');
      assert.equal(await p.page.textContent('.crumb b'), '账号管理');
      assert.equal(await p.page.evaluate(() => localStorage.getItem('mode')), 'live');
      assert.equal(await p.page.textContent('.page-heading wa-button'), '添加账号');
    } finally { await p.close(); }
  });

  test('a crafted shop id and name render as text, never as markup', async () => {
    const evil = '"><img src=x onerror="window.__pwned=1">';
    const p = await signedInPage({ snapshot: snapshotOf({ accounts: [shop(evil, `<b>${evil}</b>`)] }) });
    try {
      const facts = await p.page.evaluate(() => ({
        images: document.querySelectorAll('#app img:not(.brand-fish)').length,
        // A name read as markup would leave a bold element holding the raw `">` text.
        bold: Array.from(document.querySelectorAll('#app b')).filter((b) => !b.textContent.includes('<b>') && b.textContent.includes('">')).length,
        option: (() => { const o = document.querySelector('#account-filter option:nth-child(2)'); return o && { value: o.getAttribute('value'), text: o.textContent }; })(),
        pwned: window.__pwned === 1,
      }));
      assert.equal(facts.images, 0);
      assert.equal(facts.bold, 0);
      assert.deepEqual(facts.option, { value: evil, text: `<b>${evil}</b>` });
      assert.equal(facts.pwned, false);
    } finally { await p.close(); }
  });

  test('a shop chosen in the filter that leaves the next snapshot turns the filter back to all', async () => {
    let accounts = [shop('live-1', '甲店'), shop('live-2', '乙店')];
    const p = await signedInPage({ snapshot: () => snapshotOf({ accounts }) });
    try {
      // Picked by hand: the change reaches the page, so a redraw from the next
      // snapshot still shows the shop chosen.
      await p.page.selectOption('#account-filter', 'live-2');
      const loads = p.bridge.count('snapshot');
      await p.page.click('[data-action="refresh"]');
      await until(() => p.bridge.count('snapshot') === loads + 1);
      await until(async () => (await toastOf(p.page))?.text === '已读取最新本地数据');
      assert.equal(await p.page.evaluate(() => document.getElementById('account-filter').value), 'live-2');
      accounts = [shop('live-1', '甲店')];
      await p.page.click('[data-action="refresh"]');
      await until(() => p.page.evaluate(() => document.getElementById('account-filter').value === 'all'));
      assert.equal(await p.page.evaluate(() => document.getElementById('account-filter').value), 'all');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '已读取最新本地数据', error: false });
    } finally { await p.close(); }
  });

  test('a start-up failure shows the fatal block and nothing retries', async () => {
    const bridge = new FakeBridge({ window_context: () => { throw new Error('数据库暂时不可用'); } });
    const p = await openPage(server, bridge);
    try {
      await p.page.waitForSelector('.fatal');
      const text = await p.page.textContent('.fatal');
      assert.equal(text, '暂时无法打开工作台数据库暂时不可用请退出后重新打开客户端。');
      await delay(300);
      assert.deepEqual(bridge.calls.map((c) => c.action), ['window_context']);
    } finally { await p.close(); }
  });

  test('outside the desktop client every action fails at once', async () => {
    const context = await (await import('./support/page.mjs')).browser().then((b) => b.newContext());
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    try {
      await page.goto(server.url, { timeout: WAIT_MS });
      await page.waitForSelector('.fatal');
      assert.match(await page.textContent('.fatal'), /请在Tandrel桌面客户端中打开此界面/);
    } finally { await context.close(); }
  });
});

describe('commands', () => {
  test('a second command click while one runs sends nothing, and the running button is disabled', async () => {
    const held = deferred();
    const p = await signedInPage({ snapshot: snapshotOf() });
    try {
      p.bridge.routes.snapshot = () => held.promise;
      await p.page.click('[data-action="refresh"]');
      await until(() => p.bridge.count('snapshot') === 2);
      assert.equal(await p.page.evaluate(() => document.querySelector('[data-action="refresh"]').disabled), true);
      assert.equal(await p.page.evaluate(() => document.body.classList.contains('busy')), true);
      // Another command button: dropped, not queued.
      await p.page.evaluate(() => {
        const b = document.createElement('wa-button');
        b.setAttribute('data-action', 'go-accounts');
        b.id = 'other';
        document.getElementById('view').appendChild(b);
      });
      await p.page.click('#other');
      await delay(100);
      assert.equal(await p.page.textContent('.crumb b'), '工作台');
      held.resolve(snapshotOf());
      await until(() => p.page.evaluate(() => !document.body.classList.contains('busy')));
      assert.equal(p.bridge.count('snapshot'), 2);
    } finally { await p.close(); }
  });

  test('a failure beginning AUTH_REQUIRED locks the page behind the gate', async () => {
    const p = await signedInPage();
    try {
      p.bridge.routes.snapshot = () => { throw new Error('AUTH_REQUIRED: 请先登录'); };
      await p.page.click('[data-action="refresh"]');
      await p.page.waitForSelector('.auth-gate-card');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '登录已失效，请重新扫码', error: true });
      assert.equal(await p.page.evaluate(() => document.body.classList.contains('busy')), false);
      assert.ok(await p.page.$('[data-action="product-login"]'));
    } finally { await p.close(); }
  });

  test('a command no page serves yet fails plainly with one error toast', async () => {
    const p = await signedInPage();
    try {
      await p.page.evaluate(() => {
        const b = document.createElement('wa-button');
        b.setAttribute('data-action', 'no-such-command');
        b.textContent = '未开放';
        document.getElementById('view').prepend(b);
      });
      await p.page.click('[data-action="no-such-command"]');
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '此功能暂未开放', error: true });
      assert.equal(await p.page.evaluate(() => document.querySelector('[data-action="no-such-command"]').disabled), false);
    } finally { await p.close(); }
  });
});

describe('workspace-changed', () => {
  test('three events from another window within 200 ms give one snapshot 300 ms after the last', async () => {
    // The page's clock moves only when the test moves it.
    const p = await signedInPage({}, undefined, { clock: Date.UTC(2026, 11, 14) });
    try {
      const before = p.bridge.count('snapshot');
      const reloads = () => p.bridge.count('snapshot') - before;
      for (let i = 0; i < 3; i += 1) {
        await p.emit('workspace-changed', { source: 'chat-abc' });
        if (i < 2) await p.page.clock.runFor(80);
      }
      await p.page.clock.runFor(299);
      await delay(100);
      assert.equal(reloads(), 0, 'no reload before 300 ms after the last event');
      await p.page.clock.runFor(1);
      await until(() => reloads() === 1);
      await p.page.clock.runFor(1000);
      await delay(100);
      assert.equal(reloads(), 1);
    } finally { await p.close(); }
  });

  test('an event from the own window reloads nothing', async () => {
    const p = await signedInPage();
    try {
      const before = p.bridge.count('snapshot');
      await p.emit('workspace-changed', { source: 'main' });
      await delay(600);
      assert.equal(p.bridge.count('snapshot'), before);
    } finally { await p.close(); }
  });

  test('a reload held back by a running command happens once the command ends', async () => {
    const held = deferred();
    const p = await signedInPage();
    try {
      p.bridge.routes.snapshot = () => held.promise;
      await p.page.click('[data-action="refresh"]');
      await until(() => p.bridge.count('snapshot') === 2);
      await p.emit('workspace-changed', { source: 'chat-abc' });
      await delay(700);
      assert.equal(p.bridge.count('snapshot'), 2, 'no reload while the command runs');
      p.bridge.routes.snapshot = snapshotOf({ accounts: [shop('live-9', '新店')] });
      held.resolve(snapshotOf());
      assert.ok(await until(() => p.bridge.count('snapshot') === 3), 'the skipped reload came back');
      await until(() => p.page.evaluate(() => document.querySelectorAll('#account-filter option').length === 2));
      assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#account-filter option')).map((o) => o.textContent)), ['全部店铺', '新店']);
    } finally { await p.close(); }
  });

  test('cloud-backup-changed updates the held status without a reload', async () => {
    const p = await signedInPage();
    try {
      const before = p.bridge.count('snapshot');
      await p.emit('cloud-backup-changed', { configured: true, running: true, error: '' });
      await delay(400);
      assert.equal(p.bridge.count('snapshot'), before);
    } finally { await p.close(); }
  });
});
