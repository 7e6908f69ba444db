// A fast reader for plain .xlsx files, for the device import's worker. It builds the
// same book the spreadsheet library's `read` gives the import model, for the files
// most shops send (text, integers, zero-padded numbers, a few formulas and merges),
// and declines anything it is not sure to read identically, so the library reads
// those instead. It never throws: a file it cannot vouch for is `null`, and one
// whose needed stream is damaged gets a reader that refuses it as unreadable.

const MAX_ENTRY_BYTES = 48 * 1024 * 1024;
const MAX_TOTAL_BYTES = 96 * 1024 * 1024;
const MAX_ENTRIES = 4096;
const IMPORT_SHEET = '设备导入';
const SHEET_ROWS = 5002;

const CT_NS = 'http://schemas.openxmlformats.org/package/2006/content-types';
const MAIN_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const CT_WORKBOOK = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml';
const CT_SST = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml';
const CT_STYLES = 'application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml';
const REL_WORKSHEET = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet';

const UNREADABLE = '无法读取 Excel 文件，请检查文件格式或是否加密';
// A part whose stream is damaged or outgrows its declared size: the file is
// refused outright, as the library may never finish inflating such a stream.
const BROKEN = Symbol('broken');
const decline = () => {
  throw new Error('declined');
};

// ---- zip ----

const u16 = (b, i) => b[i] | (b[i + 1] << 8);
const u32 = (b, i) => (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16)) + b[i + 3] * 0x1000000;
const latin1 = (b, from, to) => {
  let s = '';
  for (let i = from; i < to; i += 1) s += String.fromCharCode(b[i]);
  return s;
};

function hasZip64(b, from, to) {
  for (let i = from; i + 4 <= to;) {
    const id = u16(b, i);
    const size = u16(b, i + 2);
    if (id === 0x0001) return true;
    i += 4 + size;
  }
  return false;
}

// The entries by lower-cased name, as the library looks them up. Only what both
// the central directory and the local headers agree on is accepted.
function zipEntries(b) {
  if (b.length < 22 || u32(b, 0) !== 0x04034b50) decline();
  // The last end record, as the library finds it.
  let e = b.length - 4;
  while (e >= 0 && !(b[e] === 0x50 && b[e + 1] === 0x4b && b[e + 2] === 0x05 && b[e + 3] === 0x06)) e -= 1;
  if (e < 0 || e + 22 > b.length) decline();
  const count = u16(b, e + 8);
  if (u16(b, e + 4) !== 0 || u16(b, e + 6) !== 0 || u16(b, e + 10) !== count) decline();
  if (count === 0xffff || count > MAX_ENTRIES) decline();
  const cdStart = u32(b, e + 16);
  if (cdStart === 0xffffffff || cdStart > e) decline();
  const entries = new Map();
  const spans = [];
  let p = cdStart;
  for (let n = 0; n < count; n += 1) {
    if (p + 46 > e || u32(b, p) !== 0x02014b50) decline();
    const flags = u16(b, p + 8);
    const method = u16(b, p + 10);
    const csize = u32(b, p + 20);
    const usize = u32(b, p + 24);
    const nameLen = u16(b, p + 28);
    const extraLen = u16(b, p + 30);
    const commentLen = u16(b, p + 32);
    const local = u32(b, p + 42);
    const nameEnd = p + 46 + nameLen;
    if (nameEnd + extraLen + commentLen > e) decline();
    if (flags & 0x2049 || (method !== 0 && method !== 8)) decline();
    if (csize === 0xffffffff || usize === 0xffffffff || local === 0xffffffff) decline();
    if (hasZip64(b, nameEnd, nameEnd + extraLen)) decline();
    const name = latin1(b, p + 46, nameEnd);
    p = nameEnd + extraLen + commentLen;

    if (local + 30 > cdStart || u32(b, local) !== 0x04034b50) decline();
    const lNameLen = u16(b, local + 26);
    const lExtraLen = u16(b, local + 28);
    if (u16(b, local + 6) !== flags || u16(b, local + 8) !== method) decline();
    if (u32(b, local + 18) !== csize || u32(b, local + 22) !== usize) decline();
    if (latin1(b, local + 30, local + 30 + lNameLen) !== name) decline();
    if (hasZip64(b, local + 30 + lNameLen, local + 30 + lNameLen + lExtraLen)) decline();
    const data = local + 30 + lNameLen + lExtraLen;
    if (data + csize > cdStart) decline();
    if (method === 0 && csize !== usize) decline();
    if (name.includes('\\') || name.startsWith('/')) decline();
    const key = name.toLowerCase();
    if (entries.has(key)) decline();
    entries.set(key, { name, method, data, csize, usize });
    spans.push([local, data + csize]);
  }
  // Entries sharing bytes are how small files claim huge contents.
  spans.sort((x, y) => x[0] - y[0]);
  for (let i = 1; i < spans.length; i += 1) if (spans[i][0] < spans[i - 1][1]) decline();
  for (const other of ['meta-inf/manifest.xml', 'objectdata.xml', 'index/document.iwa']) {
    if (entries.has(other)) decline();
  }
  return entries;
}

