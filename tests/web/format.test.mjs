// Pure page modules: text helpers, paging and icons, from tables of cases.
process.env.TZ = 'Asia/Shanghai';

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { esc, attrs, money, time, date, badge, imageAddress } from '../../public/format.js';
import { paginate, pageControls } from '../../public/pagination.js';
import { icon, icons, art } from '../../public/icons.js';

test('esc replaces the five HTML-special characters and blanks null', () => {
  const cases = [
    [null, ''], [undefined, ''], [0, '0'], [false, 'false'],
    ['<a href="x">Tom & Jerry\'s</a>', '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;'],
    ['&amp;', '&amp;amp;'],
    ['中文 ¥12', '中文 ¥12'],
  ];
  for (const [input, expected] of cases) assert.equal(esc(input), expected, String(input));
});

test('attrs escapes values, keeps true bare and leaves out empty ones', () => {
  assert.equal(attrs({ 'data-id': '"><img src=x onerror=alert(1)>', disabled: true, hidden: false, title: null, value: 0 }),
    ' data-id="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;" disabled value="0"');
  assert.equal(attrs({}), '');
  assert.throws(() => attrs({ 'on click': 'x' }), /bad attribute name/);
  assert.throws(() => attrs({ '"x': 'y' }), /bad attribute name/);
});

test('money formats fen as yuan with two decimals', () => {
  const cases = [
    [123456, '¥1,234.56'], [0, '¥0.00'], [5, '¥0.05'], [-1999, '¥-19.99'], [100000000, '¥1,000,000.00'],
    ['2500', '¥25.00'],
    [null, '金额待确认'], [undefined, '金额待确认'], ['', '金额待确认'], ['abc', '金额待确认'], [NaN, '金额待确认'], [Infinity, '金额待确认'],
  ];
  for (const [input, expected] of cases) assert.equal(money(input), expected, String(input));
});

test('time and date read milliseconds in local time, zero or missing as unknown', () => {
  const at = Date.UTC(2026, 11, 14, 1, 5); // 09:05 in UTC+8
  const cases = [
    [time, at, '09:05'], [time, 0, '--'], [time, undefined, '--'], [time, null, '--'], [time, 'x', '--'],
    [date, at, '12/14 09:05'], [date, 0, '尚未同步'], [date, undefined, '尚未同步'],
  ];
  for (const [fn, input, expected] of cases) assert.equal(fn(input), expected, `${fn.name}(${input})`);
});

test('badge picks a colour and a label per status', () => {
  const cases = [
    ['待发货', 'amber', '待发货'], ['risk', 'amber', '需要验证'], ['unverified', 'amber', '待验证'],
    ['交易成功', 'green', '交易成功'], ['online', 'green', '已验证'], ['success', 'green', '已完成'],
    ['failed', 'red', '未成功'], ['expired', 'red', '登录过期'],
    ['demo', 'gray', '演示账号'], ['已关闭', 'gray', '已关闭'], ['toString', 'gray', 'toString'],
    ['<b>x</b>', 'gray', '&lt;b&gt;x&lt;/b&gt;'],
  ];
  for (const [status, colour, label] of cases) assert.equal(badge(status), `<span class="badge ${colour}">${label}</span>`, status);
});

test('paginate clamps the requested page and numbers the rows', () => {
  const rows = Array.from({ length: 60 }, (_, i) => i + 1);
  const cases = [
    [[], 1, 25, { page: 1, pages: 1, total: 0, from: 0, to: 0, first: undefined }],
    [rows, 1, 25, { page: 1, pages: 3, total: 60, from: 1, to: 25, first: 1 }],
    [rows, 3, 25, { page: 3, pages: 3, total: 60, from: 51, to: 60, first: 51 }],
    [rows, 9, 25, { page: 3, pages: 3, total: 60, from: 51, to: 60, first: 51 }],
    [rows, 'abc', 25, { page: 1, pages: 3, total: 60, from: 1, to: 25, first: 1 }],
    [rows, 0, 25, { page: 1, pages: 3, total: 60, from: 1, to: 25, first: 1 }],
    [rows, -2, 25, { page: 1, pages: 3, total: 60, from: 1, to: 25, first: 1 }],
    [rows, '2.9', 25, { page: 2, pages: 3, total: 60, from: 26, to: 50, first: 26 }],
    [rows, 2, 50, { page: 2, pages: 2, total: 60, from: 51, to: 60, first: 51 }],
  ];
  for (const [input, requested, size, expected] of cases) {
    const p = paginate(input, requested, size);
    const { rows: slice, ...rest } = p;
    const { first, ...want } = expected;
    assert.deepEqual(rest, want, `page ${requested} of ${input.length}`);
    assert.equal(slice[0], first);
    assert.equal(slice.length, expected.to - expected.from + (expected.total ? 1 : 0));
  }
  assert.equal(paginate(rows).rows.length, 25);
});

