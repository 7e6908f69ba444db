import test from 'node:test';
import assert from 'node:assert/strict';
import {
  homeStats, orderRows, tabCounts, orderSyncText, ownOrder, operationText, splitKeywords,
  fieldNumber, logRows, loginTracker, orderScopeKey,
} from '../../public/list-model.js';

test('home sums only paid orders; a missing amount adds nothing', () => {
  const orders = ['待付款', '待发货', '已发货', '交易成功', '交易关闭'].map((status, i) => ({ status, amountFen: 100 * (i + 1) }));
  orders.push({ status: '待发货' });
  const got = homeStats({ orders, sessions: [{ unread: 2 }, { unread: 0 }, {}], items: [{}], rules: [{ enabled: true }, {}] });
  assert.deepEqual(got, { paidFen: 200 + 300 + 400, orders: 6, unread: 1, items: 1, toShip: 2, enabledRules: 1 });
  assert.deepEqual(homeStats({ orders: [], sessions: [], items: [], rules: [] }),
    { paidFen: 0, orders: 0, unread: 0, items: 0, toShip: 0, enabledRules: 0 });
});

test('orders: tab filter, newest first, counts ignore the tab', () => {
  const orders = [
    { id: 'a', status: '待发货', updatedAt: 5 },
    { id: 'b', status: '交易成功' },
    { id: 'c', status: '待发货', updatedAt: 9 },
    { id: 'd', status: '待发货', updatedAt: 5 },
  ];
  assert.deepEqual(orderRows(orders, '全部').map((o) => o.id), ['c', 'a', 'd', 'b']);
  assert.deepEqual(orderRows(orders, '待发货').map((o) => o.id), ['c', 'a', 'd']);
  assert.deepEqual(tabCounts(orders), { 全部: 4, 待付款: 0, 待发货: 3, 已发货: 0, 交易成功: 1, 交易关闭: 0 });
  const key = (s) => orderScopeKey({ mode: 'live', account: 'all', search: '', orderStatus: '全部', ...s });
  assert.notEqual(key({ search: 'x' }), key({}));
  assert.notEqual(key({ orderStatus: '待发货' }), key({}));
  assert.equal(key({ page: 3 }), key({}));
});

test('sync and operation texts', () => {
  const cases = [
    [{ demo: true, count: 3 }, '演示订单已就绪'],
    [{ notice: '最近没有会话', count: 3, skipped: 2 }, '最近没有会话'],
    [{ count: 3, skipped: 2 }, '已同步 3 笔订单，部分会话查询失败，请稍后重试'],
    [{ count: 0, skipped: 0 }, '已同步 0 笔订单'],
  ];
  for (const [reply, text] of cases) assert.equal(orderSyncText(reply), text);
  assert.equal(operationText('小店', 'O-1'), '店铺：小店。订单：O-1。本次将直接调用Pellow接口执行操作。');
  assert.equal(operationText('小店'), '店铺：小店。本次将直接调用Pellow接口执行操作。');
  assert.equal(ownOrder({ sellerId: '42' }, 'live-42'), true);
  assert.equal(ownOrder({}, 'live-42'), true);
  assert.equal(ownOrder({ sellerId: '43' }, 'live-42'), false);
});

test('keywords split at both commas; empty number fields fall back', () => {
  assert.deepEqual(splitKeywords('发货, 多久，什么时候,,'), ['发货', '多久', '什么时候']);
  assert.deepEqual(splitKeywords(' ， ,'), []);
  assert.equal(fieldNumber('', 0), 0);
  assert.equal(fieldNumber(' 7 ', 0), 7);
  assert.ok(Number.isNaN(fieldNumber('x', 1)));
});

test('log rows keep existing shops of the mode within the filter, and workspace rows under all', () => {
  const logs = [{ accountId: 'a' }, { accountId: 'gone' }, { accountId: 'b' }, { accountId: '' }, { accountId: 'a' }];
  const shops = new Set(['a', 'b']);
  assert.deepEqual(logRows(logs, shops, 'all'), [{ accountId: 'a' }, { accountId: 'b' }, { accountId: '' }, { accountId: 'a' }]);
  assert.deepEqual(logRows(logs, shops, 'b'), [{ accountId: 'b' }]);
});

test('login statuses move forward only and a completion is acted on once', () => {
  const t = loginTracker();
  assert.equal(t.accept(null), null);
  assert.deepEqual(t.accept({ phase: 'waiting', attempt: 'x', revision: 0 }).complete, false);
  assert.equal(t.accept({ phase: 'error', attempt: 'x', revision: 0 }), null);
  assert.equal(t.status.phase, 'waiting');
  assert.equal(t.accept({ phase: 'complete', attempt: 'x', revision: 2 }).complete, true);
  assert.equal(t.accept({ phase: 'complete', attempt: 'x', revision: 3 }).complete, false);
  assert.equal(t.accept({ phase: 'complete', attempt: 'y', revision: 4 }).complete, true);
  assert.equal(t.accept({ phase: 'waiting', attempt: 'z', revision: 'bogus' }), null);
});
