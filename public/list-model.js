// Rules of the home, orders, items, rules and log pages that need no page access.

export const ORDER_TABS = ['全部', '待付款', '待发货', '已发货', '交易成功', '交易关闭'];
export const PAID_STATUSES = ['待发货', '已发货', '交易成功'];
export const ORDER_PAGE_SIZE = 50;

const amount = (v) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : 0);

export function homeStats({ orders, sessions, items, rules }) {
  const unread = sessions.filter((s) => Number(s.unread) > 0).length;
  return {
    paidFen: orders.filter((o) => PAID_STATUSES.includes(o.status)).reduce((sum, o) => sum + amount(o.amountFen), 0),
    orders: orders.length,
    unread,
    items: items.length,
    toShip: orders.filter((o) => o.status === '待发货').length,
    enabledRules: rules.filter((r) => r.enabled === true).length,
  };
}

export function orderScopeKey(state) {
  return [state.mode, state.account, state.search, state.orderStatus].join('\u0000');
}

// Rows of the orders page: the tab narrows, newest update first (a missing time counts 0).
export function orderRows(orders, tab) {
  return orders
    .filter((o) => tab === '全部' || o.status === tab)
    // Each time read once, not at every comparison: the search sorts
    // thousands of orders again for each key typed.
    .map((o, i) => ({ o, i, t: amount(o.updatedAt) }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .map(({ o }) => o);
}

export function tabCounts(orders) {
  return Object.fromEntries(ORDER_TABS.map((tab) => [
    tab, tab === '全部' ? orders.length : orders.filter((o) => o.status === tab).length,
  ]));
}

export function orderSyncText(reply) {
  if (reply?.demo) return '演示订单已就绪';
  if (reply?.notice) return String(reply.notice);
  const skipped = Number(reply?.skipped) > 0 ? '，部分会话查询失败，请稍后重试' : '';
  return `已同步 ${Number(reply?.count) || 0} 笔订单${skipped}`;
}

export function sellerId(shopId) {
  return String(shopId ?? '').replace(/^live-/, '');
}

// Seller operations are offered only on the shop's own orders (or when the seller is unknown).
export function ownOrder(order, shopId) {
  return !order.sellerId || order.sellerId === sellerId(shopId);
}

export const OPERATION_TITLES = { polish: '确认全店擦亮', remind: '确认提醒收货', delay: '确认延长收货时间' };

export function operationText(shopName, orderId) {
  return `店铺：${shopName}。${orderId ? `订单：${orderId}。` : ''}本次将直接调用Pellow接口执行操作。`;
}

export function splitKeywords(text) {
  return String(text ?? '').split(/[,，]/).map((k) => k.trim()).filter(Boolean);
}

// A number field read as the page reads it: empty gives the fallback, anything else Number().
export function fieldNumber(text, fallback) {
  const t = String(text ?? '').trim();
  return t === '' ? fallback : Number(t);
}

export const LOG_STATUS = { success: '已完成', failed: '未成功' };

// Rows without a shop (a cloud sync cycle's) belong to the whole workspace.
export function logRows(logs, shopIds, filter) {
  return logs.filter((row) => (row.accountId === '' ? filter === 'all'
    : shopIds.has(row.accountId) && (filter === 'all' || row.accountId === filter)));
}

export const LOGIN_BANNER_PHASES = ['waiting', 'saving', 'verifying', 'error', 'timeout'];

// Login statuses only move forward; a completed attempt is acted on once.
export function loginTracker() {
  let held = { phase: 'idle', attempt: '', revision: -1, message: '' };
  let handled = '';
  return {
    get status() { return held; },
    accept(status) {
      if (!status || typeof status !== 'object' || !(Number(status.revision) > Number(held.revision))) return null;
      held = status;
      const complete = status.phase === 'complete' && status.attempt !== handled;
      if (complete) handled = status.attempt;
      return { status, complete };
    },
  };
}