test('pageControls disables the ends and names the commands by prefix', () => {
  const seen = [];
  const btn = (action, label, iconName, extra, classes) => { seen.push({ action, label, extra, classes }); return `[${action}${extra ? ' ' + extra : ''}]`; };
  const html = pageControls(paginate(Array.from({ length: 120 }), 1, 50), 'orders-page', btn, '笔订单');
  // A new total draws a new bar (its id), not new text in a bar kept on screen.
  assert.match(html, /^<div class="list-pagination" id="orders-page-bar-120" data-plain>/);
  assert.match(html, /共 120 笔订单 · 当前 1–50/);
  assert.match(html, /1 \/ 3/);
  assert.deepEqual(seen.map((s) => [s.action, s.label, s.extra, s.classes]),
    [['orders-page-prev', '上一页', 'disabled', 'small'], ['orders-page-next', '下一页', '', 'small']]);
  seen.length = 0;
  pageControls(paginate([1, 2], 1), 'p', btn);
  assert.deepEqual(seen.map((s) => s.extra), ['disabled', 'disabled']);
  assert.match(pageControls(paginate([1, 2], 1), 'p', btn), /共 2 条/);
});

test('icon draws every named icon and the box for an unknown name', () => {
  assert.equal(Object.keys(icons).length, 21);
  for (const name of Object.keys(icons)) assert.ok(icon(name).includes(icons[name]), name);
  assert.equal(icon('no-such'), icon('box'));
  assert.equal(icon('toString'), icon('box'));
  assert.match(icon('home', 'x"y'), /class="icon x&quot;y"/);
  assert.match(icon('home'), /aria-hidden="true"/);
});

test('art draws the parcel for an unknown kind', () => {
  for (const kind of ['camera', 'headphones', 'keyboard', 'lamp', 'coffee', 'book']) assert.match(art(kind), new RegExp(`class="product-art ${kind}"`));
  assert.match(art('sofa'), /class="product-art parcel"/);
  assert.match(art('"><script>'), /class="product-art parcel"/);
  assert.equal(art(undefined), art('sofa'));
});

test('imageAddress accepts only the image-CDN hosts, rewritten to https', () => {
  const hosts = ['img.cdn.example', 'pic.cdn.example'];
  const cases = [
    ['//img.cdn.example/a.jpg', 'https://img.cdn.example/a.jpg'],
    ['http://img.cdn.example/a.jpg?x=1', 'https://img.cdn.example/a.jpg?x=1'],
    ['https://gw.pic.cdn.example/b.png', 'https://gw.pic.cdn.example/b.png'],
    ['https://IMG.CDN.EXAMPLE/c.png', 'https://img.cdn.example/c.png'],
    ['https://img.cdn.example:8443/a.jpg', ''],
    ['https://user@img.cdn.example/a.jpg', ''],
    ['https://u:p@img.cdn.example/a.jpg', ''],
    ['https://img.cdn.example.evil.example/a.jpg', ''],
    ['https://evilimg.cdn.example/a.jpg', ''],
    ['https://other.example/a.jpg', ''],
    ['ftp://img.cdn.example/a.jpg', ''],
    ['javascript:alert(1)//img.cdn.example', ''],
    ['data:image/png;base64,AAAA', ''],
    ['not a url', ''], ['', ''], [null, ''], [42, ''],
  ];
  for (const [raw, expected] of cases) assert.equal(imageAddress(raw, hosts), expected, String(raw));
});
