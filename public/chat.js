// The chat desk: the inbox of every shop's conversations, the thread, the
// composer with its side panel, and standalone chat windows. Everything shown
// comes from the workspace snapshot; news come only through the sync actions.
// This module lays the regions out and routes the page's events to them; each
// region lives in its own module around the shared state of chat-state.js.
import { mount } from './vendor/components.js';
import { attrs } from './format.js';
import { chatTime, OPEN_OUTCOME_WORDS, isOpenOutcome, prepareSearch } from './chat-model.js';
import { createChatState, keyOf } from './chat-state.js';
import { createChatInbox } from './chat-inbox.js';
import { createChatConversation } from './chat-conversation.js';
import { createChatComposer } from './chat-composer.js';
import { createChatPanel, staffEntries } from './chat-panel.js';
import { createChatWindows } from './chat-windows.js';
import { createChatRefresh } from './chat-refresh.js';

export { OPEN_OUTCOME_WORDS, isOpenOutcome, staffEntries };

// Desk commands that need no selected conversation.
const NO_SESSION_OK = new Set(['desk-toggle', 'desk-quick', 'desk-emoji', 'desk-rules', 'desk-image', 'desk-capture', 'desk-remove-image', 'desk-send-image', 'desk-settings', 'desk-settings-save']);

