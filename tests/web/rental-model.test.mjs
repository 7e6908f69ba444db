import test from 'node:test';
import assert from 'node:assert/strict';
import {
  addDays, daysBetween, todayShanghai, calendarRange, scheduleLanes, todayPosition,
  rentalConflicts, rentalStatusAllowed, rentalOverdue, boardDevices, boardCounts,
  candidateOrders, weekday, shanghaiDateTime, isDay,
} from '../../public/rental-model.js';

const begin = '2026-03-10';
const booking = (ship, back, extra = {}) => ({
  accountId: 'demo-a', orderId: 'o1', deviceIds: ['d1'], status: 'reserved',
  shipOutDate: ship, rentalStartDate: ship, rentalEndDate: back, returnToWarehouseDate: back, ...extra,
});

test('day arithmetic stays on the calendar whatever the machine zone', () => {
  assert.equal(addDays('2026-02-27', 2), '2026-03-01');
  assert.equal(addDays('2024-02-28', 1), '2024-02-29');
  assert.equal(addDays('9999-12-18', 13), '9999-12-31');
  assert.equal(daysBetween('2026-03-29', '2026-03-30'), 1);
  assert.equal(weekday('2026-03-15'), '周日');
  assert.equal(isDay('2026-02-30'), false);
  assert.equal(isDay('2026-2-3'), false);
  // 16:30 UTC is already the next day in Shanghai.
  assert.equal(todayShanghai(new Date(Date.UTC(2026, 0, 31, 16, 30))), '2026-02-01');
  assert.equal(todayShanghai(new Date(Date.UTC(2026, 0, 31, 15, 59))), '2026-01-31');
  assert.match(shanghaiDateTime(Date.UTC(2026, 0, 31, 16, 30)), /2026.02.01.*00:30/);
  assert.equal(shanghaiDateTime(0), '');
});

test('calendar ranges clip to the board; overdue bookings run to its last day', () => {
  const today = '2026-03-12';
  const cases = [
    ['starts before the board', booking('2026-03-08', '2026-03-13'), { left: 0, right: 3 }],
    ['ended before the board', booking('2026-03-01', '2026-03-09'), null],
    ['starts after the board', booking('2026-03-24', '2026-03-26'), null],
    ['runs past the board', booking('2026-03-20', '2026-04-10'), { left: 10, right: 13 }],
    ['overdue, weeks before the board', booking('2026-01-01', '2026-01-05', { status: 'in_use' }), { left: 0, right: 13 }],
    ['reserved and late is not overdue', booking('2026-01-01', '2026-01-05'), null],
    ['bad day', booking('2026-3-1', '2026-03-12'), null],
  ];
  for (const [name, b, want] of cases) {
    assert.deepEqual(calendarRange(b, begin, 14, today), want, name);
  }
});

test('bookings that touch on a day take two lanes, a gap lets them share one', () => {
  const lanes = (a, b) => scheduleLanes([a, b], begin, 14, '2026-03-10').map((e) => e.lane);
  assert.deepEqual(lanes(booking('2026-03-10', '2026-03-12'), booking('2026-03-12', '2026-03-14')), [0, 1]);
  assert.deepEqual(lanes(booking('2026-03-10', '2026-03-12'), booking('2026-03-13', '2026-03-14')), [0, 0]);
  // Sorted by start: a later-listed earlier booking still comes first.
  const got = scheduleLanes([
    booking('2026-03-15', '2026-03-16', { orderId: 'late' }),
    booking('2026-03-10', '2026-03-20', { orderId: 'long' }),
    booking('2026-03-11', '2026-03-12', { orderId: 'short' }),
    booking('2026-03-13', '2026-03-14', { orderId: 'after-short' }),
  ], begin, 14, '2026-03-10').map((e) => `${e.booking.orderId}:${e.lane}`);
  assert.deepEqual(got, ['long:0', 'short:1', 'after-short:1', 'late:1']);
});

test('today line sits mid-column only inside the board', () => {
  assert.equal(todayPosition(begin, 14, '2026-03-10'), (0.5 / 14) * 100);
  assert.equal(todayPosition(begin, 14, '2026-03-23'), (13.5 / 14) * 100);
  assert.equal(todayPosition(begin, 14, '2026-03-24'), null);
  assert.equal(todayPosition(begin, 14, '2026-03-09'), null);
});

