// The chat desk: the inbox of every shop's conversations, the thread, the
// composer with its side panel, and standalone chat windows. Everything shown
// comes from the workspace snapshot; news come only through the sync actions.
import { mount } from './vendor/components.js';
import { esc, attrs, imageAddress } from './format.js';
import { icon } from './icons.js';
import {
  TRADE_FILTERS, sessionTradeState, searchSession, chatTime, ruleMatches, quickSuggestions,
  OPEN_OUTCOME_WORDS, isOpenOutcome,
} from './chat-model.js';
import { ChatPaging } from './chat-paging.js';
import { readAsDataUrl, decodeImage } from './image-file.js';

const IMAGE_HOSTS = ['img.pellowcdn.example', 'pic.pellowcdn.example'];
const WEB_ORIGIN = 'https://www.pellow.example';
const PAGE_SIZE = 50;
const TICK_MS = 10_000;
const REFRESH_AFTER_MS = 60_000;
const MESSAGES_FRESH_MS = 30_000;
const DRAFT_DELAY_MS = 400;
const TEAR_OFF_PX = 28;
const IMAGE_LIMIT = 10 * 1024 * 1024;
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const EMOJI = ['😊', '😄', '👍', '🙏', '❤️', '🎉', '🤝', '👌', '😂', '🥰', '[送花]', '[握手]', '[抱拳]', '[微笑]', '[流泪]', '[赞]'];
export { OPEN_OUTCOME_WORDS, isOpenOutcome };
const unreadOf = (s) => Math.max(0, Number(s && s.unread) || 0);
const keyOf = (s) => `${s.id}|${s.accountId}`;
const messageText = (e) => (e && e.message !== undefined ? String(e.message) : String(e));

function uuid4() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Staff entries of a stored staff list: depth-first, capped in depth and count
// since the list is the marketplace's JSON as it came.
export function staffEntries(data) {
  const out = [];
  const walk = (value, depth) => {
    if (depth > 12 || out.length >= 200 || value === null || typeof value !== 'object') return;
    if (Array.isArray(value)) {
      for (const el of value) {
        if (out.length >= 200) return;
        if (el && typeof el === 'object' && !Array.isArray(el)
          && ['nick', 'userNick', 'customerName', 'customName'].some((k) => Object.hasOwn(el, k))) out.push(el);
        else walk(el, depth + 1);
      }
      return;
    }
    for (const v of Object.values(value)) if (v && typeof v === 'object') walk(v, depth + 1);
  };
  walk(data, 0);
  return out;
}

