// The home banner carousel on the home page in chromium with a fake clock: availability
// windows, rotation and its pauses, one impression per banner version, links
// through the back end, the demo slides and the page-visit events.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, pausedClock, FakeBridge, until, signedIn, snapshotOf, shot } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const START = new Date('2026-12-14T02:00:00Z').getTime();
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const banner = (id, extra = {}) => ({ id, title: '标题' + id, subtitle: '副标题' + id, href: 'https://example.com/' + id, version: 1, ...extra });

async function open(reply, { mode = 'live', routes = {}, width, height } = {}) {
  let current = reply;
  const bridge = new FakeBridge({
    app_auth_status: signedIn(), snapshot: snapshotOf(),
    app_update_check: { currentVersion: '0.1.2', version: '0.1.2', available: false, notes: '' },
    marketing_banner: () => (typeof current === 'function' ? current() : current),
    app_event: { ok: true },
    ...routes,
  });
  const p = await openPage(server, bridge, {
    width, height,
    setup: async (page) => {
      // Time moves only when the test moves it: the wall-clock time a busy
      // machine spends loading the page must not count towards a rotation.
      await pausedClock(page, START);
    },
  });
  await p.page.waitForSelector('.sidebar');
  if (mode === 'demo') await p.page.click('.mode-switch [data-mode="demo"]');
  return { bridge, setReply: (r) => { current = r; }, ...p };
}

const slide = (page) => page.evaluate(() => {
  const s = document.querySelector('[data-marketing-slot] .home-banner');
  if (!s) return null;
  return {
    title: s.querySelector('h2').textContent,
    tag: s.querySelector('.home-banner-tag').textContent,
    position: s.querySelector('.banner-position') ? s.querySelector('.banner-position').textContent : null,
    button: s.querySelector('[data-action="marketing-open"]') ? s.querySelector('[data-action="marketing-open"]').textContent : null,
    image: s.querySelector('img') ? s.querySelector('img').getAttribute('src') : null,
    tone: Array.from(s.classList).find((c) => c.startsWith('tone-')),
  };
});
const impressions = (bridge) => bridge.of('app_event').filter((c) => c.payload.name === 'banner_impression').map((c) => c.payload.targetId);

