// The business pages at the smallest and a large window, and the looks that follow the width.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, snapshotOf, shot } from './support/page.mjs';
import { today, shop, workspace, openWorkspace, goTo, toastOf, text, addDays } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (routes, initial, options) => openWorkspace(server, routes, initial, options);

// A fuller workspace: pages of devices and orders, long names, so every control shows.
function busyWorkspace() {
  const snap = workspace();
  const long = '富士 X100V 旁轴数码相机 银色 含两块电池与遮光罩的全套租赁';
  snap.orders.push(...Array.from({ length: 60 }, (_, i) => ({
    id: `O-${100 + i}`, accountId: 'live-1', title: `${long} ${i}`, buyer: `买家${i}`, amountFen: 9900 + i, status: '已发货', trackingNo: `SF${i}`, updatedAt: 100 + i,
  })));
  snap.items.push(...Array.from({ length: 7 }, (_, i) => ({ id: `I-${10 + i}`, accountId: 'live-1', title: `${long} ${i}`, priceFen: 1000 * i, status: '在售', views: i, browse: i, want: i })));
  snap.rentalDevices.push(...Array.from({ length: 40 }, (_, i) => ({
    id: `m${i}`, accountId: 'live-1', name: `${long} ${i}`, serialNumber: `M-${i}`, status: 'ready', group: `分组${i % 5}`, tags: ['热门', `标签${i % 7}`], version: 1,
  })));
  snap.rentals.push(...Array.from({ length: 20 }, (_, i) => ({
    accountId: 'live-1', orderId: `O-${100 + i}`, deviceIds: [`m${i}`], shipOutDate: addDays(today, i % 9 - 4), rentalStartDate: addDays(today, i % 9 - 3),
    rentalEndDate: addDays(today, i % 9), returnToWarehouseDate: addDays(today, i % 9 + 1), status: 'shipped', note: '', version: 1,
  })));
  snap.logs.push(...Array.from({ length: 30 }, (_, i) => ({ id: `l${10 + i}`, accountId: 'live-1', action: '同步订单', status: 'success', detail: long, time: Date.now() - i * 1000 })));
  return snap;
}

// The tooltip of the item just clicked (shown below it once the pointer has
// rested there) fades out after the pointer leaves, and covers the item below
// it until it is gone: a loaded machine is still fading it when the check runs.
const tooltipGone = (page) => page.waitForFunction(() => {
  const tip = document.getElementById('shared-ui-tooltip');
  return !tip || (!tip.open && tip.shadowRoot?.querySelector('[part~="body"]')?.hidden === true);
});

const REACHABLE = fs.readFileSync(new URL('./fixtures/reachable.js', import.meta.url), 'utf8');
const PAGES = ['home', 'orders', 'items', 'rules', 'accounts', 'logs', 'rental', 'devices'];

describe('window sizes', () => {
  for (const [width, height] of [[1050, 700], [1920, 1080]]) {
    test(`at ${width}×${height} every control of every page is in the window or reached by scrolling its own area`, async () => {
      const p = await open({}, busyWorkspace(), { width, height });
      try {
        for (const key of PAGES) {
          await goTo(p.page, key);
          // The pointer rests on the empty foot of the sidebar: the page scrolling under a
          // pointer left on a control would bring up its tooltip over the next one.
          await p.page.mouse.move(100, height - 4);
          await tooltipGone(p.page);
          await p.page.evaluate(() => window.scrollTo(0, 0));
          await shot(p.page, `page-${key}-${width}x${height}`);
          assert.deepEqual(await p.page.evaluate(`(${REACHABLE})()`), [], key);
        }
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('narrow windows cut product names shorter, shrink mini pictures and tighten shop cards', async () => {
    const facts = async (width) => {
      const p = await open({}, busyWorkspace(), { width, height: 800 });
      try {
        const out = {};
        const measure = (fn) => p.page.evaluate(fn);
        out.name = await measure(() => {
          const b = [...document.querySelectorAll('.recent-orders .table-product b')].find((x) => x.textContent.includes('全套租赁'));
          return [Math.round(b.getBoundingClientRect().width), b.scrollWidth > b.clientWidth];
        });
        out.mini = await measure(() => {
          const r = document.querySelector('.mini-product .product-media').getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        });
        await goTo(p.page, 'accounts');
        out.card = await measure(() => {
          const card = document.querySelector('.account-card');
          const avatar = card.querySelector('.shop-avatar');
          const button = card.querySelector('.account-buttons wa-button');
          return [Math.round(avatar.getBoundingClientRect().left - card.getBoundingClientRect().left - 1),
            getComputedStyle(button.shadowRoot.querySelector('[part~="base"]')).fontSize];
        });
        await goTo(p.page, 'rental');
        out.board = await measure(() => {
          // The text a user sees: text that takes room on screen.
          const shown = [];
          const walk = document.createTreeWalker(document.querySelector('.crumb'), NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(n);
            if ([...range.getClientRects()].some((r) => r.width > 0)) shown.push(n.textContent.trim());
          }
          return { range: !!document.querySelector('.rental-range')?.getClientRects().length, crumb: shown.join('') };
        });
        return out;
      } finally { await p.close(); }
    };
    const cases = [
      [1200, { name: [155, true], mini: [46, 50], card: [19, '9px'], board: { range: false, crumb: '设备排期' } }],
      [1201, { name: [220, true], mini: [62, 62], card: [23, '11px'], board: { range: true, crumb: '我的工作空间/设备排期' } }],
    ];
    for (const [width, expected] of cases) assert.deepEqual(await facts(width), expected, String(width));
  });

  test('rule replies use the body font; buttons in empty states keep their 15px icons', async () => {
    const p = await open({}, workspace());
    try {
      await goTo(p.page, 'rules');
      const fonts = await p.page.evaluate(() => [getComputedStyle(document.querySelector('.rule-card blockquote')).fontFamily, getComputedStyle(document.body).fontFamily]);
      assert.equal(fonts[0], fonts[1]);
    } finally { await p.close(); }
    const bare = await open({}, snapshotOf({ accounts: [shop('live-1', '空店')] }));
    try {
      for (const [page, action] of [['orders', 'query-order'], ['items', 'go-accounts'], ['rules', 'new-rule']]) {
        await goTo(bare.page, page);
        const box = await bare.page.evaluate((a) => {
          const button = document.querySelector(`.empty [data-action="${a}"]`);
          const icon = button.querySelector('.icon').getBoundingClientRect();
          return { icon: [icon.width, icon.height], tall: button.getBoundingClientRect().height <= 38 };
        }, action);
        assert.deepEqual(box, { icon: [15, 15], tall: true }, page);
      }
    } finally { await bare.close(); }
  });

  test('the items page shows its sync page number in the field', async () => {
    const p = await open({ sync_items: { count: 20 } }, workspace());
    try {
      await goTo(p.page, 'items');
      const field = () => p.page.evaluate(() => {
        const input = document.querySelector('#item-page').shadowRoot.querySelector('input');
        const style = getComputedStyle(input);
        return { value: input.value, room: input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
      });
      let got = await field();
      assert.equal(got.value, '1');
      assert.ok(got.room >= 30, `room for the digits: ${got.room}px`);
      await p.page.locator('#item-page input').fill('1000');
      await p.page.click('[data-action="sync-items"]');
      await p.page.click('#modal [data-action="confirm-account"]');
      await until(async () => (await toastOf(p.page))?.text === '已同步 20 条商品');
      got = await field();
      assert.equal(got.value, '1000');
      assert.deepEqual(p.bridge.of('sync_items').map((c) => c.payload.page), [1000]);
    } finally { await p.close(); }
  });
});
