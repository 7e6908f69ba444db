// Rental rules shared by the board, the schedule form and the devices page.
// Plain functions over records: no page access, so node can test them.

export const rentalLabels = {
  pending: '待确认',
  reserved: '已预约',
  paid: '已付款',
  shipped: '已发出',
  in_use: '使用中',
  returning: '归还途中',
  returned: '已回库',
  completed: '已完成',
  cancelled: '已取消',
};

export const deviceLabels = { ready: '可排期', maintenance: '维修中', retired: '已停用' };

export const rentalActive = ['pending', 'reserved', 'paid', 'shipped', 'in_use', 'returning'];
export const rentalAway = ['shipped', 'in_use', 'returning'];
export const rentalFinished = ['returned', 'completed', 'cancelled'];

const DAY_MS = 86400000;
const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

// Days are computed as UTC midnights so the machine's own zone never shifts them.
function dayMs(day) {
  const m = DAY_RE.exec(String(day ?? ''));
  if (!m) return NaN;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  // Date.UTC maps years 0-99 to 1900+; the board only knows four-digit years anyway.
  return new Date(ms).toISOString().slice(0, 10) === m[0] ? ms : NaN;
}

export function isDay(day) {
  return Number.isFinite(dayMs(day));
}

export function addDays(day, n) {
  const ms = dayMs(day);
  if (!Number.isFinite(ms)) return '';
  return new Date(ms + n * DAY_MS).toISOString().slice(0, 10);
}

export function daysBetween(a, b) {
  return Math.round((dayMs(b) - dayMs(a)) / DAY_MS);
}

const shanghaiDay = new Intl.DateTimeFormat('en-US', {
  timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit',
});