export function createChatDesk(ctx) {
  const { esc: escape, money, time, date, btn, api, toast, modal, closeModal, storage } = ctx;
  const state = () => ctx.state();
  const data = () => ctx.data();
  const wctx = () => ctx.windowContext();
  const isDetached = () => !!wctx();
  const isSingleChat = () => !!(wctx() && wctx().sessionId);
  const lists = (kind) => (Array.isArray(data()[kind]) ? data()[kind] : []);

  // Page state of the desk; none of it is stored.
  const desk = { filter: '全部', tab: 'quick', panel: false, group: '全部', query: '', emoji: false, suggestionIndex: 0, dismissed: false };
  const chatPaging = new ChatPaging(PAGE_SIZE);
  const historyPrepending = new Set();
  let chatRefreshing = false;
  let chatError = '';
  let lastChatRefresh = 0;
  const historyUpdated = new Map();
  const accountSessions = new Map();
  const composeBuffers = new Map();
  const sendAttempts = new Map();
  const mediaBuffers = new Map();
  let followUp = null;
  let shownKey = '';
  let fullContext = '';
  let lastMarkup = {};
  let draftTimer = null;
  let draftQueue = Promise.resolve();
  let tearOff = null;
  let audio = null;

  const shopKey = () => state().account || 'all';
  const contextKey = () => `${state().mode}|${shopKey()}|${isDetached() ? 'w' : 'm'}`;
  const chatShown = () => state().page === 'chat' && !!document.querySelector('.inbox');

  // ---- what is in view ----
  // A standalone window always runs in the live workspace, yet may hold a demo
  // shop: it shows its own shop whatever the mode, and a demo shop there stays
  // local like in the demo workspace.
  const modeShops = () => lists('accounts').filter((a) => a && (isDetached() ? a.id === wctx().accountId : a.mode === state().mode));
  const shopOf = (id) => lists('accounts').find((a) => a && a.id === id);
  const shopsInView = () => (shopKey() === 'all' ? modeShops() : modeShops().filter((a) => a.id === shopKey()));

  function shopFiltered() {
    const shops = new Map(shopsInView().map((a) => [a.id, a]));
    return lists('sessions').filter((s) => {
      if (!s) return false;
      const shop = shops.get(s.accountId);
      if (!shop) return false;
      return !Array.isArray(shop.sessionIds) || shop.sessionIds.includes(s.id);
    });
  }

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
  const metaOf = (s) => metaRecords(s)[0];
  const storedMessages = perConversation('messages');

  function filterAccepts(s) {
    const f = desk.filter;
    if (f === '全部') return true;
    if (f === '未读') return unreadOf(s) > 0;
    if (f === '已处理') { const m = metaOf(s); return !!(m && m.done); }
    return sessionTradeState(s, lists('orders')) === f;
  }

  function currentSessions() {
    const w = wctx();
    if (w && w.sessionId) return lists('sessions').filter((s) => s && s.accountId === w.accountId && s.id === w.sessionId);
    const snap = data();
    const rows = shopFiltered().filter((s) => searchSession(s, state().search, snap) && filterAccepts(s));
    const pinned = (s) => { const m = metaOf(s); return !!(m && m.pinned) || Number(s.topRank) > 0; };
    const sortKey = (s) => Number(s.sortTime) || Number(s.time) || 0;
    return rows
      .map((s, i) => ({ s, i, pin: pinned(s), at: sortKey(s) }))
      .sort((a, b) => (b.pin - a.pin) || (b.at - a.at) || (a.i - b.i))
      .map((x) => x.s);
  }

  const sessionsPagingKey = () => ['sessions', state().mode, shopKey(), state().search || '', desk.filter].join('|');
  const messagesPagingKey = (s) => `messages|${s.accountId}|${s.id}`;

  function selected(sessions) {
    const found = sessions.find((s) => keyOf(s) === state().session) || sessions[0] || null;
    state().session = found ? keyOf(found) : '';
    return found;
  }

  function messagesOf(s) {
    const ids = Array.isArray(s.recentMessageIds) ? new Set(s.recentMessageIds) : null;
    return storedMessages(s)
      .filter((m) => !ids || ids.has(m.id))
      .map((m, i) => ({ m, i }))
      .sort((a, b) => ((Number(a.m.time) || 0) - (Number(b.m.time) || 0)) || (a.i - b.i))
      .map((x) => x.m);
  }

  function itemOf(s) {
    const header = s.header || {};
    const cached = lists('items').find((i) => i && i.accountId === s.accountId && i.id === s.itemId);
    if (cached) return { ...cached, imageUrl: header.imageUrl || cached.imageUrl || s.itemImageUrl };
    if (s.itemImageUrl) {
      return { accountId: s.accountId, id: s.itemId, imageUrl: header.imageUrl || s.itemImageUrl, title: s.itemTitle || '会话关联商品' };
    }
    return null;
  }

  const isLive = (shop) => !!shop && shop.mode === 'live';

  function replyable(s) {
    if (!s) return false;
    const shop = shopOf(s.accountId);
    if (shop && shop.mode === 'demo') return true;
    return s.source === 'im' && s.sessionType === 1 && s.userType === 0 && s.peerType === 0 && s.notification !== true;
  }

  function moreSessions(inView) {
    if (isSingleChat()) return false;
    if (inView > chatPaging.state(sessionsPagingKey()).limit) return true;
    return shopsInView().some((a) => isLive(a) && !(a.sessionPage && a.sessionPage.hasMore === false));
  }

  const moreMessages = (s) => isLive(shopOf(s.accountId)) && !(s.messagePage && s.messagePage.hasMore === false);

  // ---- drawing ----
  function avatar(url, name, extra = '') {
    const src = imageAddress(url, IMAGE_HOSTS);
    if (src) return `<span${attrs({ class: `person-avatar ${extra}`.trim() })}><img${attrs({ src, alt: '', referrerpolicy: 'no-referrer' })}></span>`;
    const first = Array.from(String(name || '').trim())[0] || '·';
    return `<span${attrs({ class: `person-avatar ${extra}`.trim() })}>${escape(first)}</span>`;
  }

  function statusText(shop) {
    if (shop.status === 'online') return '在线';
    if (shop.mode === 'demo') return '演示账号';
    if (shop.status === 'expired') return '登录过期';
    return '待验证';
  }

  function shopUnread(shop) {
    return lists('sessions')
      .filter((s) => s && s.accountId === shop.id && (!Array.isArray(shop.sessionIds) || shop.sessionIds.includes(s.id)))
      .reduce((sum, s) => sum + unreadOf(s), 0);
  }

  function accountTabs() {
    const shops = modeShops();
    const chips = shops.map((a) => {
      const on = shopKey() === a.id || shops.length === 1;
      const unread = shopUnread(a);
      return `<div${attrs({ class: on ? 'account-chip selected' : 'account-chip', role: 'button', tabindex: '0', 'aria-pressed': on ? 'true' : 'false', 'data-chat-account': a.id, 'data-detach-account': a.id, title: `${a.name || ''} · 点击切换，向下拖出独立窗口` })}>`
        + `${avatar(a.avatarUrl, a.name)}<span class="chip-text"><b>${escape(a.name)}</b><small><i${attrs({ class: a.status === 'online' ? 'account-dot online' : 'account-dot' })}></i>${escape(statusText(a))}</small></span>`
        + `${unread > 0 ? `<em class="chip-unread">${escape(unread)}</em>` : ''}</div>`;
    }).join('');
    const ret = isDetached() ? btn('window-return', '返回工作台', 'arrow', '', 'return-main') : '';
    const all = !isDetached() && shops.length > 1
      ? `<div${attrs({ class: shopKey() === 'all' ? 'account-chip aggregate selected' : 'account-chip aggregate', role: 'button', tabindex: '0', 'data-chat-account': 'all' })}>全部账号</div>` : '';
    const add = isDetached() ? '' : btn('add-account', '添加账号', 'plus', '', 'add-chat-account');
    const tools = (isDetached() ? '' : '<span class="drag-hint">拖动账号可独立打开</span>')
      + btn('window-account', '独立窗口', '', 'title="将当前账号独立打开"', 'window-account')
      + btn('desk-settings', '', 'dots', 'aria-label="聊天设置" title="聊天设置"', 'icon-only');
    return `${ret}<div class="account-tab-list">${chips}${all}${add}</div><div class="account-tools">${tools}</div>`;
  }

  const demoView = () => state().mode === 'demo' || (isDetached() && (shopOf(wctx().accountId) || {}).mode === 'demo');

  function syncStatus(shops) {
    if (demoView()) return ['演示', '本地演示', false];
    if (chatRefreshing) return ['更新中', '正在读取最近会话…', false];
    if (chatError) return ['更新失败', chatError, true];
    const times = shops.map((a) => Number(a.sessionsSyncedAt) || 0);
    const at = times.length ? Math.min(...times) : 0;
    if (at > 0) return [`${time(at)} 更新`, `更新于 ${time(at)} · 每分钟自动刷新`, false];
    return ['待同步', '旧缓存 · 正在连接官方消息通道', false];
  }

  function listHeader(sessions) {
    const unread = sessions.reduce((sum, s) => sum + unreadOf(s), 0);
    const [text, tip, error] = syncStatus(shopsInView());
    return `<h2>消息${unread > 0 ? `<em class="unread-pill">${escape(unread)}</em>` : ''}</h2>`
      + `<span${attrs({ class: error ? 'chat-sync-status error' : 'chat-sync-status', title: tip })}>${escape(text)}</span>`
      + btn('sync-sessions', '', 'refresh', 'aria-label="更新最近会话" title="自动更新，也可点击刷新"', 'icon-only');
  }

  const sessionFilters = () => TRADE_FILTERS.map((f) =>
    `<button${attrs({ 'data-trade-filter': f, class: desk.filter === f ? 'selected' : false, 'aria-pressed': desk.filter === f ? 'true' : 'false' })}>${escape(f)}</button>`).join('');

  function sessionRow(s, on, multiShop, index) {
    const tradeTag = s.tradeStatus
      ? `<span${attrs({ class: String(s.tradeStyle) === '1' ? 'trade-tag trade-pending' : 'trade-tag trade-success' })}>${escape(s.tradeStatus)}</span>` : '';
    const unread = unreadOf(s);
    const face = s.notification === true ? `<span class="person-avatar notice">${icon('bell')}</span>` : avatar(s.avatarUrl, s.buyer, `tint-${index % 3}`);
    const item = itemOf(s);
    return `<div${attrs({ class: on ? 'session selected' : 'session', role: 'button', tabindex: '0', 'aria-pressed': on ? 'true' : 'false', 'data-session': s.id, 'data-account': s.accountId })}>`
      + `<span class="session-avatar">${face}${unread ? `<em class="session-unread">${escape(unread)}</em>` : ''}</span>`
      + `<span class="session-main"><span class="session-name"><b>${escape(s.buyer || `联系人 ${s.buyerId || ''}`)}</b>${tradeTag}</span>`
      + `<span class="session-text">${escape(s.lastText || '暂无消息摘要')}</span>`
      + `<span class="session-meta"><span>${escape(chatTime(s.time))}</span>${multiShop ? ctx.storeTag(s.accountId) : ''}${Number(s.topRank) > 0 ? '<span class="pinned-label">置顶</span>' : ''}</span></span>`
      + `${item ? `<span class="session-product">${ctx.productVisual(item)}</span>` : ''}</div>`;
  }

  function pagingFooter(kind, s, inView) {
    const ps = kind === 'messages' ? chatPaging.state(messagesPagingKey(s)) : chatPaging.state(sessionsPagingKey());
    const more = kind === 'messages' ? moreMessages(s) : moreSessions(inView);
    const action = kind === 'messages' ? 'chat-more-messages' : 'chat-more-sessions';
    let label;
    if (ps.pending) label = '正在加载…';
    else if (ps.error) label = '加载失败，点击重试';
    else if (more) label = kind === 'messages' ? '更早的消息' : '继续加载';
    else label = kind === 'messages' ? '已到最早消息' : '已显示全部会话';
    const body = ps.pending || ps.error || more
      ? btn(action, label, '', ps.pending ? 'disabled' : '', 'small') : escape(label);
    return `<div${attrs({ class: 'chat-page-status', role: 'status', title: ps.error || false })}>${body}</div>`;
  }

  function sessionScroll(sessions, sel) {
    const limit = chatPaging.state(sessionsPagingKey()).limit;
    const pos = sel ? sessions.indexOf(sel) : -1;
    const shown = sessions.slice(0, Math.max(limit, pos + 1));
    const multi = modeShops().length > 1;
    const rows = shown.map((s, i) => sessionRow(s, s === sel, multi, i)).join('');
    const none = state().search ? ['暂无会话', '没有匹配结果'] : ['暂无会话', '正在等待最近会话'];
    return (rows || ctx.empty(none[0], none[1])) + (isSingleChat() ? '' : pagingFooter('sessions', null, sessions.length));
  }

  function renderMessage(m, s, i, ordered) {
    const prev = i > 0 ? ordered[i - 1] : null;
    const stamp = i === 0 || (Number(m.time) || 0) - (Number(prev.time) || 0) > 300_000
      ? `<div class="message-timestamp">${escape(date(m.time))}</div>` : '';
    if (m.isTip) return `${stamp}<div${attrs({ class: 'message-tip', 'data-message-id': m.id })}>${escape(m.text)}</div>`;
    const shop = shopOf(s.accountId) || {};
    const mine = m.mine === true;
    const unknown = m.mine === undefined || m.mine === null;
    const sender = mine ? (shop.name || '我') : (m.sender || s.buyer || '联系人');
    const face = mine ? avatar(shop.avatarUrl, sender) : avatar(s.avatarUrl, sender);
    let body;
    if (m.card && m.card.title) {
      body = `<div class="message-card"><b>${escape(m.card.title)}</b><p>${escape(m.card.description)}</p>`
        + `${btn('official', `在官方查看${m.card.button ? ` · ${m.card.button}` : ''}`, '', attrs({ 'data-account': s.accountId }).trim(), 'card-button')}</div>`;
    } else if (m.imageUrl) {
      body = `<div class="chat-image">${ctx.productVisual({ accountId: s.accountId, id: `message-${m.id}`, imageUrl: m.imageUrl, title: '聊天图片' })}</div>`;
    } else {
      body = `<div class="bubble">${escape(m.text)}</div>`;
    }
    let under = '';
    if (mine) under = shop.mode === 'demo' ? '本地演示' : m.delivery === 'sent' ? '已发送' : '';
    return `${stamp}<div${attrs({ class: mine ? 'message mine' : 'message', 'data-message-id': m.id })}>${face}`
      + `<div class="message-body"><div class="message-sender">${escape(sender)}${unknown ? '<span class="unconfirmed">身份待确认</span>' : ''}</div>`
      + `${body}${under ? `<div class="message-delivery">${escape(under)}</div>` : ''}</div></div>`;
  }

  function messageList(s) {
    const ordered = messagesOf(s);
    const synced = s.messagesSyncedAt ? `<div class="chat-loaded">已加载 ${ordered.length} 条消息 · 更新于 ${escape(time(s.messagesSyncedAt))}</div>` : '';
    const body = ordered.length
      ? ordered.map((m, i) => renderMessage(m, s, i, ordered)).join('')
      : `<div class="chat-empty">${chatError ? '消息读取失败，请点右上角重试' : '正在读取最近聊天记录…'}</div>`;
    return pagingFooter('messages', s) + synced + body;
  }

  function conversationHead(s) {
    const shop = shopOf(s.accountId) || {};
    return `<div${attrs({ class: 'conversation-title', 'data-detach-session': s.id, title: '拖动联系人到独立窗口' })}><b>${escape(s.buyer || '联系人')}</b><small>${escape(shop.name)}</small></div>`
      + `<div class="conversation-tools">${btn('sync-messages', '', 'refresh', 'aria-label="更新消息" title="更新消息"', 'icon-only')}`
      + `${btn('desk-history', '', 'search', 'aria-label="查找聊天记录" title="查找聊天记录"', 'icon-only')}`
      + `${btn('window-chat', '', 'link', 'aria-label="独立聊天窗口" title="独立聊天窗口，也可拖动联系人标题"', 'icon-only window-chat')}`
      + `${btn('official', 'Pellow号', '', attrs({ 'data-account': s.accountId }).trim(), 'small')}</div>`;
  }

  function productBar(s) {
    const item = itemOf(s);
    if (!item) return '';
    const header = s.header || {};
    const price = header.price !== undefined && header.price !== null && header.price !== '' ? `¥${header.price}` : money(item.priceFen);
    return `${ctx.productVisual(item)}<span class="product-price">${escape(price)}</span>`
      + `<span class="product-title">${escape(header.subtitle || item.title)}</span>`
      + `${header.location ? `<span class="product-location">${escape(header.location)}</span>` : ''}`
      + `${header.status ? `<span class="chat-order-status">${escape(header.status)}</span>` : ''}`;
  }

  // ---- composer ----
  const draftOf = (s) => lists('drafts').find((d) => d && d.accountId === s.accountId && d.sessionId === s.id);
  const editorText = (s) => (composeBuffers.has(keyOf(s)) ? composeBuffers.get(keyOf(s)) : ((draftOf(s) || {}).text || ''));

  function composerTools() {
    return btn('desk-emoji', '', 'emoji', 'aria-label="表情" title="表情"', 'icon-only')
      + btn('desk-image', '', 'image', 'aria-label="选择图片" title="选择图片"', 'icon-only')
      + btn('desk-capture', '', 'capture', 'aria-label="截图" title="截图"', 'icon-only')
      + '<i class="tool-divider"></i>'
      + btn('desk-quick', '快捷回复', '', '', 'small text')
      + btn('desk-match', '匹配回复', '', '', 'small text')
      + '<span class="composer-tip">支持粘贴、拖入图片</span>';
  }

  function composeExtras(s) {
    let out = '';
    if (desk.emoji) out += `<div class="emoji-picker">${EMOJI.map((e) => `<span${attrs({ role: 'button', tabindex: '0', class: 'emoji', 'data-emoji': e })}>${escape(e)}</span>`).join('')}</div>`;
    const media = mediaBuffers.get(keyOf(s));
    if (media) {
      out += `<div class="image-preview"><img${attrs({ src: media.preview, alt: '待发送图片' })}><div><b>${escape(media.name)}</b>`
        + `<p>发送给 ${escape(s.buyer || '当前联系人')} · ${escape(media.width)} × ${escape(media.height)}</p>`
        + `<p${attrs({ class: media.error ? 'send-error' : false })}>${escape(media.error || '确认发送后上传图片')}</p>`
        + `${btn('desk-remove-image', '移除', '', media.pending ? 'disabled' : '', 'small')}`
        + `${btn('desk-send-image', media.pending ? '发送中…' : media.uncertain ? '结果待确认' : '发送图片', '', media.pending || media.uncertain ? 'disabled' : '', 'small primary')}</div></div>`;
    }
    return out + '<div id="reply-suggestions" class="suggestions"></div>';
  }

  function feedback(s) {
    const attempt = sendAttempts.get(keyOf(s));
    if (!attempt || !attempt.error) return '';
    return `<span class="send-error" role="status">${escape(attempt.error)}</span>`
      + (attempt.uncertain ? btn('retry-send', '已核对，重新发送', '', '', 'small') : '');
  }

  function sendLabel(attempt) {
    if (attempt && attempt.pending) return '发送中…';
    if (attempt && attempt.uncertain) return '结果待确认';
    return '发 送';
  }

  function composerFooter(s) {
    const shop = shopOf(s.accountId) || {};
    const demo = shop.mode === 'demo';
    const attempt = sendAttempts.get(keyOf(s));
    const hint = (demo ? '仅在本机演示' : `发送给 ${s.buyer || '当前联系人'}`) + ' · Enter 发送 / Shift + Enter 换行';
    const disabled = !!(attempt && (attempt.pending || attempt.uncertain)) || !editorText(s).trim();
    return `<span class="composer-hint">${escape(hint)}</span><span class="composer-buttons">${btn('save-draft', '保存草稿', '', '', 'small text')}`
      + `${btn(demo ? 'send-demo' : 'send-live', sendLabel(attempt), '', `aria-label="发送消息"${disabled ? ' disabled' : ''}`, 'primary send-button')}</span>`;
  }

  function composer(s) {
    if (!replyable(s)) {
      return `<div class="readonly-composer">${icon('bell')}<b>此会话仅供查看，不支持回复</b><p>请选择左侧的联系人发送消息。</p></div>`;
    }
    return `<div id="composer-tools" class="composer-tools quick-replies">${composerTools()}</div>`
      + `<div id="compose-extras" class="compose-extras">${composeExtras(s)}</div>`
      + `<textarea${attrs({ id: 'message-input', 'aria-label': '回复内容', placeholder: '输入消息，/ 唤起快捷回复；支持粘贴图片', maxlength: '4000' })}>${escape(editorText(s))}</textarea>`
      + `<div id="composer-feedback" class="composer-feedback">${feedback(s)}</div>`
      + `<div id="composer-footer" class="composer-footer">${composerFooter(s)}</div>`;
  }

  // ---- side panel ----
  function quickRows(s) {
    if (!s) return [];
    const own = lists('quickReplies').filter((q) => q && q.accountId === s.accountId);
    const rules = lists('rules').filter((r) => r && r.accountId === s.accountId && r.enabled !== false)
      .map((r) => ({ id: `rule:${r.id}`, name: r.name, text: r.reply, group: '规则回复', shortcut: '', keywords: r.keywords }));
    return own.concat(rules);
  }

  function relatedOrders(s) {
    return lists('orders').filter((o) => o && o.accountId === s.accountId && (o.sessionId === s.id
      || (s.buyerId && (o.peerId === s.buyerId || o.buyerId === s.buyerId))
      || (o.itemId && o.itemId === s.itemId && o.buyer && o.buyer === s.buyer)));
  }

  function matchingRules(s) {
    const latest = messagesOf(s).concat().filter((m) => m.mine === false);
    const last = latest.reduce((best, m) => (!best || (Number(m.time) || 0) > (Number(best.time) || 0) ? m : best), null);
    if (!last) return [];
    return lists('rules').filter((r) => r && r.accountId === s.accountId && ruleMatches(r, last.text))
      .sort((a, b) => (Number(b.priority) || 0) - (Number(a.priority) || 0));
  }

  const LAUNCH = [['quick', '回复', 'chat'], ['items', '商品', 'bag'], ['orders', '订单', 'box'], ['customer', '客户', 'store'], ['staff', '客服', 'headphones']];
  const TABS = [['staff', '客服'], ['quick', '快捷回复'], ['items', '商品'], ['orders', '订单'], ['customer', '客户']];

  const deskLauncher = () => LAUNCH.map(([tab, text, ic]) => {
    const on = desk.panel && desk.tab === tab;
    return `<span${attrs({ role: 'button', tabindex: '0', class: on ? 'launch active' : 'launch', 'data-desk-launch': tab, 'aria-expanded': on ? 'true' : 'false' })}>${icon(ic in { chat: 1, bag: 1, box: 1, store: 1 } ? ic : 'dots')}<span>${escape(text)}</span></span>`;
  }).join('');

  function quickBody(s) {
    const rows = quickRows(s);
    const groups = ['全部'];
    for (const r of rows) { const g = r.group || '未分组'; if (!groups.includes(g)) groups.push(g); }
    const matches = matchingRules(s);
    const banner = matches.length
      ? `<div class="match-banner"><b>匹配到 ${matches.length} 条回复</b><small>根据对方最近一条消息</small>${matches.slice(0, 3).map((r) => `<span${attrs({ role: 'button', tabindex: '0', class: 'suggest-button', 'data-suggest': r.reply || '' })}>${escape(r.name || r.reply)}</span>`).join('')}</div>` : '';
    const q = desk.query;
    const cards = rows.filter((r) => (desk.group === '全部' || (r.group || '未分组') === desk.group)
      && (!q || [r.name, r.text, r.shortcut].some((f) => String(f || '').includes(q))))
      .map((r) => `<div class="reply-card"><b>${escape(r.name)}</b><small>${escape(r.group || '未分组')}${r.shortcut ? ` · /${escape(r.shortcut)}` : ''}</small><p>${escape(r.text)}</p>`
        + `<span${attrs({ role: 'button', tabindex: '0', class: 'suggest-button', 'data-suggest': r.text || '' })}>插入回复</span>`
        + `${String(r.id).startsWith('rule:') ? '<small>来自回复规则</small>' : btn('desk-quick-edit', '编辑', '', attrs({ 'data-id': r.id }).trim(), 'small text')}</div>`).join('');
    const options = groups.map((g) => `<option${attrs({ value: g, selected: g === desk.group })}>${escape(g)}</option>`).join('');
    return `<div class="panel-heading"><h3>常用回复</h3>${btn('desk-quick-new', '新增', '', '', 'small')}</div>`
      + `<input${attrs({ id: 'desk-search', 'aria-label': '搜索快捷回复', placeholder: '搜索标题、内容或快捷码', value: q })}>`
      + `<select${attrs({ id: 'desk-group', 'aria-label': '快捷回复分组' })}>${options}</select>`
      + banner + (cards || '<p class="panel-hint">添加常用回复后，输入 / 即可快速调用。</p>')
      + btn('desk-rules', '管理关键词规则', '', '', 'small text');
  }

  function itemsBody(s) {
    const items = lists('items').filter((i) => i && i.accountId === s.accountId);
    items.sort((a, b) => (b.id === s.itemId) - (a.id === s.itemId));
    const cards = items.map((i) => `<div class="panel-item">${ctx.productVisual(i)}<div><b>${escape(i.title)}</b><span class="product-price">${escape(money(i.priceFen))}</span>`
      + `${btn('desk-item-insert', '推荐商品', '', attrs({ 'data-id': i.id }).trim(), 'small')}</div></div>`).join('');
    return `<div class="panel-heading"><h3>店铺商品</h3>${btn('sync-items', '同步', '', attrs({ 'data-account': s.accountId }).trim(), 'small')}</div>`
      + '<p class="panel-hint">点击商品可插入标题、价格和商品链接。</p>' + (cards || '<p class="panel-hint">暂未同步商品</p>');
  }

  function ordersBody(s) {
    const cards = relatedOrders(s).map((o) => `<div class="reply-card"><b>${escape(o.status)}</b><span class="product-price">${escape(money(o.amountFen ?? o.priceFen))}</span><p>${escape(o.title)}</p><small>订单号 ${escape(o.id)}</small>`
      + `${o.trackingNo ? `<small>${escape(o.logisticsCompany)} ${escape(o.trackingNo)}</small>` : ''}${btn('order-detail', '详情与操作', '', attrs({ 'data-id': o.id, 'data-account': o.accountId }).trim(), 'small')}</div>`).join('');
    return `<div class="panel-heading"><h3>关联订单</h3>${btn('desk-orders-sync', '刷新', '', '', 'small')}</div>`
      + `<div class="order-lookup"><input${attrs({ id: 'desk-order-id', 'aria-label': '输入订单号查询', placeholder: '输入订单号查询' })}>${btn('desk-order-query', '查询', '', '', 'small')}</div>`
      + (cards || '<p class="panel-hint">暂未缓存此联系人的订单。可刷新关联订单或输入订单号查询。</p>');
  }

  function customerBody(s) {
    const c = lists('customers').find((x) => x && x.accountId === s.accountId && x.id === s.buyerId) || {};
    const orders = relatedOrders(s);
    const total = orders.reduce((sum, o) => sum + (Number(o.amountFen ?? o.priceFen) || 0), 0);
    const meta = metaOf(s) || {};
    const tags = Array.isArray(c.tags) ? c.tags.join('，') : (c.tags || '');
    return `<div class="customer-head">${avatar(s.avatarUrl, s.buyer)}<div><b>${escape(s.buyer || '联系人')}</b><small>UID ${escape(s.buyerId)}</small></div></div>`
      + `<div class="customer-stats"><div><b>${escape(orders.length)}</b><small>已缓存订单</small></div><div><b>${escape(money(total))}</b><small>已缓存成交金额</small></div></div>`
      + `<label class="field">备注名<input${attrs({ id: 'desk-customer-name', placeholder: '便于识别的称呼', value: c.name || '' })}></label>`
      + `<label class="field">标签<input${attrs({ id: 'desk-customer-tags', placeholder: '例如：老客户，租赁', value: tags })}></label>`
      + `<label class="field">客户备注<textarea${attrs({ id: 'desk-customer-note', rows: '5', placeholder: '记录沟通偏好或跟进事项' })}>${escape(c.note || '')}</textarea></label>`
      + btn('desk-customer-save', '保存客户资料', '', '', 'primary') + '<p class="panel-hint">仅保存在本机，按店铺和联系人隔离。</p>'
      + btn('desk-done', meta.done ? '恢复待处理' : '标记已处理', '', '', 'small');
  }

  function staffBody(s) {
    const shop = shopOf(s.accountId) || {};
    const record = lists('staff').find((x) => x && x.accountId === s.accountId);
    const entries = record ? staffEntries(record.data) : [];
    const state3 = shop.status === 'online' ? '账号已连接' : shop.mode === 'demo' ? '演示账号' : '需要验证登录';
    const cards = entries.map((e) => `<div class="staff-card">${avatar('', e.customName || e.customerName || e.userNick || e.nick)}<div><b>${escape(e.customName || e.customerName || e.userNick || e.nick)}</b><small>${escape(e.liveStatus ?? e.status ?? '')}</small></div></div>`).join('');
    return `<div class="panel-heading"><h3>客服接待</h3>${btn('desk-staff-sync', '刷新', '', '', 'small')}</div>`
      + `<div class="staff-card">${avatar(shop.avatarUrl, shop.name)}<div><b>${escape(shop.name)}</b><small>${escape(state3)}</small></div></div>`
      + cards + `<p class="panel-hint">${record && !entries.length ? '当前账号未返回其他客服。' : '刷新可读取Pellow开放给当前账号的客服列表。'}</p>`
      + '<div class="panel-section"><h3>关键词回复</h3><p class="panel-hint">匹配对方消息，生成可编辑的回复建议。</p>'
      + `${btn('desk-match', '匹配最近消息', '', '', 'primary small')}${btn('desk-rules', '配置规则', '', '', 'small')}</div>`;
  }

  function deskBody(s) {
    if (!s) return ctx.empty('选择会话', '选择联系人后查看关联资料');
    switch (desk.tab) {
      case 'items': return itemsBody(s);
      case 'orders': return ordersBody(s);
      case 'customer': return customerBody(s);
      case 'staff': return staffBody(s);
      default: return quickBody(s);
    }
  }

  function deskPanel(s) {
    const tabs = TABS.map(([tab, text]) => `<span${attrs({ role: 'button', tabindex: '0', class: desk.tab === tab ? 'desk-tab selected' : 'desk-tab', 'data-desk-tab': tab })}>${escape(text)}</span>`).join('');
    return `<div class="panel-title"><b>会话工具</b>${btn('desk-toggle', '', 'close', 'aria-label="收起侧栏" title="收起侧栏"', 'icon-only')}</div>`
      + `<div class="desk-tabs">${tabs}</div><div id="desk-body" class="desk-body">${deskBody(s)}</div>`;
  }

  // ---- the page ----
  // Region id -> markup; the page swaps a region only when its markup changed.
  function regions() {
    const sessions = currentSessions();
    const sel = selected(sessions);
    const r = {
      'chat-tabs': accountTabs(),
      'chat-list-head': listHeader(sessions),
      'chat-filters': sessionFilters(),
      'chat-scroll': sessionScroll(sessions, sel),
      'chat-launcher': deskLauncher(),
      'chat-panel': deskPanel(sel),
      sel,
    };
    if (sel) {
      r['chat-head'] = conversationHead(sel);
      r['chat-product'] = productBar(sel);
      r['chat-messages'] = messageList(sel);
      r['chat-composer'] = composer(sel);
    }
    return r;
  }

  function conversationMarkup(r) {
    if (!r.sel) return ctx.empty('选择一个会话', '在左侧查看最近消息');
    return `<div id="chat-head" class="conversation-head">${r['chat-head']}</div>`
      + (r['chat-product'] ? `<div id="chat-product" class="conversation-product">${r['chat-product']}</div>` : '')
      + `<div id="chat-messages" class="message-list" role="log" aria-label="消息记录">${r['chat-messages']}</div>`
      + `<div id="chat-composer" class="composer">${r['chat-composer']}</div>`;
  }

  function inbox() {
    const r = regions();
    lastMarkup = r;
    shownKey = state().session;
    return `<div${attrs({ class: `inbox card ${desk.panel ? 'with-desk' : 'without-desk'}`, 'data-session': state().session })}>`
      + `<div id="chat-tabs" class="account-tabs">${r['chat-tabs']}</div>`
      + '<section class="session-list" aria-label="会话列表">'
      + `<div id="chat-list-head" class="list-label">${r['chat-list-head']}</div>`
      + `<label class="search chat-search" title="搜索联系人、订单、物流或备注">${icon('search')}<input${attrs({ id: 'search', placeholder: '搜索联系人、订单等', value: state().search || '' })}></label>`
      + `<div id="chat-filters" class="session-filters" role="group" aria-label="会话筛选">${r['chat-filters']}</div>`
      + `<div id="chat-scroll" class="session-scroll">${r['chat-scroll']}</div></section>`
      + `<section id="chat-conv" class="conversation" aria-label="聊天内容">${conversationMarkup(r)}</section>`
      + `<nav id="chat-launcher" class="desk-launcher" aria-label="聊天工具">${r['chat-launcher']}</nav>`
      + `<aside${attrs({ id: 'chat-panel', class: 'desk-panel', hidden: !desk.panel })}>${r['chat-panel']}</aside></div>`;
  }

  const el = (id) => document.getElementById(id);

  // `offsets`: the region's scroll position read before the refresh wrote
  // anything; reading it between writes would lay the page out each time.
  function swap(id, markup, offsets) {
    const node = el(id);
    if (!node || lastMarkup[id] === markup) return false;
    mount(node, markup);
    if (offsets && offsets[0]) node.scrollLeft = offsets[0];
    if (offsets && offsets[1]) node.scrollTop = offsets[1];
    return true;
  }

  function scrollOffsets(id) {
    const node = el(id);
    return node ? [node.scrollLeft, node.scrollTop] : null;
  }

  function editor() { return el('message-input'); }

  // Updates the mounted page in place: unchanged regions, the editor and the
  // scroll positions survive every refresh.
  function refreshInbox() {
    const root = document.querySelector('.inbox');
    if (!root) return;
    const tabsAt = scrollOffsets('chat-tabs');
    const listAt = scrollOffsets('chat-scroll');
    const r = regions();
    root.classList.toggle('with-desk', desk.panel);
    root.classList.toggle('without-desk', !desk.panel);
    swap('chat-tabs', r['chat-tabs'], tabsAt);
    swap('chat-launcher', r['chat-launcher']);
    swap('chat-list-head', r['chat-list-head']);
    swap('chat-filters', r['chat-filters']);
    const panel = el('chat-panel');
    const focus = document.activeElement;
    const typingInPanel = panel && focus && panel.contains(focus) && /^(WA-INPUT|WA-TEXTAREA|INPUT|TEXTAREA)$/.test(focus.tagName);
    if (!typingInPanel) swap('chat-panel', r['chat-panel']);
    else r['chat-panel'] = lastMarkup['chat-panel'];
    if (panel) panel.hidden = !desk.panel;
    swap('chat-scroll', r['chat-scroll'], listAt);
    const search = el('search');
    if (search && search.value !== (state().search || '') && document.activeElement !== search) search.value = state().search || '';
    const conv = el('chat-conv');
    if (state().session !== shownKey || !!r.sel !== !!el('chat-head')) {
      if (conv) mount(conv, conversationMarkup(r));
      root.setAttribute('data-session', state().session);
      shownKey = state().session;
      lastMarkup = r;
      scrollChatToLatest();
    } else if (r.sel) {
      swap('chat-head', r['chat-head']);
      const product = el('chat-product');
      if (!r['chat-product'] && product) product.remove();
      else if (r['chat-product'] && !product) el('chat-head').insertAdjacentHTML('afterend', '<div id="chat-product" class="conversation-product"></div>');
      if (r['chat-product']) { lastMarkup['chat-product'] = product ? lastMarkup['chat-product'] : ''; swap('chat-product', r['chat-product']); }
      refreshMessages(r);
      refreshComposer(r);
      lastMarkup = r;
    } else {
      lastMarkup = r;
    }
    updateNavBadge();
  }

  function refreshMessages(r) {
    const list = el('chat-messages');
    if (!list || lastMarkup['chat-messages'] === r['chat-messages']) return;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 60 && !historyPrepending.has(state().session);
    const offset = list.scrollTop;
    list.dataset.followLatest = atBottom ? '1' : '';
    const top = list.getBoundingClientRect().top;
    let anchorId = null;
    let anchorGap = 0;
    for (const m of list.querySelectorAll('[data-message-id]')) {
      const box = m.getBoundingClientRect();
      if (box.bottom > top) { anchorId = m.getAttribute('data-message-id'); anchorGap = box.top - top; break; }
    }
    mount(list, r['chat-messages']);
    if (atBottom) { list.scrollTop = list.scrollHeight; return; }
    const anchor = anchorId ? Array.from(list.querySelectorAll('[data-message-id]')).find((m) => m.getAttribute('data-message-id') === anchorId) : null;
    if (anchor) list.scrollTop += anchor.getBoundingClientRect().top - list.getBoundingClientRect().top - anchorGap;
    else list.scrollTop = offset;
  }

  function refreshComposer(r) {
    const box = el('chat-composer');
    if (!box) return;
    const oldEditor = editor();
    const hasNew = r['chat-composer'].includes('id="message-input"');
    if (!oldEditor || !hasNew) { swap('chat-composer', r['chat-composer']); return; }
    const s = r.sel;
    const value = editorText(s);
    if (oldEditor.value !== value) oldEditor.value = value;
    const parts = { 'composer-tools': composerTools(), 'compose-extras': composeExtras(s), 'composer-feedback': feedback(s), 'composer-footer': composerFooter(s) };
    for (const [id, markup] of Object.entries(parts)) {
      const node = el(id);
      if (node && node.dataset.markup !== markup) { mount(node, markup); node.dataset.markup = markup; }
    }
    updateSendControl();
  }

  function updateNavBadge() {
    const total = shopFiltered().reduce((sum, s) => sum + unreadOf(s), 0);
    const nav = document.querySelector('[data-page="chat"]');
    if (!nav) return;
    let em = nav.querySelector('em');
    if (total > 0) {
      if (!em) { em = document.createElement('em'); nav.appendChild(em); }
      em.textContent = String(total);
    } else if (em) em.remove();
  }

  function updateSendControl() {
    const s = selectedConversation();
    const button = document.querySelector('.send-button');
    const ed = editor();
    if (!s || !button || !ed) return;
    const attempt = sendAttempts.get(keyOf(s));
    button.disabled = !!(attempt && (attempt.pending || attempt.uncertain)) || !String(ed.value || '').trim();
  }

  function updateImageControl() {
    const s = selectedConversation();
    const button = document.querySelector('[data-action="desk-send-image"]');
    if (!s || !button) return;
    const media = mediaBuffers.get(keyOf(s));
    button.disabled = !media || media.pending || media.uncertain;
  }

  function selectedConversation() {
    const [id, accountId] = String(state().session || '').split('|');
    return lists('sessions').find((s) => s && s.id === id && s.accountId === accountId) || null;
  }

  // ---- scrolling ----
  function scrollChatToLatest() {
    const list = el('chat-messages');
    if (list) list.dataset.followLatest = '1';
    const settled = Promise.all(Array.from(document.querySelectorAll('.inbox *'))
      .filter((n) => n.updateComplete).map((n) => n.updateComplete));
    settled.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
      const now = el('chat-messages');
      if (now && now.isConnected) { now.scrollTop = now.scrollHeight; now.dataset.followLatest = '1'; }
    })));
  }

  function focusComposer() {
    const ed = editor();
    if (!ed) return;
    Promise.resolve(ed.updateComplete).then(() => { if (ed.isConnected) ed.focus({ preventScroll: true }); });
  }

  function layoutChatHeader() {
    const tabs = el('chat-tabs');
    const bar = document.querySelector('.topbar');
    if (tabs && bar && !isDetached()) bar.insertBefore(tabs, bar.querySelector('.top-actions'));
    const chip = document.querySelector('.account-chip.selected');
    if (chip && chip.scrollIntoView) chip.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // ---- refresh cycle ----
  const renderIfShown = () => { if (chatShown()) ctx.render(); };

  async function snapshotInto() {
    await ctx.reload();
  }

  async function updateChat({ sessions = true, force = false } = {}) {
    if (!ctx.connected() || state().page !== 'chat' || state().mode !== 'live' || demoView() || chatRefreshing) return;
    const before = new Map(lists('sessions').filter(Boolean).map((s) => [keyOf(s), unreadOf(s)]));
    const sel = selectedConversation() || currentSessions()[0] || null;
    if (!sessions && !force && sel && Date.now() - (historyUpdated.get(keyOf(sel)) || 0) < MESSAGES_FRESH_MS) return;
    if (!sessions && !sel) return;
    chatRefreshing = true;
    chatError = '';
    const status = document.querySelector('.chat-sync-status');
    if (status) status.textContent = '正在读取最近消息…';
    const mode = state().mode;
    let fetched = null;
    let failure = null;
    try {
      if (sessions) {
        for (const shop of shopsInView()) await api('sync_sessions', { accountId: shop.id });
        await snapshotInto();
        lastChatRefresh = Date.now();
      }
      if (state().page === 'chat' && state().mode === mode) {
        const target = selectedConversation() || currentSessions()[0] || null;
        if (target) {
          await api('sync_messages', { accountId: target.accountId, sessionId: target.id });
          historyUpdated.set(keyOf(target), Date.now());
          fetched = keyOf(target);
        }
        await snapshotInto();
      }
    } catch (e) {
      chatError = messageText(e);
      lastChatRefresh = Date.now();
      try { await snapshotInto(); } catch (again) { failure = again; }
    } finally {
      chatRefreshing = false;
    }
    if (!chatError) {
      const risen = lists('sessions').some((s) => s && before.has(keyOf(s)) && unreadOf(s) > before.get(keyOf(s)) && soundOn(s.accountId));
      if (risen) playChatSound();
    }
    if (chatShown()) {
      ctx.render();
      if (!chatError && state().session && state().session !== fetched) {
        followUp = () => updateChat({ sessions: false });
      }
    }
    // The follow-up reports nothing itself: its failure shows in the sync status.
    if (followUp) { const next = followUp; followUp = null; quietly(next()); }
    if (failure) throw failure;
    if (chatError) throw new Error(chatError);
  }

  const quietly = (p) => { Promise.resolve(p).catch(() => {}); };

  function settingsOf(accountId) {
    const rec = lists('chatSettings').find((c) => c && c.accountId === accountId);
    return { suggest: rec ? rec.suggest !== false : true, sound: rec ? rec.sound === true : false };
  }
  const soundOn = (accountId) => settingsOf(accountId).sound;

  function playChatSound() {
    try {
      if (!audio) audio = new AudioContext();
      audio.resume();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 660;
      gain.gain.setValueAtTime(0.035, audio.currentTime);
      gain.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.18);
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.18);
    } catch { /* no sound device: ignore */ }
  }

  setInterval(() => {
    if (document.visibilityState !== 'visible' || ctx.isBusy()) return;
    if (Date.now() - lastChatRefresh <= REFRESH_AFTER_MS) return;
    if (chatError.startsWith('AUTH:') || chatError.startsWith('RISK:')) return;
    quietly(updateChat());
  }, TICK_MS);

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && Date.now() - lastChatRefresh > REFRESH_AFTER_MS) quietly(updateChat());
  });

  // ---- paging ----
  async function loadOlderSessions(retry = false) {
    if (!chatShown() || chatRefreshing) return;
    const inView = currentSessions().length;
    if (!moreSessions(inView)) return;
    const key = sessionsPagingKey();
    const shops = shopsInView().filter(isLive);
    const ps = chatPaging.state(key);
    if (ps.pending || (ps.error && !retry)) return;
    const load = chatPaging.load(key, async (s) => {
      if (inView > s.limit) { s.limit += PAGE_SIZE; return; }
      const failures = [];
      for (const shop of shops) {
        if (shop.sessionPage && shop.sessionPage.hasMore === false) continue;
        try { await api('sync_sessions_more', { accountId: shop.id }); } catch (e) { failures.push(`${shop.name}：${messageText(e)}`); }
      }
      await snapshotInto();
      s.limit += PAGE_SIZE;
      if (failures.length) throw new Error(failures.join('；'));
    }, { retry });
    renderIfShown();
    await load;
    renderIfShown();
  }

  async function loadOlderMessages(retry = false) {
    const s = selectedConversation();
    if (!chatShown() || !s || !moreMessages(s) || chatRefreshing) return;
    const key = messagesPagingKey(s);
    const ps = chatPaging.state(key);
    if (ps.pending || (ps.error && !retry)) return;
    historyPrepending.add(keyOf(s));
    const load = chatPaging.load(key, async () => {
      await api('sync_messages_more', { accountId: s.accountId, sessionId: s.id });
      await snapshotInto();
    }, { retry });
    renderIfShown();
    await load;
    renderIfShown();
    historyPrepending.delete(keyOf(s));
  }

  // ---- selection ----
  async function selectConversation(id, accountId) {
    state().session = `${id}|${accountId}`;
    try {
      await api('read_local', { accountId, sessionId: id });
      const rec = lists('sessions').find((s) => s && s.id === id && s.accountId === accountId);
      if (rec) rec.unread = 0;
    } catch (e) {
      toast(messageText(e), true);
    }
    ctx.render();
    focusComposer();
    quietly(updateChat({ sessions: false }));
  }

  function switchChatAccount(key) {
    if (isDetached() && key !== wctx().accountId) return;
    accountSessions.set(shopKey(), state().session);
    state().account = key;
    state().session = accountSessions.get(key) || '';
    state().search = '';
    desk.filter = '全部';
    chatError = '';
    if (!isDetached()) storage.set('chat-account-' + state().mode, key);
    ctx.render();
    quietly(updateChat());
  }

  // ---- sending ----
  function requireReplyable(text) {
    const s = selectedConversation();
    if (!s || !replyable(s)) throw new Error(text);
    return s;
  }

  async function sendText(retry) {
    const s = requireReplyable('系统通知不可回复，请选择联系人');
    const key = keyOf(s);
    const ed = editor();
    const text = ed ? String(ed.value ?? '') : editorText(s);
    const current = sendAttempts.get(key);
    if (!text.trim() || (current && current.pending)) return;
    if (!retry && current && current.uncertain) throw new Error('请先核对上一条消息的发送结果');
    const requestId = uuid4();
    composeBuffers.set(key, text);
    sendAttempts.set(key, { pending: true, text, requestId, error: '', uncertain: false });
    ctx.render();
    focusComposer();
    try {
      await api('send_text', { accountId: s.accountId, sessionId: s.id, text, requestId });
    } catch (e) {
      const error = messageText(e);
      sendAttempts.set(key, { pending: false, text, requestId, error, uncertain: isOpenOutcome(error) });
      await ctx.reload().catch(() => ctx.render());
      throw e;
    }
    if (!composeBuffers.has(key) || composeBuffers.get(key) === text) composeBuffers.set(key, '');
    sendAttempts.delete(key);
    await ctx.reload();
    if (state().session === key) scrollChatToLatest();
    toast('已发送');
  }

  async function saveOrDemo(kind) {
    const s = selectedConversation();
    if (!s) return;
    const ed = editor();
    const text = String(ed ? ed.value ?? '' : editorText(s)).trim();
    if (!text) throw new Error('先写一条回复吧');
    await api(kind === 'draft' ? 'draft_save' : 'demo_send', { accountId: s.accountId, sessionId: s.id, text });
    composeBuffers.delete(keyOf(s));
    await ctx.reload();
    toast(kind === 'draft' ? '草稿已保存' : '演示消息已保存到本机');
  }

  async function prepareImage(file) {
    const s = requireReplyable('请选择可回复的联系人');
    const key = keyOf(s);
    const existing = mediaBuffers.get(key);
    if (existing && existing.pending) throw new Error('正在发送图片，请稍候');
    if (!file || file.size > IMAGE_LIMIT || !IMAGE_TYPES.includes(file.type)) throw new Error('请选择 10 MB 以内的 PNG、JPEG、GIF 或 WebP 图片');
    const preview = await readAsDataUrl(file, '图片读取失败');
    const img = await decodeImage(preview, '图片格式无法读取');
    if (!img.naturalWidth || img.naturalWidth > 20000 || img.naturalHeight > 20000) throw new Error('图片尺寸过大');
    mediaBuffers.set(key, {
      name: file.name || '粘贴的图片', preview, width: img.naturalWidth, height: img.naturalHeight,
      base64: preview.slice(preview.indexOf(',') + 1), pending: false, error: '', uncertain: false, uploaded: null,
    });
    if (state().session === key) ctx.render();
  }

  async function sendImage() {
    const s = requireReplyable('请选择可回复的联系人');
    const key = keyOf(s);
    const media = mediaBuffers.get(key);
    if (!media || media.pending || media.uncertain) return;
    media.pending = true;
    media.error = '';
    ctx.render();
    try {
      if ((shopOf(s.accountId) || {}).mode === 'demo') {
        await api('demo_image', { accountId: s.accountId, sessionId: s.id, imageUrl: media.preview });
      } else {
        if (!media.uploaded) {
          media.uploaded = await api('upload_image', { accountId: s.accountId, sessionId: s.id, base64: media.base64, width: media.width, height: media.height });
        }
        await api('send_image', { accountId: s.accountId, sessionId: s.id, image: media.uploaded, requestId: uuid4() });
      }
    } catch (e) {
      media.pending = false;
      media.error = messageText(e);
      media.uncertain = isOpenOutcome(media.error);
      ctx.render();
      throw e;
    }
    mediaBuffers.delete(key);
    await ctx.reload();
    if (state().session === key) { scrollChatToLatest(); focusComposer(); }
    toast('图片已发送');
  }

  // ---- suggestions ----
  let suggestionRows = [];

  function suggestions() {
    const s = selectedConversation();
    const ed = editor();
    if (!s || !ed || desk.dismissed) return [];
    const text = String(ed.value || '');
    if (!text.startsWith('/') && (!settingsOf(s.accountId).suggest || text.trim().length < 2)) return [];
    return quickSuggestions(quickRows(s), text);
  }

  function refreshSuggestions() {
    desk.dismissed = false;
    drawSuggestions();
  }

  function drawSuggestions() {
    suggestionRows = suggestions();
    if (desk.suggestionIndex >= suggestionRows.length) desk.suggestionIndex = Math.max(0, suggestionRows.length - 1);
    const box = el('reply-suggestions');
    if (!box) return;
    box.innerHTML = suggestionRows.length
      ? `<div role="listbox" aria-label="快捷回复建议">${suggestionRows.map((r, i) => `<div${attrs({ role: 'option', class: i === desk.suggestionIndex ? 'suggestion active' : 'suggestion', 'aria-selected': i === desk.suggestionIndex ? 'true' : 'false', 'data-suggest': r.text || '' })}><b>${escape(r.name)}</b><small>${escape(r.text)}</small></div>`).join('')}</div><p class="suggestion-hint">↑ ↓ 选择 · Tab 插入 · Esc 关闭</p>`
      : '';
  }

  function handleComposerKey(ev) {
    if (!suggestionRows.length || ev.isComposing || ev.keyCode === 229) return false;
    const ed = editor();
    const slash = ed && String(ed.value || '').startsWith('/');
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      const n = suggestionRows.length;
      desk.suggestionIndex = (desk.suggestionIndex + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
      drawSuggestions();
      ev.preventDefault();
      return true;
    }
    if (ev.key === 'Escape') { desk.dismissed = true; drawSuggestions(); ev.preventDefault(); return true; }
    if (ev.key === 'Tab' || (ev.key === 'Enter' && !ev.shiftKey && slash)) {
      const row = suggestionRows[desk.suggestionIndex];
      desk.dismissed = true;
      insertReply(row ? row.text || '' : '', true);
      drawSuggestions();
      ev.preventDefault();
      return true;
    }
    return false;
  }

  function insertReply(text, replace = true) {
    const ed = editor();
    const s = selectedConversation();
    if (!ed || !s) { toast('请选择可回复的联系人', true); return; }
    const input = ed.input || ed.textarea || null;
    if (replace || !input) {
      ed.value = replace ? text : String(ed.value || '') + text;
    } else {
      const start = input.selectionStart ?? ed.value.length;
      const end = input.selectionEnd ?? start;
      ed.value = String(ed.value).slice(0, start) + text + String(ed.value).slice(end);
      Promise.resolve(ed.updateComplete).then(() => input.setSelectionRange(start + text.length, start + text.length));
    }
    composeBuffers.set(keyOf(s), String(ed.value));
    updateSendControl();
    focusComposer();
  }

  // ---- standalone windows ----
  async function openChatWindow(shopId, sessionId = '', point = null) {
    let shop = shopId && shopId !== 'all' ? shopId : '';
    if (!shop) { const s = selectedConversation(); shop = s ? s.accountId : ((ctx.visibleAccounts()[0] || {}).id || ''); }
    if (!shop) throw new Error('请先添加账号');
    let draft = '';
    if (sessionId) {
      const key = `${sessionId}|${shop}`;
      draft = composeBuffers.has(key) ? composeBuffers.get(key)
        : ((lists('drafts').find((d) => d && d.accountId === shop && d.sessionId === sessionId) || {}).text || '');
    }
    const payload = { accountId: shop, sessionId: sessionId || '', draft };
    if (point) { payload.x = point.x; payload.y = point.y; }
    await api('window_open', payload);
    toast(sessionId ? '会话已独立打开' : '账号已独立打开');
  }

  // Draft stores of one window run one after another, so an older text never
  // lands after a newer one.
  function persistWindowDrafts() {
    const w = wctx();
    if (!w) return Promise.resolve();
    const run = draftQueue.then(async () => {
      for (const [key, text] of Array.from(composeBuffers.entries())) {
        const [sessionId, accountId] = key.split('|');
        if (accountId !== w.accountId) continue;
        await api('draft_store', { accountId, sessionId, text });
      }
    });
    draftQueue = run.catch(() => {});
    return run;
  }

  function armDraftTimer() {
    if (!isDetached()) return;
    clearTimeout(draftTimer);
    draftTimer = setTimeout(() => {
      draftTimer = null;
      persistWindowDrafts().catch((e) => toast(messageText(e), true));
    }, DRAFT_DELAY_MS);
  }

  function onPointerDown(ev) {
    if (ev.button !== 0 || isSingleChat() || state().page !== 'chat') return;
    const target = ev.target instanceof Element ? ev.target : null;
    const origin = target && target.closest('[data-detach-account], [data-detach-session]');
    if (!origin || target.closest('[data-action]')) return;
    const sel = selectedConversation();
    const aid = origin.getAttribute('data-detach-account') || (sel ? sel.accountId : '');
    if (!aid) return;
    ev.preventDefault();
    tearOff = { origin, id: ev.pointerId, x: ev.clientX, y: ev.clientY, aid, sid: origin.getAttribute('data-detach-session') || '', active: false };
    try { origin.setPointerCapture(ev.pointerId); } catch { /* pointer already gone */ }
  }

  function onPointerMove(ev) {
    if (!tearOff || ev.pointerId !== tearOff.id) return;
    if (Math.hypot(ev.clientX - tearOff.x, ev.clientY - tearOff.y) <= TEAR_OFF_PX) return;
    tearOff.active = true;
    document.body.classList.add('tearing-off');
    let hint = document.getElementById('tear-off-hint');
    if (!hint) {
      hint = document.createElement('div');
      hint.id = 'tear-off-hint';
      hint.textContent = '松开，在独立窗口打开';
      document.body.appendChild(hint);
    }
    hint.style.left = `${Math.min(Math.max(ev.clientX + 12, 8), window.innerWidth - 230)}px`;
    hint.style.top = `${Math.min(Math.max(ev.clientY + 12, 8), window.innerHeight - 50)}px`;
  }

  function onPointerEnd(ev, cancelled) {
    if (!tearOff || ev.pointerId !== tearOff.id) return;
    const g = tearOff;
    tearOff = null;
    const hint = document.getElementById('tear-off-hint');
    if (hint) hint.remove();
    document.body.classList.remove('tearing-off');
    try { if (g.origin.hasPointerCapture(ev.pointerId)) g.origin.releasePointerCapture(ev.pointerId); } catch { /* gone */ }
    if (!g.active) return;
    ctx.suppressClicks(500);
    if (!cancelled) openChatWindow(g.aid, g.sid, { x: ev.screenX, y: ev.screenY }).catch((e) => toast(messageText(e), true));
  }

  document.addEventListener('pointerdown', onPointerDown);
  document.addEventListener('pointermove', onPointerMove);
  document.addEventListener('pointerup', (ev) => onPointerEnd(ev, false));
  document.addEventListener('pointercancel', (ev) => onPointerEnd(ev, true));

  // ---- plain clicks (outside the one-command rule) ----
  let suppressUntil = 0;
  const origSuppress = ctx.suppressClicks;
  ctx.suppressClicks = (ms) => { suppressUntil = Date.now() + ms; origSuppress(ms); };

  function onPlainClick(ev) {
    if (Date.now() < suppressUntil || !ctx.connected() || state().page !== 'chat') return;
    const target = ev.target instanceof Element ? ev.target : null;
    if (!target || target.closest('wa-button')) return;
    const row = target.closest('[data-session][data-account]');
    if (row && row.classList.contains('session')) { quietly(selectConversation(row.getAttribute('data-session'), row.getAttribute('data-account'))); return; }
    const chip = target.closest('[data-chat-account]');
    if (chip) { switchChatAccount(chip.getAttribute('data-chat-account')); return; }
    const launch = target.closest('[data-desk-launch]');
    if (launch) {
      const tab = launch.getAttribute('data-desk-launch');
      if (desk.panel && desk.tab === tab) desk.panel = false; else { desk.panel = true; desk.tab = tab; }
      ctx.render();
      return;
    }
    const tab = target.closest('[data-desk-tab]');
    if (tab) { desk.panel = true; desk.tab = tab.getAttribute('data-desk-tab'); ctx.render(); return; }
    const emoji = target.closest('[data-emoji]');
    if (emoji) { insertReply(emoji.getAttribute('data-emoji'), false); desk.emoji = false; ctx.render(); return; }
    const suggest = target.closest('[data-suggest]');
    if (suggest) { insertReply(suggest.getAttribute('data-suggest'), true); desk.dismissed = true; ctx.render(); }
  }
  document.addEventListener('click', onPlainClick);

  // Scrolling asks for older pages.
  document.addEventListener('scroll', (ev) => {
    const t = ev.target;
    if (!(t instanceof Element)) return;
    if (t.id === 'chat-messages') {
      t.dataset.followLatest = t.scrollHeight - t.scrollTop - t.clientHeight < 60 ? '1' : '';
      if (t.scrollTop < 80 && t.scrollHeight - t.clientHeight > 100 && !t.dataset.followLatest) quietly(loadOlderMessages());
    } else if (t.id === 'chat-scroll') {
      if (t.scrollTop > 0 && t.scrollHeight - t.scrollTop - t.clientHeight < 180) quietly(loadOlderSessions());
    }
  }, true);
  document.addEventListener('wheel', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const sessions = t && t.closest('#chat-scroll');
    const messages = t && t.closest('#chat-messages');
    if (sessions && ev.deltaY > 0 && sessions.scrollHeight - sessions.scrollTop - sessions.clientHeight < 180) quietly(loadOlderSessions());
    if (messages && ev.deltaY < 0 && messages.scrollTop < 80) quietly(loadOlderMessages());
  }, { passive: true });
  document.addEventListener('load', (ev) => {
    const img = ev.target;
    const list = img instanceof HTMLImageElement ? img.closest('#chat-messages') : null;
    if (list && list.dataset.followLatest) requestAnimationFrame(() => { if (list.isConnected && list.dataset.followLatest) list.scrollTop = list.scrollHeight; });
  }, true);

  // Paste and drop of pictures into the composer.
  document.addEventListener('paste', (ev) => {
    if (!ev.target || !(ev.target instanceof Element) || !ev.target.closest('#message-input')) return;
    const file = Array.from((ev.clipboardData && ev.clipboardData.items) || [])
      .find((i) => i.kind === 'file' && String(i.type).startsWith('image/'));
    if (!file) return;
    ev.preventDefault();
    prepareImage(file.getAsFile()).catch((e) => toast(messageText(e), true));
  }, true);
  document.addEventListener('dragover', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('#chat-composer') && ev.dataTransfer && Array.from(ev.dataTransfer.types).includes('Files')) ev.preventDefault();
  });
  document.addEventListener('drop', (ev) => {
    if (!(ev.target instanceof Element) || !ev.target.closest('#chat-composer')) return;
    const file = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
    if (!file) return;
    ev.preventDefault();
    prepareImage(file).catch((e) => toast(messageText(e), true));
  });

  function pickImage() {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = IMAGE_TYPES.join(',');
    input.hidden = true;
    const done = () => input.remove();
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      done();
      if (file) prepareImage(file).catch((e) => toast(messageText(e), true));
    });
    input.addEventListener('cancel', done);
    document.body.appendChild(input);
    input.click();
  }

  // ---- commands ----
  const NO_SESSION_OK = new Set(['desk-toggle', 'desk-quick', 'desk-emoji', 'desk-rules', 'desk-image', 'desk-capture', 'desk-remove-image', 'desk-send-image', 'desk-settings', 'desk-settings-save']);

  function fieldValue(id) {
    const f = el(id);
    return f ? String(f.value ?? '') : '';
  }

  async function deskAction(name, target) {
    const s = selectedConversation();
    if (!s && !NO_SESSION_OK.has(name)) throw new Error('请先选择会话');
    switch (name) {
      case 'desk-toggle': desk.panel = !desk.panel; ctx.render(); return;
      case 'desk-quick': desk.panel = true; desk.tab = 'quick'; ctx.render(); return;
      case 'desk-emoji': desk.emoji = !desk.emoji; ctx.render(); return;
      case 'desk-rules': state().page = 'rules'; state().search = ''; ctx.render(); return;
      case 'desk-image': requireReplyable('请选择可回复的联系人'); pickImage(); return;
      case 'desk-capture': {
        const reply = await api('capture_image', {});
        if (reply && reply.clipboard === true) toast('截图后在输入框粘贴图片（Ctrl+V）');
        return;
      }
      case 'desk-remove-image': {
        const key = s ? keyOf(s) : '';
        const media = mediaBuffers.get(key);
        if (media && !media.pending) mediaBuffers.delete(key);
        ctx.render();
        return;
      }
      case 'desk-send-image': await sendImage(); return;
      case 'desk-done': {
        const meta = metaOf(s) || {};
        await api('session_meta_save', { accountId: s.accountId, sessionId: s.id, pinned: !!meta.pinned, done: !meta.done });
        await ctx.reload();
        toast('处理状态已保存');
        return;
      }
      case 'desk-history': {
        const rows = storedMessages(s).slice()
          .sort((a, b) => (Number(a.time) || 0) - (Number(b.time) || 0))
          .map((m) => `<div${attrs({ class: 'history-row', 'data-text': String(m.text || '').toLowerCase() })}><small>${escape(date(m.time))} · ${escape(m.mine === true ? '我' : (s.buyer || '联系人'))}</small><p>${escape(m.text)}</p></div>`).join('');
        modal('查找聊天记录', `<label class="field">搜索聊天记录<input${attrs({ id: 'history-query', placeholder: '输入文字筛选已同步记录' })}></label><div class="history-list">${rows}</div>`, btn('close-modal', '关闭'));
        return;
      }
      case 'desk-match': {
        if (!s) throw new Error('请先选择会话');
        const matches = matchingRules(s);
        desk.panel = true;
        desk.tab = 'quick';
        ctx.render();
        toast(matches.length ? `匹配到 ${matches.length} 条回复，请选择插入` : '没有匹配的规则，可先配置关键词回复');
        return;
      }
      case 'desk-quick-new':
      case 'desk-quick-edit': {
        const id = name === 'desk-quick-edit' ? target.getAttribute('data-id') || '' : '';
        const q = id ? lists('quickReplies').find((x) => x && x.accountId === s.accountId && x.id === id) || {} : {};
        editingQuick = id;
        modal(id ? '编辑快捷回复' : '新增快捷回复',
          `<label class="field">标题<input${attrs({ id: 'quick-name', placeholder: '例如：发货时间', value: q.name || '' })}></label>`
          + `<label class="field">分组<input${attrs({ id: 'quick-group', placeholder: '例如：售前咨询', value: q.group || '' })}></label>`
          + `<label class="field">快捷码<input${attrs({ id: 'quick-code', placeholder: '输入 / 后可以用快捷码查找', value: q.shortcut || '' })}></label>`
          + `<label class="field">回复内容<textarea${attrs({ id: 'quick-text', rows: '5' })}>${escape(q.text || '')}</textarea></label>`,
          (id ? btn('desk-quick-remove', '删除') : '') + btn('close-modal', '取消') + btn('desk-quick-save', '保存', '', '', 'primary'));
        return;
      }
      case 'desk-quick-save':
        await api('quick_save', { accountId: s.accountId, id: editingQuick, name: fieldValue('quick-name'), group: fieldValue('quick-group'), shortcut: fieldValue('quick-code'), text: fieldValue('quick-text') });
        closeModal();
        await ctx.reload();
        return;
      case 'desk-quick-remove':
        await api('quick_remove', { accountId: s.accountId, id: editingQuick });
        closeModal();
        await ctx.reload();
        return;
      case 'desk-customer-save':
        await api('customer_save', { accountId: s.accountId, sessionId: s.id, name: fieldValue('desk-customer-name'), tags: fieldValue('desk-customer-tags'), note: fieldValue('desk-customer-note') });
        // No render: the fields keep what was typed and where the caret is.
        await ctx.fetchData();
        toast('客户资料已保存');
        return;
      case 'desk-item-insert': {
        const item = lists('items').find((i) => i && i.accountId === s.accountId && i.id === target.getAttribute('data-id'));
        if (!item) return;
        insertReply(`${item.title || ''}\n${money(item.priceFen)}\n${WEB_ORIGIN}/item?id=${encodeURIComponent(item.id)}`, true);
        return;
      }
      case 'desk-orders-sync': {
        const reply = await api('sync_chat_orders', { accountId: s.accountId, sessionId: s.id });
        await ctx.reload();
        toast((reply && reply.notice) || '订单已更新');
        return;
      }
      case 'desk-order-query':
        await api('query_order', { accountId: s.accountId, orderId: fieldValue('desk-order-id'), sessionId: s.id });
        await ctx.reload();
        return;
      case 'desk-staff-sync':
        await api('sync_staff', { accountId: s.accountId });
        await ctx.reload();
        return;
      case 'desk-settings': {
        const shop = s ? s.accountId : shopKey() !== 'all' ? shopKey() : ((modeShops()[0] || {}).id || '');
        if (!shop) throw new Error('请先添加账号');
        settingsShop = shop;
        const cur = settingsOf(shop);
        modal('聊天设置',
          `<label class="field">输入时自动联想快捷回复<select id="setting-suggest"><option value="on"${cur.suggest ? ' selected' : ''}>开启</option><option value="off"${cur.suggest ? '' : ' selected'}>关闭（仍可输入 / 唤起）</option></select></label>`
          + `<label class="field">新消息提示音<select id="setting-sound"><option value="off"${cur.sound ? '' : ' selected'}>关闭</option><option value="on"${cur.sound ? ' selected' : ''}>开启</option></select></label>`
          + '<p class="panel-hint">按当前店铺保存；关键词建议需要人工确认发送。</p>',
          btn('close-modal', '取消') + btn('desk-settings-save', '保存', '', '', 'primary'));
        return;
      }
      case 'desk-settings-save': {
        const suggest = fieldValue('setting-suggest') !== 'off';
        const sound = fieldValue('setting-sound') === 'on';
        const before = settingsOf(settingsShop).sound;
        await api('chat_settings_save', { accountId: settingsShop, suggest, sound });
        if (sound && !before) playChatSound();
        closeModal();
        await ctx.reload();
        return;
      }
      default:
        throw new Error('此功能暂未开放');
    }
  }
  let editingQuick = '';
  let settingsShop = '';

  async function action(name, target) {
    if (name.startsWith('desk-')) { await deskAction(name, target); return true; }
    switch (name) {
      case 'sync-sessions':
        await updateChat({ force: true });
        return true;
      case 'sync-messages':
        await updateChat({ sessions: false, force: true });
        return true;
      case 'chat-more-sessions': await loadOlderSessions(true); return true;
      case 'chat-more-messages': await loadOlderMessages(true); return true;
      case 'send-live': await sendText(false); return true;
      case 'retry-send': await sendText(true); return true;
      case 'send-demo': await saveOrDemo('demo'); return true;
      case 'save-draft': await saveOrDemo('draft'); return true;
      case 'official': {
        const shop = target.getAttribute('data-account') || (selectedConversation() || {}).accountId;
        await api('official_open', { accountId: shop });
        return true;
      }
      case 'window-account': await openChatWindow(shopKey()); return true;
      case 'window-chat': {
        const s = selectedConversation();
        if (s) await openChatWindow(s.accountId, s.id);
        return true;
      }
      case 'window-return':
        await persistWindowDrafts();
        await api('window_return', {});
        await api('window_close', {});
        return true;
      default:
        return false;
    }
  }

  function click(buttonEl) {
    const f = buttonEl.getAttribute('data-trade-filter');
    if (f === null) return false;
    desk.filter = f;
    state().session = '';
    ctx.render();
    return true;
  }

  function input(ev) {
    const t = ev.target;
    if (!(t instanceof Element)) return false;
    if (t.id === 'message-input') {
      const s = selectedConversation();
      if (!s) return true;
      const key = keyOf(s);
      const text = String(t.value ?? '');
      composeBuffers.set(key, text);
      armDraftTimer();
      const attempt = sendAttempts.get(key);
      if (attempt && !attempt.pending && attempt.text !== text) {
        sendAttempts.delete(key);
        const fb = el('composer-feedback');
        if (fb) mount(fb, '');
        const foot = el('composer-footer');
        if (foot) mount(foot, composerFooter(s));
      }
      updateSendControl();
      refreshSuggestions();
      return true;
    }
    if (t.id === 'desk-search') {
      desk.query = String(t.value ?? '');
      const caret = t.input ? t.input.selectionStart : null;
      const s = selectedConversation();
      const body = el('desk-body');
      if (body && s) {
        mount(body, deskBody(s));
        const again = el('desk-search');
        if (again) Promise.resolve(again.updateComplete).then(() => { again.focus(); if (again.input && caret !== null) again.input.setSelectionRange(caret, caret); });
      }
      return true;
    }
    if (t.id === 'history-query') {
      const q = String(t.value ?? '').toLowerCase();
      for (const row of document.querySelectorAll('.history-row')) row.hidden = !row.getAttribute('data-text').includes(q);
      return true;
    }
    return false;
  }

  function change(ev) {
    const t = ev.target;
    if (t instanceof Element && t.id === 'desk-group') { desk.group = String(t.value || '全部'); ctx.render(); return true; }
    if (t instanceof Element && t.id === 'account-filter' && state().page === 'chat') {
      state().account = t.value || 'all';
      state().session = '';
      chatError = '';
      ctx.render();
      quietly(updateChat());
      return true;
    }
    return false;
  }

  function keydown(ev) {
    const t = ev.target;
    if (!(t instanceof Element)) return false;
    // Rows, chips and tabs are focusable: Enter or Space acts like a click.
    if ((ev.key === 'Enter' || ev.key === ' ') && !ev.repeat
      && t.matches('.session, .account-chip, [data-desk-launch], [data-desk-tab], [data-emoji]')) {
      ev.preventDefault();
      t.click();
      return true;
    }
    if (!t.closest('#message-input')) return false;
    if (handleComposerKey(ev)) return true;
    if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || ev.keyCode === 229 || ev.repeat) return false;
    ev.preventDefault();
    const s = selectedConversation();
    const media = s && mediaBuffers.get(keyOf(s));
    const target = media ? document.querySelector('[data-action="desk-send-image"]') : document.querySelector('.send-button');
    if (target && !target.disabled) target.click();
    return true;
  }

  function renderInPlace(page) {
    if (page !== 'chat' || !document.querySelector('.inbox') || fullContext !== contextKey()) return false;
    refreshInbox();
    return true;
  }

  function after(page) {
    if (page !== 'chat') { fullContext = ''; return; }
    fullContext = contextKey();
    const root = document.querySelector('.inbox');
    if (root) root.setAttribute('data-session', state().session);
    layoutChatHeader();
    scrollChatToLatest();
  }

  let lastPage = '';
  // Entering the chat page (or the mode changing on it) starts a full cycle.
  function watchEntry(page) {
    const now = `${page}|${state().mode}`;
    if (page === 'chat' && now !== lastPage) quietly(updateChat());
    lastPage = now;
  }

  async function boot(context) {
    if (context) {
      const bridge = window.__bridge;
      if (bridge && typeof bridge.onCloseRequested === 'function') {
        bridge.onCloseRequested(async (event) => {
          if (event && typeof event.preventDefault === 'function') event.preventDefault();
          try {
            if (ctx.connected()) await persistWindowDrafts();
            await api('window_close', {});
          } catch (e) {
            toast(`草稿保存失败，窗口已保留：${messageText(e)}`, true);
          }
        });
      }
      return;
    }
    ctx.listen('chat-return', async (payload) => {
      if (isDetached() || !ctx.connected() || !payload) return;
      await ctx.reload().catch(() => {});
      const shop = shopOf(payload.accountId);
      state().page = 'chat';
      state().account = payload.accountId;
      state().mode = shop ? shop.mode : 'live';
      state().session = payload.sessionId ? `${payload.sessionId}|${payload.accountId}` : '';
      state().search = '';
      desk.filter = '全部';
      if (payload.sessionId) composeBuffers.delete(`${payload.sessionId}|${payload.accountId}`);
      ctx.render();
      quietly(updateChat());
    });
  }

  function reset() {
    clearTimeout(draftTimer);
    draftTimer = null;
    composeBuffers.clear();
    sendAttempts.clear();
    mediaBuffers.clear();
    chatError = '';
    lastChatRefresh = 0;
    historyUpdated.clear();
  }

  return {
    pages: { chat: () => inbox() },
    action, click, input, change, keydown, renderInPlace, boot, reset,
    after: (page) => { after(page); watchEntry(page); },
    busy: () => chatRefreshing,
    // For other pages and tests.
    currentSessions, replyable, chatTime, relatedOrders, quickRows,
  };
}