test('conflicts: shared device, active, overlapping days with both ends included', () => {
  const today = '2026-03-10';
  const stored = [
    booking('2026-03-10', '2026-03-14', { orderId: 'touch' }),
    booking('2026-03-20', '2026-03-22', { orderId: 'later' }),
    booking('2026-03-10', '2026-03-14', { orderId: 'other-device', deviceIds: ['d9'] }),
    booking('2026-03-10', '2026-03-14', { orderId: 'cancelled', status: 'cancelled' }),
    booking('2026-03-10', '2026-03-14', { orderId: 'other-shop', accountId: 'demo-b' }),
    booking('2026-03-01', '2026-03-05', { orderId: 'overdue', status: 'shipped' }),
  ];
  const p = booking('2026-03-14', '2026-03-16', { orderId: 'new' });
  assert.deepEqual(rentalConflicts(stored, p, today).map((r) => r.orderId), ['touch', 'overdue']);
  // The booking itself never conflicts with its stored copy.
  assert.deepEqual(rentalConflicts([booking('2026-03-14', '2026-03-16', { orderId: 'new' })], p, today), []);
  // Two bookings both away conflict whatever their days.
  const away = booking('2026-03-25', '2026-03-26', { orderId: 'p', status: 'in_use' });
  const storedAway = [booking('2026-03-29', '2026-03-30', { orderId: 'q', status: 'returning' })];
  assert.equal(rentalConflicts(storedAway, away, today).length, 1);
  assert.equal(rentalOverdue(storedAway[0], '2026-03-31'), true);
});

test('status transitions', () => {
  const all = ['pending', 'reserved', 'paid', 'shipped', 'in_use', 'returning', 'returned', 'completed', 'cancelled'];
  const allowed = (from) => all.filter((to) => rentalStatusAllowed(from, to));
  assert.deepEqual(allowed(''), ['pending', 'reserved', 'paid', 'shipped', 'in_use', 'returning']);
  assert.deepEqual(allowed('paid'), all);
  assert.deepEqual(allowed('shipped'), ['shipped', 'in_use', 'returning', 'returned', 'completed']);
  assert.deepEqual(allowed('returned'), ['returned', 'completed']);
  assert.deepEqual(allowed('completed'), []);
  assert.deepEqual(allowed('cancelled'), []);
  assert.deepEqual(allowed('bogus'), []);
});

test('board search lists devices by themselves or through a matching booking', () => {
  const devices = [
    { id: 'd1', accountId: 'a', name: '富士 X100V', serialNumber: 'SN-1' },
    { id: 'd2', accountId: 'a', name: '索尼 A7', serialNumber: 'SN-2' },
    { id: 'd3', accountId: 'a', name: '大疆', serialNumber: 'SN-3' },
  ];
  const bookings = [{ accountId: 'a', orderId: 'ORD-77', deviceIds: ['d2'] }];
  const orders = { 'ORD-77': { buyer: '小林' } };
  const ctx = {
    orderOf: (b) => orders[b.orderId],
    deviceOf: (acc, id) => devices.find((d) => d.accountId === acc && d.id === id),
  };
  const ids = (q) => boardDevices(devices, bookings, q, ctx).map((d) => d.id);
  assert.deepEqual(ids(''), ['d1', 'd2', 'd3']);
  assert.deepEqual(ids('  x100 '), ['d1']);
  assert.deepEqual(ids('小林'), ['d2']);
  assert.deepEqual(ids('ord-77'), ['d2']);
  assert.deepEqual(ids('索尼 a7'), ['d2']);
  assert.deepEqual(ids('sn-2'), ['d2']);
  assert.deepEqual(ids('nothing'), []);
});

test('board counts and order candidates', () => {
  const today = '2026-03-10';
  const rows = [
    booking('2026-03-08', '2026-03-10', { orderId: 'a' }),
    booking('2026-03-01', '2026-03-05', { orderId: 'b', status: 'in_use' }),
    booking('2026-03-01', '2026-03-10', { orderId: 'c', status: 'completed' }),
  ];
  assert.deepEqual(boardCounts([{}, {}], rows, today), { devices: 2, active: 2, returningToday: 1, overdue: 1 });
  const orders = [
    { id: 'o1', accountId: 'live-7', status: '待发货' },
    { id: 'o2', accountId: 'live-7', status: '交易关闭' },
    { id: 'o3', accountId: 'live-7', status: '待发货', sellerId: '8' },
    { id: 'o4', accountId: 'live-7', status: '已发货', sellerId: '7' },
    { id: 'o5', accountId: 'live-8', status: '待发货' },
    { id: 'o6', accountId: 'live-7', status: '待付款' },
  ];
  const rentals = [{ accountId: 'live-7', orderId: 'o6' }, { accountId: 'live-8', orderId: 'o1' }];
  assert.deepEqual(candidateOrders(orders, rentals, 'live-7').map((o) => o.id), ['o1', 'o4']);
});