export function todayShanghai(now = new Date()) {
  const parts = Object.fromEntries(shanghaiDay.formatToParts(now).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}`;
}

const shanghaiTime = new Intl.DateTimeFormat('zh-CN', {
  timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', hour12: false,
});

// The history dialog reads closing times as Shanghai wall time, like the board's days.
export function shanghaiDateTime(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  return shanghaiTime.format(new Date(n));
}

// The booking drawer reads them in the machine's own zone.
export function localDateTime(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '';
  return new Date(n).toLocaleString('zh-CN', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false,
  });
}

// A status word's label; only the table's own keys count ("constructor" is no status).
export function labelOf(labels, key) {
  const k = String(key ?? '');
  return Object.hasOwn(labels, k) ? labels[k] : k;
}

const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

export function weekday(day) {
  const ms = dayMs(day);
  return Number.isFinite(ms) ? WEEKDAYS[new Date(ms).getUTCDay()] : '';
}

export function rentalOverdue(r, today) {
  return rentalAway.includes(r?.status) && String(r.returnToWarehouseDate ?? '') < today;
}

export function calendarRange(r, start, count = 14, today) {
  const end = rentalOverdue(r, today) ? addDays(start, count - 1) : r.returnToWarehouseDate;
  const left = Math.max(0, daysBetween(start, r.shipOutDate));
  const right = Math.min(count - 1, daysBetween(start, end));
  if (!Number.isFinite(left) || !Number.isFinite(right) || left > right) return null;
  return { left, right };
}

export function scheduleLanes(bookings, begin, count = 14, today) {
  const shown = [];
  for (const booking of bookings) {
    const range = calendarRange(booking, begin, count, today);
    if (range) shown.push({ booking, range });
  }
  shown.sort((a, b) => a.range.left - b.range.left || a.range.right - b.range.right);
  const laneEnds = [];
  for (const entry of shown) {
    let lane = laneEnds.findIndex((end) => end < entry.range.left);
    if (lane < 0) lane = laneEnds.push(0) - 1;
    laneEnds[lane] = entry.range.right;
    entry.lane = lane;
  }
  return shown;
}

export function todayPosition(begin, count = 14, today) {
  const d = daysBetween(begin, today);
  if (!(d >= 0 && d < count)) return null;
  return ((d + 0.5) / count) * 100;
}

function sharesDevice(a, b) {
  const ids = new Set(Array.isArray(a.deviceIds) ? a.deviceIds : []);
  return (Array.isArray(b.deviceIds) ? b.deviceIds : []).some((id) => ids.has(id));
}

export function rentalConflicts(rows, p, today) {
  return (rows || []).filter((r) => r.accountId === p.accountId
    && r.orderId !== p.orderId
    && rentalActive.includes(r.status)
    && sharesDevice(r, p)
    && ((p.shipOutDate <= r.returnToWarehouseDate && r.shipOutDate <= p.returnToWarehouseDate)
      || rentalOverdue(r, today)
      || (rentalAway.includes(p.status) && rentalAway.includes(r.status))));
}

const ALL_STATUSES = Object.keys(rentalLabels);

export function rentalStatusAllowed(from, to) {
  if (!from) return rentalActive.includes(to);
  if (['pending', 'reserved', 'paid'].includes(from)) return ALL_STATUSES.includes(to);
  if (rentalAway.includes(from)) return [...rentalAway, 'returned', 'completed'].includes(to);
  if (from === 'returned') return to === 'returned' || to === 'completed';
  return false;
}

export function conflictText(conflicts) {
  return conflicts.map((r) => `${r.orderId}（${r.shipOutDate} 至 ${r.returnToWarehouseDate}）`).join('、');
}

// What the board lists for a search: a booking matches by order id, buyer, or a device's
// "name serial"; a device is listed when it matches itself or a matching booking uses it.
export function boardDevices(devices, bookings, query, { orderOf, deviceOf }) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return devices;
  const used = new Set();
  for (const b of bookings) {
    const order = orderOf(b);
    const hit = String(b.orderId ?? '').toLowerCase().includes(q)
      || String(order?.buyer ?? '').toLowerCase().includes(q)
      || (b.deviceIds || []).some((id) => {
        const d = deviceOf(b.accountId, id);
        return d && `${d.name ?? ''} ${d.serialNumber ?? ''}`.toLowerCase().includes(q);
      });
    if (hit) for (const id of b.deviceIds || []) used.add(`${b.accountId}|${id}`);
  }
  return devices.filter((d) => String(d.name ?? '').toLowerCase().includes(q)
    || String(d.serialNumber ?? '').toLowerCase().includes(q)
    || used.has(`${d.accountId}|${d.id}`));
}

export function boardCounts(devices, bookings, today) {
  const active = bookings.filter((b) => rentalActive.includes(b.status));
  return {
    devices: devices.length,
    active: active.length,
    returningToday: active.filter((b) => b.returnToWarehouseDate === today).length,
    overdue: active.filter((b) => rentalOverdue(b, today)).length,
  };
}

// Orders a new booking may be tied to.
export function candidateOrders(orders, rentals, shopId) {
  const booked = new Set(rentals.filter((r) => r.accountId === shopId).map((r) => r.orderId));
  const seller = String(shopId).replace(/^live-/, '');
  return orders.filter((o) => o.accountId === shopId && o.status !== '交易关闭'
    && !booked.has(o.id) && (!o.sellerId || o.sellerId === seller));
}

export function newBooking(accountId, orderId, today) {
  return {
    accountId, orderId, deviceIds: [],
    shipOutDate: today, rentalStartDate: addDays(today, 1),
    rentalEndDate: addDays(today, 3), returnToWarehouseDate: addDays(today, 4),
    status: 'reserved', version: 0, note: '',
  };
}

// A value worked out from records, kept while every input is the same object:
// a new snapshot replaces only the lists that changed, so a redraw after a
// device save does not count the bookings again.
export function derived(compute) {
  let inputs = null;
  let value;
  return (...now) => {
    if (!inputs || now.length !== inputs.length || now.some((v, i) => v !== inputs[i])) {
      value = compute(...now);
      inputs = now;
    }
    return value;
  };
}

// Index of records by (shop, key): the first record `usable` takes for each
// pair, as a scan would find it. Rebuilt whenever the snapshot object changes:
// a snapshot is replaced, never changed in place.
export function recordIndex(key = 'id', usable = () => true) {
  let source = null;
  let map = new Map();
  return (rows, accountId, id) => {
    if (rows !== source) {
      source = rows;
      map = new Map();
      for (const r of rows || []) {
        if (!r || !usable(r)) continue;
        const k = `${r.accountId}\u0000${r[key]}`;
        if (!map.has(k)) map.set(k, r);
      }
    }
    return map.get(`${accountId}\u0000${id}`);
  };
}