export function createChatDesk(ctx) {
  const c = createChatState(ctx);
  const { desk, state, view } = c;
  c.refresh = createChatRefresh(c);
  c.inbox = createChatInbox(c);
  c.conversation = createChatConversation(c);
  c.composer = createChatComposer(c);
  c.panel = createChatPanel(c);
  c.windows = createChatWindows(c);
  // Command routing, in the order the regions are asked.
  const parts = [c.refresh, c.inbox, c.conversation, c.composer, c.panel, c.windows];

  // Region id -> markup; the page swaps a region only when its markup changed.
  // `narrow`: only the search changed, so the regions it cannot touch keep their
  // markup, and the conversation's only when the same one stays selected.
  function regions(narrow = false) {
    const sessions = c.currentSessions();
    const sel = c.selected(sessions);
    const last = view.lastMarkup;
    const kept = (id, draw) => (narrow && last[id] !== undefined ? last[id] : draw());
    const same = narrow && !!sel && !!last.sel && keyOf(last.sel) === keyOf(sel) && last['chat-head'] !== undefined;
    const r = {
      'chat-tabs': kept('chat-tabs', c.inbox.accountTabs),
      'chat-list-head': c.inbox.listHeader(sessions),
      'chat-filters': kept('chat-filters', c.inbox.sessionFilters),
      'chat-scroll': c.inbox.sessionScroll(sessions, sel),
      'chat-launcher': kept('chat-launcher', c.panel.launcher),
      // A closed panel is drawn again only when it opens, and not at all
      // until it first does: its fields and lists would slow every visit.
      'chat-panel': same || (!desk.panel && last['chat-panel'] !== undefined) ? last['chat-panel'] : desk.panel ? c.panel.panel(sel) : '',
      sel,
    };
    if (same) {
      for (const id of ['chat-head', 'chat-product', 'chat-messages', 'chat-composer']) r[id] = last[id];
    } else if (sel) {
      r['chat-head'] = c.conversation.conversationHead(sel);
      r['chat-product'] = c.conversation.productBar(sel);
      r['chat-messages'] = c.conversation.messageList(sel);
      r['chat-composer'] = c.composer.composer(sel);
    }
    return r;
  }

  function inbox() {
    const r = regions();
    view.lastMarkup = r;
    view.shownKey = state().session;
    return `<div${attrs({ class: `inbox card ${desk.panel ? 'with-desk' : 'without-desk'}`, 'data-session': state().session })}>`
      + `<div id="chat-tabs" class="account-tabs">${r['chat-tabs']}</div>`
      + '<section class="session-list" aria-label="会话列表">'
      + `<div id="chat-list-head" class="list-label">${r['chat-list-head']}</div>`
      + c.inbox.searchBox()
      + `<div id="chat-filters" class="session-filters" role="group" aria-label="会话筛选">${r['chat-filters']}</div>`
      + `<div id="chat-scroll" class="session-scroll">${r['chat-scroll']}</div></section>`
      + `<section id="chat-conv" class="conversation" aria-label="聊天内容">${c.conversation.markup(r)}</section>`
      + `<nav id="chat-launcher" class="desk-launcher" aria-label="聊天工具">${r['chat-launcher']}</nav>`
      + `<aside${attrs({ id: 'chat-panel', class: 'desk-panel', hidden: !desk.panel })}>${r['chat-panel']}</aside></div>`;
  }

  function scrollOffsets(id) {
    const node = c.el(id);
    return node ? [node.scrollLeft, node.scrollTop] : null;
  }

  // Updates the mounted page in place: unchanged regions, the editor and the
  // scroll positions survive every refresh. `narrow`: a search keystroke.
  function refreshInbox(narrow = false) {
    const root = document.querySelector('.inbox');
    if (!root) return;
    const stripAt = narrow ? 0 : c.inbox.stripOffset();
    const listAt = scrollOffsets('chat-scroll');
    // Customer fields typed in survive the panel drawn from newer records.
    const carried = c.panel.typedFields();
    const r = regions(narrow);
    if (!narrow) {
      root.classList.toggle('with-desk', desk.panel);
      root.classList.toggle('without-desk', !desk.panel);
      if (c.swap('chat-tabs', r['chat-tabs'])) c.inbox.restoreStrip(stripAt);
      c.swap('chat-launcher', r['chat-launcher']);
      c.swap('chat-filters', r['chat-filters']);
    }
    c.swap('chat-list-head', r['chat-list-head']);
    const panel = c.el('chat-panel');
    const focus = document.activeElement;
    const typingInPanel = panel && focus && panel.contains(focus) && /^(WA-INPUT|WA-TEXTAREA|INPUT|TEXTAREA)$/.test(focus.tagName);
    if (!typingInPanel) c.swap('chat-panel', r['chat-panel']);
    else r['chat-panel'] = view.lastMarkup['chat-panel'];
    c.panel.followFields(carried, !!typingInPanel);
    if (panel) panel.hidden = !desk.panel;
    c.swap('chat-scroll', r['chat-scroll'], listAt);
    const search = c.el('search');
    if (search && search.value !== (state().search || '') && document.activeElement !== search) search.value = state().search || '';
    const conv = c.el('chat-conv');
    const switched = state().session !== view.shownKey;
    if (!!r.sel !== !!c.el('chat-head')) {
      if (conv) { mount(conv, c.conversation.markup(r)); c.composer.remember(); }
      root.setAttribute('data-session', state().session);
      view.shownKey = state().session;
      view.lastMarkup = r;
      c.conversation.scrollChatToLatest();
    } else if (r.sel) {
      // Another conversation reuses the mounted one: only what differs is
      // redrawn, and the editor takes the new conversation's text.
      c.conversation.refresh(r, switched);
      c.composer.refresh(r, switched);
      view.lastMarkup = r;
      if (switched) {
        root.setAttribute('data-session', state().session);
        view.shownKey = state().session;
        c.conversation.scrollChatToLatest();
      }
    } else {
      view.lastMarkup = r;
    }
    if (!narrow) c.inbox.updateNavBadge();
    prepareSearchSoon();
  }

  // The search index of each new snapshot is built in idle time, so the
  // first keystroke finds it ready.
  let preparing = null;
  // Idle callbacks where the engine has them; elsewhere one slice per frame,
  // which leaves the frame room to draw and input its turn.
  const idle = (fn) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 200 });
    else requestAnimationFrame(() => fn({ timeRemaining: () => 8 }));
  };
  function prepareSearchSoon() {
    const snap = ctx.data();
    if (!snap || preparing === snap) return;
    preparing = snap;
    const slice = (deadline) => {
      if (ctx.data() !== snap) return;
      const start = performance.now();
      const budget = Math.min(12, Math.max(4, deadline.timeRemaining()));
      if (!prepareSearch(snap, () => performance.now() - start < budget)) idle(slice);
    };
    idle(slice);
  }

  async function action(name, target) {
    const s = c.selectedConversation();
    if (name.startsWith('desk-') && !s && !NO_SESSION_OK.has(name)) throw new Error('请先选择会话');
    for (const part of parts) if (await part.action(name, target, s)) return true;
    if (name.startsWith('desk-')) throw new Error('此功能暂未开放');
    return false;
  }

  // ---- plain clicks (outside the one-command rule) ----
  let suppressUntil = 0;
  const origSuppress = ctx.suppressClicks;
  ctx.suppressClicks = (ms) => { suppressUntil = Date.now() + ms; origSuppress(ms); };

  document.addEventListener('compositionend', (ev) => {
    const t = ev.target;
    if (t instanceof Element && t.id === 'search' && state().page === 'chat' && ctx.connected()) renderInPlace('chat', true);
  });

  document.addEventListener('click', (ev) => {
    if (Date.now() < suppressUntil || !ctx.connected() || state().page !== 'chat') return;
    const target = ev.target instanceof Element ? ev.target : null;
    // Buttons run commands, except the reply buttons, which only fill the editor.
    const button = target && target.closest('wa-button, button[data-plain]');
    if (!target || (button && !button.hasAttribute('data-suggest'))) return;
    c.inbox.plainClick(target) || c.panel.plainClick(target) || c.composer.plainClick(target);
  });

  function input(ev) {
    const t = ev.target;
    if (!(t instanceof Element)) return false;
    // A search keystroke redraws the list and, when the first match moves, the
    // conversation. A word still being composed is kept, so any redraw shows
    // the box as typed, and searched for once it is committed.
    if (t.id === 'search' && state().page === 'chat') {
      if (ev.isComposing) { state().search = String(t.value ?? ''); return true; }
      if (renderInPlace('chat', true)) return true;
    }
    return c.composer.input(ev) || c.panel.input(ev) || c.conversation.input(ev);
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
    return c.composer.keydown(ev);
  }

  function renderInPlace(page, search = false) {
    if (page !== 'chat' || !document.querySelector('.inbox') || view.fullContext !== c.contextKey()) return false;
    if (search) state().search = c.el('search').value || '';
    refreshInbox(search);
    return true;
  }

  function after(page) {
    prepareSearchSoon();
    if (page !== 'chat') { view.fullContext = ''; return; }
    view.fullContext = c.contextKey();
    const root = document.querySelector('.inbox');
    if (root) root.setAttribute('data-session', state().session);
    c.composer.remember();
    c.inbox.layoutChatHeader();
    c.conversation.scrollChatToLatest();
  }

  // An app-account change: nothing of the former user's desk stays.
  function reset() {
    desk.panel = false;
    c.accountSessions.clear();
    c.windows.reset();
    c.composeBuffers.clear();
    c.sendAttempts.clear();
    c.mediaBuffers.clear();
    c.refresh.reset();
  }

  return {
    pages: { chat: () => inbox() },
    action,
    click: (buttonEl) => c.inbox.click(buttonEl),
    input,
    change: (ev) => c.panel.change(ev) || c.inbox.change(ev),
    keydown,
    renderInPlace: (page) => renderInPlace(page),
    boot: async (context) => c.windows.boot(context),
    reset,
    after: (page) => { after(page); c.refresh.watchEntry(page); },
    busy: () => c.sync.refreshing,
    // A command's button is enabled again when the command ends; the send
    // button stays disabled while the editor holds only blanks.
    settled: () => c.composer.updateSendControl(),
    // For other pages and tests.
    currentSessions: c.currentSessions, replyable: c.replyable, chatTime, relatedOrders: c.relatedOrders, quickRows: c.quickRows,
  };
}