async function inflate(bytes, size) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  const reader = stream.getReader();
  const out = new Uint8Array(size);
  let at = 0;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch {
      // Bytes after a complete stream the library would skip.
      if (at === size) decline();
      throw BROKEN;
    }
    if (chunk.done) break;
    const { value } = chunk;
    if (at + value.length > size) {
      reader.cancel().catch(() => {});
      throw BROKEN;
    }
    out.set(value, at);
    at += value.length;
  }
  if (at !== size) throw BROKEN;
  return out;
}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

async function entryText(b, entry) {
  const raw = b.subarray(entry.data, entry.data + entry.csize);
  const bytes = entry.method === 8 ? await inflate(raw, entry.usize) : raw;
  let text;
  try {
    text = utf8.decode(bytes);
  } catch {
    decline();
  }
  // Markup the library and this reader would read differently.
  if (text.includes('<![CDATA[') || text.includes('<!--') || text.includes('<!DOCTYPE')) decline();
  return text;
}

// ---- text ----

const ENTITIES = { '&quot;': '"', '&apos;': "'", '&gt;': '>', '&lt;': '<', '&amp;': '&' };
const ENTITY = /&(?:quot|apos|gt|lt|amp|#x?([\da-fA-F]+));/gi;
const ESCAPE = /_x([\da-fA-F]{4})_/gi;

// Entities and _xHHHH_ escapes decoded the way the library decodes them, including
// its oddities (an upper-cased name decodes to U+0000, `&#X41;` is read as decimal).
// A numeric reference gives its code point, past U+FFFF too; one past U+10FFFF
// names no character and stays as written.
const referenceChar = (m, code) => {
  const n = parseInt(code, m.indexOf('x') > -1 ? 16 : 10);
  if (n > 0xffff) return n <= 0x10ffff ? String.fromCodePoint(n) : m;
  return String.fromCharCode(n);
};

function unescapeText(s, crlf) {
  if (s.indexOf('&') < 0 && s.indexOf('_x') < 0 && s.indexOf('_X') < 0) {
    return crlf && s.indexOf('\r\n') >= 0 ? s.replace(/\r\n/g, '\n') : s;
  }
  let out = s.replace(ENTITY, (m, code) => ENTITIES[m] || referenceChar(m, code))
    .replace(ESCAPE, (m, code) => String.fromCharCode(parseInt(code, 16)));
  if (crlf) out = out.replace(/\r\n/g, '\n');
  return out;
}

const stripXlfn = (f) => (f.indexOf('_xlfn.') >= 0 ? f.replace(/_xlfn\./g, '') : f);

// Attributes of one start tag, `<name a="1" b='2'>`, from `from` (just after the
// name) to the tag's end. Returns the index after '>' and whether it closed itself.
function readAttrs(x, from, attrs) {
  let i = from;
  const n = x.length;
  for (;;) {
    let c = x.charCodeAt(i);
    while (c === 32 || c === 9 || c === 10 || c === 13) c = x.charCodeAt(++i);
    if (c === 62) return { end: i + 1, empty: false };
    if (c === 47) {
      if (x.charCodeAt(i + 1) !== 62) decline();
      return { end: i + 2, empty: true };
    }
    const eq = x.indexOf('=', i);
    if (eq < 0) decline();
    const name = x.slice(i, eq);
    if (!/^[A-Za-z_][\w.:-]*$/.test(name)) decline();
    const q = x.charCodeAt(eq + 1);
    if (q !== 34 && q !== 39) decline();
    const close = x.indexOf(q === 34 ? '"' : "'", eq + 2);
    if (close < 0 || close >= n) decline();
    const value = x.slice(eq + 2, close);
    if (value.indexOf('<') >= 0 || value.indexOf('>') >= 0) decline();
    if (attrs) attrs[name] = value;
    i = close + 1;
    const after = x.charCodeAt(i);
    if (after !== 32 && after !== 9 && after !== 10 && after !== 13 && after !== 62 && after !== 47) decline();
  }
}

// Every start tag of `name` in a small part (content types, workbook, rels).
function tagsNamed(x, name) {
  const found = [];
  const open = '<' + name;
  for (let i = x.indexOf(open); i >= 0; i = x.indexOf(open, i + 1)) {
    const c = x.charCodeAt(i + open.length);
    if (c !== 32 && c !== 9 && c !== 10 && c !== 13 && c !== 47 && c !== 62) continue;
    const attrs = {};
    readAttrs(x, i + open.length, attrs);
    found.push(attrs);
  }
  return found;
}

// The text of one shared or inline string's content (already trimmed).
const RUN_TEXT = /<t\b[^<>]*>([^<]*)<\/t>/g;
function stringItem(x) {
  if (x === '') return '';
  if (x.startsWith('<t>') || x.startsWith('<t ') || x.startsWith('<t/>')) {
    const from = x.indexOf('>') + 1;
    const to = x.indexOf('</t>', from);
    const raw = to < 0 ? x.slice(from) : x.slice(from, to);
    if (raw.indexOf('<') >= 0) decline();
    return unescapeText(raw, true);
  }
  if (x.startsWith('<r>') || x.startsWith('<r ')) {
    if (x.indexOf('<rPh') >= 0 || x.indexOf(':t') >= 0) decline();
    let raw = '';
    for (const m of x.matchAll(RUN_TEXT)) {
      const tag = m[0].slice(0, m[0].indexOf('>') + 1);
      if (tag !== '<t>' && tag !== '<t xml:space="preserve">') decline();
      raw += m[1];
    }
    return unescapeText(raw, true);
  }
  return decline();
}

function sharedStrings(x) {
  const open = x.indexOf('<sst');
  if (open < 0 || x.indexOf(':sst') >= 0 || x.indexOf('<si ') >= 0 || x.indexOf('sstItem') >= 0) decline();
  const bodyStart = x.indexOf('>', open) + 1;
  if (bodyStart === 0 || x.charCodeAt(bodyStart - 2) === 47) decline();
  const bodyEnd = x.indexOf('</sst>', bodyStart);
  if (bodyEnd < 0) decline();
  const out = [];
  let i = bodyStart;
  for (;;) {
    const si = x.indexOf('<si>', i);
    if (si < 0 || si >= bodyEnd) break;
    if (x.slice(i, si).trim() !== '') decline();
    const end = x.indexOf('</si>', si + 4);
    if (end < 0 || end > bodyEnd) decline();
    out.push(stringItem(x.slice(si + 4, end).trim()));
    i = end + 5;
  }
  if (x.slice(i, bodyEnd).trim() !== '') decline();
  // The library also keeps the empty piece after the last item.
  out.push('');
  return out;
}

// ---- number formats ----

const BUILT_IN = { 0: 'General', 1: '0', 49: '@' };
const ZEROS = /^0+$/;

function formatKind(code) {
  if (code === 'General') return 'general';
  if (code === '@') return 'general';
  if (ZEROS.test(code)) return 'zeros';
  return null;
}

// Each cell style's number format: {code, kind} or null when this reader does not
// render it the way the library does.
function cellFormats(x) {
  if (x === null) return null;
  if (x.indexOf('<numFmts') !== x.lastIndexOf('<numFmts') || x.indexOf('<cellXfs') !== x.lastIndexOf('<cellXfs')) decline();
  const codes = {};
  for (const [id, code] of Object.entries(BUILT_IN)) codes[id] = code;
  const nf = sectionOf(x, 'numFmts');
  if (nf !== null) {
    if (/<\w+:numFmt/.test(nf)) decline();
    for (const a of tagsNamed(nf, 'numFmt')) {
      const id = Number(a.numFmtId);
      if (!/^\d+$/.test(a.numFmtId ?? '') || id > 0x188 || a.formatCode === undefined) decline();
      if (id === 0) continue;
      codes[id] = unescapeText(a.formatCode, false);
    }
  }
  const xfs = sectionOf(x, 'cellXfs');
  if (xfs === null) return null;
  if (/<\/?\w+:/.test(xfs)) decline();
  return tagsNamed(xfs, 'xf').map((a) => {
    const raw = a.numFmtId;
    if (raw === '') decline();
    const id = raw ? parseInt(raw, 10) : 0;
    if (!(id >= 0) || id > 0x188) decline();
    const code = codes[id];
    const kind = code === undefined ? null : formatKind(code);
    return kind ? { code, kind } : { bad: true };
  });
}

function sectionOf(x, name) {
  const open = x.indexOf('<' + name);
  if (open < 0) return null;
  const c = x.charCodeAt(open + name.length + 1);
  if (c !== 32 && c !== 62 && c !== 47) decline();
  const end = x.indexOf('</' + name + '>', open);
  if (end < 0) {
    // A self-closing section is empty.
    const close = x.indexOf('>', open);
    if (x.charCodeAt(close - 1) !== 47) decline();
    return '';
  }
  return x.slice(open, end + name.length + 3);
}

// The library's "General" text of a number that is not a 32-bit integer.
function generalNumber(v) {
  if (!Number.isFinite(v)) return Number.isNaN(v) ? '#NUM!' : '#DIV/0!';
  const e = Math.floor(Math.log(Math.abs(v)) * Math.LOG10E);
  let o;
  if (e >= -4 && e <= -1) o = v.toPrecision(10 + e);
  else if (Math.abs(e) <= 9) {
    const w = v < 0 ? 12 : 11;
    o = stripDecimal(v.toFixed(12));
    if (o.length > w) {
      o = v.toPrecision(10);
      if (o.length > w) o = v.toExponential(5);
    }
  } else if (e === 10) o = v.toFixed(10).substr(0, 12);
  else {
    o = stripDecimal(v.toFixed(11));
    if (o.length > (v < 0 ? 12 : 11) || o === '0' || o === '-0') o = v.toPrecision(6);
  }
  o = o.toUpperCase();
  if (o.indexOf('E') >= 0) {
    o = o.replace(/(?:\.0*|(\.\d*[1-9])0+)[Ee]/, '$1E').replace(/(E[+-])(\d)$/, '$10$2');
  }
  return stripDecimal(o);
}

function stripDecimal(o) {
  return o.indexOf('.') === -1 ? o : o.replace(/(?:\.0*|(\.\d*[1-9])0+)$/, '$1');
}

const generalText = (v) => ((v | 0) === v ? v.toString(10) : generalNumber(v));

// ---- cells and ranges ----

function encodeCol(c) {
  let s = '';
  for (let n = c + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}
const encodeCell = ({ r, c }) => encodeCol(c) + (r + 1);
const encodeRange = (g) => {
  const s = encodeCell(g.s);
  const e = encodeCell(g.e);
  return s === e ? s : s + ':' + e;
};

function decodeCell(s) {
  const m = /^([A-Z]{1,3})([1-9]\d{0,6})$/.exec(s);
  if (!m) return null;
  let c = 0;
  for (let i = 0; i < m[1].length; i += 1) c = c * 26 + (m[1].charCodeAt(i) - 64);
  return { r: Number(m[2]) - 1, c: c - 1 };
}

function decodeRange(s) {
  const [a, b = a] = String(s).split(':');
  const start = decodeCell(a);
  const end = decodeCell(b);
  if (!start || !end) return { s: { r: 0, c: 0 }, e: { r: 0, c: 0 } };
  return { s: start, e: end };
}

const ERRORS = { '#NULL!': 0x00, '#DIV/0!': 0x07, '#VALUE!': 0x0f, '#REF!': 0x17, '#NAME?': 0x1d, '#NUM!': 0x24, '#N/A': 0x2a, '#GETTING_DATA': 0x2b };
const NUMBER = /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/;

// One cell as the library builds it from its pieces.
function makeCell(type, vText, fText, isText, style, strings) {
  // Text cells are decoded below, once; a second pass here would be wasted on thousands.
  const v = vText === undefined || vText === '' ? undefined : type === 'str' ? vText : unescapeText(vText, false);
  const p = { t: '' };
  if (v !== undefined) p.v = v;
  if (fText !== undefined && fText !== '') p.f = stripXlfn(unescapeText(fText, true));
  if (type === undefined && v === undefined) {
    if (p.f) {
      p.v = 0;
      p.t = 'n';
    } else p.t = 'z';
  } else p.t = type || 'n';
  switch (p.t) {
    case 'n':
      // eslint-disable-next-line eqeqeq
      if (p.v == '' || p.v == null) p.t = 'z';
      else {
        if (!NUMBER.test(p.v)) decline();
        p.v = parseFloat(p.v);
        if (!Number.isFinite(p.v)) decline();
      }
      break;
    case 's':
      if (p.v === undefined) p.t = 'z';
      else {
        if (!/^\d+$/.test(p.v)) decline();
        const at = Number(p.v);
        if (!(at < strings.length)) decline();
        p.v = strings[at];
      }
      break;
    case 'str':
      p.t = 's';
      p.v = v !== undefined ? unescapeText(vText, true) : '';
      break;
    case 'inlineStr':
      p.t = 's';
      if (isText !== undefined && isText !== '' && isText.trim() === '') decline();
      p.v = isText === undefined ? '' : stringItem(isText.trim());
      break;
    case 'b':
      p.v = v === '1' || v === 'true';
      break;
    case 'e':
      if (v !== undefined && !(v in ERRORS)) decline();
      p.w = v;
      p.v = v === undefined ? undefined : ERRORS[v];
      break;
    case 'z':
      break;
    default:
      decline();
  }
  if (style.bad) decline();
  p.z = style.code;
  if (p.t === 'z') return p;
  if (p.t === 'e') {
    if (p.w === undefined) delete p.w;
    if (p.v === undefined) decline();
  } else if (p.t === 'b') p.w = p.v ? 'TRUE' : 'FALSE';
  else if (p.t === 's') p.w = p.v;
  else if (style.kind === 'general') p.w = generalText(p.v);
  else {
    const n = p.v;
    if (!Number.isSafeInteger(n) || Math.abs(n) >= 1e15 || Object.is(n, -0)) decline();
    const digits = String(Math.abs(n)).padStart(style.code.length, '0');
    p.w = n < 0 ? '-' + digits : digits;
  }
  return p;
}

const GENERAL = { code: 'General', kind: 'general' };

// A cell's t attribute, x[from, to): the types the library knows as shared
// constants, anything else as its own text.
const CELL_TYPES = ['str', 's', 'n', 'b', 'e', 'd', 'inlineStr', 'z'];
function cellType(x, from, to) {
  for (const t of CELL_TYPES) if (t.length === to - from && x.startsWith(t, from)) return t;
  return x.slice(from, to);
}

// A cell's s attribute, x[from, to), as a number: decimal digits without a
// leading zero, or refused.
function styleIndex(x, from, to) {
  if (to <= from || (x.charCodeAt(from) === 48 && to - from > 1)) decline();
  let n = 0;
  for (let k = from; k < to; k += 1) {
    const d = x.charCodeAt(k) - 48;
    if (d < 0 || d > 9) decline();
    n = n * 10 + d;
  }
  return n;
}

// The sheet's rows up to `sheetRows`, its range and merges, as the library builds them.
function parseSheet(x, formats, strings, sheetRows) {
  let data1;
  let data2;
  let body = null;
  const open = x.indexOf('<sheetData');
  if (open < 0) decline();
  const openEnd = x.indexOf('>', open);
  if (x.charCodeAt(openEnd - 1) === 47) {
    data1 = x;
    data2 = x;
  } else {
    if (x.slice(open, openEnd + 1) !== '<sheetData>') decline();
    const close = x.indexOf('</sheetData>', openEnd);
    if (close < 0) decline();
    data1 = x.slice(0, open);
    data2 = x.slice(close + 12);
    body = [openEnd + 1, close];
  }
  // The rows are scanned strictly below; around them, markup read differently is refused.
  for (const part of data1 === x ? [x] : [data1, data2]) {
    if (/<\/?\w+:(?:sheetData|row|c|v|f|is|dimension|mergeCell)\b/.test(part)) decline();
    if (part.indexOf('<hyperlink') >= 0 || part.indexOf('<legacyDrawing') >= 0) decline();
  }
  const sheet = { '!data': [] };
  const rows = sheet['!data'];
  const guess = { s: { r: 2000000, c: 2000000 }, e: { r: 0, c: 0 } };

  const dim = data1.indexOf('<dimension');
  if (dim > 0) {
    const ref = /"(\w*:\w*)"/.exec(data1.slice(dim, dim + 50));
    if (ref) {
      const [a, b] = ref[1].split(':');
      const s = decodeCell(a);
      const e = decodeCell(b);
      if (!s || !e) decline();
      if (s.r <= e.r && s.c <= e.c) sheet['!ref'] = encodeRange({ s, e });
    }
  }

  if (body) {
    let i = body[0];
    const end = body[1];
    let lastRow = 0;
    while (i < end) {
      let c = x.charCodeAt(i);
      if (c === 32 || c === 9 || c === 10 || c === 13) {
        i += 1;
        continue;
      }
      if (!x.startsWith('<row', i)) decline();
      const rowAttrs = {};
      const rowTag = readAttrs(x, i + 4, rowAttrs);
      if (rowTag.empty || !/^[1-9]\d{0,6}$/.test(rowAttrs.r ?? '')) decline();
      const tagr = Number(rowAttrs.r);
      if (tagr <= lastRow || tagr > 1048576) decline();
      lastRow = tagr;
      // Rows past the cut are not read at all, and rows only grow from here.
      if (sheetRows < tagr) break;
      if (guess.s.r > tagr - 1) guess.s.r = tagr - 1;
      if (guess.e.r < tagr - 1) guess.e.r = tagr - 1;
      i = rowTag.end;
      let line = null;
      let lastCol = -1;
      for (;;) {
        c = x.charCodeAt(i);
        if (c === 32 || c === 9 || c === 10 || c === 13) {
          i += 1;
          continue;
        }
        if (c !== 60 || i >= end) decline();
        if (x.startsWith('</row>', i)) {
          i += 6;
          break;
        }
        const after = x.charCodeAt(i + 2);
        if (x.charCodeAt(i + 1) !== 99 || (after !== 32 && after !== 62 && after !== 47)) decline();
        // The cell's own r, s and t, read in place and kept as offsets: this
        // runs for every cell, and its garbage is most of a large read's.
        let crFrom = -1;
        let crTo = -1;
        let csFrom = -1;
        let csTo = -1;
        let ctFrom = -1;
        let ctTo = -1;
        let j = i + 2;
        let empty = false;
        for (;;) {
          let ch = x.charCodeAt(j);
          while (ch === 32) ch = x.charCodeAt(++j);
          if (ch === 62) {
            j += 1;
            break;
          }
          if (ch === 47 && x.charCodeAt(j + 1) === 62) {
            j += 2;
            empty = true;
            break;
          }
          if (x.charCodeAt(j + 1) !== 61 || x.charCodeAt(j + 2) !== 34) decline();
          const close = x.indexOf('"', j + 3);
          if (close < 0 || close > end) decline();
          if (ch === 114 && crFrom < 0) {
            crFrom = j + 3;
            crTo = close;
          } else if (ch === 115 && csFrom < 0) {
            csFrom = j + 3;
            csTo = close;
          } else if (ch === 116 && ctFrom < 0) {
            ctFrom = j + 3;
            ctTo = close;
          } else decline();
          j = close + 1;
          const next = x.charCodeAt(j);
          if (next !== 32 && next !== 62 && next !== 47) decline();
        }
        const type = ctFrom < 0 ? undefined : cellType(x, ctFrom, ctTo);
        // Column letters, then the row's own number.
        let col = 0;
        let k = crFrom;
        if (crFrom >= 0) {
          for (; k < crTo && k < crFrom + 3; k += 1) {
            const ch = x.charCodeAt(k);
            if (ch < 65 || ch > 90) break;
            col = col * 26 + ch - 64;
          }
        }
        if (k <= crFrom || crTo - k !== rowAttrs.r.length || !x.startsWith(rowAttrs.r, k)) decline();
        const atC = col - 1;
        if (atC <= lastCol || atC > 16383) decline();
        lastCol = atC;
        let vText;
        let fText;
        let isText;
        i = j;
        if (!empty) {
          for (;;) {
            c = x.charCodeAt(i);
            if (c === 32 || c === 9 || c === 10 || c === 13) {
              i += 1;
              continue;
            }
            if (c !== 60) decline();
            if (x.startsWith('</c>', i)) {
              i += 4;
              break;
            }
            if (x.startsWith('<v>', i) || x.startsWith('<v ', i)) {
              if (vText !== undefined) decline();
              let from = i + 3;
              if (x.charCodeAt(i + 2) === 32) {
                const vAttrs = {};
                const vTag = readAttrs(x, i + 2, vAttrs);
                for (const k in vAttrs) if (k !== 'xml:space') decline();
                if (vTag.empty) decline();
                from = vTag.end;
              }
              const close = x.indexOf('<', from);
              if (!x.startsWith('</v>', close)) decline();
              vText = x.slice(from, close);
              i = close + 4;
            } else if (x.startsWith('<f>', i) || x.startsWith('<f ', i)) {
              if (fText !== undefined) decline();
              const fAttrs = {};
              const fTag = readAttrs(x, i + 2, fAttrs);
              for (const k in fAttrs) if (k !== 'aca' && k !== 'ca' && k !== 'xml:space') decline();
              if (fTag.empty) decline();
              const close = x.indexOf('<', fTag.end);
              if (!x.startsWith('</f>', close)) decline();
              fText = x.slice(fTag.end, close);
              if (fText === '') decline();
              i = close + 4;
            } else if (x.startsWith('<is>', i)) {
              if (isText !== undefined) decline();
              const close = x.indexOf('</is>', i + 4);
              if (close < 0 || close > end) decline();
              isText = x.slice(i + 4, close);
              if (/<\/?c[ />]/.test(isText)) decline();
              i = close + 5;
            } else decline();
          }
        }
        if (isText !== undefined && type !== 'inlineStr') decline();
        let style = GENERAL;
        if (formats && csFrom >= 0) style = formats[styleIndex(x, csFrom, csTo)] || GENERAL;
        const cell = makeCell(type, vText, fText, isText, style, strings);
        if (guess.s.c > atC) guess.s.c = atC;
        if (guess.e.c < atC) guess.e.c = atC;
        if (!line) line = rows[tagr - 1] = [];
        line[atC] = cell;
      }
    }
  }

  const merges = [];
  for (let m = data2.indexOf('<mergeCell '); m >= 0; m = data2.indexOf('<mergeCell ', m + 1)) {
    const found = /^<mergeCell ref="([A-Z]{1,3}[1-9]\d{0,6}(?::[A-Z]{1,3}[1-9]\d{0,6})?)"\s*\/?>/.exec(data2.slice(m, m + 60));
    if (!found) decline();
    merges.push(decodeRange(found[1]));
  }

  if (!sheet['!ref'] && guess.e.c >= guess.s.c && guess.e.r >= guess.s.r) sheet['!ref'] = encodeRange(guess);
  if (sheet['!ref']) {
    const ref = decodeRange(sheet['!ref']);
    if (sheetRows <= ref.e.r) {
      ref.e.r = sheetRows - 1;
      if (ref.e.r > guess.e.r) ref.e.r = guess.e.r;
      if (ref.e.r < ref.s.r) ref.s.r = ref.e.r;
      if (ref.e.c > guess.e.c) ref.e.c = guess.e.c;
      if (ref.e.c < ref.s.c) ref.s.c = ref.e.c;
      sheet['!fullref'] = sheet['!ref'];
      sheet['!ref'] = encodeRange(ref);
    }
  }
  if (merges.length) sheet['!merges'] = merges;
  return sheet;
}

// ---- workbook ----

function resolveTarget(target) {
  const m = /^(?:\/xl\/)?(worksheets\/[A-Za-z0-9_.-]+\.xml)$/.exec(target);
  if (!m) decline();
  return 'xl/' + m[1];
}

// The sheets a request reads: the named one, or the one a workbook opens at.
function wantedSheets(names, request) {
  if (typeof request?.sheetName === 'string' && request.sheetName) return [request.sheetName];
  return [names.includes(IMPORT_SHEET) ? IMPORT_SHEET : names[0]];
}

async function buildBook(bytes, request) {
  const entries = zipEntries(bytes);
  let total = 0;
  const text = (name) => {
    const entry = entries.get(name.toLowerCase());
    if (!entry) return null;
    total += entry.usize;
    if (entry.usize > MAX_ENTRY_BYTES || total > MAX_TOTAL_BYTES) decline();
    return entryText(bytes, entry);
  };
  const types = await text('[Content_Types].xml');
  if (types === null || /<\w+:/.test(types)) decline();
  const typesTag = tagsNamed(types, 'Types')[0];
  if (!typesTag || typesTag.xmlns !== CT_NS) decline();
  const parts = (ct) => tagsNamed(types, 'Override').filter((o) => o.ContentType === ct).map((o) => o.PartName);
  const books = parts(CT_WORKBOOK);
  if (books.length !== 1 || books[0] !== '/xl/workbook.xml') decline();
  if (tagsNamed(types, 'Override').some((o) => {
    const ct = o.ContentType ?? '';
    return ct !== CT_WORKBOOK && /main\+xml$|\.main$|macroEnabled|binary|externalLink/.test(ct);
  })) decline();
  const sstPart = parts(CT_SST)[0];
  const stylePart = parts(CT_STYLES)[0];
  const partName = (p) => {
    if (!/^\/xl\/[A-Za-z0-9_.-]+\.xml$/.test(p)) decline();
    if (!entries.has(p.slice(1).toLowerCase())) decline();
    return p.slice(1);
  };

  const [workbook, rels] = await Promise.all([text('xl/workbook.xml'), text('xl/_rels/workbook.xml.rels')]);
  if (workbook === null || rels === null) decline();
  if (/<\/?\w+:(?:workbook|sheets?)\b/.test(workbook)) decline();
  const wbTag = tagsNamed(workbook, 'workbook')[0];
  if (!wbTag || wbTag.xmlns !== MAIN_NS) decline();
  const sheetsOpen = workbook.indexOf('<sheets>');
  const sheetsClose = workbook.indexOf('</sheets>');
  if (sheetsOpen < 0 || sheetsClose < sheetsOpen) decline();
  const sheetTags = tagsNamed(workbook.slice(sheetsOpen + 8, sheetsClose), 'sheet');
  if (tagsNamed(workbook, 'sheet').length !== sheetTags.length) decline();
  const relById = new Map(tagsNamed(rels, 'Relationship').map((r) => [r.Id, r]));
  const names = [];
  const paths = new Map();
  for (const s of sheetTags) {
    if (s.name === undefined) decline();
    const name = unescapeText(s.name, false);
    const rel = relById.get(s['r:id']);
    if (!rel || rel.Type !== REL_WORKSHEET || rel.TargetMode) decline();
    if (paths.has(name)) decline();
    names.push(name);
    paths.set(name, resolveTarget(rel.Target));
  }
  if (!names.length) decline();
  const lower = new Set(names.map((n) => n.toLowerCase()));
  if (lower.size !== names.length) decline();

  const wanted = wantedSheets(names, request).filter((n) => paths.has(n));
  const sheetTexts = await Promise.all(wanted.map(async (n) => {
    const path = paths.get(n);
    if (!entries.has(path.toLowerCase())) decline();
    const sheetRels = path.replace(/^(.*)\/([^/]*)$/, '$1/_rels/$2.rels');
    const relText = await text(sheetRels);
    if (relText !== null && /comments|threadedComment|vmlDrawing/i.test(relText)) decline();
    return text(path);
  }));
  const [sstText, styleText] = await Promise.all([
    sstPart ? text(partName(sstPart)) : null,
    stylePart ? text(partName(stylePart)) : null,
  ]);
  const strings = sstText === null ? [] : sharedStrings(sstText);
  const formats = cellFormats(styleText);
  const sheets = {};
  wanted.forEach((n, k) => {
    sheets[n] = parseSheet(sheetTexts[k], formats, strings, SHEET_ROWS);
  });
  return { names, sheets };
}

export const utils = { decode_range: decodeRange, encode_cell: encodeCell, encode_range: encodeRange };

// Reads what the request needs; the answer is a library-like `{read, utils}` that
// gives the same books the library would for this request's reads, or null when
// the library should read this file. `missed` is set when a read asked for
// anything not prepared, so the caller can ask the library after all.
export async function prepareWorkbook(buffer, request) {
  try {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength > 10 * 1024 * 1024) return null;
    if (typeof DecompressionStream !== 'function') return null;
    const { names, sheets } = await buildBook(new Uint8Array(buffer), request);
    const reader = {
      missed: false,
      utils,
      read(_data, opts) {
        if (opts?.bookSheets) return { SheetNames: names.slice() };
        if (opts?.sheetRows !== SHEET_ROWS || opts?.dense !== true) {
          reader.missed = true;
          throw new Error('unprepared read');
        }
        const want = Array.isArray(opts.sheets) ? opts.sheets : [opts.sheets];
        const picked = {};
        for (const w of want) {
          const name = typeof w === 'number' ? names[w] : names.find((n) => n.toLowerCase() === String(w).toLowerCase());
          if (name === undefined) continue;
          if (!sheets[name]) {
            // Index 0 alongside the template's sheet: only the opening one is read.
            if (typeof w === 'number' && names.includes(IMPORT_SHEET)) continue;
            reader.missed = true;
            throw new Error('unprepared sheet');
          }
          picked[name] = sheets[name];
        }
        return { SheetNames: names.slice(), Sheets: picked };
      },
    };
    return reader;
  } catch (err) {
    if (err === BROKEN) {
      const refuse = () => {
        throw new Error(UNREADABLE);
      };
      return { missed: false, utils, read: refuse };
    }
    // Declined: the library decides.
    return null;
  }
}
