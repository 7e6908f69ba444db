// Pure rules of the chat desk: a conversation's trade state, the search, and
// the list time text. No DOM here, so they are tested on their own.

export const TRADE_FILTERS = ['全部', '未读', '待下单', '待付款', '待发货', '已发货', '退款中', '已处理'];

const text = (v) => (v === undefined || v === null ? '' : String(v));

// The first rule whose pattern occurs in the status text wins; refunds first.
const TRADE_RULES = [
  [/退款|退货|售后/, '退款中'],
  [/待付款|等待.*付款/, '待付款'],
  [/待发货|等待.*发货/, '待发货'],
  [/已发货|待收货|等待.*收货/, '已发货'],
  [/成功|完成|评价/, '交易成功'],
  [/关闭|取消/, '交易关闭'],
];

export function tradeStateOfText(status) {
  const t = text(status);
  for (const [pattern, state] of TRADE_RULES) if (pattern.test(t)) return state;
  return '待下单';
}

// Orders of the conversation's shop that belong to it: by session id, or by
// its item together with the buyer on either side of the order.
export function relatedOrders(session, orders) {
  const out = [];
  for (const o of orders || []) {
    if (!o || o.accountId !== session.accountId) continue;
    if (o.sessionId === session.id) {
      out.push(o);
      continue;
    }
    const item = o.itemId !== undefined && o.itemId !== null && o.itemId !== '' && o.itemId === session.itemId;
    if (item && (o.buyerId === session.buyerId || o.peerId === session.buyerId)) out.push(o);
  }
  return out;
}

export function sessionTradeState(session, orders) {
  let newest = null;
  for (const o of relatedOrders(session, orders)) {
    if (newest === null || (Number(o.updatedAt) || 0) > (Number(newest.updatedAt) || 0)) newest = o;
  }
  let status = newest ? text(newest.status) : '';
  if (!status) status = text(session.tradeStatus);
  if (!status) status = text(session.header && session.header.status);
  return tradeStateOfText(status);
}

const lower = (v) => text(v).toLocaleLowerCase();

// Search texts per conversation, built once per snapshot object: a keystroke
// then scans one joined text per conversation instead of every message. The
// build goes in slices, so it can run in idle time as soon as a snapshot
// arrives; a search before it ends finishes what it needs at once.
const indexes = new WeakMap();
const MESSAGES_PER_SLICE = 8000;
const SESSIONS_PER_SLICE = 200;

function indexOf(snapshot) {
  let index = indexes.get(snapshot);
  if (!index) {
    index = {
      messages: new Map(),  // "shop|session" -> message texts
      customers: new Map(),  // "shop|buyer" -> record
      ordersByShop: new Map(),
      joined: new Map(),
      phase: 0,
      at: 0,
    };
    indexes.set(snapshot, index);
  }
  return index;
}

// One slice of the build; the phases: messages, customers and orders, then
// every conversation's joined text.
function buildSlice(snapshot, index) {
  if (index.phase === 0) {
    const all = Array.isArray(snapshot.messages) ? snapshot.messages : [];
    const end = Math.min(all.length, index.at + MESSAGES_PER_SLICE);
    for (let i = index.at; i < end; i++) {
      const m = all[i];
      if (!m) continue;
      const key = `${m.accountId}|${m.sessionId}`;
      const list = index.messages.get(key);
      if (list) list.push(text(m.text));
      else index.messages.set(key, [text(m.text)]);
    }
    index.at = end;
    if (end >= all.length) { index.phase = 1; index.at = 0; }
  } else if (index.phase === 1) {
    for (const c of snapshot.customers || []) if (c) index.customers.set(`${c.accountId}|${c.id}`, c);
    for (const o of snapshot.orders || []) {
      if (!o) continue;
      const list = index.ordersByShop.get(o.accountId);
      if (list) list.push(o);
      else index.ordersByShop.set(o.accountId, [o]);
    }
    index.phase = 2;
  } else if (index.phase === 2) {
    const all = Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
    const end = Math.min(all.length, index.at + SESSIONS_PER_SLICE);
    for (let i = index.at; i < end; i++) if (all[i]) joinedText(all[i], index);
    index.at = end;
    if (end >= all.length) index.phase = 3;
  }
}

