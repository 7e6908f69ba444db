// The rental board, its schedule dialog and drawer, the devices page and the device dialog.
// Every change goes through the back end; these checks only warn early.
import { attrs } from './format.js';
import { icon } from './icons.js';
import { paginate, pageControls } from './pagination.js';
import { showDrawer, closeDrawer, hasEdits, trackEdits } from './vendor/components.js';
import {
  rentalLabels, deviceLabels, rentalActive, rentalAway, rentalFinished, todayShanghai, addDays, isDay,
  daysBetween, weekday, rentalOverdue, scheduleLanes, todayPosition, rentalConflicts, rentalStatusAllowed,
  conflictText, boardDevices, boardCounts, candidateOrders, newBooking, recordIndex, derived, shanghaiDateTime, localDateTime, labelOf,
} from './rental-model.js';
import { parseDeviceTags, filterDevices, deviceGroups, deviceTags, isJpegDataUrl, deviceThumbnail } from './device-model.js';
import { createDeviceImport } from './device-import-ui.js';
import { pickFile } from './file-picker.js';
import { baseOf, deletedElsewhere } from './form-follow.js';

const DAYS = 14;
const DEVICE_PAGE = 25;
// Device switches drawn at a time in the schedule form.
const PICK_CHUNK = 40;
const LAST_BEGIN = '9999-12-18';
// The long groups of like controls kept to one Tab stop each: the box, its
// rows, the controls of a row, and the one that is the stop at first.
const ROVING = [
  { box: '.rental-grid', row: '.rental-row', item: '.rental-label [data-action], .rental-bar[data-action]' },
  { box: '.device-table tbody', row: 'tr', item: 'td [data-action]' },
  { box: '.device-group-list', row: '[data-action="rental-manage-group"]', item: '[data-action="rental-manage-group"]', first: '[aria-pressed="true"]' },
];
const STATUS_ORDER = Object.keys(rentalLabels);
// The box each list scrolls in, by the commands that show another cut of it.
const LIST_SCROLLERS = {
  'rental-devices-prev': '.rental-calendar', 'rental-devices-next': '.rental-calendar', 'rental-search': '.rental-calendar',
  'rental-manage-prev': '.device-list', 'rental-manage-next': '.device-list', 'rental-manage-search': '.device-list',
  'rental-manage-reset': '.device-list', 'rental-manage-group': '.device-list',
};

