// What every region of the chat desk shares: the page state of the desk, the
// buffers of what is being written, and the reads of the workspace snapshot
// that decide what is in view. Regions reach each other through this object
// (`c.inbox`, `c.composer`, ...), which the desk fills in once all exist.
import { mount } from './vendor/components.js';
import { attrs, imageAddress } from './format.js';
import { sessionTradeState, searchSession, ruleMatches } from './chat-model.js';
import { ChatPaging } from './chat-paging.js';

export const IMAGE_HOSTS = ['img.pellowcdn.example', 'pic.pellowcdn.example'];
export const PAGE_SIZE = 50;

export const unreadOf = (s) => Math.max(0, Number(s && s.unread) || 0);
export const keyOf = (s) => `${s.id}|${s.accountId}`;
export const messageText = (e) => (e && e.message !== undefined ? String(e.message) : String(e));
export const quietly = (p) => { Promise.resolve(p).catch(() => {}); };

export function uuid4() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function createChatState(ctx) {
  const state = () => ctx.state();
  const data = () => ctx.data();
  const wctx = () => ctx.windowContext();
  const lists = (kind) => (Array.isArray(data()[kind]) ? data()[kind] : []);

  const c = {
    ctx, state, data, wctx, lists,
    // Page state of the desk; none of it is stored.
    desk: { filter: '全部', tab: 'quick', panel: false, group: '全部', query: '', emoji: false, suggestionIndex: 0, dismissed: false },
    paging: new ChatPaging(PAGE_SIZE),
    historyPrepending: new Set(),
    // The refresh cycle: running, its last failure, when it last ended.
    sync: { refreshing: false, error: '', lastRefresh: 0 },
    historyUpdated: new Map(),
    accountSessions: new Map(),
    composeBuffers: new Map(),
    sendAttempts: new Map(),
    mediaBuffers: new Map(),
    // What the mounted page shows: region id -> markup, the conversation key,
    // and the context the full page was drawn for.
    view: { lastMarkup: {}, shownKey: '', fullContext: '' },
  };

  c.isDetached = () => !!wctx();
  c.isSingleChat = () => !!(wctx() && wctx().sessionId);
  c.shopKey = () => state().account || 'all';
  c.contextKey = () => `${state().mode}|${c.shopKey()}|${c.isDetached() ? 'w' : 'm'}`;
  c.chatShown = () => state().page === 'chat' && !!document.querySelector('.inbox');
  c.el = (id) => document.getElementById(id);
  c.editor = () => c.el('message-input');

  // ---- what is in view ----
  // A standalone window always runs in the live workspace, yet may hold a demo
  // shop: it shows its own shop whatever the mode, and a demo shop there stays
  // local like in the demo workspace.
  c.modeShops = () => lists('accounts').filter((a) => a && (c.isDetached() ? a.id === wctx().accountId : a.mode === state().mode));
  c.shopOf = (id) => lists('accounts').find((a) => a && a.id === id);
  c.shopsInView = () => (c.shopKey() === 'all' ? c.modeShops() : c.modeShops().filter((a) => a.id === c.shopKey()));
  c.demoView = () => state().mode === 'demo' || (c.isDetached() && (c.shopOf(wctx().accountId) || {}).mode === 'demo');
  c.isLive = (shop) => !!shop && shop.mode === 'live';

  c.shopFiltered = () => {
    const shops = new Map(c.shopsInView().map((a) => [a.id, a]));
    return lists('sessions').filter((s) => {
      if (!s) return false;
      const shop = shops.get(s.accountId);
      if (!shop) return false;
      return !Array.isArray(shop.sessionIds) || shop.sessionIds.includes(s.id);
    });
  };

  // Records of one kind by conversation key, built once per snapshot: a render
  // must not walk every stored record for each conversation.
  function perConversation(kind) {
    const indexes = new WeakMap();
    return (s) => {
      const snap = data();
      let index = indexes.get(snap);
      if (!index) {
        index = new Map();
        for (const r of lists(kind)) {
          if (!r) continue;
          const k = `${kind === 'messages' ? r.sessionId : r.id}|${r.accountId}`;
          const list = index.get(k);
          if (list) list.push(r); else index.set(k, [r]);
        }
        indexes.set(snap, index);
      }
      return index.get(keyOf(s)) || [];
    };
  }
  const metaRecords = perConversation('sessionMeta');
  c.metaOf = (s) => metaRecords(s)[0];
  c.storedMessages = perConversation('messages');

  function filterAccepts(s) {
    const f = c.desk.filter;
    if (f === '全部') return true;
    if (f === '未读') return unreadOf(s) > 0;
    if (f === '已处理') { const m = c.metaOf(s); return !!(m && m.done); }
    return sessionTradeState(s, lists('orders')) === f;
  }

  c.currentSessions = () => {
    const w = wctx();
    if (w && w.sessionId) return lists('sessions').filter((s) => s && s.accountId === w.accountId && s.id === w.sessionId);
    const snap = data();
    const rows = c.shopFiltered().filter((s) => searchSession(s, state().search, snap) && filterAccepts(s));
    const pinned = (s) => { const m = c.metaOf(s); return !!(m && m.pinned) || Number(s.topRank) > 0; };
    const sortKey = (s) => Number(s.sortTime) || Number(s.time) || 0;
    return rows
      .map((s, i) => ({ s, i, pin: pinned(s), at: sortKey(s) }))
      .sort((a, b) => (b.pin - a.pin) || (b.at - a.at) || (a.i - b.i))
      .map((x) => x.s);
  };

  c.sessionsPagingKey = () => ['sessions', state().mode, c.shopKey(), state().search || '', c.desk.filter].join('|');
  c.messagesPagingKey = (s) => `messages|${s.accountId}|${s.id}`;

  c.selected = (sessions) => {
    const found = sessions.find((s) => keyOf(s) === state().session) || sessions[0] || null;
    state().session = found ? keyOf(found) : '';
    return found;
  };

  c.selectedConversation = () => {
    const [id, accountId] = String(state().session || '').split('|');
    return lists('sessions').find((s) => s && s.id === id && s.accountId === accountId) || null;
  };

  c.messagesOf = (s) => {
    const ids = Array.isArray(s.recentMessageIds) ? new Set(s.recentMessageIds) : null;
    return c.storedMessages(s)
      .filter((m) => !ids || ids.has(m.id))
      .map((m, i) => ({ m, i }))
      .sort((a, b) => ((Number(a.m.time) || 0) - (Number(b.m.time) || 0)) || (a.i - b.i))
      .map((x) => x.m);
  };

  c.itemOf = (s) => {
    const header = s.header || {};
    const cached = lists('items').find((i) => i && i.accountId === s.accountId && i.id === s.itemId);
    if (cached) return { ...cached, imageUrl: header.imageUrl || cached.imageUrl || s.itemImageUrl };
    if (s.itemImageUrl) {
      return { accountId: s.accountId, id: s.itemId, imageUrl: header.imageUrl || s.itemImageUrl, title: s.itemTitle || '会话关联商品' };
    }
    return null;
  };

  c.replyable = (s) => {
    if (!s) return false;
    const shop = c.shopOf(s.accountId);
    if (shop && shop.mode === 'demo') return true;
    return s.source === 'im' && s.sessionType === 1 && s.userType === 0 && s.peerType === 0 && s.notification !== true;
  };

  c.moreSessions = (inView) => {
    if (c.isSingleChat()) return false;
    if (inView > c.paging.state(c.sessionsPagingKey()).limit) return true;
    return c.shopsInView().some((a) => c.isLive(a) && !(a.sessionPage && a.sessionPage.hasMore === false));
  };
  c.moreMessages = (s) => c.isLive(c.shopOf(s.accountId)) && !(s.messagePage && s.messagePage.hasMore === false);

  c.settingsOf = (accountId) => {
    const rec = lists('chatSettings').find((x) => x && x.accountId === accountId);
    return { suggest: rec ? rec.suggest !== false : true, sound: rec ? rec.sound === true : false };
  };

  // ---- replies and records around a conversation ----
  c.draftOf = (s) => lists('drafts').find((d) => d && d.accountId === s.accountId && d.sessionId === s.id);
  c.editorText = (s) => (c.composeBuffers.has(keyOf(s)) ? c.composeBuffers.get(keyOf(s)) : ((c.draftOf(s) || {}).text || ''));

  c.quickRows = (s) => {
    if (!s) return [];
    const own = lists('quickReplies').filter((q) => q && q.accountId === s.accountId);
    const rules = lists('rules').filter((r) => r && r.accountId === s.accountId && r.enabled !== false)
      .map((r) => ({ id: `rule:${r.id}`, name: r.name, text: r.reply, group: '规则回复', shortcut: '', keywords: r.keywords }));
    return own.concat(rules);
  };

  c.relatedOrders = (s) => lists('orders').filter((o) => o && o.accountId === s.accountId && (o.sessionId === s.id
    || (s.buyerId && (o.peerId === s.buyerId || o.buyerId === s.buyerId))
    || (o.itemId && o.itemId === s.itemId && o.buyer && o.buyer === s.buyer)));

  c.matchingRules = (s) => {
    const latest = c.messagesOf(s).concat().filter((m) => m.mine === false);
    const last = latest.reduce((best, m) => (!best || (Number(m.time) || 0) > (Number(best.time) || 0) ? m : best), null);
    if (!last) return [];
    return lists('rules').filter((r) => r && r.accountId === s.accountId && ruleMatches(r, last.text))
      .sort((a, b) => (Number(b.priority) || 0) - (Number(a.priority) || 0));
  };

  // ---- drawing shared by the regions ----
  c.avatar = (url, name, extra = '') => {
    const src = imageAddress(url, IMAGE_HOSTS);
    if (src) return `<span${attrs({ class: `person-avatar ${extra}`.trim() })}><img${attrs({ src, alt: '', referrerpolicy: 'no-referrer' })}></span>`;
    const first = Array.from(String(name || '').trim())[0] || '·';
    return `<span${attrs({ class: `person-avatar ${extra}`.trim() })}>${ctx.esc(first)}</span>`;
  };

  c.pagingFooter = (kind, s, inView) => {
    const ps = kind === 'messages' ? c.paging.state(c.messagesPagingKey(s)) : c.paging.state(c.sessionsPagingKey());
    const more = kind === 'messages' ? c.moreMessages(s) : c.moreSessions(inView);
    const action = kind === 'messages' ? 'chat-more-messages' : 'chat-more-sessions';
    let label;
    if (ps.pending) label = '正在加载…';
    else if (ps.error) label = '加载失败，点击重试';
    else if (more) label = kind === 'messages' ? '更早的消息' : '继续加载';
    else label = kind === 'messages' ? '已到最早消息' : '已显示全部会话';
    const body = ps.pending || ps.error || more
      ? ctx.btn(action, label, '', ps.pending ? 'disabled' : '', 'small') : ctx.esc(label);
    return `<div${attrs({ class: 'chat-page-status', role: 'status', title: ps.error || false })}>${body}</div>`;
  };

  // Swaps a mounted region only when its markup changed. `offsets`: the
  // region's scroll position read before the refresh wrote anything; reading
  // it between writes would lay the page out each time.
  c.swap = (id, markup, offsets) => {
    const node = c.el(id);
    if (!node || c.view.lastMarkup[id] === markup) return false;
    mount(node, markup);
    if (offsets && offsets[0]) node.scrollLeft = offsets[0];
    if (offsets && offsets[1]) node.scrollTop = offsets[1];
    return true;
  };

  c.renderIfShown = () => { if (c.chatShown()) ctx.render(); };

  return c;
}
