// The inbox: the shop chips, the list head with its sync status, the trade
// filters and the conversation list, choosing a shop or a conversation, and
// the desk settings opened from the chip row.
import { attrs } from './format.js';
import { icon } from './icons.js';
import { TRADE_FILTERS, chatTime } from './chat-model.js';
import { PAGE_SIZE, unreadOf, messageText, quietly } from './chat-state.js';
import { followRecord } from './form-follow.js';

export function createChatInbox(c) {
  const { ctx, desk, state, lists } = c;
  const { esc: escape, time, btn, plainBtn, api, toast, modal, closeModal, storage } = ctx;
  let settingsShop = '';
  let settingsEdit = null;
  const settingsRecord = (shop) => lists('chatSettings').find((x) => x && x.accountId === shop);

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
    const shops = c.modeShops();
    const detached = c.isDetached();
    const chips = shops.map((a) => {
      const on = c.shopKey() === a.id || shops.length === 1;
      const unread = shopUnread(a);
      return `<div${attrs({ class: on ? 'account-chip selected' : 'account-chip', role: 'button', tabindex: '0', 'aria-pressed': on ? 'true' : 'false', 'data-chat-account': a.id, 'data-detach-account': a.id, title: `${a.name || ''} · 点击切换，向下拖出独立窗口` })}>`
        + `${c.avatar(a.avatarUrl, a.name)}<span class="chip-text"><b>${escape(a.name)}</b><small><i${attrs({ class: a.status === 'online' ? 'account-dot online' : 'account-dot' })}></i>${escape(statusText(a))}</small></span>`
        + `${unread > 0 ? `<em class="chip-unread">${escape(unread)}</em>` : ''}</div>`;
    }).join('');
    const ret = detached ? btn('window-return', '返回工作台', 'arrow', '', 'return-main') : '';
    const all = !detached && shops.length > 1
      ? `<div${attrs({ class: c.shopKey() === 'all' ? 'account-chip aggregate selected' : 'account-chip aggregate', role: 'button', tabindex: '0', 'aria-pressed': c.shopKey() === 'all' ? 'true' : 'false', 'data-chat-account': 'all' })}>全部账号</div>` : '';
    const add = detached ? '' : plainBtn('add-account', '添加账号', 'plus', '', 'add-chat-account');
    const tools = (detached ? '' : '<span class="drag-hint">拖动账号可独立打开</span>')
      + plainBtn('window-account', '独立窗口', '', 'title="将当前账号独立打开"', 'window-account')
      + plainBtn('desk-settings', '', 'dots', 'aria-label="聊天设置" title="聊天设置"', 'icon-only');
    return `${ret}<div class="account-tab-list">${chips}${all}${add}</div><div class="account-tools">${tools}</div>`;
  }

  function syncStatus(shops) {
    if (c.demoView()) return ['演示', '本地演示', false];
    if (c.sync.refreshing) return ['更新中', '正在读取最近会话…', false];
    if (c.sync.error) return ['更新失败', c.sync.error, true];
    const times = shops.map((a) => Number(a.sessionsSyncedAt) || 0);
    const at = times.length ? Math.min(...times) : 0;
    if (at > 0) return [`${time(at)} 更新`, `更新于 ${time(at)} · 每分钟自动刷新`, false];
    return ['待同步', '旧缓存 · 正在连接官方消息通道', false];
  }

  function listHeader(sessions) {
    const unread = sessions.reduce((sum, s) => sum + unreadOf(s), 0);
    const [text, tip, error] = syncStatus(c.shopsInView());
    return `<h2>消息${unread > 0 ? `<em class="unread-pill">${escape(unread)}</em>` : ''}</h2>`
      + `<span${attrs({ class: error ? 'chat-sync-status error' : 'chat-sync-status', title: tip })}>${escape(text)}</span>`
      + plainBtn('sync-sessions', '', 'refresh', 'aria-label="更新最近会话" title="自动更新，也可点击刷新"', 'icon-only');
  }

  const sessionFilters = () => TRADE_FILTERS.map((f) =>
    `<button data-plain${attrs({ type: 'button', 'data-trade-filter': f, class: desk.filter === f ? 'selected' : false, 'aria-pressed': desk.filter === f ? 'true' : 'false' })}>${escape(f)}</button>`).join('');

  function sessionRow(s, on, multiShop, index) {
    const tradeTag = s.tradeStatus
      ? `<span${attrs({ class: String(s.tradeStyle) === '1' ? 'trade-tag trade-pending' : 'trade-tag trade-success' })}>${escape(s.tradeStatus)}</span>` : '';
    const unread = unreadOf(s);
    const face = s.notification === true ? `<span class="person-avatar notice">${icon('bell')}</span>` : c.avatar(s.avatarUrl, s.buyer, `tint-${index % 3}`);
    const item = c.itemOf(s);
    return `<div${attrs({ class: on ? 'session selected' : 'session', role: 'button', tabindex: '0', 'aria-pressed': on ? 'true' : 'false', 'data-session': s.id, 'data-account': s.accountId })}>`
      + `<span class="session-avatar">${face}${unread ? `<em class="session-unread">${escape(unread)}</em>` : ''}</span>`
      + `<span class="session-main"><span class="session-name"><b>${escape(s.buyer || `联系人 ${s.buyerId || ''}`)}</b>${tradeTag}</span>`
      + `<span class="session-text">${escape(s.lastText || '暂无消息摘要')}</span>`
      + `<span class="session-meta"><span>${escape(chatTime(s.time))}</span>${multiShop ? ctx.storeTag(s.accountId) : ''}${Number(s.topRank) > 0 ? '<span class="pinned-label">置顶</span>' : ''}</span></span>`
      + `${item ? `<span class="session-product">${ctx.productVisual(item)}</span>` : ''}</div>`;
  }

  function sessionScroll(sessions, sel) {
    const limit = c.paging.state(c.sessionsPagingKey()).limit;
    const pos = sel ? sessions.indexOf(sel) : -1;
    const shown = sessions.slice(0, Math.max(limit, pos + 1));
    const multi = c.modeShops().length > 1;
    const rows = shown.map((s, i) => sessionRow(s, s === sel, multi, i)).join('');
    const none = state().search ? ['暂无会话', '没有匹配结果'] : ['暂无会话', '正在等待最近会话'];
    return (rows || ctx.empty(none[0], none[1])) + (c.isSingleChat() ? '' : c.pagingFooter('sessions', null, sessions.length));
  }

  const searchBox = () => `<label class="search chat-search" title="搜索联系人、订单、物流或备注">${icon('search')}<input${attrs({ id: 'search', placeholder: '搜索联系人、订单等', value: state().search || '' })}></label>`;

  function updateNavBadge() {
    const total = c.shopFiltered().reduce((sum, s) => sum + unreadOf(s), 0);
    const nav = document.querySelector('[data-page="chat"]');
    if (!nav) return;
    let em = nav.querySelector('em');
    if (total > 0) {
      if (!em) { em = document.createElement('em'); nav.appendChild(em); }
      em.textContent = String(total);
    } else if (em) em.remove();
  }

  // The chip row is what scrolls sideways; the strip around it is rebuilt on
  // a refresh and must find the row where the seller left it.
  const chipRow = () => document.querySelector('#chat-tabs .account-tab-list');
  const stripOffset = () => { const row = chipRow(); return row ? row.scrollLeft : 0; };
  // The buttons in and beside a new row are empty until drawn, which makes the
  // row scroll less: the offset is set again once they have their width.
  const restoreStrip = (left) => {
    const row = chipRow();
    if (!row || !left) return;
    row.scrollLeft = left;
    const tabs = row.closest('#chat-tabs') || row;
    const drawn = Array.from(tabs.querySelectorAll('*')).filter((n) => n.updateComplete).map((n) => n.updateComplete);
    Promise.all(drawn).then(() => { if (row.isConnected && row.scrollLeft !== left) row.scrollLeft = left; });
  };

  // Scrolls the chip row just enough to show the selected chip whole.
  function revealSelectedChip() {
    const row = chipRow();
    const chip = row && row.querySelector('.account-chip.selected');
    if (!chip) return;
    const box = row.getBoundingClientRect();
    const at = chip.getBoundingClientRect();
    if (at.left < box.left) row.scrollLeft -= box.left - at.left;
    else if (at.right > box.right) row.scrollLeft += Math.min(at.right - box.right, at.left - box.left);
  }

  function layoutChatHeader() {
    const tabs = c.el('chat-tabs');
    const bar = document.querySelector('.topbar');
    if (tabs && bar && !c.isDetached()) bar.insertBefore(tabs, bar.querySelector('.top-actions'));
    // The buttons in and beside the row take their width once drawn; measured
    // before that, the page would be laid out twice before its first frame.
    const drawn = tabs ? Array.from(tabs.querySelectorAll('*')).filter((n) => n.updateComplete).map((n) => n.updateComplete) : [];
    Promise.all(drawn).then(() => requestAnimationFrame(revealSelectedChip));
  }

  // ---- choosing ----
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
    c.composer.focusComposer();
    quietly(c.refresh.updateChat({ sessions: false }));
  }

  function switchChatAccount(key) {
    if (c.isDetached() && key !== c.wctx().accountId) return;
    c.accountSessions.set(c.shopKey(), state().session);
    state().account = key;
    state().session = c.accountSessions.get(key) || '';
    state().search = '';
    desk.filter = '全部';
    c.sync.error = '';
    if (!c.isDetached()) storage.set('chat-account-' + state().mode, key);
    ctx.render();
    quietly(c.refresh.updateChat());
  }

  // ---- paging ----
  async function loadOlderSessions(retry = false) {
    if (!c.chatShown() || c.sync.refreshing) return;
    const inView = c.currentSessions().length;
    if (!c.moreSessions(inView)) return;
    const key = c.sessionsPagingKey();
    const shops = c.shopsInView().filter(c.isLive);
    const ps = c.paging.state(key);
    if (ps.pending || (ps.error && !retry)) return;
    const load = c.paging.load(key, async (s) => {
      if (inView > s.limit) { s.limit += PAGE_SIZE; return; }
      const failures = [];
      for (const shop of shops) {
        if (shop.sessionPage && shop.sessionPage.hasMore === false) continue;
        try { await api('sync_sessions_more', { accountId: shop.id }); } catch (e) { failures.push(`${shop.name}：${messageText(e)}`); }
      }
      await ctx.reload();
      s.limit += PAGE_SIZE;
      if (failures.length) throw new Error(failures.join('；'));
    }, { retry });
    c.renderIfShown();
    await load;
    c.renderIfShown();
  }

  document.addEventListener('scroll', (ev) => {
    const t = ev.target;
    if (!(t instanceof Element) || t.id !== 'chat-scroll') return;
    if (t.scrollTop > 0 && t.scrollHeight - t.scrollTop - t.clientHeight < 180) quietly(loadOlderSessions());
  }, true);
  document.addEventListener('wheel', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    const sessions = t && t.closest('#chat-scroll');
    if (sessions && ev.deltaY > 0 && sessions.scrollHeight - sessions.scrollTop - sessions.clientHeight < 180) quietly(loadOlderSessions());
  }, { passive: true });

  // ---- desk settings ----
  async function openSettings(s) {
    const shop = s ? s.accountId : c.shopKey() !== 'all' ? c.shopKey() : ((c.modeShops()[0] || {}).id || '');
    if (!shop) throw new Error('请先添加账号');
    settingsShop = shop;
    const cur = c.settingsOf(shop);
    const dialog = modal('聊天设置',
      `<label class="field">输入时自动联想快捷回复<select id="setting-suggest"><option value="on"${cur.suggest ? ' selected' : ''}>开启</option><option value="off"${cur.suggest ? '' : ' selected'}>关闭（仍可输入 / 唤起）</option></select></label>`
      + `<label class="field">新消息提示音<select id="setting-sound"><option value="off"${cur.sound ? '' : ' selected'}>关闭</option><option value="on"${cur.sound ? ' selected' : ''}>开启</option></select></label>`
      + '<p class="panel-hint">按当前店铺保存；关键词建议需要人工确认发送。</p>',
      btn('close-modal', '取消') + btn('desk-settings-save', '保存', '', '', 'primary'));
    // Saved elsewhere while open: an untouched choice follows.
    settingsEdit = followRecord({
      record: () => settingsRecord(shop),
      keys: ['suggest', 'sound'],
      fields: {
        'setting-suggest': (x) => (x.suggest === false ? 'off' : 'on'),
        'setting-sound': (x) => (x.sound === true ? 'on' : 'off'),
      },
    });
    const follow = settingsEdit;
    ctx.showsRecords(dialog, (layer) => follow.follow(layer));
  }

  async function saveSettings() {
    const field = (id) => { const f = c.el(id); return f ? String(f.value ?? '') : ''; };
    const suggest = field('setting-suggest') !== 'off';
    const sound = field('setting-sound') === 'on';
    const before = c.settingsOf(settingsShop).sound;
    await api('chat_settings_save', { accountId: settingsShop, suggest, sound, ...(settingsEdit ? { base: settingsEdit.base() } : {}) });
    if (sound && !before) c.refresh.playChatSound();
    closeModal();
    await ctx.reload();
  }

  return {
    accountTabs, listHeader, sessionFilters, sessionScroll, searchBox, updateNavBadge, layoutChatHeader, stripOffset, restoreStrip,

    async action(name, target, s) {
      switch (name) {
        case 'chat-more-sessions': await loadOlderSessions(true); return true;
        case 'desk-settings': await openSettings(s); return true;
        case 'desk-settings-save': await saveSettings(); return true;
        default: return false;
      }
    },

    click(buttonEl) {
      const f = buttonEl.getAttribute('data-trade-filter');
      if (f === null) return false;
      desk.filter = f;
      state().session = '';
      ctx.render();
      return true;
    },

    plainClick(target) {
      const row = target.closest('[data-session][data-account]');
      if (row && row.classList.contains('session')) { quietly(selectConversation(row.getAttribute('data-session'), row.getAttribute('data-account'))); return true; }
      const chip = target.closest('[data-chat-account]');
      if (chip) { switchChatAccount(chip.getAttribute('data-chat-account')); return true; }
      return false;
    },

    change(ev) {
      const t = ev.target;
      if (!(t instanceof Element) || t.id !== 'account-filter' || state().page !== 'chat') return false;
      state().account = t.value || 'all';
      state().session = '';
      c.sync.error = '';
      ctx.render();
      quietly(c.refresh.updateChat());
      return true;
    },
  };
}
