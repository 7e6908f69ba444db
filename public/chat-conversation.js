// The conversation: its head, the product strip, the message list with its
// older pages and scroll keeping, and the search through its stored history.
import { mount } from './vendor/components.js';
import { attrs } from './format.js';
import { keyOf, quietly } from './chat-state.js';

export function createChatConversation(c) {
  const { ctx, state } = c;
  const { esc: escape, money, time, date, btn, plainBtn, api, modal } = ctx;

  function renderMessage(m, s, i, ordered) {
    const prev = i > 0 ? ordered[i - 1] : null;
    const stamp = i === 0 || (Number(m.time) || 0) - (Number(prev.time) || 0) > 300_000
      ? `<div class="message-timestamp">${escape(date(m.time))}</div>` : '';
    if (m.isTip) return `${stamp}<div${attrs({ class: 'message-tip', 'data-message-id': m.id })}>${escape(m.text)}</div>`;
    const shop = c.shopOf(s.accountId) || {};
    const mine = m.mine === true;
    const unknown = m.mine === undefined || m.mine === null;
    const sender = mine ? (shop.name || '我') : (m.sender || s.buyer || '联系人');
    const face = mine ? c.avatar(shop.avatarUrl, sender) : c.avatar(s.avatarUrl, sender);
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
    const ordered = c.messagesOf(s);
    const synced = s.messagesSyncedAt ? `<div class="chat-loaded">已加载 ${ordered.length} 条消息 · 更新于 ${escape(time(s.messagesSyncedAt))}</div>` : '';
    const body = ordered.length
      ? ordered.map((m, i) => renderMessage(m, s, i, ordered)).join('')
      : `<div class="chat-empty">${c.sync.error ? '消息读取失败，请点右上角重试' : '正在读取最近聊天记录…'}</div>`;
    return c.pagingFooter('messages', s) + synced + body;
  }

  // The head's title and its tools are drawn apart: another conversation of
  // the same shop changes the title only.
  const headTitle = (s) => `<div${attrs({ class: 'conversation-title', 'data-detach-session': s.id, title: '拖动联系人到独立窗口' })}><b>${escape(s.buyer || '联系人')}</b><small>${escape((c.shopOf(s.accountId) || {}).name)}</small></div>`;
  const conversationHead = (s) => headTitle(s) + headTools(s);
  const drawnHead = new WeakMap();

  // Replaces one element of the head when its markup changed.
  function swapHeadPart(head, selector, markup) {
    const node = head.querySelector(selector);
    if (!node || drawnHead.get(node) === markup) return;
    const box = document.createElement('div');
    mount(box, markup);
    const fresh = box.firstElementChild;
    node.replaceWith(fresh);
    drawnHead.set(fresh, markup);
  }

  function headTools(s) {
    return `<div class="conversation-tools">${plainBtn('sync-messages', '', 'refresh', 'aria-label="更新消息" title="更新消息"', 'icon-only')}`
      + `${plainBtn('desk-history', '', 'search', 'aria-label="查找聊天记录" title="查找聊天记录"', 'icon-only')}`
      + `${plainBtn('window-chat', '', 'link', 'aria-label="独立聊天窗口" title="独立聊天窗口，也可拖动联系人标题"', 'icon-only window-chat')}`
      + `${plainBtn('official', 'Pellow号', '', attrs({ 'data-account': s.accountId }).trim(), 'small')}</div>`;
  }

  function productBar(s) {
    const item = c.itemOf(s);
    if (!item) return '';
    const header = s.header || {};
    const price = header.price !== undefined && header.price !== null && header.price !== '' ? `¥${header.price}` : money(item.priceFen);
    return `${ctx.productVisual(item)}<span class="product-price">${escape(price)}</span>`
      + `<span class="product-title">${escape(header.subtitle || item.title)}</span>`
      + `${header.location ? `<span class="product-location">${escape(header.location)}</span>` : ''}`
      + `${header.status ? `<span class="chat-order-status">${escape(header.status)}</span>` : ''}`;
  }

  // The conversation section around the regions `r` holds.
  function markup(r) {
    if (!r.sel) return ctx.empty('选择一个会话', '在左侧查看最近消息');
    return `<div id="chat-head" class="conversation-head">${r['chat-head']}</div>`
      + (r['chat-product'] ? `<div id="chat-product" class="conversation-product">${r['chat-product']}</div>` : '')
      + `<div id="chat-messages" class="message-list" role="log" aria-label="消息记录">${r['chat-messages']}</div>`
      + `<div id="chat-composer" class="composer">${r['chat-composer']}</div>`;
  }

  // Updates the head, the product strip and the messages of the conversation
  // already shown; `switched`: another conversation takes the mounted one's
  // place, so its messages go in without keeping a reading position.
  function refresh(r, switched = false) {
    const head = c.el('chat-head');
    if (head && c.view.lastMarkup['chat-head'] !== r['chat-head']) {
      swapHeadPart(head, '.conversation-title', headTitle(r.sel));
      swapHeadPart(head, '.conversation-tools', headTools(r.sel));
    }
    const product = c.el('chat-product');
    if (!r['chat-product'] && product) product.remove();
    else if (r['chat-product'] && !product) c.el('chat-head').insertAdjacentHTML('afterend', '<div id="chat-product" class="conversation-product"></div>');
    if (r['chat-product']) { c.view.lastMarkup['chat-product'] = product ? c.view.lastMarkup['chat-product'] : ''; c.swap('chat-product', r['chat-product']); }
    if (!switched) { refreshMessages(r); return; }
    const list = c.el('chat-messages');
    if (list && c.view.lastMarkup['chat-messages'] !== r['chat-messages']) mount(list, r['chat-messages']);
  }

  function refreshMessages(r) {
    const list = c.el('chat-messages');
    if (!list || c.view.lastMarkup['chat-messages'] === r['chat-messages']) return;
    const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 60 && !c.historyPrepending.has(state().session);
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

  function scrollChatToLatest() {
    const list = c.el('chat-messages');
    if (list) list.dataset.followLatest = '1';
    const settled = Promise.all(Array.from(document.querySelectorAll('.inbox *'))
      .filter((n) => n.updateComplete).map((n) => n.updateComplete));
    settled.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
      const now = c.el('chat-messages');
      if (now && now.isConnected) { now.scrollTop = now.scrollHeight; now.dataset.followLatest = '1'; }
    })));
  }

  async function loadOlderMessages(retry = false) {
    const s = c.selectedConversation();
    if (!c.chatShown() || !s || !c.moreMessages(s) || c.sync.refreshing) return;
    const key = c.messagesPagingKey(s);
    const ps = c.paging.state(key);
    if (ps.pending || (ps.error && !retry)) return;
    c.historyPrepending.add(keyOf(s));
    const load = c.paging.load(key, async () => {
      await api('sync_messages_more', { accountId: s.accountId, sessionId: s.id });
      await ctx.reload();
    }, { retry });
    c.renderIfShown();
    await load;
    c.renderIfShown();
    c.historyPrepending.delete(keyOf(s));
  }

  // Drawn again as messages arrive, with the text searched for kept.
  function historyBody(s, query) {
    const needle = query.toLowerCase();
    const rows = c.storedMessages(s).slice()
      .sort((a, b) => (Number(a.time) || 0) - (Number(b.time) || 0))
      .map((m) => {
        const text = String(m.text || '').toLowerCase();
        return `<div${attrs({ class: 'history-row', 'data-text': text, hidden: !text.includes(needle) })}><small>${escape(date(m.time))} · ${escape(m.mine === true ? '我' : (s.buyer || '联系人'))}</small><p>${escape(m.text)}</p></div>`;
      }).join('');
    return `<label class="field">搜索聊天记录<input${attrs({ id: 'history-query', placeholder: '输入文字筛选已同步记录', value: query, 'data-filter': true })}></label><div class="history-list">${rows}</div>`;
  }

  function openHistory(s) {
    modal('查找聊天记录', historyBody(s, ''), btn('close-modal', '关闭'),
      () => ({ body: historyBody(s, String(document.getElementById('history-query')?.value ?? '')) }));
  }

  // Scrolling up asks for older messages; pictures arriving keep the list at
  // its end while it follows the latest.
  document.addEventListener('scroll', (ev) => {
    const t = ev.target;
    if (!(t instanceof Element) || t.id !== 'chat-messages') return;
    t.dataset.followLatest = t.scrollHeight - t.scrollTop - t.clientHeight < 60 ? '1' : '';
    if (t.scrollTop < 80 && t.scrollHeight - t.clientHeight > 100 && !t.dataset.followLatest) quietly(loadOlderMessages());
  }, true);
  document.addEventListener('wheel', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const messages = t && t.closest('#chat-messages');
    if (messages && ev.deltaY < 0 && messages.scrollTop < 80) quietly(loadOlderMessages());
  }, { passive: true });
  document.addEventListener('load', (ev) => {
    const img = ev.target;
    const list = img instanceof HTMLImageElement ? img.closest('#chat-messages') : null;
    if (list && list.dataset.followLatest) requestAnimationFrame(() => { if (list.isConnected && list.dataset.followLatest) list.scrollTop = list.scrollHeight; });
  }, true);

  return {
    conversationHead, productBar, messageList, markup, refresh, scrollChatToLatest,

    async action(name, target, s) {
      switch (name) {
        case 'chat-more-messages': await loadOlderMessages(true); return true;
        case 'desk-history': openHistory(s); return true;
        case 'official': {
          const shop = target.getAttribute('data-account') || (c.selectedConversation() || {}).accountId;
          await api('official_open', { accountId: shop });
          return true;
        }
        default: return false;
      }
    },

    input(ev) {
      const t = ev.target;
      if (t.id !== 'history-query') return false;
      const q = String(t.value ?? '').toLowerCase();
      for (const row of document.querySelectorAll('.history-row')) row.hidden = !row.getAttribute('data-text').includes(q);
      return true;
    },
  };
}