export function createRentalUI(ctx) {
  const { $, esc, btn, modal, closeModal, api, reload, toast, confirm, chooseAccount, render, storeTag, empty, account, visibleAccounts, list, mount, productVisual } = ctx;
  const data = () => ctx.data();
  const state = () => ctx.state();

  // `draft`: the search text typed and not yet applied (null: the applied
  // query), shown through every redraw until the user applies or clears it.
  const board = { begin: addDays(todayShanghai(), -3), query: '', draft: null, page: 1, scope: '' };
  const management = { query: '', draft: null, group: 'all', tag: '', status: '', page: 1, scope: '' };
  let editing = null; // { booking, stored, inDrawer }
  let deviceEdit = null; // { device, revision, photoPending }
  let marked = new Set(); // devices just saved or imported, as shop + id keys
  // The device picks of the schedule form: the list in its order, the devices
  // turned on (drawn or not), and how many are drawn so far.
  let picks = null; // { list, chosen, locked, drawn }
  let pickWatch = null;

  const rentalOf = recordIndex('orderId');
  const deviceOf = recordIndex('id');
  const orderOf = recordIndex('id');
  const itemOf = recordIndex('id');
  const findRental = (shop, orderId) => rentalOf(data().rentals, shop, orderId);
  const findDevice = (shop, id) => deviceOf(data().rentalDevices, shop, id);
  const findOrder = (shop, id) => orderOf(data().orders, shop, id);
  const findItem = (shop, id) => itemOf(data().items, shop, id);

  const key = (shop, id) => attrs({ 'data-account': shop, 'data-id': id });

  function enabled(shopId) {
    return (data().rentalSettings || []).some((s) => s.accountId === shopId && s.enabled === true);
  }
  function requireEnabled(shopId) {
    if (!enabled(shopId)) throw new Error('请先开启此店铺的租赁模式');
  }
  const scopeKey = () => `${state().mode}|${state().account}`;
  // The records of the shops shown with rental on, and what the pages count
  // of them: worked out again only when their lists or the scope change.
  const shownOf = (kind) => {
    const rows = derived(() => list(kind).filter((r) => enabled(r.accountId)));
    return () => {
      const d = data() || {};
      return rows(d[kind], d.rentalSettings, d.accounts, state().mode, state().account);
    };
  };
  const shownDevices = shownOf('rentalDevices');
  const shownBookings = shownOf('rentals');
  const activeCounts = derived((bookings) => {
    const active = new Map();
    for (const r of bookings) {
      if (!rentalActive.includes(r.status)) continue;
      for (const id of r.deviceIds || []) active.set(`${r.accountId}\u0000${id}`, (active.get(`${r.accountId}\u0000${id}`) || 0) + 1);
    }
    return active;
  });
  const bookingsByDevice = derived((bookings) => {
    const byDevice = new Map();
    for (const b of bookings) {
      if (b.status === 'cancelled') continue;
      for (const id of b.deviceIds || []) {
        const k = `${b.accountId}\u0000${id}`;
        if (!byDevice.has(k)) byDevice.set(k, []);
        byDevice.get(k).push(b);
      }
    }
    return byDevice;
  });
  const countsOnBoard = derived(boardCounts);
  const groupsOf = derived((devices) => {
    const counts = new Map();
    let ungrouped = 0;
    for (const d of devices) {
      const g = String(d.group ?? '').trim();
      if (g) counts.set(g, (counts.get(g) || 0) + 1);
      else ungrouped += 1;
    }
    return { groups: deviceGroups(devices), tags: deviceTags(devices), counts, ungrouped };
  });
  const allShops = () => state().account === 'all';
  const shopName = (id) => account(id)?.name || id;
  const deviceLabel = (d) => labelOf(deviceLabels, d.status);
  const bookingLabel = (b, today) => (rentalOverdue(b, today) ? '逾期未回库' : labelOf(rentalLabels, b.status));
  function bookingBadge(b, today) {
    const colour = rentalOverdue(b, today) ? 'red' : rentalActive.includes(b.status) ? 'amber' : 'gray';
    return `<span class="badge ${colour}">${esc(bookingLabel(b, today))}</span>`;
  }

  // ---- board -------------------------------------------------------------------------

  function page() {
    if (board.scope !== scopeKey()) {
      board.scope = scopeKey();
      board.page = 1;
    }
    const shops = visibleAccounts().filter((a) => enabled(a.id) && (allShops() || a.id === state().account));
    if (!shops.length) {
      return `<div class="card rental-welcome">${empty('开启你的租赁工作台', '进入账号管理，为需要出租设备的店铺开启租赁模式。关闭后设备和历史排期仍会保留。', btn('go-accounts', '管理账号', 'store', '', 'primary'))}</div>`;
    }
    const today = todayShanghai();
    const devices = shownDevices();
    const bookings = shownBookings();
    const counts = countsOnBoard(devices, bookings, today);
    const listed = boardDevices(devices, bookings, board.query, {
      orderOf: (b) => findOrder(b.accountId, b.orderId),
      deviceOf: findDevice,
    });
    const p = paginate(listed, board.page, DEVICE_PAGE);
    board.page = p.page;
    const byDevice = bookingsByDevice(bookings);
    const last = addDays(board.begin, DAYS - 1);
    let body;
    if (!devices.length) {
      body = empty('先添加第一台设备', '同型号的多台设备使用不同编号，分别安排租期。', btn('rental-device-new', '添加设备', 'plus', '', 'primary'));
    } else if (!listed.length) {
      body = empty('没有匹配的设备', '试试其他设备编号、买家或订单号。');
    } else {
      body = `<div class="rental-calendar"><div class="rental-grid" role="grid" aria-label="设备排期" data-plain>${headRow(today)}${p.rows.map((d) => deviceRow(d, byDevice.get(`${d.accountId}\u0000${d.id}`) || [], today)).join('')}</div></div>`
        + pageControls(p, 'rental-devices', btn, '台设备');
    }
    return `<section class="rental-board">
<div class="rental-counters">
<span class="rental-count">设备 <b>${esc(counts.devices)}</b></span>
<span class="rental-count">进行中 <b>${esc(counts.active)}</b></span>
<span class="rental-count">今日回库 <b>${esc(counts.returningToday)}</b></span>
<span class="rental-count${counts.overdue ? ' alert' : ''}">逾期 <b>${esc(counts.overdue)}</b></span>
<div class="rental-legend"><span class="legend logistics">物流占用</span><span class="legend use">使用租期</span><span class="legend overdue">逾期未回库</span><span class="legend today">今日</span></div>
<div class="rental-actions">${btn('rental-device-new', '添加设备', 'plus')}${btn('rental-new', '关联订单', 'link', '', 'primary')}</div>
</div>
<div class="card rental-card">
<div class="rental-tools">
${btn('rental-prev', '‹', '', attrs({ 'aria-label': '前 14 天' }), 'icon-only')}${btn('rental-today', '今天', '', '', 'small')}${btn('rental-next', '›', '', attrs({ 'aria-label': '后 14 天' }), 'icon-only')}
<input type="date" id="rental-calendar-date" aria-label="起始日期"${attrs({ value: board.begin, min: '2000-01-01', max: LAST_BEGIN })}>
<span class="rental-range">${esc(board.begin)} — ${esc(last)}</span>
<label class="search rental-search">${icon('search')}<input id="rental-device-query" placeholder="设备、编号、买家或订单"${attrs({ value: board.draft ?? board.query })}></label>
${btn('rental-search', '搜索', '', '', 'small')}
</div>
${body}
</div>
</section>`;
  }

  function headRow(today) {
    const cells = [];
    for (let i = 0; i < DAYS; i += 1) {
      const day = addDays(board.begin, i);
      const now = day === today;
      cells.push(`<div class="rental-day${now ? ' today' : ''}"><span>${esc(day.slice(5))}</span><small>${now ? '今天' : esc(weekday(day))}</small></div>`);
    }
    return `<div class="rental-row rental-head" role="row"><div class="rental-label" role="columnheader">设备</div><div class="rental-days" role="columnheader">${cells.join('')}</div></div>`;
  }

  function deviceRow(d, bookings, today) {
    const lanes = scheduleLanes(bookings, board.begin, DAYS, today);
    const count = Math.max(1, ...lanes.map((e) => e.lane + 1));
    const pos = todayPosition(board.begin, DAYS, today);
    const meta = [d.serialNumber, deviceLabel(d)].filter(Boolean).join(' · ');
    const bars = lanes.map((e) => bar(e, today)).join('');
    const emptyNote = lanes.length ? '' : `<span class="rental-empty">${esc(d.status === 'ready' ? '此时间范围暂无排期' : deviceLabel(d))}</span>`;
    return `<div class="rental-row" role="row">
<div class="rental-label" role="rowheader"><div class="rental-device-name">${esc(d.name || '设备')}</div><div class="rental-device-meta">${esc(meta)}${allShops() ? ` ${storeTag(d.accountId)}` : ''}</div>${btn('rental-device', '编辑', '', key(d.accountId, d.id), 'small')}</div>
<div class="rental-track" role="gridcell"${attrs({ 'data-lanes': count })}>${pos === null ? '' : `<span class="rental-today-line"${attrs({ 'data-today-position': pos })}></span>`}${bars}${emptyNote}</div>
</div>`;
  }

  function bar({ booking: b, range, lane }, today) {
    const order = findOrder(b.accountId, b.orderId);
    const label = bookingLabel(b, today);
    const cls = ['rental-bar'];
    if (rentalOverdue(b, today)) cls.push('overdue');
    if (!rentalActive.includes(b.status)) cls.push('finished');
    const span = range.right - range.left + 1;
    const useLeft = Math.max(range.left, daysBetween(board.begin, b.rentalStartDate));
    const useRight = Math.min(range.right, daysBetween(board.begin, b.rentalEndDate));
    const use = Number.isFinite(useLeft) && Number.isFinite(useRight) && useLeft <= useRight
      ? `<span class="rental-use"${attrs({ 'data-left': ((useLeft - range.left) / span) * 100, 'data-width': ((useRight - useLeft + 1) / span) * 100 })}></span>`
      : '';
    const tip = `${order?.buyer || '买家'} · ${b.orderId} · ${label}；发出 ${b.shipOutDate}，租期 ${b.rentalStartDate} 至 ${b.rentalEndDate}，回库 ${b.returnToWarehouseDate}。点击查看关联订单`;
    const text = `${order?.buyer || b.orderId} · ${label}`;
    return `<button type="button" class="${cls.join(' ')}" data-action="rental-detail"${key(b.accountId, b.orderId)}${attrs({ 'data-start': range.left + 1, 'data-end': range.right + 2, 'data-lane': lane + 1, title: tip })}>${use}<span class="rental-bar-text">${esc(text)}</span></button>`;
  }

  function layout() {
    const root = document.getElementById('app') || document;
    for (const el of root.querySelectorAll('.rental-track[data-lanes]')) {
      el.style.gridTemplateRows = `repeat(${Number(el.dataset.lanes) || 1}, 28px)`;
    }
    for (const el of root.querySelectorAll('.rental-today-line[data-today-position]')) {
      el.style.left = `${Number(el.dataset.todayPosition)}%`;
    }
    for (const el of root.querySelectorAll('.rental-bar[data-start]')) {
      el.style.gridColumn = `${Number(el.dataset.start)} / ${Number(el.dataset.end)}`;
      el.style.gridRow = String(Number(el.dataset.lane) || 1);
    }
    for (const el of root.querySelectorAll('.rental-use[data-left]')) {
      el.style.left = `${Number(el.dataset.left)}%`;
      el.style.width = `${Number(el.dataset.width)}%`;
    }
    // Last: telling which controls show lays the page out, and the places
    // set above would have it laid out again for the frame.
    for (const group of ROVING) for (const box of root.querySelectorAll(group.box)) rovingStops(box, group);
  }

  // ---- long groups of like controls ---------------------------------------------------
  // Each is one stop in the Tab order (the control last used in it, else its
  // first); the arrow keys move within it: up and down between rows, to the
  // control nearest the column, left and right along a row, Home and End to
  // its first and last control.

  const rovingKey = (el) => [el.dataset.action, el.dataset.account, el.dataset.id, el.dataset.group].join('\u0000');
  const rovingLast = new Map(); // group box selector → key of the control last used

  function rovingItems(box, group) {
    return Array.from(box.querySelectorAll(group.row)).map((row) => Array.from(row.matches(group.item) ? [row] : row.querySelectorAll(group.item))
      .filter((el) => !el.disabled && el.getClientRects().length > 0)).filter((row) => row.length);
  }

  function rovingStops(box, group, chosen = null) {
    const all = rovingItems(box, group).flat();
    if (!all.length) return;
    const wanted = chosen || all.find((el) => rovingKey(el) === rovingLast.get(group.box)) || all.find((el) => el.matches(group.first || '*')) || all[0];
    for (const el of all) el.setAttribute('tabindex', el === wanted ? '0' : '-1');
  }

  function rovingMove(event) {
    if (event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return;
    const el = event.target;
    if (!(el instanceof Element)) return;
    const group = ROVING.find((g) => el.matches(g.item) && el.closest(g.box));
    if (!group) return;
    const box = el.closest(group.box);
    const rows = rovingItems(box, group);
    const r = rows.findIndex((row) => row.includes(el));
    if (r < 0) return;
    const c = rows[r].indexOf(el);
    const nearest = (row) => {
      const x = el.getBoundingClientRect().left;
      return row.reduce((best, item) => (Math.abs(item.getBoundingClientRect().left - x) < Math.abs(best.getBoundingClientRect().left - x) ? item : best), row[0]);
    };
    let to = null;
    if (event.key === 'ArrowDown' && rows[r + 1]) to = nearest(rows[r + 1]);
    else if (event.key === 'ArrowUp' && rows[r - 1]) to = nearest(rows[r - 1]);
    else if (event.key === 'ArrowRight') to = rows[r][c + 1] || null;
    else if (event.key === 'ArrowLeft') to = rows[r][c - 1] || null;
    else if (event.key === 'Home') to = rows[0][0];
    else if (event.key === 'End') to = rows[rows.length - 1][rows[rows.length - 1].length - 1];
    else return;
    event.preventDefault();
    if (!to || to === el) return;
    rovingStops(box, group, to);
    rovingLast.set(group.box, rovingKey(to));
    to.focus({ preventScroll: true });
    to.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // ---- schedule form -----------------------------------------------------------------

  function formValues() {
    const b = structuredClone(editing.booking);
    const value = (id) => String(document.getElementById(id)?.value ?? '');
    const shown = document.getElementById('rental-device-ids');
    if (shown && picks) {
      notePicks(shown);
      b.deviceIds = picks.list.filter((d) => picks.chosen.has(d.id)).map((d) => d.id);
    }
    for (const [field, id] of [['shipOutDate', 'rental-ship'], ['rentalStartDate', 'rental-start'], ['rentalEndDate', 'rental-end'], ['returnToWarehouseDate', 'rental-back']]) {
      if (document.getElementById(id)) b[field] = value(id);
    }
    if (document.getElementById('rental-status')) b.status = value('rental-status');
    if (document.getElementById('rental-note')) b.note = value('rental-note');
    return b;
  }

  function feedbackText(b) {
    // A finished booking frees its devices, so it is never checked for conflicts.
    if (b.status === 'cancelled') return { text: '保存后取消预约并释放设备占用。', warn: false };
    if (rentalFinished.includes(b.status)) return { text: '保存表示设备已实际回库，将释放占用并保留租赁历史。', warn: false };
    const conflicts = rentalConflicts(data().rentals, b, todayShanghai());
    if (conflicts.length) return { text: `排期冲突：${conflictText(conflicts)}`, warn: true };
    return { text: '设备占用包含发出与回库当天；保存时会再次检查。', warn: false };
  }

  function showFeedback(text, warn) {
    const line = document.getElementById('rental-form-feedback');
    if (!line) return;
    line.textContent = text;
    line.classList.toggle('warning', warn);
  }

  function updateFeedback() {
    if (!editing) return;
    const { text, warn } = feedbackText(formValues());
    showFeedback(text, warn);
  }

  function scheduleFields(b, stored) {
    const away = stored && rentalAway.includes(stored.status);
    const returned = stored?.status === 'returned';
    const devices = (data().rentalDevices || []).filter((d) => d.accountId === b.accountId
      && (d.status === 'ready' || (b.deviceIds || []).includes(d.id)));
    const chosen = new Set(b.deviceIds || []);
    // The booking's own devices lead the list, so they are found among hundreds.
    devices.sort((x, y) => Number(chosen.has(y.id)) - Number(chosen.has(x.id)));
    const lockDevices = away || returned;
    // Hundreds of devices: native switches, a first part drawn at once and
    // the rest as the list scrolls (watchPicks).
    // The list is one stop in the Tab order (its first chosen device, else its
    // first); the arrow keys move within it and Space turns a device on or off.
    picks = { list: devices, chosen, locked: lockDevices, drawn: Math.min(devices.length, PICK_CHUNK), stop: (devices[0] || {}).id };
    const deviceList = devices.length
      ? `<div class="rental-device-picks" id="rental-device-ids" role="grid" aria-label="选择具体设备（可多选）"${attrs({ 'aria-rowcount': devices.length })} data-plain>${devices.slice(0, picks.drawn).map((d, i) => pickMarkup(d, picks, i)).join('')}</div>`
      : '<p class="rental-warning">此店铺尚无可排期设备，请先添加设备。</p>';
    const dateField = (label, id, value, locked) => `<label class="field">${label}<input type="date"${attrs({ id, value, disabled: locked })}></label>`;
    const statusOptions = STATUS_ORDER.map((s) => `<option${attrs({ value: s, selected: s === b.status, disabled: !rentalStatusAllowed(stored?.status || '', s) })}>${esc(rentalLabels[s])}</option>`).join('')
      + '<option value="overdue" disabled>逾期未回库（按日期自动判断）</option>';
    const initial = feedbackText(b);
    return `<div class="rental-form">
<div class="field"><span>选择具体设备（可多选）</span>${deviceList}</div>
<div class="rental-dates">
${dateField('计划发出', 'rental-ship', b.shipOutDate, away)}
${dateField('租期开始', 'rental-start', b.rentalStartDate, away)}
${dateField('租期结束', 'rental-end', b.rentalEndDate, returned)}
${dateField('预计回库', 'rental-back', b.returnToWarehouseDate, returned)}
</div>
<label class="field">租赁状态<select id="rental-status">${statusOptions}</select></label>
<label class="field">租赁备注<textarea id="rental-note" rows="3">${esc(b.note || '')}</textarea></label>
<p id="rental-form-feedback" class="rental-feedback${initial.warn ? ' warning' : ''}" role="status">${esc(initial.text)}</p>
<p class="rental-note">物流占用也参与冲突检查。确认发出仅记录本地交接状态；续租需同时调整止租与回库日期。</p>
</div>`;
  }

  function pickMarkup(d, from, index) {
    const on = from.chosen.has(d.id);
    return `<div class="rental-pick-row" role="row"${attrs({ 'aria-rowindex': index + 1 })}><label class="rental-pick" role="gridcell"><input type="checkbox" role="switch"${attrs({ 'data-device': d.id, tabindex: d.id === from.stop ? '0' : '-1', 'aria-checked': on ? 'true' : 'false', 'aria-label': `${d.name || '设备'} · ${d.serialNumber || d.id}`, checked: on, disabled: from.locked })}><span>${esc(d.name || '设备')} · ${esc(d.serialNumber || d.id)}</span></label></div>`;
  }

  // Draws the next `count` devices of the list (all of them for Infinity).
  function drawPicks(box, from, count) {
    notePicks(box);
    const next = from.list.slice(from.drawn, from.drawn + count);
    box.insertAdjacentHTML('beforeend', next.map((d, i) => pickMarkup(d, from, from.drawn + i)).join(''));
    from.drawn += next.length;
  }

  // The one switch of the list in the Tab order follows the focus within it.
  function pickStop(box, el) {
    if (!picks || el.getAttribute('tabindex') === '0') return;
    for (const other of box.querySelectorAll('[data-device][tabindex="0"]')) other.setAttribute('tabindex', '-1');
    el.setAttribute('tabindex', '0');
    picks.stop = el.dataset.device;
  }

  // Arrow keys, Home, End and the page keys move between the devices, drawing
  // those not drawn yet; Space is the switch's own.
  function pickKey(event) {
    const el = event.target;
    const box = el?.closest?.('#rental-device-ids');
    if (!box || !picks || !el.matches('[data-device]') || event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return;
    const rows = () => Array.from(box.querySelectorAll('[data-device]'));
    const at = rows().indexOf(el);
    const page = Math.max(1, Math.floor(box.clientHeight / Math.max(1, el.closest('.rental-pick-row')?.offsetHeight || 24)) - 1);
    const moves = { ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: Infinity, PageDown: at + page, PageUp: at - page };
    if (!(event.key in moves)) return;
    event.preventDefault();
    let to = moves[event.key];
    if (to >= picks.drawn && picks.drawn < picks.list.length) drawPicks(box, picks, to === Infinity ? Infinity : Math.max(PICK_CHUNK, to - picks.drawn + 1));
    const all = rows();
    to = Math.min(Math.max(0, to), all.length - 1);
    const target = all[to];
    if (!target || target === el) return;
    pickStop(box, target);
    target.focus({ preventScroll: true });
    target.closest('.rental-pick-row')?.scrollIntoView({ block: 'nearest' });
  }

  // A drawn switch's state into the list's record.
  function notePick(el) {
    if (el.checked) picks.chosen.add(el.dataset.device);
    else picks.chosen.delete(el.dataset.device);
  }

  function notePicks(box) {
    for (const el of box.querySelectorAll('[data-device]')) notePick(el);
  }

  // Draws the next part of the device list once its last drawn switch comes
  // near the list's visible end (scrolled to, or reached from the keyboard).
  function watchPicks() {
    if (pickWatch) pickWatch.disconnect();
    pickWatch = null;
    const box = document.getElementById('rental-device-ids');
    if (!box || !picks || picks.drawn >= picks.list.length || typeof IntersectionObserver !== 'function') return;
    const from = picks;
    pickWatch = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting) || picks !== from || !box.isConnected) return;
      drawPicks(box, from, PICK_CHUNK);
      watchPicks();
    }, { root: box, rootMargin: '0px 0px 160px 0px' });
    pickWatch.observe(box.lastElementChild);
  }

  function scheduleButtons(stored, closeLabel, closeAction) {
    const k = key(editing.booking.accountId, editing.booking.orderId);
    return btn(closeAction, closeLabel)
      + (stored && ['pending', 'reserved', 'paid'].includes(stored.status) ? btn('rental-cancel', '取消预约', '', k) : '')
      + (stored && rentalAway.includes(stored.status) ? btn('rental-return', '确认回库', '', k) : '')
      + btn('rental-save', '保存排期', 'check', k, 'primary');
  }

  function orderHead(order, shop) {
    return `<div class="rental-order-head"><strong>${esc(order.title || 'Pellow订单')}</strong><span>${esc(order.buyer || '买家待确认')} · ${esc(order.id)}</span>${storeTag(shop)}</div>`;
  }

  function historyDialog(b, order) {
    modal('租赁历史', historyBody(b, order), btn('order-detail', '查看Pellow订单', '', key(b.accountId, b.orderId)) + btn('close-modal', '关闭', '', '', 'primary'), () => {
      const now = findRental(b.accountId, b.orderId);
      return now ? { body: historyBody(now, findOrder(b.accountId, b.orderId)) } : null;
    });
  }

  function historyBody(b, order) {
    const devices = (b.deviceIds || []).map((id) => findDevice(b.accountId, id)?.serialNumber || id).join('、');
    const closed = shanghaiDateTime(b.closedAt);
    return `<div class="rental-history">
<p>${esc(b.orderId)} · ${esc(order?.buyer || '买家待确认')} ${bookingBadge(b, todayShanghai())}</p>
<dl class="detail-list"><dt>设备</dt><dd>${esc(devices || '—')}</dd>
<dt>使用</dt><dd>${esc(b.rentalStartDate)} → ${esc(b.rentalEndDate)}</dd>
<dt>占用</dt><dd>${esc(b.shipOutDate)} → ${esc(b.returnToWarehouseDate)}</dd>
${closed ? `<dt>结束于</dt><dd>${esc(closed)}</dd>` : ''}
<dt>租赁备注</dt><dd>${esc(b.note || '暂无备注')}</dd></dl></div>`;
  }

  function openSchedule(shop, orderId) {
    requireEnabled(shop);
    const order = findOrder(shop, orderId);
    if (!order) throw new Error('请先同步或查询Pellow订单');
    const stored = findRental(shop, orderId);
    if (stored && (stored.status === 'completed' || stored.status === 'cancelled')) {
      historyDialog(stored, order);
      return;
    }
    editing = { booking: stored ? structuredClone(stored) : newBooking(shop, orderId, todayShanghai()), stored: stored ? structuredClone(stored) : null, inDrawer: false };
    modal(stored ? '管理租赁 / 续租' : '关联设备与租期',
      orderHead(order, shop) + scheduleFields(editing.booking, editing.stored),
      scheduleButtons(editing.stored, '取消', 'close-modal'));
    watchPicks();
  }

  // The order and the booking as stored, at the drawer's top.
  function drawerRecord(stored, order, today) {
    const money = order.amountFen === null || order.amountFen === undefined ? '待同步' : `¥${(Number(order.amountFen) / 100).toFixed(2)}`;
    const dash = (v) => esc(v === null || v === undefined || v === '' ? '—' : v);
    const info = `<h3>订单信息</h3><dl class="detail-list">
<dt>订单号</dt><dd>${dash(order.id)}</dd><dt>订单金额</dt><dd>${esc(money)}</dd>
<dt>买家</dt><dd>${dash(order.buyer)}</dd><dt>交易状态</dt><dd>${dash(order.status)}</dd>
<dt>物流公司</dt><dd>${dash(order.logisticsCompany)}</dd><dt>物流单号</dt><dd>${dash(order.trackingNo)}</dd></dl>`;
    const head = `<div class="rental-drawer-head">${bookingBadge(stored, today)} ${storeTag(stored.accountId)}
<h2>${esc(order.title || 'Pellow订单')}</h2><p>${esc(order.buyer || '买家待确认')} · ${esc(order.status || '状态待同步')}</p>
${rentalOverdue(stored, today) ? '<p class="rental-warning">设备已逾期未回库，仍占用后续档期。收到全部设备后请确认回库。</p>' : ''}</div>`;
    return `${head}${info}`;
  }

  function drawerBody(b, stored, order, today) {
    const readOnly = !stored || stored.status === 'completed' || stored.status === 'cancelled';
    const record = drawerRecord(stored, order, today);
    if (!readOnly) return `<div class="rental-drawer-record">${record}</div><h3>编辑设备与租期</h3>${scheduleFields(b, stored)}`;
    const devices = (stored.deviceIds || []).map((id) => {
      const d = findDevice(stored.accountId, id);
      return `<li>${esc(d?.name || '设备')} · ${esc(d?.serialNumber || id)}</li>`;
    }).join('');
    const closed = localDateTime(stored.closedAt);
    return `${record}<ul class="rental-device-box">${devices}</ul>
<dl class="rental-milestones"><dt>计划发出</dt><dd>${esc(stored.shipOutDate)}</dd><dt>租期开始</dt><dd>${esc(stored.rentalStartDate)}</dd>
<dt>租期结束</dt><dd>${esc(stored.rentalEndDate)}</dd><dt>预计回库</dt><dd>${esc(stored.returnToWarehouseDate)}</dd>
${closed ? `<dt>结束于</dt><dd>${esc(closed)}</dd>` : ''}</dl>
<h3>租赁备注</h3><p>${esc(stored.note || '暂无备注')}</p><p class="rental-note">订单信息来自本地缓存；租赁交接状态由你记录。</p>`;
  }

  function openDrawer(shop, orderId) {
    const stored = findRental(shop, orderId);
    const order = findOrder(shop, orderId);
    if (!stored || !order) throw new Error('关联记录已变化，请刷新排期');
    const today = todayShanghai();
    const readOnly = stored.status === 'completed' || stored.status === 'cancelled';
    editing = readOnly ? null : { booking: structuredClone(stored), stored: structuredClone(stored), inDrawer: true };
    const drawer = showDrawer({
      title: readOnly ? '租赁历史' : '订单与租赁排期',
      body: drawerBody(editing?.booking, stored, order, today),
      footer: readOnly ? btn('rental-drawer-close', '关闭') : scheduleButtons(editing.stored, '关闭', 'rental-drawer-close'),
    });
    watchPicks();
    // The edit ends when the drawer has gone: a close the user takes back
    // (unsaved edits ask first) keeps it.
    const mine = editing;
    if (mine) drawer.addEventListener('wa-after-hide', (ev) => { if (ev.target === drawer && editing === mine) editing = null; });
    ctx.showsRecords?.(drawer, () => redrawDrawer(drawer, mine, shop, orderId));
  }

  // The drawer after a render: drawn again from the booking as stored now.
  // While the user has edits in it only its order and booking heading is, so
  // nothing typed or picked is lost.
  function redrawDrawer(drawer, mine, shop, orderId) {
    if (!drawer.open || (mine && editing !== mine)) return;
    const stored = findRental(shop, orderId);
    const order = findOrder(shop, orderId);
    if (!stored || !order) return;
    const same = mine && JSON.stringify(stored) === JSON.stringify(mine.stored);
    if (!mine || (!same && !hasEdits(drawer))) {
      openDrawer(shop, orderId);
      return;
    }
    const record = drawer.querySelector('.rental-drawer-record');
    if (record) mount(record, drawerRecord(stored, order, todayShanghai()));
  }

  function drawerOpen() {
    return Boolean(document.querySelector('#drawer wa-drawer')?.open);
  }

  async function saveSchedule() {
    if (!editing) throw new Error('关联记录已变化，请刷新排期');
    const current = editing;
    const booking = formValues();
    booking.version = current.stored ? current.stored.version : 0;
    try {
      await api('rental_save', booking);
    } catch (err) {
      // Deleted elsewhere: what was filled in stays, and the next save stores it anew.
      const shown = deletedElsewhere(err) ? new Error('排期已在其他窗口删除，填写的内容仍在，再次保存即存为新排期') : err;
      if (shown !== err) current.stored = null;
      showFeedback(shown.message || String(shown), true);
      throw shown;
    }
    if (!current.inDrawer) {
      if (isDay(booking.shipOutDate)) board.begin = booking.shipOutDate;
      closeModal();
    }
    await reload();
    if (current.inDrawer && editing === current && drawerOpen()) openDrawer(booking.accountId, booking.orderId);
    toast('租赁排期已保存');
  }

  function finishBooking(status) {
    const current = editing;
    const base = current?.inDrawer ? formValues() : current?.stored;
    if (!base) throw new Error('关联记录已变化，请刷新排期');
    const [title, text, done] = status === 'cancelled'
      ? ['取消设备预约', '将取消该订单的全部设备预约，并释放占用。', '预约已取消']
      : ['确认设备已回库', '请确认该订单的全部设备已实际收到并完成检查。确认后释放占用，保留历史记录。', '已确认回库'];
    confirm(title, text, async () => {
      await api('rental_save', { ...base, status, version: current.stored.version });
      await reload();
      // The question goes before the toast shows: placed over it, the toast
      // was measured out there and again a frame later, over the drawer.
      closeModal();
      // The reload drew the drawer anew unless the user's edits held it.
      if (current.inDrawer && editing === current && drawerOpen()) openDrawer(base.accountId, base.orderId);
      toast(done);
    });
  }

  function newOrderDialog() {
    return chooseAccount((shop) => {
      requireEnabled(shop);
      const orders = candidateOrders(data().orders || [], data().rentals || [], shop);
      if (!orders.length) throw new Error('暂无未关联的可用订单，请先在订单管理中同步或查询');
      const options = orders.map((o, i) => `<option${attrs({ value: o.id, selected: i === 0 })}>${esc([o.buyer || '买家', o.title || '订单', o.id].join(' · '))}</option>`).join('');
      modal('选择Pellow订单', `<label class="field">已缓存订单<select id="rental-order-pick">${options}</select></label>`,
        btn('close-modal', '取消') + btn('rental-pick', '选择设备和日期', 'arrow', attrs({ 'data-account': shop }), 'primary'));
    });
  }

  // ---- blocks on other pages --------------------------------------------------------

  function accountControl(shop) {
    const on = enabled(shop.id);
    return `<div class="rental-control"><div><strong>租赁模式</strong><span>设备排期 · 关联Pellow订单</span></div>${on
      ? btn('rental-toggle', '关闭租赁', '', key(shop.id, shop.id), 'small')
      : btn('rental-toggle', '开启租赁', '', key(shop.id, shop.id), 'small primary')}</div>`;
  }

  function orderButton(order) {
    if (!enabled(order.accountId)) return '';
    const b = findRental(order.accountId, order.id);
    return btn('rental-order', b ? bookingLabel(b, todayShanghai()) : '安排租赁', '', key(order.accountId, order.id), 'small');
  }

  function summary(order) {
    if (!enabled(order.accountId)) return '';
    const b = findRental(order.accountId, order.id);
    const k = key(order.accountId, order.id);
    if (!b) {
      return `<div class="rental-summary"><h3>设备租赁</h3><p>为这笔订单选择设备，并安排使用和往返物流时间。</p>${btn('rental-order', '安排租赁', 'clock', k, 'small')}</div>`;
    }
    const devices = (b.deviceIds || []).map((id) => {
      const d = findDevice(b.accountId, id);
      return d ? `${d.name || '设备'} · ${d.serialNumber || id}` : id;
    }).join('、');
    return `<div class="rental-summary"><h3>设备租赁 ${bookingBadge(b, todayShanghai())}</h3>
<p>${esc(devices)}</p><p>租期 ${esc(b.rentalStartDate)} → ${esc(b.rentalEndDate)}</p><p>占用 ${esc(b.shipOutDate)} → ${esc(b.returnToWarehouseDate)}</p>
${btn('rental-order', '查看租赁排期', 'clock', k, 'small')}</div>`;
  }

  async function toggleMode(shop) {
    const turnOn = !enabled(shop);
    // What the switch was turned from: a change elsewhere since refuses the save.
    const base = baseOf((data().rentalSettings || []).find((s) => s.accountId === shop), ['enabled']);
    const send = async () => {
      await api('rental_settings_save', { accountId: shop, enabled: turnOn, base });
      await reload();
      toast(`租赁模式已${enabled(shop) ? '开启' : '关闭'}`);
    };
    if (turnOn) return send();
    confirm('关闭租赁模式', '设备和历史排期会保留；已有租赁仍需继续跟进，可重新开启后管理。', send);
    return undefined;
  }

  // ---- devices page -----------------------------------------------------------------

  function devicesPage() {
    if (management.scope !== scopeKey()) {
      Object.assign(management, { query: '', group: 'all', tag: '', status: '', page: 1, scope: scopeKey() });
      marked = new Set();
    }
    const devices = shownDevices();
    const { groups, tags, counts, ungrouped } = groupsOf(devices);
    const shown = filterDevices(devices, management);
    const p = paginate(shown, management.page, DEVICE_PAGE);
    management.page = p.page;
    const active = activeCounts(shownBookings());
    const groupButton = (value, label, count) => btn('rental-manage-group', `${label} · ${count}`, '', attrs({ 'data-group': value, 'aria-pressed': management.group === value ? 'true' : 'false' }), management.group === value ? 'group-item selected' : 'group-item');
    const groupList = groupButton('all', '全部设备', devices.length) + groupButton('ungrouped', '未分组', ungrouped)
      + groups.map((g) => groupButton(`group:${g}`, g, counts.get(g) || 0)).join('');
    const statusOptions = `<option value=""${management.status ? '' : ' selected'}>全部状态</option>`
      + Object.entries(deviceLabels).map(([v, l]) => `<option${attrs({ value: v, selected: management.status === v })}>${esc(l)}</option>`).join('');
    const tagOptions = `<option value=""${management.tag ? '' : ' selected'}>全部标签</option>`
      + tags.map((t) => `<option${attrs({ value: t, selected: management.tag === t })}>${esc(t)}</option>`).join('');
    let table;
    if (!devices.length) table = empty('添加你的第一台设备', '为每台实物建立独立编号，可关联Pellow商品。', btn('rental-device-new', '添加设备', 'plus', '', 'primary'));
    else if (!shown.length) table = empty('没有匹配的设备', '调整分组、标签或搜索条件。');
    else {
      // The rows scroll in their own box; the paging bar is the card's last
      // row, at its foot however few rows there are.
      table = `<div class="device-list"><table class="device-table" role="grid" aria-label="设备列表" data-plain><thead><tr><th>设备 / 商品图</th><th>编号 / SN</th><th>分组 / 标签</th><th>状态 / 排期</th><th>操作</th></tr></thead><tbody>${p.rows.map((d) => deviceLine(d, active.get(`${d.accountId}\u0000${d.id}`) || 0)).join('')}</tbody></table></div>`
        + pageControls(p, 'rental-manage', btn, '台设备');
    }
    return `<section class="device-management">
<div class="device-tools">
<label class="search device-search">${icon('search')}<input id="device-management-query" placeholder="名称、编号、标签、备注"${attrs({ value: management.draft ?? management.query })}></label>
${btn('rental-manage-search', '搜索', '', '', 'small')}
<select id="device-management-status" aria-label="设备状态">${statusOptions}</select>
<select id="device-management-tag" aria-label="设备标签">${tagOptions}</select>
${btn('rental-manage-reset', '重置', '', '', 'small')}
<span class="device-count">${esc(shown.length)} / ${esc(devices.length)} 台</span>
${btn('rental-excel-open', 'Excel 导入', 'box')}${btn('rental-device-new', '添加设备', 'plus', '', 'primary')}
</div>
<div class="device-body"><nav class="device-groups" aria-label="设备分组" data-plain><h3>设备分组</h3><div class="device-group-list" role="toolbar" aria-orientation="vertical" aria-label="设备分组">${groupList}</div></nav>
<div class="card device-card">${table}</div></div>
</section>`;
  }

  function thumbnail(d) {
    if (isJpegDataUrl(d.photoData)) return `<span class="product-media has-image device-thumb"><img class="product-photo"${attrs({ src: d.photoData, alt: d.name || '设备图片', loading: 'lazy' })}></span>`;
    return productVisual({ accountId: d.accountId, itemId: d.itemId || undefined, id: d.itemId || d.id, title: d.name, art: findItem(d.accountId, d.itemId)?.art });
  }

  function deviceLine(d, activeCount) {
    const item = d.itemId ? findItem(d.accountId, d.itemId) : null;
    const colour = { ready: 'green', maintenance: 'amber', retired: 'gray' }[d.status] || 'gray';
    const tags = (Array.isArray(d.tags) ? d.tags : []).map((t) => `<span class="chip">${esc(t)}</span>`).join('');
    const k = key(d.accountId, d.id);
    return `<tr${attrs({ class: marked.has(`${d.accountId}\u0000${d.id}`) ? 'device-marked' : false })}><td><div class="device-cell"><span class="thumb">${thumbnail(d)}</span><div><strong>${esc(d.name || '设备')}</strong><small>${esc(item?.title || '未关联商品')}</small>${allShops() ? storeTag(d.accountId) : ''}</div></div></td>
<td class="serial">${esc(d.serialNumber)}</td>
<td><div>${esc(d.group || '未分组')}</div><div class="chips">${tags}</div></td>
<td><span class="badge ${colour}">${esc(deviceLabel(d))}</span><small>${esc(activeCount)} 笔进行中</small></td>
<td>${btn('rental-device', '编辑', '', k, 'small')}${btn('rental-device-schedule', '排期', '', k, 'small')}</td></tr>`;
  }

  function photoPreview() {
    const d = deviceEdit.device;
    const holder = document.getElementById('rental-device-preview');
    if (!holder) return;
    const itemId = String(document.getElementById('rental-device-item')?.value ?? d.itemId ?? '');
    const html = isJpegDataUrl(d.photoData)
      ? `<img class="product-photo"${attrs({ src: d.photoData, alt: d.name || '设备图片' })}>`
      : productVisual({ accountId: d.accountId, itemId: itemId || undefined, id: itemId || d.id || '', title: d.name, art: findItem(d.accountId, itemId)?.art });
    mount(holder, html);
  }

  function setSaveEnabled(on) {
    const save = document.querySelector('[data-action="rental-device-save"]');
    if (save) save.disabled = !on;
  }

  function deviceDialog(shop, stored) {
    requireEnabled(shop);
    const d = stored ? structuredClone(stored) : { accountId: shop, photoData: '' };
    deviceEdit = { device: d, revision: (deviceEdit?.revision || 0) + 1, photoPending: false };
    const groups = deviceGroups((data().rentalDevices || []).filter((x) => x.accountId === shop));
    const items = (data().items || []).filter((i) => i.accountId === shop);
    const statusOptions = Object.entries(deviceLabels).map(([v, l]) => `<option${attrs({ value: v, selected: (d.status || 'ready') === v })}>${esc(l)}</option>`).join('');
    const body = `<p class="device-form-shop">${esc(shopName(shop))} · 每台实物设备使用唯一编号</p>
<div class="device-photo"><span id="rental-device-preview" class="device-preview"></span><div><div class="device-photo-actions">${btn('rental-device-photo', '选择设备图片', 'image', '', 'small')}${btn('rental-device-photo-reset', '使用商品图', '', '', 'small')}</div><p>默认使用关联商品图，可为实物设备单独选图。</p></div></div>
<label class="field">设备名称<input id="rental-device-name" maxlength="60"${attrs({ value: d.name || '' })}></label>
<label class="field">设备编号 / SN<input id="rental-device-serial" maxlength="40"${attrs({ value: d.serialNumber || '' })}></label>
<label class="field">设备分组<input id="rental-device-group" maxlength="30" placeholder="例如：相机、镜头、灯光"${attrs({ value: d.group || '' })}></label>
<label class="field">已有分组<select id="rental-device-existing-group"><option value="" selected>选择已有分组</option>${groups.map((g) => `<option${attrs({ value: g })}>${esc(g)}</option>`).join('')}</select></label>
<label class="field">标签<input id="rental-device-tags" placeholder="例如：全画幅，热门，含电池（逗号分隔）"${attrs({ value: (d.tags || []).join('，') })}></label>
<label class="field">设备状态<select id="rental-device-status">${statusOptions}</select></label>
<label class="field">关联Pellow商品（可选）<select id="rental-device-item"><option value=""${d.itemId ? '' : ' selected'}>不关联商品</option>${items.map((i) => `<option${attrs({ value: i.id, selected: d.itemId === i.id })}>${esc(i.title || i.id)}</option>`).join('')}</select></label>
<label class="field">设备备注<textarea id="rental-device-note" rows="3">${esc(d.note || '')}</textarea></label>`;
    const dialog = modal(stored ? '编辑租赁设备' : '添加租赁设备', body, btn('close-modal', '取消') + btn('rental-device-save', '保存设备', 'check', '', 'primary'));
    // The picture is the device's too: one chosen, or the stored one dropped, is an edit.
    const session = deviceEdit;
    trackEdits(dialog, () => session.device.photoData || '');
    photoPreview();
  }

  function choosePhoto() {
    if (!deviceEdit) return;
    pickFile('image/jpeg,image/png,image/webp,image/gif', (file) => {
      if (!deviceEdit) return;
      const session = deviceEdit;
      session.revision += 1;
      const revision = session.revision;
      session.photoPending = true;
      setSaveEnabled(false);
      deviceThumbnail(file).then((url) => {
        if (deviceEdit === session && session.revision === revision && document.getElementById('rental-device-preview')) {
          session.device.photoData = url;
          photoPreview();
        }
      }, (err) => toast(err.message || String(err), true)).finally(() => {
        if (deviceEdit === session && session.revision === revision) {
          session.photoPending = false;
          setSaveEnabled(true);
        }
      });
    });
  }

  async function saveDevice() {
    if (!deviceEdit) throw new Error('关联记录已变化，请刷新排期');
    if (deviceEdit.photoPending) throw new Error('图片处理中，请稍候');
    const value = (id) => String(document.getElementById(id)?.value ?? '');
    const tags = parseDeviceTags(value('rental-device-tags'));
    const d = deviceEdit.device;
    let reply;
    try {
      reply = await api('rental_device_save', {
        ...d,
        name: value('rental-device-name'),
        serialNumber: value('rental-device-serial'),
        status: value('rental-device-status') || 'ready',
        itemId: value('rental-device-item'),
        note: value('rental-device-note'),
        group: value('rental-device-group').trim(),
        tags,
        photoData: d.photoData || '',
      });
    } catch (err) {
      if (!deletedElsewhere(err)) throw err;
      // Deleted elsewhere: what was filled in stays, and the next save stores a new device.
      d.id = '';
      d.version = 0;
      throw new Error('设备已在其他窗口删除，填写的内容仍在，再次保存即存为新设备');
    }
    deviceEdit = null;
    // One redraw, behind the dialog that then closes in the same frame: the
    // list as saved, at the saved device.
    try {
      await ctx.fetchData();
      if (!(reply && typeof reply === 'object' && revealDevices(d.accountId, (x) => x.id === reply.id))) render();
    } finally { closeModal(); }
    toast('设备已保存');
  }

  // Shows devices just saved or imported on the devices page: the filters that
  // would hide them are cleared, the list opens at the page of the first one,
  // and their rows are marked and scrolled into view. Answers whether it redrew.
  function revealDevices(shop, match) {
    if (state().page !== 'devices') return false;
    const devices = shownDevices();
    const found = devices.filter((x) => x.accountId === shop && match(x));
    if (!found.length) return false;
    if (filterDevices(found, management).length < found.length) Object.assign(management, { query: '', group: 'all', tag: '', status: '' });
    const at = filterDevices(devices, management).indexOf(found[0]);
    management.page = Math.floor(Math.max(0, at) / DEVICE_PAGE) + 1;
    marked = new Set(found.map((x) => `${x.accountId}\u0000${x.id}`));
    render();
    // The rows' controls are native, so the rows have their height at once.
    document.querySelector('.device-table tr.device-marked')?.scrollIntoView({ block: 'center' });
    return true;
  }

  const importer = createDeviceImport({
    ...ctx,
    enabled,
    onComplete(shop) {
      state().account = shop;
      state().page = 'devices';
      Object.assign(management, { query: '', group: 'all', tag: '', status: '', page: 1, scope: `${state().mode}|${shop}` });
      marked = new Set();
    },
    // Serial numbers are unique per shop, whatever their case.
    imported(shop, serials) {
      const wanted = new Set(serials.map((x) => String(x ?? '').trim().toLowerCase()));
      revealDevices(shop, (x) => wanted.has(String(x.serialNumber ?? '').trim().toLowerCase()));
    },
  });

  // ---- commands and changes -------------------------------------------------------

  async function action(name, el) {
    const shop = el?.dataset?.account || '';
    const id = el?.dataset?.id || '';
    if (name.startsWith('rental-excel-')) return importer.action(name, el);
    // Another view of the list: the marks of the last save are done with.
    if (name.startsWith('rental-manage-')) marked = new Set();
    switch (name) {
      case 'rental-prev': board.begin = addDays(board.begin, -DAYS); break;
      case 'rental-next': {
        const next = addDays(board.begin, DAYS);
        if (next <= LAST_BEGIN) board.begin = next;
        break;
      }
      case 'rental-today': board.begin = addDays(todayShanghai(), -3); break;
      case 'rental-search':
        board.query = String(document.getElementById('rental-device-query')?.value ?? '').trim();
        board.draft = null;
        board.page = 1;
        break;
      case 'rental-devices-prev': board.page -= 1; break;
      case 'rental-devices-next': board.page += 1; break;
      case 'rental-manage-search':
        management.query = String(document.getElementById('device-management-query')?.value ?? '').trim();
        management.draft = null;
        management.page = 1;
        break;
      case 'rental-manage-reset': Object.assign(management, { query: '', draft: null, group: 'all', tag: '', status: '', page: 1 }); break;
      case 'rental-manage-group': management.group = el.dataset.group || 'all'; management.page = 1; break;
      case 'rental-manage-prev': management.page -= 1; break;
      case 'rental-manage-next': management.page += 1; break;
      case 'rental-device-schedule': {
        const d = findDevice(shop, id);
        if (!d) throw new Error('关联记录已变化，请刷新排期');
        state().account = shop;
        state().page = 'rental';
        board.query = String(d.serialNumber || '');
        board.draft = null;
        board.page = 1;
        board.begin = addDays(todayShanghai(), -3);
        board.scope = scopeKey();
        break;
      }
      case 'rental-detail': openDrawer(shop, id); return true;
      case 'rental-order': {
        if (findRental(shop, id)) openDrawer(shop, id);
        else openSchedule(shop, id);
        return true;
      }
      case 'rental-pick': {
        const orderId = String(document.getElementById('rental-order-pick')?.value ?? '');
        openSchedule(shop, orderId);
        return true;
      }
      case 'rental-new': await newOrderDialog(); return true;
      case 'rental-save': await saveSchedule(); return true;
      case 'rental-cancel': finishBooking('cancelled'); return true;
      case 'rental-return': finishBooking('returned'); return true;
      case 'rental-drawer-close': closeDrawer(); return true;
      case 'rental-toggle': await toggleMode(shop || id); return true;
      case 'rental-device-new': await chooseAccount((s) => deviceDialog(s, null)); return true;
      case 'rental-device': {
        const d = findDevice(shop, id);
        if (!d) throw new Error('关联记录已变化，请刷新排期');
        deviceDialog(shop, d);
        return true;
      }
      case 'rental-device-photo': choosePhoto(); return true;
      case 'rental-device-photo-reset':
        if (deviceEdit) {
          deviceEdit.revision += 1;
          deviceEdit.photoPending = false;
          deviceEdit.device.photoData = '';
          setSaveEnabled(true);
          photoPreview();
        }
        return true;
      case 'rental-device-save': await saveDevice(); return true;
      default: return false;
    }
    render();
    if (LIST_SCROLLERS[name]) listTop(LIST_SCROLLERS[name]);
    return true;
  }

  // A list paged, searched or narrowed is shown from its first row.
  function listTop(selector) {
    const scroller = document.querySelector(selector);
    if (scroller) scroller.scrollTop = 0;
  }

  // Typed search text, kept for the redraws that are not about it.
  function input(event) {
    const id = event.target?.id || '';
    if (id === 'rental-device-query') board.draft = String(event.target.value ?? '');
    else if (id === 'device-management-query') management.draft = String(event.target.value ?? '');
    else return false;
    return true;
  }

  function change(event) {
    const target = event.target;
    const id = target?.id || '';
    if (importer.change(event)) return true;
    if (id === 'rental-calendar-date') {
      const value = String(target.value ?? '');
      if (isDay(value) && value >= '2000-01-01' && value <= LAST_BEGIN) {
        board.begin = value;
        render();
      }
      return true;
    }
    if (id === 'device-management-status' || id === 'device-management-tag') marked = new Set();
    if (id === 'device-management-status') { management.status = String(target.value ?? ''); management.page = 1; render(); listTop('.device-list'); return true; }
    if (id === 'device-management-tag') { management.tag = String(target.value ?? ''); management.page = 1; render(); listTop('.device-list'); return true; }
    if (id === 'rental-device-existing-group') {
      const group = document.getElementById('rental-device-group');
      if (group && target.value) group.value = target.value;
      return true;
    }
    if (id === 'rental-device-item') { photoPreview(); return true; }
    if (target?.matches?.('#rental-device-ids input[role="switch"]')) {
      target.setAttribute('aria-checked', target.checked ? 'true' : 'false');
      if (picks) notePick(target);
    }
    if (editing && (target?.closest?.('#rental-device-ids') || ['rental-ship', 'rental-start', 'rental-end', 'rental-back', 'rental-status'].includes(id))) {
      updateFeedback();
      return true;
    }
    return false;
  }

  // Enter in either search box applies it, as its 搜索 does, unless an input
  // method is composing.
  document.addEventListener('keydown', pickKey);
  document.addEventListener('keydown', rovingMove);
  document.addEventListener('focusin', (event) => {
    const el = event.target;
    const box = el?.closest?.('#rental-device-ids');
    if (box && el.matches('[data-device]')) pickStop(box, el);
    // A control of a long group reached by a click or from elsewhere becomes its stop.
    const group = el instanceof Element ? ROVING.find((g) => el.matches(g.item) && el.closest(g.box)) : null;
    if (group && el.getAttribute('tabindex') !== '0') {
      rovingStops(el.closest(group.box), group, el);
      rovingLast.set(group.box, rovingKey(el));
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    const id = event.target?.id;
    const list = id === 'device-management-query' ? management : id === 'rental-device-query' ? board : null;
    if (!list) return;
    if (list === management) marked = new Set();
    list.query = String(event.target.value ?? '').trim();
    list.draft = null;
    list.page = 1;
    render();
    listTop(list === management ? '.device-list' : '.rental-calendar');
  });

  return { enabled, page, devicesPage, layout, accountControl, orderButton, summary, action, change, input };
}
