// The page-module contract: a registered module's page, commands, clicks and
// lifecycle calls, and the shop chooser and confirmation it relies on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ROOT, startServer, openPage, closeBrowser, FakeBridge, delay, until, signedIn, snapshotOf } from './support/page.mjs';

let server;
before(async () => {
  const app = fs.readFileSync(path.join(ROOT, 'public/app.js'), 'utf8');
  // The probe stands alone in the module list, whatever pages the program registers.
  const registered = app.replace(/const PAGE_MODULES = \[[^\]]*\];/,
    "import { createProbePage } from './probe-page.js';\nconst PAGE_MODULES = [createProbePage];");
  assert.notEqual(registered, app, 'app.js declares its module list');
  server = await startServer({
    overrides: {
      'app.js': registered,
      'probe-page.js': fs.readFileSync(path.join(ROOT, 'tests/web/fixtures/probe-page.js'), 'utf8'),
    },
  });
});
after(async () => { await closeBrowser(); await server.close(); });

const shop = (id, name) => ({ id, accountId: id, name, mode: 'live' });
const probe = (page) => page.evaluate(() => window.__probe.slice());

async function open(accounts) {
  const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf({ accounts }), app_sync_info: { status: {}, conflicts: [] }, app_auth_logout: { connected: false } });
  const p = await openPage(server, bridge);
  await p.page.waitForSelector('.probe-home');
  return { bridge, ...p };
}

test('a registered page renders its view and hears the lifecycle in order', async () => {
  const p = await open([shop('live-1', '甲店')]);
  try {
    assert.equal(await p.page.textContent('.probe-home'), 'live:0');
    assert.deepEqual(await probe(p.page), ['boot:null', 'reset', 'after:home', 'start']);
    await p.page.click('[data-probe-tab]');
    assert.deepEqual((await probe(p.page)).slice(-1), ['click']);
    // Signing out resets the module and shows the gate.
    await p.page.click('.product-account');
    await p.page.waitForSelector('[data-action="product-logout"]', { state: 'attached' });
    await p.page.click('[data-action="product-logout"]');
    await p.page.waitForSelector('.auth-gate-card');
    assert.deepEqual((await probe(p.page)).slice(-1), ['reset']);
    assert.deepEqual(p.errors, []);
  } finally { await p.close(); }
});

test('the shop chooser runs at once for the only shop and asks among several', async () => {
  const one = await open([shop('live-1', '甲店')]);
  try {
    await one.page.click('[data-action="probe-choose"]');
    assert.deepEqual((await probe(one.page)).slice(-1), ['chosen:live-1']);
    assert.equal(await one.page.$('#modal wa-dialog'), null);
  } finally { await one.close(); }

  const two = await open([shop('live-1', '甲店'), shop('live-2', '乙店')]);
  try {
    await two.page.click('[data-action="probe-choose"]');
    await two.page.waitForSelector('#modal wa-dialog[label="选择操作店铺"]', { state: 'attached' });
    await two.page.evaluate(() => { document.getElementById('form-account').value = 'live-2'; });
    await two.page.click('[data-action="confirm-account"]');
    await until(() => probe(two.page).then((l) => l.includes('chosen:live-2')));
    assert.deepEqual((await probe(two.page)).slice(-1), ['chosen:live-2']);
  } finally { await two.close(); }
});

test('with no visible shop the chooser sends the user to the accounts page', async () => {
  const p = await open([]);
  try {
    await p.page.click('[data-action="probe-choose"]');
    await until(() => p.page.evaluate(() => document.querySelector('.crumb b').textContent === '账号管理'));
    assert.equal(await p.page.evaluate(() => document.getElementById('toast').textContent), '请先添加真实账号');
    assert.ok(!(await probe(p.page)).some((e) => e.startsWith('chosen')));
  } finally { await p.close(); }
});

test('a confirmation runs its operation only on 确认', async () => {
  const p = await open([shop('live-1', '甲店')]);
  try {
    await p.page.click('[data-action="probe-confirm"]');
    await p.page.waitForSelector('.confirm-copy');
    assert.equal(await p.page.textContent('.confirm-copy'), '确定删除 <规则>？');
    await p.page.click('.modal-footer [data-action="close-modal"]');
    await delay(100);
    assert.ok(!(await probe(p.page)).includes('confirmed'));
    await p.page.click('[data-action="probe-confirm"]');
    await p.page.click('[data-action="confirm-operation"]');
    await until(() => probe(p.page).then((l) => l.includes('confirmed')));
    assert.equal((await probe(p.page)).filter((e) => e === 'confirmed').length, 1);
  } finally { await p.close(); }
});

test('typing in the search field re-mounts only the page body and keeps focus and caret', async () => {
  const p = await open([shop('live-1', '甲店')]);
  try {
    await p.page.evaluate(() => { document.querySelector('.sidebar').__kept = true; });
    await p.page.click('#search');
    await p.page.keyboard.type('相机a', { delay: 30 });
    await until(() => p.page.evaluate(() => document.querySelector('.probe-search').textContent === '相机a'));
    await p.page.keyboard.press('ArrowLeft');
    await p.page.keyboard.type('b', { delay: 30 });
    await until(() => p.page.evaluate(() => document.querySelector('.probe-search').textContent === '相机ba'));
    const facts = await p.page.evaluate(() => ({
      sidebarKept: document.querySelector('.sidebar').__kept === true,
      focused: document.activeElement === document.getElementById('search'),
      caret: document.getElementById('search').input.selectionStart,
    }));
    assert.deepEqual(facts, { sidebarKept: true, focused: true, caret: 3 });
  } finally { await p.close(); }
});
