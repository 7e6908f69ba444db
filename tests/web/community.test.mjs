// The community page in chromium (its navigation entry switched on for the
// test): demo invitation, connecting, the list with its load tickets, posts
// and comments with ids that survive retries, and text-only insertion.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, deferred, until, signedIn, snapshotOf, shot } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// The shipped page keeps the board hidden; the test shows it.
async function showCommunity(page) {
  await page.route('**/app.js', async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace('const SHOW_COMMUNITY = false;', 'const SHOW_COMMUNITY = true;');
    await route.fulfill({ response, body });
  });
}

const post = (id, extra = {}) => ({
  id, category: 'help', title: '标题' + id, body: '正文' + id, authorName: '阿丽', createdAt: Date.UTC(2026, 11, 14, 2, 5),
  mine: false, commentCount: 2, version: 1, ...extra,
});

async function open(routes = {}, { mode = 'live', width, height } = {}) {
  const bridge = new FakeBridge({
    app_auth_status: signedIn(), snapshot: snapshotOf(), marketing_banner: { banners: [] },
    app_update_check: { currentVersion: '0.1.2', version: '0.1.2', available: false, notes: '' },
    community_status: { connected: true, user: { id: 'u-1' }, session: null },
    community_list: { posts: [], nextCursor: null, hasMore: false },
    ...routes,
  });
  const p = await openPage(server, bridge, {
    width, height,
    setup: async (page) => {
      await showCommunity(page);
      await page.addInitScript((m) => localStorage.setItem('mode', m), mode);
    },
  });
  await p.page.waitForSelector('.sidebar');
  if (mode === 'demo') await p.page.click('.mode-switch [data-mode="demo"]');
  await p.page.click('.nav-item[data-page="community"]');
  return { bridge, ...p };
}

const communityCalls = (bridge) => bridge.calls.filter((c) => String(c.action).startsWith('community_'));
const text = (page, selector) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.textContent : null; }, selector);
const fill = (page, selector, value) => page.evaluate(([s, v]) => { document.querySelector(s).value = v; }, [selector, value]);
const click = (page, action, extra = '') => page.click(`wa-button[data-action="${action}"]${extra}`);

