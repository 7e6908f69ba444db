// Text helpers shared by every page. Pure functions of their arguments, so
// they run under node as well as in the page.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every value placed into HTML, text or attribute, goes through here.
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const ATTR_NAME = /^[a-z][a-z0-9-]*$/;

// Attribute text from an object: ` name="value"` pairs with escaped values.
// true gives a bare attribute; false, null and undefined leave it out. Names
// are ours, never data, so a name outside [a-z0-9-] is a programming error.
export function attrs(map) {
  let out = '';
  for (const [name, value] of Object.entries(map || {})) {
    if (!ATTR_NAME.test(name)) throw new Error('bad attribute name: ' + name);
    if (value === false || value === null || value === undefined) continue;
    out += value === true ? ` ${name}` : ` ${name}="${esc(value)}"`;
  }
  return out;
}

const MONEY = new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// Amounts are integers in fen. A value that is no number at all is shown as
// unknown rather than as "¥NaN".
export function money(fen) {
  if (fen === null || fen === undefined || fen === '') return '金额待确认';
  const n = Number(fen);
  if (!Number.isFinite(n)) return '金额待确认';
  return '¥' + MONEY.format(n / 100);
}

function stamp(ms) {
  const n = Number(ms);
  if (!n || !Number.isFinite(n)) return null;
  const d = new Date(n);
  return Number.isNaN(d.getTime()) ? null : d;
}

// A list draws a time on every row, and a formatter made at each call is
// most of a row's cost: one is kept, made again once the system's time zone
// (read cheaply, as its offsets in winter and summer) has changed.
const WINTER = new Date(Date.UTC(2000, 0, 1));
const SUMMER = new Date(Date.UTC(2000, 6, 1));
function localFormat(options) {
  let zone = null;
  let format = null;
  return (d) => {
    const now = `${WINTER.getTimezoneOffset()},${SUMMER.getTimezoneOffset()}`;
    if (now !== zone) {
      zone = now;
      format = new Intl.DateTimeFormat('zh-CN', options);
    }
    return format.format(d);
  };
}
const TIME = localFormat({ hour: '2-digit', minute: '2-digit', hour12: false });
const DATE = localFormat({ month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });

export function time(ms) {
  const d = stamp(ms);
  if (!d) return '--';
  return TIME(d);
}

export function date(ms) {
  const d = stamp(ms);
  if (!d) return '尚未同步';
  return DATE(d);
}

const BADGE_COLOURS = {
  '待发货': 'amber', risk: 'amber', unverified: 'amber',
  '交易成功': 'green', online: 'green', success: 'green',
  failed: 'red', expired: 'red',
};
const BADGE_LABELS = {
  online: '已验证', unverified: '待验证', risk: '需要验证', expired: '登录过期',
  demo: '演示账号', success: '已完成', failed: '未成功',
};

export function badge(status) {
  const key = String(status ?? '');
  const colour = Object.hasOwn(BADGE_COLOURS, key) ? BADGE_COLOURS[key] : 'gray';
  const label = Object.hasOwn(BADGE_LABELS, key) ? BADGE_LABELS[key] : key;
  return `<span class="badge ${colour}">${esc(label)}</span>`;
}

// A product picture address we may show: http(s) on one of `hosts` or a
// subdomain, without user, password or port, answered as https. Anything
// else answers the empty text. "//host/x" counts as https.
export function imageAddress(raw, hosts) {
  if (!raw || typeof raw !== 'string') return '';
  let url;
  try { url = new URL(raw.startsWith('//') ? 'https:' + raw : raw); } catch { return ''; }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return '';
  if (url.username || url.password || url.port) return '';
  const host = url.hostname.toLowerCase();
  if (!hosts.some((d) => host === d || host.endsWith('.' + d))) return '';
  url.protocol = 'https:';
  return url.href;
}