describe('home banners', () => {
  test('available banners rotate at the clamped interval and count one impression per version', async () => {
    const now = START;
    const p = await open({
      intervalSeconds: 1,
      banners: [banner('a', { imageData: PNG, tone: 'mint' }), banner('off', { enabled: false }),
        banner('ended', { endsAt: now - 1 }), banner('b', { imageData: 'https://evil.example/x.png', title: '<b>粗</b>' })],
    });
    try {
      await until(() => slide(p.page));
      let s = await slide(p.page);
      assert.deepEqual(s, { title: '标题a', tag: 'Tandrel · 最新活动', position: '1 / 2', button: '了解更多', image: PNG, tone: 'tone-mint' });
      await shot(p.page, 'home-banner');
      await p.page.clock.runFor(2500);
      assert.equal((await slide(p.page)).title, '标题a');  // 1 s is clamped to 3 s
      await p.page.clock.runFor(1000);
      s = await slide(p.page);
      assert.equal(s.title, '<b>粗</b>');
      assert.equal(s.image, null);  // only data:image pictures are shown
      assert.equal(s.tone, 'tone-cream');
      await p.page.clock.runFor(3500);
      assert.equal((await slide(p.page)).title, '标题a');
      assert.deepEqual(impressions(p.bridge), ['a', 'b']);

      // A new version of a banner counts once more after the five-minute fetch.
      p.setReply({ intervalSeconds: 60, banners: [banner('a', { version: 2 }), banner('b')] });
      await p.page.clock.runFor(300000);
      await p.page.clock.runFor(61000);  // the new period is 60 s
      await until(() => impressions(p.bridge).length === 3);
      assert.deepEqual(impressions(p.bridge), ['a', 'b', 'a']);
      assert.equal(p.bridge.count('marketing_banner'), 2);
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.violations(), []);
    } finally { await p.close(); }
  });

  test('availability windows change at the tick, and a single banner has no pager', async () => {
    const p = await open({ banners: [banner('soon', { startsAt: START + 10000 }), banner('now', { endsAt: START + 20000 })] });
    try {
      await until(() => slide(p.page));
      assert.deepEqual(await slide(p.page), { title: '标题now', tag: 'Tandrel · 最新活动', position: null, button: '了解更多', image: null, tone: 'tone-cream' });
      await p.page.clock.runFor(11000);
      assert.equal((await slide(p.page)).position, '1 / 2');
      await p.page.clock.runFor(10000);
      const s = await slide(p.page);
      assert.equal(s.title, '标题soon');
      assert.equal(s.position, null);
      assert.equal(p.bridge.count('marketing_banner'), 1);  // no fetch needed
    } finally { await p.close(); }
  });

  test('pointing at the banner pauses the rotation; moving away waits a full interval', async () => {
    const p = await open({ banners: [banner('a'), banner('b')] });
    try {
      await until(() => slide(p.page));
      await p.page.hover('[data-marketing-slot] h2');
      await p.page.clock.runFor(12000);
      assert.equal((await slide(p.page)).title, '标题a');
      await p.page.mouse.move(5, 5);
      await p.page.clock.runFor(4000);
      assert.equal((await slide(p.page)).title, '标题a');
      await p.page.clock.runFor(1500);
      assert.equal((await slide(p.page)).title, '标题b');
      await p.page.click('wa-button[data-action="marketing-prev"]');
      assert.equal((await slide(p.page)).title, '标题a');
    } finally { await p.close(); }
  });

  test('a banner button goes through the back end, whose refusal becomes a toast', async () => {
    const p = await open({ banners: [banner('a'), banner('page-only', { href: undefined, page: 'rental' }), banner('bare', { href: undefined })] }, {
      routes: { marketing_open: (payload) => { if (payload.bannerId !== 'a') throw new Error('此活动已下架或没有链接'); return { ok: true }; } },
    });
    try {
      await until(() => slide(p.page));
      await p.page.click('wa-button[data-action="marketing-open"]');
      await until(() => p.bridge.count('marketing_open') === 1);
      assert.deepEqual(p.bridge.of('marketing_open')[0].payload, { bannerId: 'a' });
      await p.page.click('wa-button[data-action="marketing-next"]');
      await p.page.click('wa-button[data-action="marketing-open"]');
      assert.equal(await until(async () => { const t = await p.page.evaluate(() => document.getElementById('toast').textContent); return t || null; }),
        '此活动已下架或没有链接');
      await p.page.click('wa-button[data-action="marketing-next"]');
      assert.equal((await slide(p.page)).button, null);  // neither link nor page: no button
    } finally { await p.close(); }
  });

  test('the demo workspace shows its own two slides, reports nothing and opens program pages', async () => {
    const p = await open({ banners: [] }, { mode: 'demo' });
    try {
      await until(() => slide(p.page));
      assert.deepEqual(await slide(p.page), { title: '设备排期，一眼掌握', tag: '演示轮播', position: '1 / 2', button: '查看排期', image: null, tone: 'tone-cream' });
      await p.page.clock.runFor(6000);
      assert.equal((await slide(p.page)).title, '设备再多，也能井井有条');
      assert.deepEqual(impressions(p.bridge), []);
      await p.page.click('wa-button[data-action="marketing-open"]');
      // No shop uses rental mode, so the devices page turns into the accounts page.
      assert.equal(await p.page.textContent('.crumb b'), '账号管理');
      assert.equal(p.bridge.count('marketing_open'), 0);
    } finally { await p.close(); }
  });

  test('a banner in each tone, with its picture; an empty slot takes no room', async () => {
    const tones = [['cream', 'rgb(255, 247, 217)', 'rgb(234, 223, 180)'], ['mint', 'rgb(237, 245, 237)', 'rgb(213, 228, 213)'], ['lilac', 'rgb(242, 238, 249)', 'rgb(222, 214, 238)']];
    const p = await open({ intervalSeconds: 30, banners: tones.map(([tone]) => banner(tone, { tone, imageData: PNG })) });
    try {
      await until(() => slide(p.page));
      await shot(p.page, 'home-with-banner');
      for (const [tone, background, border] of tones) {
        assert.equal((await slide(p.page)).tone, `tone-${tone}`);
        const look = await p.page.evaluate(() => {
          const s = document.querySelector('.home-banner');
          const css = getComputedStyle(s);
          const picture = s.querySelector('img').getBoundingClientRect();
          const next = s.querySelector('[data-action="marketing-next"]').getBoundingClientRect();
          return {
            background: css.backgroundColor, border: css.borderTopColor, radius: css.borderRadius, padding: css.padding,
            tall: s.getBoundingClientRect().height >= 88,
            title: getComputedStyle(s.querySelector('h2')).fontSize,
            subtitle: [getComputedStyle(s.querySelector('.home-banner-copy p')).fontSize, getComputedStyle(s.querySelector('.home-banner-copy p')).color],
            picture: [picture.width, picture.height],
            pager: [next.width, next.height],
          };
        });
        assert.deepEqual(look, {
          background, border, radius: '10px', padding: '14px 18px', tall: true, title: '17px',
          subtitle: ['12px', 'rgb(126, 121, 102)'], picture: [120, 70], pager: [24, 24],
        }, tone);
        await p.page.click('wa-button[data-action="marketing-next"]');
      }
    } finally { await p.close(); }
    const bare = await open({ banners: [] });
    try {
      await bare.page.waitForSelector('.stat-card');
      await shot(bare.page, 'home-without-banner');
      // Nothing stands between the page heading and the statistics but the heading's own gap.
      const gap = await bare.page.evaluate(() => document.querySelector('.stats').getBoundingClientRect().top
        - document.querySelector('.page-heading').getBoundingClientRect().bottom);
      assert.equal(gap, 23);
    } finally { await bare.close(); }
  });

  test('in a window of 700 px the banner actions go under its text, at the right edge', async () => {
    const place = async (width) => {
      const p = await open({ banners: [banner('a'), banner('b')] }, { width, height: 800 });
      try {
        await until(() => slide(p.page));
        return await p.page.evaluate(() => {
          const s = document.querySelector('.home-banner').getBoundingClientRect();
          const copy = document.querySelector('.home-banner-copy').getBoundingClientRect();
          const actions = document.querySelector('.home-banner-actions').getBoundingClientRect();
          return { below: actions.top >= copy.bottom, right: Math.abs(s.right - 19 - actions.right) < 1 };
        });
      } finally { await p.close(); }
    };
    assert.deepEqual(await place(700), { below: true, right: true });
    assert.deepEqual(await place(701), { below: false, right: true });
  });

  test('page visits are reported for the listed pages only', async () => {
    const p = await open({ banners: [] });
    try {
      for (const page of ['orders', 'home', 'logs', 'orders']) await p.page.click(`.nav-item[data-page="${page}"]`);
      await until(() => p.bridge.count('app_event') === 3);
      assert.deepEqual(p.bridge.of('app_event').map((c) => c.payload), [{ name: 'page_orders' }, { name: 'page_home' }, { name: 'page_orders' }]);
    } finally { await p.close(); }
  });
});