describe('community page', () => {
  test('the demo workspace only invites to the live workspace and calls nothing', async () => {
    const p = await open({}, { mode: 'demo' });
    try {
      assert.equal(await text(p.page, '.community-intro h2'), '和做租赁的人，聊聊生意。');
      assert.equal(await text(p.page, '.community-note'), '演示空间不会读取或发布云端社区内容。');
      assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#view wa-button')).map((b) => b.dataset.action)), ['switch-live']);
      await click(p.page, 'switch-live');
      assert.equal(await text(p.page, '.crumb b'), '账号管理');
      assert.deepEqual(communityCalls(p.bridge), []);
    } finally { await p.close(); }
  });

  test('the intro band keeps its actions at the right, and stacks them under its text at 1000 px', async () => {
    const place = async (width) => {
      const p = await open({}, { width, height: 800 });
      try {
        await p.page.waitForSelector('.community-intro [data-action="community-compose"]');
        return await p.page.evaluate(() => {
          const text = document.querySelector('.community-intro p').getBoundingClientRect();
          const actions = document.querySelector('.community-intro-actions').getBoundingClientRect();
          return { beside: actions.left >= text.right, below: actions.top >= text.bottom };
        });
      } finally { await p.close(); }
    };
    assert.deepEqual(await place(1001), { beside: true, below: false });
    assert.deepEqual(await place(1000), { beside: false, below: true });
  });

  test('connecting needs a nickname, sends the token as typed and loads the list', async () => {
    let connected = false;
    const p = await open({
      community_status: () => ({ connected }),
      community_connect: () => { connected = true; return { connected: true, user: { id: 'c-9' }, session: null }; },
      community_list: { posts: [post('p1')], nextCursor: 5, hasMore: false },
    });
    try {
      await p.page.waitForSelector('.community-empty');
      assert.equal(await text(p.page, '.community-empty small'), '服务：api.tandrel.example');
      await shot(p.page, 'community-connect-card');
      assert.equal(await p.page.$('.community-categories'), null);
      await click(p.page, 'community-connect');
      await p.page.waitForSelector('#community-token');
      await fill(p.page, '#community-token', '  pl_token  ');
      await fill(p.page, '#community-author', '   ');
      await click(p.page, 'community-connect-save');
      await until(() => text(p.page, '#community-form-error'));
      assert.equal(await text(p.page, '#community-form-error'), '请填写社区昵称');
      assert.equal(p.bridge.count('community_connect'), 0);

      await fill(p.page, '#community-author', ' 小店主 ');
      await click(p.page, 'community-connect-save');
      await p.page.waitForSelector('.community-post');
      assert.deepEqual(p.bridge.of('community_connect')[0].payload, { token: '  pl_token  ' });
      assert.deepEqual(p.bridge.of('community_list').at(-1).payload, { category: '', q: '' });
      assert.equal(await p.page.evaluate(() => localStorage.getItem('community-nickname')), '小店主');
      assert.equal(await p.page.$('#modal wa-dialog'), null);
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.violations(), []);
    } finally { await p.close(); }
  });

  test('posts are text only, bodies are cut at 150 code points, and more pages append', async () => {
    const long = '😀'.repeat(151);
    const exact = '字'.repeat(150);
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await open({
      community_list: (payload) => (payload.before === 7
        ? { posts: [post('p4')], nextCursor: null, hasMore: false }
        : { posts: [post('p1', { body: long, mine: true }), post('p2', { body: exact }), post('p3', { title: evil, body: evil })], nextCursor: 7, hasMore: true }),
    });
    try {
      await p.page.waitForSelector('.community-post');
      const facts = await p.page.evaluate(() => ({
        excerpts: Array.from(document.querySelectorAll('.community-excerpt')).map((e) => e.textContent),
        titles: Array.from(document.querySelectorAll('.community-post-title')).map((e) => e.textContent),
        mine: Array.from(document.querySelectorAll('.community-mine')).length,
        meta: document.querySelector('.community-post .community-meta').textContent,
        images: document.querySelectorAll('#view img').length,
      }));
      assert.equal(facts.excerpts[0], '😀'.repeat(150) + '…');
      assert.equal(facts.excerpts[1], exact);
      assert.equal(facts.titles[2], evil);
      assert.equal(facts.images, 0);
      assert.equal(facts.mine, 1);
      assert.equal(facts.meta, '问题求助阿丽 · 12/14 10:05我的帖子');
      await shot(p.page, 'community-list');
      await click(p.page, 'community-more');
      await until(async () => (await p.page.$$('.community-post')).length === 4);
      assert.deepEqual(p.bridge.of('community_list').at(-1).payload, { category: '', q: '', before: 7 });
      assert.equal(await p.page.$('wa-button[data-action="community-more"]'), null);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    } finally { await p.close(); }
  });

  test('a refresh overtakes the first load, whose late answer is dropped', async () => {
    const first = deferred();
    let calls = 0;
    const p = await open({
      community_list: () => (++calls === 1 ? first.promise : { posts: [post('fresh')], nextCursor: null, hasMore: false }),
    });
    try {
      await p.page.waitForSelector('wa-button[data-action="community-refresh"]');
      assert.equal(await text(p.page, '.community-none h3'), '正在加载话题…');
      await click(p.page, 'community-refresh');
      await until(() => p.page.$('.community-post'));
      first.resolve({ posts: [post('stale1'), post('stale2')], nextCursor: 3, hasMore: true });
      await new Promise((r) => setTimeout(r, 200));
      const ids = await p.page.evaluate(() => Array.from(document.querySelectorAll('.community-post-title')).map((e) => e.dataset.id));
      assert.deepEqual(ids, ['fresh']);
      assert.equal(await p.page.$('wa-button[data-action="community-more"]'), null);
      assert.equal(p.bridge.count('community_status'), 2);
    } finally { await p.close(); }
  });

  test('a disconnect drops the answer of a load still under way', async () => {
    const first = deferred();
    const p = await open({ community_list: () => first.promise, community_disconnect: { connected: false } });
    try {
      await click(p.page, 'community-disconnect');
      await until(() => text(p.page, '#modal .confirm-copy'));
      assert.equal(await text(p.page, '#modal .confirm-copy'), '仅清除本机社区会话。已发布的帖子和评论仍保留在社区。');
      await click(p.page, 'confirm-operation');
      await until(() => p.page.$('.community-empty'));
      first.resolve({ posts: [post('late')], nextCursor: null, hasMore: false });
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(await p.page.$('.community-post'), null);
      assert.ok(await p.page.$('.community-empty'));
      assert.equal(p.bridge.count('community_disconnect'), 1);
    } finally { await p.close(); }
  });

  test('a new post keeps its id across a failed and a repeated submission', async () => {
    let fail = true;
    const p = await open({
      community_list: { posts: [], nextCursor: null, hasMore: false },
      community_create: (payload) => {
        if (fail) { fail = false; throw new Error('社区服务连接失败；内容尚未确认保存，请保留输入后重试'); }
        return { post: { id: payload.id } };
      },
      community_post: (payload) => ({ post: post(payload.id, { mine: true, version: 1 }) }),
      community_comments: { comments: [], nextCursor: 0, hasMore: false },
    });
    try {
      await click(p.page, 'community-compose');
      await p.page.waitForSelector('#community-title');
      await fill(p.page, '#community-title', '  ');
      await fill(p.page, '#community-body', '正文');
      await click(p.page, 'community-save');
      assert.equal(await until(() => text(p.page, '#community-form-error')), '请填写标题和正文');
      await fill(p.page, '#community-title', ' 标题 ');
      await fill(p.page, '#community-author', '');
      await p.page.evaluate(() => localStorage.removeItem('community-nickname'));
      await click(p.page, 'community-save');
      await until(async () => (await text(p.page, '#community-form-error')) === '请填写社区昵称');
      assert.equal(p.bridge.count('community_create'), 0);

      await fill(p.page, '#community-author', '阿丽');
      await click(p.page, 'community-save');
      await until(async () => (await text(p.page, '#community-form-error')) !== '请填写社区昵称');
      assert.equal(await text(p.page, '#community-form-error'), '社区服务连接失败；内容尚未确认保存，请保留输入后重试');
      assert.ok(await p.page.$('#modal wa-dialog'), 'the dialog stays open with its input');
      await shot(p.page, 'community-compose-error');
      await click(p.page, 'community-save');
      await p.page.waitForSelector('.community-detail-title');
      const sent = p.bridge.of('community_create').map((c) => c.payload);
      assert.equal(sent.length, 2);
      assert.equal(sent[0].id, sent[1].id);
      assert.match(sent[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(sent[1], { id: sent[0].id, title: '标题', body: '正文', category: 'experience', authorName: '阿丽' });
      assert.equal(p.bridge.of('community_post').at(-1).payload.id, sent[0].id);
      assert.equal(await p.page.evaluate(() => document.getElementById('toast').textContent), '帖子已发布');
    } finally { await p.close(); }
  });

  test('the discussion: text-only post, a comment retried with its id, more comments keep the reply', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    let fail = true;
    const p = await open({
      community_list: { posts: [post('p1')], nextCursor: null, hasMore: false },
      community_post: { post: post('p1', { body: evil, mine: false }) },
      community_comments: (payload) => (payload.after
        ? { comments: [{ id: 'c2', authorName: '乙', createdAt: 0, body: '第二条', mine: false }], nextCursor: 9, hasMore: false }
        : { comments: [{ id: 'c1', authorName: '甲', createdAt: 0, body: evil, mine: true }], nextCursor: 4, hasMore: true }),
      community_comment: () => { if (fail) { fail = false; throw new Error('内容不存在或社区服务尚未更新'); } return { comment: {} }; },
    });
    try {
      await p.page.waitForSelector('.community-post');
      await click(p.page, 'community-open', '.community-post-title');
      await p.page.waitForSelector('.community-body');
      assert.equal(await text(p.page, '.community-body'), evil);
      await shot(p.page, 'community-drawer');
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('#drawer img').length), 0);
      // Not the caller's post: no edit or delete; their own comment has a delete button.
      assert.equal(await p.page.$('wa-button[data-action="community-edit"]'), null);
      assert.ok(await p.page.$('wa-button[data-action="community-comment-remove"][data-id="c1"]'));

      await fill(p.page, '#community-reply-author', '阿博');
      await fill(p.page, '#community-reply', '先写一半');
      await click(p.page, 'community-comments-more');
      await until(async () => (await p.page.$$('.community-comment')).length === 2);
      assert.deepEqual(p.bridge.of('community_comments').at(-1).payload, { postId: 'p1', after: 4 });
      assert.equal(await p.page.evaluate(() => document.getElementById('community-reply').value), '先写一半');
      assert.equal(await p.page.evaluate(() => document.getElementById('community-reply-author').value), '阿博');

      await click(p.page, 'community-comment');
      await until(async () => (await text(p.page, '#community-reply-error')) === '内容不存在或社区服务尚未更新');
      await click(p.page, 'community-comment');
      await until(() => p.bridge.count('community_comment') === 2);
      const [a, b] = p.bridge.of('community_comment').map((c) => c.payload);
      assert.equal(a.id, b.id);
      assert.deepEqual(b, { id: a.id, postId: 'p1', body: '先写一半', authorName: '阿博' });
      await until(async () => (await p.page.evaluate(() => document.getElementById('toast').textContent)) === '评论已发布');
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    } finally { await p.close(); }
  });

  test('an edit without a version is refused instead of posting anew; commands need the live page', async () => {
    const p = await open({
      community_list: { posts: [post('p1', { mine: true })], nextCursor: null, hasMore: false },
      community_post: { post: post('p1', { mine: true, version: undefined }) },
      community_comments: { comments: [], nextCursor: 0, hasMore: false },
    });
    try {
      await p.page.waitForSelector('.community-post');
      await click(p.page, 'community-open', '.community-post-title');
      await p.page.waitForSelector('wa-button[data-action="community-edit"]');
      await click(p.page, 'community-edit');
      await p.page.waitForSelector('#community-title');
      assert.equal(await p.page.$('#community-author'), null);
      await click(p.page, 'community-save');
      assert.equal(await until(() => text(p.page, '#community-form-error')), '内容已变化，请刷新后重试');
      assert.equal(p.bridge.count('community_create') + p.bridge.count('community_update'), 0);
      await click(p.page, 'close-modal');

      // With the drawer open the user leaves for the demo workspace: its
      // commands are refused there, and closing the drawer still works.
      await click(p.page, 'community-open', '.community-post-title');
      await p.page.waitForSelector('#community-reply');
      // (the modal drawer covers the switch; the click reaches it as an event)
      await p.page.evaluate(() => document.querySelector('.mode-switch [data-mode="demo"]').dispatchEvent(new MouseEvent('click', { bubbles: true })));
      await fill(p.page, '#community-reply', '晚了');
      await fill(p.page, '#community-reply-author', '阿丽');
      await click(p.page, 'community-comment');
      assert.equal(await until(async () => { const t = await p.page.evaluate(() => document.getElementById('toast').textContent); return t || null; }),
        '请在我的账号空间使用社区');
      assert.equal(p.bridge.count('community_comment'), 0);
      // The reply typed there is not dropped unasked; once dropped, the drawer closes.
      await click(p.page, 'community-close');
      await p.page.click('#drawer .discard-ask [data-discard="drop"]');
      assert.ok(await until(async () => !(await p.page.evaluate(() => { const d = document.querySelector("#drawer wa-drawer"); return d && d.open; }))), "the drawer closed");
    } finally { await p.close(); }
  });
});
