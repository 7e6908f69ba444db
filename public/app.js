// Page core: state, the road to the back end, reload/render, command dispatch
// and the back end's events. Every window runs its own copy.
//
// Adding a page (the contract for page modules):
//   1. Write public/<name>.js exporting a factory `create<Name>(ctx)`; `ctx` is
//      the object built in `pageContext()` below (helpers, `api`, `reload`,
//      `render`, `state()`, `data()`, ...).
//   2. The factory answers an object with any of (all optional):
//        pages:  { <page key>: () => html }  renders the body `view` of that page
//        results: { <page key>: () => html }  renders what a key in the page's
//                           search box changes: the inside of its [data-search-results]
//        action(name, el)  -> true (or a promise of true) when it handled the command
//                           (a button's data-action; one command runs at a time)
//        click(el, event)  -> true when it handled a button click at once, outside
//                           the one-command rule (tabs, pickers, selectors)
//        change(event) / input(event) / keydown(event) -> true when it handled it
//        renderInPlace(page) -> true when it refreshed its page in place, so the
//                           full render stops there
//        after(page)       called after each full render (focus, scrolling, layout)
//        busy()            true while background work runs that a reload must wait for
//        settled(name)     called after a command ends and its button is enabled again
//        rentalEnabled()   true when some visible shop shows the rental pages
//        boot(windowContext) called once at start, before the app-account status:
//                           register window-specific event listeners here
//        start()           called each time the main window opens a connected workspace
//        reset()           called when the app account changes: drop per-account memory
//   3. Import it here and add the factory to PAGE_MODULES (order = dispatch order).
// Record values go into HTML only through esc/attrs; buttons come from btn.
// A page key without a renderer shows the "not available yet" state.
import { mount, button, showDialog, closeDialog, dismissDialog, notify, showDrawer, closeDrawer, drawnInPlaceOf, keyboardInUse, pressCount, focusInView, redrawFollowing } from './vendor/components.js';
import { paginate, pageControls } from './pagination.js';
import { esc, attrs, money, time, date, badge } from './format.js';
import { icon, icons, art, fish } from './icons.js';
import { createProductAuthUI } from './product-auth.js';
import { createChatDesk } from './chat.js';
import { createWorkspaceView, pickShop } from './workspace.js';
import { applySnapshot } from './workspace-sync.js';
import { createBusinessPages } from './business-pages.js';
import { createUpdateNotice } from './update-notice.js';
import { createMarketingUI } from './marketing-ui.js';
import { createCommunityUI } from './community-ui.js';

const PAGE_MODULES = [createChatDesk, createBusinessPages];
// The community board is registered and served even while its page stays hidden.
PAGE_MODULES.push(createCommunityUI);

