import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sessionTradeState, tradeStateOfText, searchSession, prepareSearch, chatTime, TRADE_FILTERS, ruleMatches, quickSuggestions } from '../../public/chat-model.js';
import { ChatPaging } from '../../public/chat-paging.js';

test('trade state of a status text, first rule wins', () => {
  const cases = [
    ['等待买家付款', '待付款'],
    ['待付款', '待付款'],
    ['退款成功', '退款中'],          // refunds are tested before success
    ['售后处理中', '退款中'],
    ['等待卖家发货', '待发货'],
    ['卖家已发货', '已发货'],
    ['等待买家确认收货', '已发货'],
    ['交易成功', '交易成功'],
    ['待评价', '交易成功'],
    ['交易关闭', '交易关闭'],
    ['订单已取消', '交易关闭'],
    ['', '待下单'],
    ['付款等待', '待下单'],          // "等待" must come before "付款"
  ];
  for (const [text, state] of cases) assert.equal(tradeStateOfText(text), state, text);
  assert.deepEqual(TRADE_FILTERS, ['全部', '未读', '待下单', '待付款', '待发货', '已发货', '退款中', '已处理']);
});

test('trade state takes the newest related order, then the conversation, then its header', () => {
  const s = { id: 's1', accountId: 'A', buyerId: 'b1', itemId: 'i1', tradeStatus: '交易关闭', header: { status: '待发货' } };
  const orders = [
    { accountId: 'A', sessionId: 's1', status: '等待买家付款', updatedAt: 5 },
    { accountId: 'A', itemId: 'i1', peerId: 'b1', status: '卖家已发货', updatedAt: 9 },
    { accountId: 'A', itemId: 'i1', buyerId: 'b1', status: '交易成功', updatedAt: 9 },  // equal: the first wins
    { accountId: 'B', sessionId: 's1', status: '退款中', updatedAt: 99 },              // another shop
    { accountId: 'A', itemId: 'i1', buyerId: 'other', status: '退款中', updatedAt: 99 }, // another buyer
  ];
  assert.equal(sessionTradeState(s, orders), '已发货');
  assert.equal(sessionTradeState(s, []), '交易关闭');
  assert.equal(sessionTradeState({ ...s, tradeStatus: '' }, []), '待发货');
  assert.equal(sessionTradeState({ ...s, tradeStatus: undefined, header: undefined }, []), '待下单');
  // An empty status on the newest order falls back to the conversation's own.
  assert.equal(sessionTradeState(s, [{ accountId: 'A', sessionId: 's1', status: '', updatedAt: 1 }]), '交易关闭');
});

test('search covers the conversation, its customer, its orders and every stored message', () => {
  const snapshot = {
    customers: [{ accountId: 'A', id: 'b1', name: '老王', note: '喜欢 VIP 服务', tags: ['回头客'] }],
    orders: [
      { accountId: 'A', id: 'o1', sessionId: 's1', trackingNo: 'SF123456', logisticsCompany: '顺丰', title: '相机' },
      { accountId: 'B', id: 'o2', peerId: 'b1', trackingNo: 'YT999' },
    ],
    messages: [
      { accountId: 'A', sessionId: 's1', id: 'm1', text: '镜头还有货吗' },
      { accountId: 'B', sessionId: 's1', id: 'm2', text: '别家店的话' },
    ],
  };
  const s = { id: 's1', accountId: 'A', buyer: 'Alice', buyerId: 'b1', recentMessageIds: [] };
  const cases = [
    ['', true], ['   ', true], ['alice', true], [' ALICE ', true], ['sf123456', true], ['顺丰', true],
    ['vip', true], ['回头客', true], ['镜头', true], ['o1', true],
    ['yt999', false],      // an order of another shop
    ['别家', false],       // a message of another shop
    ['alice老王', false],  // never across two values
  ];
  for (const [needle, hit] of cases) assert.equal(searchSession(s, needle, snapshot), hit, needle);
});

test('a search index built ahead, whole or cut off at any slice, answers as one built on the keystroke', () => {
  // Enough records for several slices of each phase.
  const build = () => {
    const sessions = [];
    const messages = [];
    for (let i = 0; i < 600; i++) {
      sessions.push({ id: `s${i}`, accountId: i % 2 ? 'A' : 'B', buyer: `买家${i}`, buyerId: `b${i}` });
      for (let m = 0; m < 15; m++) messages.push({ accountId: i % 2 ? 'A' : 'B', sessionId: `s${i}`, id: `m${i}-${m}`, text: `第${i}号 问题${m}` });
    }
    return { sessions, messages, customers: [{ accountId: 'A', id: 'b7', name: '老客户' }], orders: [{ accountId: 'B', id: 'o1', sessionId: 's8', trackingNo: 'SF8' }] };
  };
  const needles = ['买家59', '第599号', '问题14', '老客户', 'sf8', '第12号 问题3', 'nothing'];
  const answers = (snap) => needles.map((n) => snap.sessions.filter((s) => searchSession(s, n, snap)).map((s) => s.id).join(','));
  const expected = answers(build());
  assert.ok(expected[0].includes('s59') && expected[1] === 's599' && expected[6] === '', 'the fixture finds what it should');
  // 9,000 messages in two slices, the customers and orders in one, 600 conversations in three.
  for (const slices of [0, 1, 2, 3, 4, 5, 6, Infinity]) {
    const snap = build();
    let left = slices;
    const done = prepareSearch(snap, () => left-- > 0);
    assert.equal(done, slices >= 6, `done after ${slices} slices`);
    assert.deepEqual(answers(snap), expected, `cut off after ${slices} slices`);
    if (!done) assert.equal(prepareSearch(snap, () => true), true, 'and completed afterwards');
    assert.deepEqual(answers(snap), expected, `completed after ${slices} slices`);
  }
});

