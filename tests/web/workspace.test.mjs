// The workspace views every page shares: scope, search, shop choice and the
// product picture rule.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createWorkspaceView, pickShop } from '../../public/workspace.js';

const HOSTS = ['img.cdn.example', 'pic.cdn.example'];

function viewOf(data, state = {}) {
  const s = { mode: 'live', account: 'all', search: '', session: '', ...state };
  return { view: createWorkspaceView({ state: () => s, data: () => data, imageHosts: HOSTS }), state: s };
}

const workspace = {
  accounts: [
    { id: 'live-1', name: '甲店', mode: 'live' },
    { id: 'live-2', name: '乙店', mode: 'live', sessionIds: ['s3'] },
    { id: 'demo-1', name: '演示店', mode: 'demo' },
  ],
  sessions: [
    { id: 's1', accountId: 'live-1', buyer: 'Alice', lastText: '还在吗' },
    { id: 's2', accountId: 'live-2', buyer: 'Bob' },
    { id: 's3', accountId: 'live-2', buyer: 'Carol', itemId: 'i7', itemImageUrl: '//pic.cdn.example/s.jpg' },
    { id: 's4', accountId: 'demo-1', buyer: 'Dan' },
    { id: 's5', accountId: 'gone', buyer: 'Eve' },
    null,
  ],
  items: [
    { id: 'i1', accountId: 'live-1', title: 'Camera 相机', imageUrl: 'https://img.cdn.example/i1.jpg' },
    { id: 'i7', accountId: 'live-2', title: '镜头' },
  ],
};

test('list keeps the current mode\'s existing shops, the filter, and a shop\'s own sessions', () => {
  const cases = [
    [{}, 'sessions', ['s1', 's3']],
    [{ account: 'live-2' }, 'sessions', ['s3']],
    [{ mode: 'demo' }, 'sessions', ['s4']],
    [{ account: 'demo-1' }, 'sessions', []],
    [{}, 'items', ['i1', 'i7']],
    [{}, 'orders', []],
  ];
  for (const [state, kind, ids] of cases) {
    const { view } = viewOf(workspace, state);
    assert.deepEqual(view.list(kind).map((r) => r.id), ids, JSON.stringify(state) + kind);
  }
});

test('filtered matches title, buyer, name, id or last text without case', () => {
  const cases = [['alice', ['s1']], ['还在', ['s1']], ['S3', ['s3']], ['camera', []], ['zzz', []], ['', ['s1', 's3']]];
  for (const [search, ids] of cases) {
    const { view } = viewOf(workspace, { search });
    assert.deepEqual(view.filtered('sessions').map((r) => r.id), ids, search);
  }
  assert.deepEqual(viewOf(workspace, { search: 'CAMERA' }).view.filtered('items').map((r) => r.id), ['i1']);
});

test('pickShop: explicit, then the filter, then the only shop; else ask, or none', () => {
  const one = [{ id: 'a' }];
  const two = [{ id: 'a' }, { id: 'b' }];
  const cases = [
    [two, 'all', 'x', { shop: 'x' }],
    [two, 'b', undefined, { shop: 'b' }],
    [one, 'all', undefined, { shop: 'a' }],
    [two, 'all', undefined, { ask: true }],
    [[], 'all', undefined, { none: true }],
  ];
  for (const [visible, filter, explicit, expected] of cases) assert.deepEqual(pickShop(visible, filter, explicit), expected);
});

test('selectedSession reads "id|shop"; storeTag and accountSelect escape names', () => {
  const data = { ...workspace, accounts: [...workspace.accounts, { id: 'live-"x', name: '<i>坏</i>', mode: 'live' }] };
  const { view } = viewOf(data, { session: 's3|live-2' });
  assert.equal(view.selectedSession().buyer, 'Carol');
  assert.equal(viewOf(data, { session: 's3|live-1' }).view.selectedSession(), undefined);
  assert.match(view.storeTag('live-"x'), /&lt;i&gt;坏&lt;\/i&gt;<\/span>$/);
  assert.match(view.storeTag('nope'), /未知账号<\/span>$/);
  const select = view.accountSelect('live-2');
  assert.match(select, /<option value="live-2" selected>乙店<\/option>/);
  assert.match(select, /<option value="live-&quot;x">&lt;i&gt;坏&lt;\/i&gt;<\/option>/);
  assert.doesNotMatch(select, /演示店/);
  assert.match(view.empty('<b>标题</b>', '说明 & "引号"'), /<h3>&lt;b&gt;标题&lt;\/b&gt;<\/h3><p>说明 &amp; &quot;引号&quot;<\/p>/);
});