(() => {
  'use strict';

  const SHOW_COMMUNITY = false;
  const RELOAD_DELAY_MS = 300;
  const BUSY_SHOWN_DELAY_MS = 300;

  const pages = [
    { key: 'home', title: '工作台', subtitle: '一切井井有条，生意慢慢变好。', icon: 'home' },
    { key: 'chat', title: '消息中心', subtitle: '把每一份咨询，变成一次好好沟通。', icon: 'chat' },
    { key: 'devices', title: '设备管理', subtitle: '管理实物设备、编号、分组与标签。', icon: 'box' },
    { key: 'rental', title: '设备排期', subtitle: '让每一台设备的去向和档期清清楚楚。', icon: 'clock' },
    { key: 'community', title: 'vevu', subtitle: '经营里的经验与疑问，在这里慢慢聊。', icon: 'chat' },
    { key: 'orders', title: '订单管理', subtitle: '跟进每一笔交易，照顾每一次期待。', icon: 'box' },
    { key: 'items', title: '商品管理', subtitle: '让闲置好物，被更多人看见。', icon: 'bag' },
    { key: 'rules', title: '回复规则', subtitle: '把常见问题交给规则，把决定留给自己。', icon: 'spark' },
    { key: 'accounts', title: '账号管理', subtitle: '多个小店，在这里一起照看。', icon: 'store' },
    { key: 'logs', title: '操作记录', subtitle: '每一次同步和操作，都有迹可循。', icon: 'clock' },
  ];

  const emptyData = () => ({
    accounts: [], sessions: [], messages: [], orders: [], items: [], rules: [], drafts: [], logs: [],
    rentalSettings: [], rentalDevices: [], rentals: [],
  });

  const storage = {
    get(key) { try { return window.localStorage.getItem(key); } catch { return null; } },
    set(key, value) { try { window.localStorage.setItem(key, value); } catch { /* storage full or off */ } },
  };

  const storedMode = storage.get('mode');
  const state = {
    page: 'home',
    mode: storedMode === 'live' || storedMode === 'demo' ? storedMode : 'demo',
    account: 'all',
    search: '',
    session: '',
    orderStatus: '全部',
    itemPage: 1,
  };
  let data = emptyData();
  // Where `data` stands in the store's count of changes.
  let synced = { rowids: null, revision: '' };
  let busy = false;
  let windowContext = null;
  let suppressClickUntil = 0;
  let pendingChoice = null;
  let pendingConfirm = null;
  let reloadTimer = null;
  const bridge = window.__bridge;
  const label = bridge && typeof bridge.label === 'string' ? bridge.label : 'main';

  // ---- helpers ----
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));

  const btn = (action, text, iconName, extra, classes) =>
    button({ action, label: text, icon: iconName ? icon(iconName) : '', attributes: extra || '', className: classes || '' });
  // The platform's own button, drawn to the library button's measures: for
  // the many buttons a page draws at once, where a component each is slow.
  const plainBtn = (action, text, iconName, extra, classes) =>
    btn(action, text, iconName, extra ? `${extra} data-plain` : 'data-plain', classes);

  // The marketplace's two image-CDN domains, as in the compiled settings and the CSP.
  const IMAGE_HOSTS = ['img.pellowcdn.example', 'pic.pellowcdn.example'];
  const view = createWorkspaceView({ state: () => state, data: () => data, imageHosts: IMAGE_HOSTS });
  const { account, visibleAccounts, list, filtered, storeTag, empty, accountSelect, selectedSession, productVisual } = view;

  const toast = (message, error = false) => notify(message, { error });
  // Open dialogs and drawers that show records, each with the function that
  // draws it again from them: after every render they show what is stored,
  // whichever write changed it.
  const shownRecords = new Map();
  function showsRecords(layer, redraw) {
    if (!layer) return;
    // Layers closed since the last render go now: a drawer opened and closed
    // again and again on one page kept each one, whole, until the next render.
    for (const shown of shownRecords.keys()) if (!shown.isConnected) shownRecords.delete(shown);
    if (typeof redraw === 'function') shownRecords.set(layer, redraw);
    else shownRecords.delete(layer);
  }
  function redrawRecords() {
    for (const [layer, redraw] of shownRecords) {
      if (!layer.isConnected) { shownRecords.delete(layer); continue; }
      try { redrawFollowing(layer, () => redraw(layer)); } catch { /* the record is gone: the layer keeps what it showed */ }
    }
  }
  // `redraw` answers the dialog's body and footer markup from the records now.
  const modal = (title, body, buttons, redraw) => {
    const dialog = showDialog({ title, body, footer: buttons });
    showsRecords(dialog, redraw && ((layer) => {
      const next = redraw();
      if (!next) return;
      mount(layer.querySelector('.modal-body'), next.body);
      if (next.footer !== undefined) mount(layer.querySelector('.modal-footer'), next.footer);
    }));
    return dialog;
  };
  const closeModal = () => closeDialog();

  function confirm(title, description, fn) {
    pendingConfirm = fn;
    modal(title, `<p class="confirm-copy">${esc(description)}</p>`,
      btn('close-modal', '取消') + btn('confirm-operation', '确认', '', '', 'primary'));
  }

  function chooseAccount(fn, explicit) {
    const choice = pickShop(visibleAccounts(), state.account, explicit);
    if (choice.shop) return fn(choice.shop);
    if (choice.none) {
      toast('请先添加真实账号', true);
      state.page = 'accounts';
      render();
      return undefined;
    }
    pendingChoice = fn;
    modal('选择操作店铺', accountSelect(), btn('confirm-account', '继续', '', '', 'primary'));
    return undefined;
  }

  // ---- the road to the back end ----
  async function api(action, payload = {}) {
    if (!bridge || typeof bridge.invoke !== 'function') {
      throw new Error('请在Tandrel桌面客户端中打开此界面');
    }
    try {
      return await bridge.invoke('request', { action, payload });
    } catch (e) {
      const text = e && e.message !== undefined ? String(e.message) : String(e);
      if (text.startsWith('AUTH_REQUIRED:')) {
        await productAuth.lock();
        throw new Error('登录已失效，请重新扫码');
      }
      throw e instanceof Error ? e : new Error(text);
    }
  }

  function listen(name, fn) {
    if (!bridge || typeof bridge.listen !== 'function') return () => {};
    return bridge.listen(name, (event) => fn(event ? event.payload : undefined));
  }

  // The main window asks only for what moved since its copy; a bound window
  // sees one shop's cut and is always answered whole. A reply of changes that
  // does not start where the copy stands (two reloads crossed) is asked again.
  async function fetchSnapshot() {
    for (let attempt = 0; ; attempt += 1) {
      const since = attempt < 2 ? synced.revision : '';
      const reply = await api('snapshot', windowContext ? {} : { since });
      if (!productAuth.connected()) return false;
      const next = applySnapshot({ data, ...synced }, reply);
      if (!next) continue;
      data = next.data || emptyData();
      synced = { rowids: next.rowids, revision: next.revision };
      return true;
    }
  }

  async function reload() {
    if (!productAuth.connected()) { render(); return; }
    if (!await fetchSnapshot()) return;
    if (state.account !== 'all' && !visibleAccounts().some((a) => a.id === state.account)) state.account = 'all';
    render();
  }

  // The snapshot into `data` without a render, for a page that must not
  // disturb the fields being typed in.
  async function fetchData() {
    if (!productAuth.connected()) return;
    await fetchSnapshot();
  }

  // ---- modules ----
  const productAuth = createProductAuthUI({
    api, button: btn, modal, closeModal, toast, esc,
    onRender: () => render(),
    manageProfile: () => !windowContext,
    onChange: (next) => onAccountChange(next),
  });

  function pageContext() {
    return {
      $, $$, esc, attrs, money, time, date, badge, icon, icons, art, fish,
      account, visibleAccounts, list, filtered, storeTag, empty, productVisual, accountSelect, selectedSession,
      btn, plainBtn, api, reload, fetchData, render, toast, modal, closeModal, confirm, chooseAccount, listen,
      mount, showDrawer, closeDrawer, showsRecords, paginate, pageControls,
      state: () => state, data: () => data, windowContext: () => windowContext,
      connected: () => productAuth.connected(), isBusy: () => busy,
      canNotify: () => !windowContext && productAuth.connected() && !busy && !document.querySelector('#modal wa-dialog'),
      suppressClicks: (ms) => { suppressClickUntil = Date.now() + ms; },
      storage,
    };
  }
  const ctx = pageContext();
  // Offered every command first, in the main window only; it opens its notice
  // only for a signed-in, idle window without another dialog.
  const updateNotice = createUpdateNotice({ api, button: btn, modal, toast, esc, closeModal, canNotify: ctx.canNotify });
  // The home page's banner slot (ctx.marketing().home), its commands, and the
  // banner fetch each time the main window opens a connected workspace.
  const marketing = createMarketingUI({
    api, esc, btn, render, mount, attrs, state: () => state, connected: () => productAuth.connected(),
  });
  // Set before the modules are made: some copy the context they are given.
  ctx.marketing = () => marketing;
  const modules = PAGE_MODULES.map((create) => create(ctx) || {});
  modules.push(marketing);
  const renderers = {};
  for (const m of modules) Object.assign(renderers, m.pages || {});
  const resultRenderers = {};
  for (const m of modules) Object.assign(resultRenderers, m.results || {});

  const backgroundBusy = () => modules.some((m) => typeof m.busy === 'function' && m.busy());

  // ---- rendering ----
  const rentalEnabled = () => modules.some((m) => typeof m.rentalEnabled === 'function' && m.rentalEnabled());

  function navPages() {
    return pages.filter((p) => (p.key !== 'community' || SHOW_COMMUNITY)
      && ((p.key !== 'rental' && p.key !== 'devices') || rentalEnabled()));
  }

  function correctedPage() {
    let page = state.page;
    if (page === 'community' && !SHOW_COMMUNITY) page = 'home';
    if ((page === 'rental' || page === 'devices') && !rentalEnabled()) page = 'accounts';
    if (!pages.some((p) => p.key === page)) page = 'home';
    return page;
  }

  function setBodyClasses(page) {
    const body = document.body.classList;
    body.toggle('chat-page', page === 'chat');
    body.toggle('devices-page', page === 'devices');
    body.toggle('rental-page', page === 'rental');
    body.toggle('detached-window', !!windowContext);
    body.toggle('single-chat', !!(windowContext && windowContext.sessionId));
  }

  function pageBody(page) {
    const draw = renderers[page];
    if (typeof draw !== 'function') return empty('此页面暂未开放', '这一部分还在建设中，敬请期待。');
    return draw();
  }

  function sidebar(current, unread) {
    const nav = navPages().map((p) => {
      const count = p.key === 'chat' && unread > 0 ? `<em>${esc(unread)}</em>` : '';
      return `<button${attrs({ class: p.key === current ? 'nav-item active' : 'nav-item', 'data-page': p.key, 'aria-label': p.title, 'aria-current': p.key === current ? 'page' : false, title: p.title })}>${icon(p.icon)}<span>${esc(p.title)}</span>${count}</button>`;
    }).join('');
    return `<aside class="sidebar"><div class="brand"><span class="brand-icon">${fish()}</span><div><strong>Tandrel</strong><small>让小生意，更轻松</small></div></div>`
      + `<div class="workspace-label">我的工作空间</div><nav class="nav">${nav}</nav></aside>`;
  }

  function topbar(info, actions) {
    const modes = [['demo', '演示空间'], ['live', '我的账号']].map(([m, text]) =>
      `<button${attrs({ 'data-mode': m, class: state.mode === m ? 'selected' : false, 'aria-pressed': state.mode === m ? 'true' : 'false' })}>${esc(text)}</button>`).join('');
    const entries = windowContext ? '' : updateNotice.entry() + productAuth.entry();
    return `<header class="topbar"><div class="crumb">我的工作空间<span>/</span><b>${esc(info.title)}</b></div>`
      + `<div class="top-actions">${actions}<div class="mode-switch">${modes}</div>${entries}</div></header>`;
  }

  function headingActions(page) {
    const action = page === 'accounts'
      ? btn('add-account', '添加账号', 'plus', '', 'primary')
      : btn('refresh', '刷新本地数据', 'refresh');
    const options = [`<option value="all"${state.account === 'all' ? ' selected' : ''}>全部店铺</option>`]
      .concat(visibleAccounts().map((a) => `<option${attrs({ value: a.id, selected: a.id === state.account })}>${esc(a.name)}</option>`))
      .join('');
    return `<div class="heading-actions">${action}<select id="account-filter" aria-label="店铺筛选">${options}</select></div>`;
  }

  function heading(info, actions) {
    return `<div class="page-heading"><div><small>${state.mode === 'demo' ? 'DEMO WORKSPACE' : 'MY WORKSPACE'}</small><h1>${esc(info.title)}</h1><p>${esc(info.subtitle)}</p></div>`
      + `${actions}</div>`;
  }

  // The pages that give the window to their own layout and hide the page
  // heading still name themselves to assistive technology.
  const HIDDEN_HEADING = new Set(['chat', 'devices', 'rental']);
  // The board pages keep their height for the board: the heading's actions
  // sit in the top bar.
  const ACTIONS_ON_TOP = new Set(['devices', 'rental']);

  // The window title names the page; a standalone window keeps the title the
  // program gave it.
  function nameWindow(info) {
    if (windowContext) return;
    const title = info ? `${info.title} - Tandrel` : 'Tandrel';
    if (document.title !== title) document.title = title;
  }

  function render() {
    const app = document.getElementById('app');
    if (!app) return;
    if (!productAuth.connected()) {
      nameWindow(null);
      document.body.classList.remove('chat-page', 'devices-page', 'rental-page', 'detached-window', 'single-chat');
      mount(app, productAuth.screen());
      return;
    }
    const page = correctedPage();
    state.page = page;
    const focused = document.activeElement;
    if (modules.some((m) => typeof m.renderInPlace === 'function' && m.renderInPlace(page))) { redrawRecords(); keepFocus(focused); return; }
    setBodyClasses(page);
    const info = pages.find((p) => p.key === page);
    nameWindow(info);
    const unread = list('sessions').reduce((sum, s) => sum + Math.max(0, Number(s.unread) || 0), 0);
    const banner = state.mode === 'demo'
      ? `<div class="mode-banner"><i></i><span>正在体验演示空间 · 数据为本地示例，所有操作不会影响真实店铺。</span>${btn('switch-live', '添加我的账号 ', 'arrow')}</div>`
      : '';
    const actions = headingActions(page);
    const onTop = ACTIONS_ON_TOP.has(page);
    mount(app, sidebar(page, unread)
      + `<main class="main">${topbar(info, onTop ? actions : '')}<section class="content">`
      + (HIDDEN_HEADING.has(page) ? `<h1 class="sr-only">${esc(info.title)}</h1>` : '')
      + `${heading(info, onTop ? '' : actions)}${banner}`
      + '<div id="login-status-region" class="login-status-region"></div>'
      + `<div id="view" class="view"${attrs({ 'data-page-body': page })}>${pageBody(page)}</div>`
      + `<footer class="footer"><span>Tandrel · 你的经营伙伴</span><span>${state.mode === 'demo' ? '演示空间' : '真实账号空间'} · 业务数据自动同步</span></footer>`
      + '</section></main>');
    for (const m of modules) if (typeof m.after === 'function') m.after(page);
    redrawRecords();
    keepFocus(focused);
  }

  // Re-mounts only the page body, keeping the sidebar and top bar.
  function renderView() {
    const view = document.getElementById('view');
    if (view) mount(view, pageBody(correctedPage()));
  }
  ctx.renderView = renderView;

  function fatal(error) {
    const app = document.getElementById('app');
    const message = error && error.message !== undefined ? error.message : String(error);
    if (app) mount(app, `<div class="fatal"><h2>暂时无法打开工作台</h2><p>${esc(message)}</p><p>请退出后重新打开客户端。</p></div>`);
  }

  // ---- app-account changes ----
  async function onAccountChange(next) {
    state.session = windowContext && windowContext.sessionId && next && next.connected
      ? `${windowContext.sessionId}|${windowContext.accountId}` : '';
    state.account = windowContext ? windowContext.accountId : 'all';
    state.search = '';
    data = emptyData();
    synced = { rowids: null, revision: '' };
    for (const m of modules) if (typeof m.reset === 'function') m.reset();
    if (!next || !next.connected) {
      state.page = 'home';
      render();
      return;
    }
    state.mode = 'live';
    storage.set('mode', 'live');
    if (windowContext) state.page = 'chat';
    const app = document.getElementById('app');
    if (app) mount(app, '<section class="auth-gate" role="status">正在打开工作台…</section>');
    await reload();
    if (!windowContext) for (const m of modules) if (typeof m.start === 'function') await m.start();
  }

  // ---- commands ----
  async function action(name, el) {
    if (!windowContext && await updateNotice.action(name, el)) return;
    if (await productAuth.action(name, el)) return;
    if (!productAuth.connected()) { render(); return; }
    for (const m of modules) {
      if (typeof m.action === 'function' && await m.action(name, el)) return;
    }
    switch (name) {
      case 'close-modal': dismissDialog(); return;
      case 'confirm-account': {
        const fn = pendingChoice;
        pendingChoice = null;
        const select = document.getElementById('form-account');
        const shop = select ? select.value : '';
        closeModal();
        if (fn && shop) await fn(shop);
        return;
      }
      case 'confirm-operation': {
        const fn = pendingConfirm;
        pendingConfirm = null;
        // The command runs and redraws the page behind its question, which
        // then closes in the same frame: taking the question off restyles the
        // whole page, and the reply would wait behind that. A command that
        // opened a dialog of its own keeps that one.
        const question = document.querySelector('#modal wa-dialog');
        try {
          if (fn) await fn();
        } finally {
          if (question && document.querySelector('#modal wa-dialog') === question) closeModal();
        }
        return;
      }
      case 'switch-live':
        state.mode = 'live'; state.account = 'all'; state.page = 'accounts';
        storage.set('mode', 'live');
        render();
        return;
      case 'go-accounts': state.page = 'accounts'; render(); return;
      case 'refresh':
        await reload();
        toast('已读取最新本地数据');
        return;
      default:
        // A command whose page is not built yet fails plainly.
        throw new Error('此功能暂未开放');
    }
  }

  const GATE_COMMANDS = new Set(['product-login', 'product-account', 'close-modal']);

  function switchMode(mode) {
    if (mode !== 'demo' && mode !== 'live') return;
    state.mode = mode;
    state.account = storage.get('chat-account-' + mode) || 'all';
    state.session = '';
    state.search = '';
    storage.set('mode', mode);
    render();
  }

  async function onClick(ev) {
    const target = ev.target instanceof Element ? ev.target : null;
    // Dense lists keep the platform's own buttons (marked data-plain).
    const el = target && target.closest('wa-button, wa-switch, button[data-plain], [data-plain] button');
    if (!el || el.disabled || el.hasAttribute('disabled') || Date.now() < suppressClickUntil) return;
    const name = el.getAttribute('data-action');
    if (!productAuth.connected() && !GATE_COMMANDS.has(name)) return;
    for (const m of modules) if (typeof m.click === 'function' && m.click(el, ev)) return;
    if (el.hasAttribute('data-page')) {
      if (windowContext) return;
      state.page = el.getAttribute('data-page');
      state.search = '';
      render();
      // A click without a pointer (detail 0) came from the keyboard.
      if (ev.detail === 0) focusPage();
      return;
    }
    if (el.hasAttribute('data-mode')) { switchMode(el.getAttribute('data-mode')); return; }
    if (el.hasAttribute('data-status')) { state.orderStatus = el.getAttribute('data-status'); render(); return; }
    if (!name || busy) return;
    const focused = document.activeElement === el;
    const presses = pressCount();
    busy = true;
    el.disabled = true;
    // A redraw that keeps the button and shows it disabled drops this mark:
    // then its disabled state is the new markup's, not ours to undo.
    el.setAttribute('data-busy-off', '');
    document.body.classList.add('busy');
    const long = setTimeout(() => document.body.classList.add('busy-long'), BUSY_SHOWN_DELAY_MS);
    try {
      await action(name, el);
    } catch (e) {
      toast(e && e.message !== undefined ? e.message : String(e), true);
    } finally {
      busy = false;
      if (el.hasAttribute('data-busy-off')) el.disabled = false;
      el.removeAttribute('data-busy-off');
      clearTimeout(long);
      document.body.classList.remove('busy', 'busy-long');
      for (const m of modules) if (typeof m.settled === 'function') m.settled(name);
      // Disabled while it ran, it gets the focus back however it was used,
      // unless the user pressed somewhere meanwhile.
      if (focused && pressCount() === presses) keepFocus(el, true);
    }
  }

  let pageFocusPending = false;

  // The control the user acted on keeps the focus through its command
  // (disabled while it ran, it may have lost it), and from the keyboard
  // through a redraw that moved it, or the control drawn in its place takes it; one
  // disabled by the result hands it to the control beside it (上一页 on the
  // first page: 下一页).
  function keepFocus(el, worked = false) {
    if (!el || el === document.body || !(worked || keyboardInUse()) || pageFocusPending) return;
    const now = document.activeElement;
    if (now && now !== document.body && now !== el) return;
    const target = drawnInPlaceOf(el);
    if (!target || !target.isConnected) return;
    // Behind an open dialog or drawer the page takes no focus; a control in one does.
    const layer = target.closest('wa-dialog, wa-drawer');
    if (layer ? !layer.open : document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]')) return;
    Promise.resolve(target.updateComplete).then(() => {
      if (pageFocusPending) return;
      const still = document.activeElement;
      if (still && still !== document.body && still !== el && still !== target) return;
      if (!target.isConnected) return;
      // Without a jump: a paged list has just been shown from its top, with
      // its paging bar kept in sight.
      if (!target.disabled) { focusInView(target); return; }
      // Disabled only while its own command runs: the command's end gives
      // the focus back to it, so its neighbour must not take it meanwhile.
      if (target.hasAttribute('data-busy-off')) return;
      const near = Array.from(target.parentElement ? target.parentElement.children : [])
        .find((c) => c !== target && c.matches('wa-button, wa-switch, button') && !c.disabled);
      if (near) focusInView(near);
    });
  }

  function onChange(ev) {
    for (const m of modules) if (typeof m.change === 'function' && m.change(ev)) return;
    const target = ev.target;
    if (target && target.id === 'account-filter') {
      state.account = target.value || 'all';
      state.session = '';
      render();
    }
  }

  // A key in a list page's search box redraws only its results: the box
  // itself is left alone, so its text, caret and input method stay as they
  // are and assistive technology keeps the same focused field.
  function renderResults() {
    const draw = resultRenderers[correctedPage()];
    const box = document.querySelector('#view [data-search-results]');
    if (typeof draw !== 'function' || !box) return false;
    mount(box, draw());
    return true;
  }

  function showSearch() {
    if (state.page === 'chat') { render(); return; }
    if (renderResults()) return;
    const field = document.getElementById('search');
    const caret = field && field.input ? field.input.selectionStart : null;
    renderView();
    const drawn = document.getElementById('search');
    if (drawn) {
      Promise.resolve(drawn.updateComplete).then(() => {
        drawn.focus();
        if (drawn.input && caret !== null) drawn.input.setSelectionRange(caret, caret);
      });
    }
  }

  function onInput(ev) {
    for (const m of modules) if (typeof m.input === 'function' && m.input(ev)) return;
    const target = ev.target;
    if (!target || target.id !== 'search') return;
    // Kept at every key, a word being composed too, so that any redraw shows
    // the box as typed; the results follow once the word is committed.
    state.search = target.value || '';
    if (!ev.isComposing) showSearch();
  }

  function onCompositionEnd(ev) {
    const target = ev.target;
    if (!target || target.id !== 'search' || state.page === 'chat') return;
    state.search = target.value || '';
    showSearch();
  }

  // Enter in a dialog's text field submits the dialog, as a form would, unless
  // a text area there takes Enter for its line breaks.
  function submitDialog(ev) {
    if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229 || ev.repeat) return;
    if (ev.shiftKey || ev.ctrlKey || ev.altKey || ev.metaKey || ev.defaultPrevented) return;
    const field = ev.target instanceof Element ? ev.target.closest('wa-input, wa-number-input') : null;
    const dialog = field && field.closest('#modal wa-dialog');
    if (!dialog || !dialog.open || dialog.querySelector('wa-textarea')) return;
    const primary = Array.from(dialog.querySelectorAll('.modal-footer wa-button.primary')).pop();
    if (!primary || primary.disabled) return;
    ev.preventDefault();
    primary.click();
  }

  // Enter on the one field of a chooser dialog (a single select) confirms the
  // choice, as Enter in a text field does. With its list open, the list takes
  // the keys and Enter never reaches the page.
  function confirmChoice(ev) {
    if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229 || ev.repeat) return;
    if (ev.shiftKey || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    const select = ev.target instanceof Element ? ev.target.closest('select') : null;
    const dialog = select && select.closest('#modal wa-dialog');
    if (!dialog || !dialog.open || dialog.querySelectorAll('wa-input, wa-textarea, select, wa-number-input').length !== 1) return;
    const primary = Array.from(dialog.querySelectorAll('.modal-footer wa-button.primary')).pop();
    if (!primary || primary.disabled) return;
    ev.preventDefault();
    ev.stopPropagation();
    primary.click();
  }

  function onKeydown(ev) {
    for (const m of modules) if (typeof m.keydown === 'function' && m.keydown(ev)) return;
    submitDialog(ev);
  }

  // A page chosen from the keyboard: the redraw took the focused entry away,
  // so its heading (or, on a page without one, its first control) takes the
  // focus. That is decided at once and done in the next frame, once the page's
  // controls have drawn themselves: the layout the focus needs is then made
  // once, not twice. Until then no other focus is restored.
  function focusPage() {
    const now = document.activeElement;
    if (now && now !== document.body && document.getElementById('app')?.contains(now)) return;
    pageFocusPending = true;
    requestAnimationFrame(() => {
      pageFocusPending = false;
      focusPageNow();
    });
  }

  function focusPageNow() {
    const heading = document.querySelector('.page-heading h1');
    if (heading && heading.getClientRects().length) {
      heading.tabIndex = -1;
      heading.focus();
      return;
    }
    // A field before a button: the desk redraws its buttons as it refreshes.
    const shown = (selector) => Array.from(document.querySelectorAll(selector)).find((el) => el.getClientRects().length && !el.disabled);
    const first = shown('#view wa-input, #view select') || shown('#view wa-button, #view [tabindex="0"]');
    if (first) Promise.resolve(first.updateComplete).then(() => first.focus());
  }

  function onImageError(ev) {
    const img = ev.target;
    if (!(img instanceof HTMLImageElement) || !img.classList.contains('product-photo')) return;
    const box = img.closest('.product-media');
    if (box) box.classList.add('image-failed');
    img.hidden = true;
  }

  // ---- events from the back end ----
  // A change made elsewhere reloads 300 ms after the last event. While a
  // command or background refresh runs the timer starts again, so a window
  // never stays behind.
  function armReload() {
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      if (busy || backgroundBusy()) { armReload(); return; }
      reload().catch(() => {});
    }, RELOAD_DELAY_MS);
  }

  function onWorkspaceChanged(payload) {
    if (payload && payload.source === label) return;
    armReload();
  }

  async function start() {
    try {
      const context = await api('window_context');
      if (context && typeof context === 'object') {
        windowContext = context;
        state.page = 'chat';
        state.account = context.accountId;
        state.session = context.sessionId ? `${context.sessionId}|${context.accountId}` : '';
      } else {
        state.account = storage.get('chat-account-' + state.mode) || 'all';
      }
      listen('cloud-backup-changed', (payload) => { data.cloudBackup = payload; });
      listen('workspace-changed', onWorkspaceChanged);
      listen('product-login-returned', () => productAuth.poll(true));
      if (!windowContext) updateNotice.start();
      for (const m of modules) if (typeof m.boot === 'function') await m.boot(windowContext);
      await productAuth.init();
    } catch (e) {
      fatal(e);
    }
  }

  document.addEventListener('click', (ev) => { onClick(ev); });
  document.addEventListener('change', onChange);
  document.addEventListener('input', onInput);
  document.addEventListener('compositionend', onCompositionEnd);
  document.addEventListener('keydown', onKeydown);
  document.addEventListener('keydown', confirmChoice, true);
  document.addEventListener('error', onImageError, true);
  start();
})();
