// Shared by the business-page tests: a small workspace with hostile values, opening the
// page with it, and the little readers of what the page shows.
import { openPage, FakeBridge, signedIn, snapshotOf, toastOf } from './page.mjs';
import { todayShanghai, addDays } from '../../../public/rental-model.js';

export const HOSTILE = 'x" data-action="remove-account';
export const today = todayShanghai();
export const shop = (id, name, extra = {}) => ({ id, accountId: id, name, mode: 'live', status: 'online', ...extra });

export function workspace() {
  const orders = [
    { id: 'O-1', accountId: 'live-1', title: '富士相机', buyer: '小林', amountFen: 12900, status: '待发货', updatedAt: 3 },
    { id: HOSTILE, accountId: 'live-1', title: '<img src=x id=injected>', buyer: '<b>坏人</b>', amountFen: 100, status: '交易成功', updatedAt: 2 },
  ];
  return snapshotOf({
    accounts: [shop('live-1', '租赁小店'), shop(HOSTILE, '<i>怪名</i>', { status: 'unverified' })],
    orders,
    items: [{ id: 'I-1', accountId: 'live-1', title: '相机', priceFen: 5000, status: '在售', views: 3, browse: 2, want: 1 }],
    rules: [{ id: HOSTILE, accountId: 'live-1', name: '发货说明', keywords: ['发货'], reply: '<script>x</script>', matchMode: 'any', priority: 5, enabled: true }],
    logs: [{ id: 'l1', accountId: 'live-1', action: '验证账号', status: 'success', detail: '<u>ok</u>', time: Date.now() }],
    rentalSettings: [{ id: 'live-1', accountId: 'live-1', enabled: true }],
    rentalDevices: [
      { id: 'd1', accountId: 'live-1', name: '富士 X100V', serialNumber: 'SN-1', status: 'ready', group: '相机', tags: ['热门'], version: 1 },
      { id: 'd2', accountId: 'live-1', name: HOSTILE, serialNumber: 'SN-2', status: 'maintenance', group: '', tags: [], version: 1 },
    ],
    rentals: [
      { accountId: 'live-1', orderId: 'O-1', deviceIds: ['d1'], shipOutDate: today, rentalStartDate: addDays(today, 1), rentalEndDate: addDays(today, 2), returnToWarehouseDate: addDays(today, 2), status: 'reserved', note: '', version: 3 },
      { accountId: 'live-1', orderId: HOSTILE, deviceIds: ['d1'], shipOutDate: addDays(today, 2), rentalStartDate: addDays(today, 2), rentalEndDate: addDays(today, 3), returnToWarehouseDate: addDays(today, 4), status: 'paid', note: '', version: 1 },
    ],
  });
}

// `server` is the test file's page server.
export async function openWorkspace(server, routes = {}, initial = workspace(), options = {}) {
  const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: initial, login_status: { phase: 'idle', attempt: '', revision: 0, message: '' }, ...routes });
  const p = await openPage(server, bridge, options);
  await p.page.waitForSelector('.sidebar');
  return { bridge, ...p };
}

// Six rules, more than a 1050×700 window shows, and a rule_save that adds the
// new rule (id "r-new") last in the next snapshot, as the back end does.
export function openManyRules(server) {
  let snap = workspace();
  snap.rules = Array.from({ length: 6 }, (_, i) => ({ id: `r${i}`, accountId: 'live-1', name: `规则${i}`, keywords: ['发货'], reply: '今天发货', matchMode: 'any', priority: 10 - i, enabled: true }));
  return openWorkspace(server, {
    snapshot: () => snap,
    rule_save: (payload) => {
      const rule = { ...payload, id: 'r-new' };
      snap = { ...snap, rules: [...snap.rules, rule] };
      return rule;
    },
  }, snap, { width: 1050, height: 700 });
}

export const goTo = async (page, key) => {
  // Park the pointer first: the tooltip of the last hovered item may cover the next one.
  await page.mouse.move(1, 1);
  await page.click(`.nav-item[data-page="${key}"]`);
  await page.waitForFunction((k) => document.querySelector('.nav-item.active')?.getAttribute('data-page') === k, key);
};
export const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

export { addDays, toastOf };
