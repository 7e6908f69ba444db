// Home, orders, items, rules, accounts and log pages, and the seller-login progress.
// They read the page's snapshot copy and change the workspace only through actions.
import { attrs } from './format.js';
import { icon, fish } from './icons.js';
import { paginate, pageControls } from './pagination.js';
import { keyboardInUse } from './vendor/components.js';
import { followRecord, baseOf, deletedElsewhere } from './form-follow.js';
import {
  ORDER_TABS, ORDER_PAGE_SIZE, homeStats, orderScopeKey, orderRows, tabCounts, orderSyncText, ownOrder,
  OPERATION_TITLES, operationText, splitKeywords, fieldNumber, LOG_STATUS, logRows, LOGIN_BANNER_PHASES, loginTracker,
} from './list-model.js';

// The marketplace's web address as the seller knows it (the settings' web origin).
export const MARKET_WEB_DOMAIN = 'www.pellow.example';

export function createListPages(ctx) {
  const {
    esc, btn, modal, closeModal, api, reload, toast, confirm, chooseAccount, accountSelect, render, account,
    visibleAccounts, list, filtered, badge, storeTag, empty, productVisual, money, date,
  } = ctx;
  const data = () => ctx.data();
  const state = () => ctx.state();
  const rental = () => ctx.rental?.();
  const demo = () => state().mode === 'demo';
  const key = (shop, id) => attrs({ 'data-account': shop, 'data-id': id });
  const all = (kind) => data()[kind] || [];
  const find = (kind, shop, id) => all(kind).find((r) => r.accountId === shop && r.id === id);

  // The part of a list page a search key redraws, drawn as if it were not
  // there: the page's layout stays that of its parts.
  const searchResults = (html) => `<div class="search-results" data-search-results>${html}</div>`;

  let orderPage = 1;
  let orderScope = null;
  const login = loginTracker();

  function firstShop() {
    const shops = visibleAccounts();
    return state().account !== 'all' && shops.some((s) => s.id === state().account) ? state().account : shops[0]?.id;
  }
  function fieldValue(id) {
    return String(document.getElementById(id)?.value ?? '');
  }

  // ---- home -------------------------------------------------------------------------

  function home() {
    const orders = list('orders');
    const sessions = list('sessions');
    const items = list('items');
    const stats = homeStats({ orders, sessions, items, rules: list('rules') });
    const statCard = (label, value, note, name) => `<div class="stat-card"><div class="stat-label">${icon(name)}${esc(label)}</div><strong>${esc(value)}</strong><small>${esc(note)}</small></div>`;
    const todo = (page, name, colour, title, line, count) => `<button type="button" class="todo-row"${attrs({ 'data-page': page })}><span class="todo-icon ${colour}">${icon(name)}</span><span class="todo-text"><b>${esc(title)}</b><small>${esc(line)}</small></span><em>${esc(count)}</em>${icon('arrow')}</button>`;
    const shops = visibleAccounts();
    const shopRows = shops.length
      ? shops.map((s) => {
        const itemCount = all('items').filter((i) => i.accountId === s.id).length;
        const sessionCount = all('sessions').filter((x) => x.accountId === s.id).length;
        return `<div class="shop-row"><span class="shop-avatar ${esc(s.color || 'mint')}">${esc([...String(s.name ?? '')][0] || '')}</span><div><b>${esc(s.name)}</b><small>${esc(itemCount)} 件商品 · ${esc(sessionCount)} 个会话</small></div>${badge(s.status)}</div>`;
      }).join('')
      : empty('从一家小店开始', '点击账号管理，登录你的Pellow账号。');
    const mini = items.slice(0, 4).map((i) => `<button type="button" class="mini-product" data-page="items">${productVisual(i)}<span class="mini-title">${esc(i.title)}</span><b>${esc(money(i.priceFen))}</b></button>`).join('');
    return `${ctx.marketing?.()?.home?.() || ''}
<div class="stats">
${statCard('已缓存成交金额', money(stats.paidFen), '已付款订单合计', 'bag')}
${statCard('已缓存订单', stats.orders, '按已同步订单汇总', 'box')}
${statCard('待处理会话', stats.unread, '有未读消息的会话', 'chat')}
${statCard('已缓存商品', stats.items, '最近同步的商品', 'store')}
</div>
<div class="dashboard-grid">
<div class="card todo-card"><div class="card-title"><h2>今天，先做这些</h2><span class="subtle">一步一步，轻松打理</span></div>
${todo('orders', 'box', 'peach', '安排待发货订单', '及时发出好物，不辜负每一份期待', stats.toShip)}
${todo('chat', 'chat', 'mint', '回复买家咨询', '看看大家都对哪些好物感兴趣', stats.unread)}
${todo('rules', 'spark', 'lavender', '准备常用回复', '根据关键词生成草稿，确认后再发送', stats.enabledRules)}
</div>
<div class="welcome-card"><div class="welcome-drawing" aria-hidden="true">${fish()}<span>JUST KEEP SWIMMING</span></div>
<h2>给闲置一个新故事</h2><p>少一点来回切换，<br>多一点认真经营的时间。</p>${btn('go-accounts', '管理我的店铺', 'arrow', '', 'dark')}</div>
<div class="card recent-orders"><div class="card-title"><h2>最近订单</h2><button type="button" class="text-btn" data-page="orders">查看全部${icon('arrow')}</button></div>
${orders.length ? orderTable(orders.slice(0, 4), true) : empty('还没有订单', '同步最近关联订单，或输入订单号查询并保存到本机。')}</div>
<div class="card shop-summary"><div class="card-title"><h2>店铺概况</h2><span class="subtle">${esc(shops.length)} 个账号</span></div>
${shopRows}<p class="summary-note">${icon('shield')}<span><span class="one-line">登录态保存在本机</span><span class="one-line">业务数据自动保存到云端</span></span></p></div>
</div>
<div class="section-head"><h2>你的在售好物</h2><button type="button" class="text-btn" data-page="items">查看全部${icon('arrow')}</button></div>
${items.length ? `<div class="mini-products">${mini}</div>` : '<p class="muted-line">登录后同步商品，即可在这里查看。</p>'}`;
  }

  // ---- orders -----------------------------------------------------------------------

  function orderTable(rows, compact) {
    const head = compact
      ? '<tr><th>商品 / 订单</th><th>买家</th><th>金额</th><th>状态</th></tr>'
      : '<tr><th>商品 / 订单</th><th>买家</th><th>金额</th><th>状态</th><th>店铺 / 更新时间</th><th>操作</th></tr>';
    const row = (o) => `<tr><td><div class="table-product"><span class="thumb">${productVisual(o)}</span><div><b>${esc(o.title || '订单商品')}</b><small>${esc(o.id)}</small></div></div></td>
<td>${esc(o.buyer || '待确认')}</td><td class="money">${esc(money(o.amountFen))}</td><td>${badge(o.status)}</td>${compact ? '' : `<td>${storeTag(o.accountId)}<small>${esc(date(o.updatedAt))}</small></td>
<td><div class="row-actions">${btn('order-detail', '查看详情', '', key(o.accountId, o.id), 'small')}${rental()?.orderButton(o) || ''}</div></td>`}</tr>`;
    return `<table class="order-table${compact ? ' compact' : ''}" data-plain><thead>${head}</thead><tbody>${rows.map(row).join('')}</tbody></table>`;
  }

  // What a search key changes on the orders page: the tabs' counts, the
  // table and its paging. The toolbar with the search box stays as it is.
  function orderResults() {
    const scope = orderScopeKey(state());
    if (scope !== orderScope) {
      orderScope = scope;
      orderPage = 1;
    }
    const rows = orderRows(filtered('orders'), state().orderStatus);
    const p = paginate(rows, orderPage, ORDER_PAGE_SIZE);
    orderPage = p.page;
    const counts = tabCounts(list('orders'));
    const tabs = ORDER_TABS.map((tab) => `<button type="button"${attrs({ class: tab === state().orderStatus ? 'tab active' : 'tab', 'aria-pressed': tab === state().orderStatus ? 'true' : 'false', 'data-status': tab })}>${esc(tab)}<em>${esc(counts[tab])}</em></button>`).join('');
    const body = rows.length
      ? orderTable(p.rows, false) + pageControls(p, 'orders-page', btn, '笔订单')
      : empty('没有找到订单', '同步最近会话关联的卖家订单，也可按订单号查询。', btn('query-order', '查询一笔订单', 'plus', '', 'primary'));
    return `<div class="card"><div class="tabs">${tabs}</div>${body}</div>`;
  }

  function orders() {
    return `<div class="toolbar"><label class="search">${icon('search')}<input id="search" placeholder="搜索商品、买家或订单号"${attrs({ value: state().search })}></label>
<div class="toolbar-actions">${btn('sync-orders', '同步最近订单', 'refresh')}${btn('query-order', '查询订单', 'plus', '', 'primary')}</div></div>
${searchResults(orderResults())}
<p class="footnote">同步范围：最近 30 个会话关联的卖家订单，不包含全部历史订单。状态以Pellow官方最新结果为准。</p>`;
  }

  function orderDetailParts(shop, id) {
    const o = find('orders', shop, id);
    if (!o) throw new Error('记录不存在');
    const k = key(shop, id);
    const ops = ownOrder(o, shop) ? btn('remind', '提醒收货', '', k) + btn('delay', '延长收货 3 天', '', k) : '';
    return {
      body: `<div class="detail-product">${productVisual(o)}<div><h3>${esc(o.title || '订单商品')}</h3><strong class="price">${esc(money(o.amountFen))}</strong></div></div>
<dl class="detail-list"><dt>订单号</dt><dd>${esc(o.id)}</dd><dt>买家</dt><dd>${esc(o.buyer || '待确认')}</dd><dt>店铺</dt><dd>${esc(account(shop)?.name || '未知账号')}</dd>
<dt>状态</dt><dd>${badge(o.status)}</dd><dt>缓存时间</dt><dd>${esc(date(o.updatedAt))}</dd></dl>
${rental()?.summary(o) || ''}<p class="note">操作是否可用由Pellow实际订单状态决定。执行后请刷新订单状态。</p>`,
      footer: btn('refresh-order', '刷新订单', 'refresh', k) + ops,
    };
  }

  function orderDetail(shop, id) {
    const { body, footer } = orderDetailParts(shop, id);
    modal('订单详情', body, footer, () => orderDetailParts(shop, id));
  }

  function queryOrder() {
    if (demo()) return toast('演示订单已在列表中；真实订单请切换到“我的账号”');
    if (!visibleAccounts().length) return toast('请先添加账号', true);
    modal('按订单号查询', `${accountSelect(firstShop())}<label class="field">订单号<input id="order-id" placeholder="输入Pellow订单号"></label><p class="note">查询成功后将保存到本机订单列表。</p>`,
      btn('close-modal', '取消') + btn('submit-order', '查询订单', 'search', '', 'primary'));
    return undefined;
  }

  function sellerOperation(name, el) {
    if (demo()) return toast('演示空间不会执行真实交易操作');
    const orderId = name === 'polish' ? undefined : el?.dataset?.id || undefined;
    return chooseAccount((shop) => {
      confirm(OPERATION_TITLES[name], operationText(account(shop)?.name || shop, orderId), async () => {
        const reply = await api(name, { accountId: shop, ...(orderId ? { orderId } : {}), confirmed: true });
        await reload();
        // The marketplace did act; a local save that failed afterwards is shown, not hidden.
        const warning = reply && typeof reply.warning === 'string' && reply.warning ? reply.warning : '';
        if (warning) toast(`Pellow已返回操作成功，但${warning}`, true);
        else toast('Pellow已返回操作成功');
      });
    }, el?.dataset?.account || undefined);
  }

  // ---- items ------------------------------------------------------------------------

  function itemResults() {
    const rows = filtered('items');
    const card = (i) => `<article class="product-card"><div class="product-picture">${productVisual(i)}${badge(i.status)}</div>
${storeTag(i.accountId)}<h3>${esc(i.title || 'Pellow商品')}</h3>
<div class="product-price"><b>${esc(money(i.priceFen))}</b><span>${esc(i.category)}</span></div>
<div class="product-metrics"><span>曝光 ${esc(i.views ?? 0)}</span><span>浏览 ${esc(i.browse ?? 0)}</span><span>想要 ${esc(i.want ?? 0)}</span></div>
<div class="product-bottom"><small>ID ${esc(i.id)}</small>${btn('item-detail', '详情', 'arrow', key(i.accountId, i.id), 'small')}</div></article>`;
    return `<div class="section-head"><h2>已缓存 ${esc(rows.length)} 件商品</h2><span class="subtle">每次同步 20 件，切换页码可继续加载</span></div>
${rows.length ? `<div class="product-grid">${rows.map(card).join('')}</div>` : empty('让好物出现在这里', '添加真实账号后，选择店铺并同步在售商品。', btn('go-accounts', '管理账号', 'store'))}`;
  }

  function items() {
    return `<div class="toolbar"><label class="search">${icon('search')}<input id="search" placeholder="搜索商品名称或商品 ID"${attrs({ value: state().search })}></label>
<div class="toolbar-actions"><label class="field inline">同步页码<input type="number" id="item-page" min="1" max="1000"${attrs({ value: state().itemPage })}></label>
${btn('sync-items', '同步商品', 'refresh')}${btn('polish', '全店擦亮', 'spark', '', 'primary')}</div></div>
${searchResults(itemResults())}`;
  }

  function itemDetailBody(shop, id) {
    const i = find('items', shop, id);
    if (!i) throw new Error('记录不存在');
    return `<div class="detail-product">${productVisual(i)}<div><h3>${esc(i.title || 'Pellow商品')}</h3><strong class="price">${esc(money(i.priceFen))}</strong></div></div>
<dl class="detail-list"><dt>商品 ID</dt><dd>${esc(i.id)}</dd><dt>店铺</dt><dd>${esc(account(shop)?.name || '未知账号')}</dd><dt>缓存状态</dt><dd>${esc(i.status)}</dd>
<dt>曝光 / 浏览 / 想要</dt><dd>${esc(i.views ?? 0)} / ${esc(i.browse ?? 0)} / ${esc(i.want ?? 0)}</dd><dt>更新时间</dt><dd>${esc(date(i.updatedAt))}</dd></dl>`;
  }

  function itemDetail(shop, id) {
    modal('商品详情', itemDetailBody(shop, id), '', () => ({ body: itemDetailBody(shop, id) }));
  }

  // ---- rules ------------------------------------------------------------------------

  // The rule just saved, as shop + id: its card is marked and brought into view.
  let markedRule = '';
  const ruleKey = (shop, id) => `${shop}\u0000${id}`;
  // The members a rule save writes, and the open rule dialog's record.
  const RULE_KEYS = ['name', 'keywords', 'reply', 'enabled', 'matchMode', 'priority'];
  let ruleEdit = null;
  // The open shop-name dialog: its shop and record.
  let nameEdit = null;

  function rules() {
    const rows = list('rules');
    const card = (r) => `<article${attrs({ class: markedRule === ruleKey(r.accountId, r.id) ? 'card rule-card rule-marked' : 'card rule-card' })}><div class="rule-top"><span class="rule-symbol">${icon('spark')}</span>
<button type="button"${attrs({ class: r.enabled === true ? 'toggle on' : 'toggle', 'data-action': 'toggle-rule', 'data-account': r.accountId, 'data-id': r.id, 'aria-label': `${r.enabled === true ? '停用' : '启用'} ${r.name ?? ''}` })}></button></div>
<h3>${esc(r.name)}</h3>${storeTag(r.accountId)}
<div class="keyword-list">${(Array.isArray(r.keywords) ? r.keywords : []).map((k) => `<span>${esc(k)}</span>`).join('')}</div>
<blockquote>${esc(r.reply)}</blockquote>
<div class="rule-footer"><span>仅生成草稿</span>${btn('edit-rule', '编辑', '', key(r.accountId, r.id), 'small')}${btn('remove-rule', '删除', '', key(r.accountId, r.id), 'small')}</div></article>`;
    return `<div class="toolbar"><span class="toolbar-note">关键词匹配 → 生成本地草稿 → 人工确认发送</span>
<div class="toolbar-actions">${btn('test-rules', '试一条消息', 'chat')}${btn('run-rules', '生成回复草稿', 'spark')}${btn('new-rule', '新建规则', 'plus', '', 'primary')}</div></div>
${rows.length ? `<div class="rule-grid">${rows.map(card).join('')}</div>` : empty('还没有回复规则', '为常见的发货、议价问题准备一份好用的回复。', btn('new-rule', '新建规则', 'plus', '', 'primary'))}
<p class="footnote">规则仅在点击“生成回复草稿”时运行。已有草稿不会被覆盖，同一条消息不会重复生成。</p>`;
  }

  function ruleForm(rule) {
    if (!visibleAccounts().length) return toast('请先添加账号', true);
    const mode = ['any', 'all', 'exact'].includes(rule?.matchMode) ? rule.matchMode : 'any';
    const select = accountSelect(rule ? rule.accountId : firstShop());
    const shopField = rule ? select.replace('<select', '<select disabled') : select;
    const modes = [['any', '包含任意关键词'], ['all', '包含全部关键词'], ['exact', '整句精确匹配']]
      .map(([v, l]) => `<option${attrs({ value: v, selected: v === mode })}>${esc(l)}</option>`).join('');
    const dialog = modal(rule ? '编辑回复规则' : '新建回复规则', `${shopField}
<label class="field">规则名称<input id="rule-name" maxlength="40" placeholder="例如：发货时间说明"${attrs({ value: rule?.name ?? '' })}></label>
<label class="field">关键词<small>用中文或英文逗号分隔，命中任意一个即可</small><input id="rule-keywords" placeholder="发货，多久，什么时候"${attrs({ value: (Array.isArray(rule?.keywords) ? rule.keywords : []).join('，') })}></label>
<label class="field">匹配方式<select id="rule-mode">${modes}</select></label>
<label class="field">优先级（0–100，越大越优先）<input type="number" id="rule-priority" min="0" max="100"${attrs({ value: rule?.priority ?? 0 })}></label>
<label class="field">回复内容<textarea id="rule-reply" rows="4" placeholder="写下一条自然、清楚的回复">${esc(rule?.reply ?? '')}</textarea></label>`,
    btn('close-modal', '取消') + btn('save-rule', '保存规则', 'check', attrs({ 'data-id': rule?.id ?? '', 'data-enabled': rule?.enabled === false ? 'false' : 'true' }), 'primary'));
    ruleEdit = null;
    if (rule) {
      // The rule saved elsewhere while this is open: untouched fields follow it.
      const shop = rule.accountId;
      const id = rule.id;
      ruleEdit = followRecord({
        record: () => find('rules', shop, id),
        keys: RULE_KEYS,
        fields: {
          'rule-name': (r) => r.name ?? '',
          'rule-keywords': (r) => (Array.isArray(r.keywords) ? r.keywords : []).join('，'),
          'rule-mode': (r) => (['any', 'all', 'exact'].includes(r.matchMode) ? r.matchMode : 'any'),
          'rule-priority': (r) => r.priority ?? 0,
          'rule-reply': (r) => r.reply ?? '',
        },
      });
      const follow = ruleEdit;
      ctx.showsRecords(dialog, (layer) => follow.follow(layer));
    }
    return undefined;
  }

  async function saveRule(el) {
    const shop = fieldValue('form-account');
    const id = el?.dataset?.id || '';
    const edit = id && ruleEdit ? ruleEdit : null;
    const stored = edit ? edit.stored() : null;
    let saved;
    try {
      saved = await api('rule_save', {
        id,
        accountId: shop,
        name: fieldValue('rule-name'),
        reply: fieldValue('rule-reply'),
        keywords: splitKeywords(fieldValue('rule-keywords')),
        matchMode: fieldValue('rule-mode') || 'any',
        priority: fieldNumber(fieldValue('rule-priority'), 0),
        // The card's switch is no field here: the newest stored state.
        enabled: stored ? stored.enabled !== false : el?.dataset?.enabled === 'true',
        ...(edit ? { base: edit.base() } : {}),
      });
    } catch (e) {
      if (!id || !deletedElsewhere(e)) throw e;
      // Deleted elsewhere: what was typed stays, and the next save stores a new rule.
      el.removeAttribute('data-id');
      ruleEdit = null;
      throw new Error('规则已在其他窗口删除，填写的内容仍在，再次保存即存为新规则');
    }
    markedRule = saved && typeof saved === 'object' && saved.id ? ruleKey(saved.accountId || shop, saved.id) : '';
    // The list is redrawn behind the dialog, which then closes in the same
    // frame: the reload is not kept waiting by the frame of the close alone.
    try { await reload(); } finally { closeModal(); }
    revealRule();
    toast('回复规则已保存');
  }

  // A card lower than the window shows (a new rule comes last) is scrolled to
  // once its buttons are drawn and it has its height. A keyboard user's focus,
  // back on the command that opened the dialog, goes with it to its 编辑: the
  // scroll has just taken that command out of sight.
  function revealRule() {
    const card = markedRule && state().page === 'rules' ? document.querySelector('.rule-card.rule-marked') : null;
    if (!card) return;
    const drawn = Array.from(card.querySelectorAll('wa-button, wa-switch'), (b) => b.updateComplete);
    Promise.all(drawn).then(() => {
      if (!card.isConnected) return;
      card.scrollIntoView({ block: 'center' });
      const now = document.activeElement;
      const onPage = now && now !== document.body && !now.closest('wa-dialog, wa-drawer');
      if (keyboardInUse() && onPage && !card.contains(now)) card.querySelector('[data-action="edit-rule"]')?.focus({ preventScroll: true });
    });
  }

  function testDialog() {
    if (!visibleAccounts().length) return toast('请先添加账号', true);
    modal('试一条买家消息', `${accountSelect(firstShop())}<label class="field">消息内容<textarea id="test-text" rows="3" placeholder="例如：你好，今天可以发货吗？"></textarea></label><div id="test-result" class="test-result"></div>`,
      btn('match-rules', '查看匹配结果', 'spark', '', 'primary'));
    return undefined;
  }

  async function matchRules() {
    const reply = await api('rule_test', { accountId: fieldValue('form-account'), text: fieldValue('test-text') });
    const box = document.getElementById('test-result');
    if (!box) return;
    const matches = Array.isArray(reply?.matches) ? reply.matches : [];
    box.innerHTML = matches.length
      ? matches.map((m) => `<div class="match-result"><b>${esc(m.name)}</b><p>${esc(m.reply)}</p></div>`).join('')
      : '<p class="muted-line">没有匹配规则，可调整关键词后再试。</p>';
  }

  // ---- accounts ---------------------------------------------------------------------

  function accounts() {
    const shops = visibleAccounts();
    const count = (kind, id) => all(kind).filter((r) => r.accountId === id).length;
    const verified = (s) => (s.mode === 'demo' ? '演示数据' : s.status === 'unverified' ? '尚未验证' : date(s.updatedAt));
    const card = (s) => {
      const k = key(s.id, s.id);
      return `<article class="card account-card"><div class="account-top"><span class="shop-avatar large ${esc(s.color || 'mint')}">${esc([...String(s.name ?? '')][0] || '')}</span>${badge(s.status)}</div>
<h3>${esc(s.name)}</h3><p class="account-uid">${s.mode === 'demo' ? '本地演示账号' : `UID ${esc(String(s.id).replace(/^live-/, ''))}`}</p>
<div class="account-metrics"><span><b>${esc(count('sessions', s.id))}</b>缓存会话</span><span><b>${esc(count('orders', s.id))}</b>缓存订单</span><span><b>${esc(count('items', s.id))}</b>缓存商品</span></div>
<p class="sync-time">最近验证：${esc(verified(s))}</p>
<div class="account-buttons">${btn('verify', '验证登录', 'refresh', k)}${btn('official', '官方窗口', 'link', k)}</div>
${rental()?.accountControl(s) || ''}
<div class="account-links">${btn('rename', '修改名称', '', k, 'text-btn')}${btn('remove-account', '移除账号', '', k, 'text-btn danger')}</div></article>`;
    };
    return `<div class="section-head"><h2>${demo() ? '体验店铺' : '我的Pellow账号'}</h2><span class="subtle">${esc(shops.length)} 个账号 · 独立登录凭据</span></div>
<div class="account-grid">${shops.map(card).join('')}
<button type="button" class="add-card" data-action="add-account">${icon('plus')}<b>添加一个Pellow账号</b><span>在独立窗口登录<br>或导入已有登录凭据</span></button></div>
<div class="privacy-card">${icon('shield')}<div><h3>本机保存，租赁支持云备份</h3><p>登录凭据只留在本机。配置云备份后，真实店铺的租赁配置、设备、租赁单及关联商品订单会自动备份；聊天消息不上传到云备份。</p></div></div>`;
  }

  function addAccountDialog() {
    const message = login.status.message || '扫码后自动检测，无需再点击确认';
    modal('添加Pellow账号', `<div class="login-intro">${icon('store', 'large')}<h3>在Pellow官方页面完成登录</h3><p><span class="one-line">打开独立登录窗口，扫码或使用账号登录。</span><span class="one-line">扫码并在手机确认后，客户端会自动识别并保存。</span></p></div>
<label class="field">店铺备注（可选）<input id="login-name" placeholder="例如：我的数码小店"></label>
${btn('login-begin', '打开登录窗口', 'link', '', 'primary')}
<div id="login-progress" class="login-progress" role="status"><span class="login-progress-message">${esc(message)}</span></div>
<hr>${btn('cookie-form', '已有 Cookie？手动导入', '', '', 'text-btn')}`, '');
  }

  function cookieDialog() {
    // The note typed for a login goes with the user to the import.
    const note = document.getElementById('login-name') ? fieldValue('login-name') : '';
    modal('导入已有登录凭据', `<p class="note">从已登录的 ${esc(MARKET_WEB_DOMAIN)} 复制 Cookie 请求头，或粘贴 Cookie JSON 数组。凭据只存入本机数据库。</p>
<label class="field">账号备注<input id="import-name" placeholder="我的Pellow店铺"${attrs({ value: note, 'data-carried': note !== '' })}></label>
<label class="field">Cookie<textarea id="import-cookie" rows="6" spellcheck="false" autocomplete="off" placeholder="unb=…; cookie2=…; _m_h5_tk=…"></textarea></label>`,
    btn('close-modal', '取消') + btn('import-account', '导入账号', '', '', 'primary'));
  }

  function showLiveAccounts() {
    const s = state();
    s.mode = 'live';
    try {
      localStorage.setItem('mode', 'live');
    } catch {
      // Storage can be unavailable; the mode still switches for this window.
    }
    s.account = 'all';
    s.page = 'accounts';
  }

  async function importAccount() {
    await api('account_import', { name: fieldValue('import-name'), cookies: fieldValue('import-cookie') });
    closeModal();
    showLiveAccounts();
    await reload();
    toast('已保存到本机，请验证登录');
  }

  // ---- login progress ---------------------------------------------------------------

  function loginBanner() {
    const s = login.status;
    if (!LOGIN_BANNER_PHASES.includes(s.phase)) return '';
    const retry = s.phase === 'error' || s.phase === 'timeout';
    return `<div class="login-banner${s.phase === 'error' ? ' login-error' : ''}"><span class="login-progress-message">${esc(s.message)}</span>${retry ? btn('login-begin', '继续自动检测', 'refresh', '', 'small') : '<small>扫码后自动保存</small>'}</div>`;
  }

  async function handleLoginStatus(status) {
    const accepted = login.accept(status);
    if (!accepted) return;
    for (const el of document.querySelectorAll('.login-progress-message')) el.textContent = String(status.message ?? '');
    const region = document.getElementById('login-status-region');
    if (region) ctx.mount(region, loginBanner());
    if (!accepted.complete) return;
    if (document.getElementById('login-progress')) closeModal();
    showLiveAccounts();
    await reload();
    toast(String(status.message ?? ''));
  }

  async function loginBegin() {
    const name = document.getElementById('login-name') ? fieldValue('login-name') : '';
    const status = await api('login_begin', { name });
    await handleLoginStatus(status);
    toast('已开始自动检测，扫码后会自动保存账号');
  }

  // ---- logs -------------------------------------------------------------------------

  function logs() {
    const shops = new Set(visibleAccounts().map((s) => s.id));
    const rows = logRows(all('logs'), shops, state().account);
    const status = (v) => {
      const colour = v === 'success' ? 'green' : v === 'failed' ? 'red' : 'gray';
      return `<span class="badge ${colour}">${esc(Object.hasOwn(LOG_STATUS, v) ? LOG_STATUS[v] : v)}</span>`;
    };
    const body = rows.length
      ? `<table class="log-table"><thead><tr><th>时间</th><th>店铺</th><th>操作</th><th>结果</th><th>说明</th></tr></thead><tbody>${rows.map((r) => `<tr><td>${esc(date(r.time))}</td><td>${r.accountId === '' ? '<span class="store-tag">全部店铺</span>' : storeTag(r.accountId)}</td><td>${esc(r.action)}</td><td>${status(r.status)}</td><td class="log-detail">${esc(r.detail)}</td></tr>`).join('')}</tbody></table>`
      : empty('还没有操作记录', '同步数据、生成草稿或执行操作后，会记录在这里。');
    return `<div class="card"><div class="card-title"><h2>最近操作</h2><span class="subtle">最多保留展示最近 100 条</span></div>${body}</div>`;
  }

  // A new page of a list is read from its top: paging from the controls at the
  // bottom brings the list's card back into view, below the sticky top bar
  // (the page's scroll padding keeps it clear).
  function showListTop(selector) {
    const card = document.querySelector(selector)?.closest('.card');
    const bar = document.querySelector('.topbar')?.getBoundingClientRect().bottom || 0;
    if (card && card.getBoundingClientRect().top < bar) card.scrollIntoView({ block: 'start' });
  }

  // A typed 同步页码 is shown through the redraws of the search box until it is used.
  function input(event) {
    if (event.target?.id !== 'item-page') return false;
    state().itemPage = String(event.target.value ?? '');
    return true;
  }

  // ---- commands ---------------------------------------------------------------------

  async function action(name, el) {
    const shop = el?.dataset?.account || '';
    const id = el?.dataset?.id || '';
    switch (name) {
      case 'orders-page-prev': orderPage -= 1; render(); showListTop('.order-table'); return true;
      case 'orders-page-next': orderPage += 1; render(); showListTop('.order-table'); return true;
      case 'sync-orders':
        await chooseAccount(async (s) => {
          toast('正在查询最近会话关联订单，请稍候');
          const reply = await api('sync_orders', { accountId: s });
          await reload();
          toast(orderSyncText(reply));
        });
        return true;
      case 'query-order': queryOrder(); return true;
      case 'submit-order':
        await api('query_order', { accountId: fieldValue('form-account'), orderId: fieldValue('order-id') });
        closeModal();
        await reload();
        toast('订单已查询并保存');
        return true;
      case 'order-detail': orderDetail(shop, id); return true;
      case 'refresh-order':
        if (demo()) { toast('这是本地演示订单'); return true; }
        await api('query_order', { accountId: shop, orderId: id });
        closeModal();
        await reload();
        toast('订单已更新');
        return true;
      case 'polish': case 'remind': case 'delay': await sellerOperation(name, el); return true;
      case 'sync-items': {
        const page = fieldNumber(fieldValue('item-page'), 1);
        state().itemPage = page;
        await chooseAccount(async (s) => {
          const reply = await api('sync_items', { accountId: s, page });
          await reload();
          toast(reply?.demo ? '演示数据已就绪，未连接Pellow' : `已同步 ${reply?.count ?? 0} 条商品`);
        });
        return true;
      }
      case 'item-detail': itemDetail(shop, id); return true;
      case 'new-rule': markedRule = ''; ruleForm(null); return true;
      case 'edit-rule': {
        const rule = find('rules', shop, id);
        if (!rule) throw new Error('记录不存在');
        ruleForm(rule);
        return true;
      }
      case 'save-rule': await saveRule(el); return true;
      case 'toggle-rule': {
        const rule = find('rules', shop, id);
        if (!rule) throw new Error('记录不存在');
        await api('rule_save', { ...rule, enabled: rule.enabled !== true, base: baseOf(rule, RULE_KEYS) });
        markedRule = '';
        await reload();
        return true;
      }
      case 'remove-rule':
        markedRule = '';
        confirm('删除回复规则', '已生成的草稿会保留，之后不会再匹配此规则。', async () => {
          await api('rule_remove', { accountId: shop, id });
          await reload();
        });
        return true;
      case 'run-rules':
        await chooseAccount(async (s) => {
          const reply = await api('rule_run', { accountId: s });
          await reload();
          toast(`生成 ${reply?.count ?? 0} 条回复草稿，尚未发送`);
        });
        return true;
      case 'test-rules': testDialog(); return true;
      case 'match-rules': await matchRules(); return true;
      case 'add-account': addAccountDialog(); return true;
      case 'login-begin': await loginBegin(); return true;
      case 'cookie-form': cookieDialog(); return true;
      case 'import-account': await importAccount(); return true;
      case 'verify':
        await api('sync_profile', { accountId: shop });
        await reload();
        toast(demo() ? '演示账号无需登录验证' : '登录验证成功');
        return true;
      case 'official':
        await chooseAccount((s) => api('official_open', { accountId: s }), shop || undefined);
        return true;
      case 'rename': {
        const s = account(shop);
        if (!s) throw new Error('记录不存在');
        const dialog = modal('修改店铺名称', `<label class="field">店铺名称<input id="new-name"${attrs({ value: s.name ?? '' })}></label>`,
          btn('save-name', '保存', 'check', key(shop, shop), 'primary'));
        const follow = followRecord({ record: () => account(shop), keys: ['name'], fields: { 'new-name': (a) => a.name ?? '' } });
        nameEdit = { shop, follow };
        ctx.showsRecords(dialog, (layer) => follow.follow(layer));
        return true;
      }
      case 'save-name':
        await api('account_rename', {
          accountId: shop, name: fieldValue('new-name'), ...(nameEdit?.shop === shop ? { base: nameEdit.follow.base() } : {}),
        });
        closeModal();
        await reload();
        return true;
      case 'remove-account': {
        const s = account(shop);
        if (!s) throw new Error('记录不存在');
        confirm('移除账号', `将移除“${s.name ?? ''}”的本机缓存和本地登录凭据，不会删除Pellow上的店铺或交易。`, async () => {
          await api('account_remove', { accountId: shop });
          await reload();
          toast('已移除账号');
        });
        return true;
      }
      default: return false;
    }
  }

  return {
    home, orders, items, rules, accounts, logs, orderTable, loginBanner, handleLoginStatus, action, input,
    results: { orders: orderResults, items: itemResults },
  };
}