test('list time text', () => {
  const now = Date.UTC(2026, 11, 14, 12, 0, 0);
  const cases = [
    [undefined, ''], [null, ''],
    [now + 5000, '刚刚'], [now - 59_999, '刚刚'], [now - 60_000, '1分钟前'],
    [now - 3_599_999, '59分钟前'], [now - 3_600_000, '1小时前'], [now - 86_399_999, '23小时前'],
    [now - 86_400_000, '1天前'], [now - 172_799_999, '1天前'],
  ];
  for (const [t, out] of cases) assert.equal(chatTime(t, now), out, String(t));
  const old = now - 172_800_000;
  const d = new Date(old);
  assert.equal(chatTime(old, now), `${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`);
});

test('paging: one load per key, failures kept until a retry', async () => {
  const paging = new ChatPaging();
  assert.deepEqual(paging.state('k'), { limit: 50, pending: false, error: '' });
  let release;
  const first = paging.load('k', (s) => new Promise((r) => { release = () => { s.limit += 50; r(); }; }));
  assert.equal(paging.state('k').pending, true);
  assert.equal(await paging.load('k', async () => {}), false);  // pending: refused
  release();
  assert.equal(await first, true);
  assert.equal(paging.state('k').limit, 100);

  assert.equal(await paging.load('k', async () => { throw new Error('店铺A：网络暂不可用'); }), false);
  assert.equal(paging.state('k').error, '店铺A：网络暂不可用');
  assert.equal(paging.state('k').pending, false);
  let ran = false;
  assert.equal(await paging.load('k', async () => { ran = true; }), false);  // failed, not a retry
  assert.equal(ran, false);
  assert.equal(await paging.load('k', async () => { ran = true; }, { retry: true }), true);
  assert.equal(ran, true);
  assert.equal(paging.state('k').error, '');
  assert.equal(new ChatPaging(20).state('x').limit, 20);
});

test('rule matching by mode', () => {
  const rule = (matchMode, keywords, enabled = true) => ({ matchMode, keywords, enabled });
  const cases = [
    [rule('any', ['发货', '多久']), '什么时候发货？', true],
    [rule('any', [' 发货 ']), '  发货  ', true],
    [rule('any', ['Ship']), 'when do you SHIP', true],
    [rule('all', ['发货', '多久']), '发货要多久', true],
    [rule('all', ['发货', '多久']), '发货', false],
    [rule('exact', ['在吗']), ' 在吗 ', true],
    [rule('exact', ['在吗']), '在吗？', false],
    [rule('any', ['', '  ']), '任何话', false],        // no usable keyword never matches
    [rule('any', ['发货'], false), '发货', false],      // disabled
    [rule('whatever', ['发货']), '发货了吗', true],      // unknown mode counts as any
  ];
  for (const [r, t, hit] of cases) assert.equal(ruleMatches(r, t), hit, `${r.matchMode} ${r.keywords} / ${t}`);
});

test('quick suggestions: slash query over name, text, shortcut and keywords, first 8', () => {
  const rows = [
    { name: '发货时间', text: '48小时内发货', shortcut: 'fh' },
    { name: '问候', text: '您好', shortcut: 'HI' },
    { name: 'rule', text: '押金说明', shortcut: '', keywords: ['押金'] },
  ];
  assert.deepEqual(quickSuggestions(rows, '/fh').map((r) => r.name), ['发货时间']);
  assert.deepEqual(quickSuggestions(rows, '/hi').map((r) => r.name), ['问候']);
  assert.deepEqual(quickSuggestions(rows, '押金').map((r) => r.name), ['rule']);
  assert.deepEqual(quickSuggestions(rows, '/').length, 3);
  assert.deepEqual(quickSuggestions(rows, '//fh'), []);  // only one leading slash goes
  const many = Array.from({ length: 12 }, (_, i) => ({ name: `r${i}`, text: 'x', shortcut: '' }));
  assert.deepEqual(quickSuggestions(many, '/').map((r) => r.name), many.slice(0, 8).map((r) => r.name));
});

// The send failures come from the back end; the page's list of open-outcome
// words must agree with what those texts say. The texts are read from the
// sources, so a reworded message breaks this test instead of a user's send.
test('the back end texts of an open send outcome, and only those, read as open', async () => {
  const { readFileSync } = await import('node:fs');
  const { OPEN_OUTCOME_WORDS, isOpenOutcome } = await import('../../public/chat-model.js');
  const root = new URL('../../src/', import.meta.url);
  const sources = ['desk/send_ledger.hpp', 'market/chat_send.hpp'].map((f) => readFileSync(new URL(f, root), 'utf8')).join('\n');
  const constant = (name) => {
    const m = sources.match(new RegExp(`${name}\\s*=\\s*"([^"]*)"`));
    assert.ok(m, `${name} not found in the back end`);
    return m[1];
  };
  const cases = [
    ['kSendAlreadyTried', true],     // the request id was already used
    ['kSendReceiptMismatch', true],  // the receipt is for another message
    ['kSendNotSaved', true],         // accepted by the marketplace, not stored here
    ['kImSendUnconfirmed', true],    // no receipt at all
    ['kSendOtherMessage', false],    // refused before anything was sent
    ['kImBadImage', false],
  ];
  for (const [name, open] of cases) assert.equal(isOpenOutcome(constant(name)), open, name);
  // Every word is used by some open text, so the list holds nothing stale.
  const open = cases.filter(([, o]) => o).map(([n]) => constant(n));
  for (const w of OPEN_OUTCOME_WORDS) assert.ok(open.some((t) => t.includes(w)), w);
  assert.equal(isOpenOutcome('发送失败：对方已拒收'), false);
  assert.equal(isOpenOutcome(undefined), false);
});