test('productVisual shows only image-CDN photos, demo data images and drawn art', () => {
  const demoPng = 'data:image/png;base64,iVBORw0KGgo=';
  const { view } = viewOf(workspace);
  const cases = [
    // [record, photo src or null, fallback text or null, art kind or null]
    [{ id: 'i1', accountId: 'live-1', title: '相机' }, 'https://img.cdn.example/i1.jpg', '图片加载失败', null],
    [{ itemId: 'i7', accountId: 'live-2' }, 'https://pic.cdn.example/s.jpg', '图片加载失败', null],
    [{ accountId: 'live-1', imageUrl: 'https://img.cdn.example:8080/p.jpg' }, null, '暂无图片', null],
    [{ accountId: 'live-1', imageUrl: 'https://u@img.cdn.example/p.jpg' }, null, '暂无图片', null],
    [{ accountId: 'live-1', imageUrl: 'https://evil.example/p.jpg' }, null, '暂无图片', null],
    [{ accountId: 'live-1', imageUrl: demoPng }, null, '暂无图片', null],
    [{ accountId: 'demo-1', imageUrl: demoPng }, demoPng, '图片加载失败', null],
    [{ accountId: 'demo-1', imageUrl: 'data:image/svg+xml;base64,AAAA', art: 'camera' }, null, null, 'camera'],
    [{ accountId: 'demo-1', art: 'sofa' }, null, null, 'parcel'],
  ];
  for (const [rec, src, fallback, kind] of cases) {
    const html = view.productVisual(rec);
    const label = JSON.stringify(rec);
    const img = html.match(/<img class="product-photo" src="([^"]*)"/);
    assert.equal(img ? img[1].replace(/&amp;/g, '&') : null, src, label);
    const text = html.match(/<span class="product-image-fallback">.*<span>([^<]*)<\/span><\/span><\/span>$/);
    assert.equal(text ? text[1] : null, fallback, label);
    const drawn = html.match(/class="product-art (\w+)"/);
    assert.equal(drawn ? drawn[1] : null, kind, label);
    if (src && src.startsWith('https:')) assert.match(html, /loading="lazy" decoding="async" referrerpolicy="no-referrer"/);
  }
  assert.match(view.productVisual({ accountId: 'live-1', imageUrl: 'https://img.cdn.example/a.jpg', title: '"><script>' }), /alt="&quot;&gt;&lt;script&gt;"/);
});

test('productVisual takes the first usable item or conversation of the shop, and follows a workspace copy replaced', () => {
  const photo = (html) => (html.match(/<img class="product-photo" src="([^"]*)"/) || [])[1] || null;
  let data = {
    accounts: [{ id: 'live-1', name: '甲店', mode: 'live' }, { id: 'live-2', name: '乙店', mode: 'live' }],
    items: [
      { id: 'i1', accountId: 'live-2', imageUrl: 'https://img.cdn.example/other-shop.jpg' },
      { id: 'i1', accountId: 'live-1', imageUrl: 'https://img.cdn.example/first.jpg' },
      { id: 'i1', accountId: 'live-1', imageUrl: 'https://img.cdn.example/second.jpg' },
    ],
    sessions: [
      { id: 's1', accountId: 'live-1', itemId: 'i9' },
      { id: 's2', accountId: 'live-1', itemId: 'i9', itemImageUrl: 'https://pic.cdn.example/s2.jpg' },
      { id: 's3', accountId: 'live-1', itemId: 'i9', itemImageUrl: 'https://pic.cdn.example/s3.jpg' },
    ],
  };
  const view = createWorkspaceView({ state: () => ({ mode: 'live', account: 'all', search: '' }), data: () => data, imageHosts: HOSTS });
  assert.equal(photo(view.productVisual({ id: 'i1', accountId: 'live-1' })), 'https://img.cdn.example/first.jpg');
  assert.equal(photo(view.productVisual({ id: 'i1', accountId: 'live-2' })), 'https://img.cdn.example/other-shop.jpg');
  assert.equal(photo(view.productVisual({ itemId: 'i9', accountId: 'live-1' })), 'https://pic.cdn.example/s2.jpg');
  // An id of another type is another item.
  assert.equal(photo(view.productVisual({ id: 1, accountId: 'live-1' })), null);
  // A sync replaces the lists: the next drawing shows what they hold now.
  data = { ...data, items: [{ id: 'i1', accountId: 'live-1', imageUrl: 'https://img.cdn.example/new.jpg' }], sessions: [] };
  assert.equal(photo(view.productVisual({ id: 'i1', accountId: 'live-1' })), 'https://img.cdn.example/new.jpg');
  assert.equal(photo(view.productVisual({ itemId: 'i9', accountId: 'live-1' })), null);
});