function searchIndex(snapshot) {
  const index = indexOf(snapshot);
  while (index.phase < 2) buildSlice(snapshot, index);
  return index;
}

// Builds the snapshot's search index slice by slice while `hasTime()` holds;
// true once it is complete.
export function prepareSearch(snapshot, hasTime) {
  if (!snapshot || typeof snapshot !== 'object') return true;
  const index = indexOf(snapshot);
  while (index.phase < 3 && hasTime()) buildSlice(snapshot, index);
  return index.phase >= 3;
}

// Every searchable value of one conversation joined by a separator no search
// text can contain across two values, then lower-cased in one go (the
// separator is no letter, so each value lowers as it would alone).
function joinedText(session, index) {
  const key = `${session.accountId}|${session.id}`;
  let joined = index.joined.get(key);
  if (joined !== undefined) return joined;
  const parts = [session.buyer, session.buyerId, session.id, session.itemId, session.itemTitle, session.lastText].map(text);
  const customer = index.customers.get(`${session.accountId}|${session.buyerId}`);
  if (customer) parts.push(text(customer.name), text(customer.note), text(customer.tags));
  for (const o of index.ordersByShop.get(session.accountId) || []) {
    if (o.sessionId === session.id || o.peerId === session.buyerId || o.buyerId === session.buyerId) {
      parts.push(text(o.id), text(o.trackingNo), text(o.logisticsCompany), text(o.title));
    }
  }
  for (const t of index.messages.get(key) || []) parts.push(t);
  joined = lower(parts.join('\u0000'));
  index.joined.set(key, joined);
  return joined;
}

export function searchSession(session, search, snapshot) {
  const needle = lower(search).trim();
  if (!needle) return true;
  return joinedText(session, searchIndex(snapshot || {})).includes(needle);
}

const pad2 = (n) => String(n).padStart(2, '0');

// The time text of a list row.
export function chatTime(ms, now = Date.now()) {
  if (ms === undefined || ms === null || ms === '' || !Number.isFinite(Number(ms)) || Number(ms) === 0) return '';
  const age = Math.max(0, now - Number(ms));
  if (age < 60_000) return '刚刚';
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}分钟前`;
  if (age < 86_400_000) return `${Math.floor(age / 3_600_000)}小时前`;
  if (age < 172_800_000) return '1天前';
  const d = new Date(Number(ms));
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

// Whether a keyword rule answers a buyer's text.
export function ruleMatches(rule, message) {
  if (!rule || rule.enabled === false) return false;
  const t = lower(message).trim();
  const keywords = (Array.isArray(rule.keywords) ? rule.keywords : [])
    .map((k) => lower(k).trim())
    .filter((k) => k !== '');
  if (!keywords.length) return false;
  if (rule.matchMode === 'exact') return keywords.includes(t);
  if (rule.matchMode === 'all') return keywords.every((k) => t.includes(k));
  return keywords.some((k) => t.includes(k));
}

// The quick rows offered under the editor: at most 8, in row order.
export function quickSuggestions(rows, editorText) {
  let query = text(editorText);
  if (query.startsWith('/')) query = query.slice(1);
  query = lower(query).trim();
  const out = [];
  for (const row of rows || []) {
    if (out.length === 8) break;
    if (!query) {
      out.push(row);
      continue;
    }
    const fields = [row.name, row.text, row.shortcut, ...(Array.isArray(row.keywords) ? row.keywords : [])];
    if (fields.some((f) => lower(f).includes(query))) out.push(row);
  }
  return out;
}

// A send failure with one of these words may have reached the marketplace:
// the page then asks the user to check before anything is sent again.
export const OPEN_OUTCOME_WORDS = ['待确认', '回执', '重复发送', '本地保存失败'];

export const isOpenOutcome = (text) => OPEN_OUTCOME_WORDS.some((w) => String(text || '').includes(w));
