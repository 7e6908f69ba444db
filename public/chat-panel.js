// The side panel beside the conversation: its launcher rail and the tabs for
// quick replies, the shop's items, related orders, the customer and staff.
import { mount } from './vendor/components.js';
import { attrs } from './format.js';
import { icon } from './icons.js';
import { followRecord, baseOf, ownSaves, deletedElsewhere } from './form-follow.js';

const WEB_ORIGIN = 'https://www.pellow.example';
const LAUNCH = [['quick', '回复', 'chat'], ['items', '商品', 'bag'], ['orders', '订单', 'box'], ['customer', '客户', 'store'], ['staff', '客服', 'headphones']];
const TABS = [['staff', '客服'], ['quick', '快捷回复'], ['items', '商品'], ['orders', '订单'], ['customer', '客户']];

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

export function createChatPanel(c) {
  const { ctx, desk, state, lists } = c;
  const { esc: escape, money, btn, api, toast, modal, closeModal } = ctx;
  let editingQuick = '';
  // The open quick-reply editor's record, and the customer fields' record
  // ({ key, follow } for the conversation's buyer).
  let quickEdit = null;
  let customerEdit = null;
  // The marks 标记已处理 stored, for a second press before the reload.
  const metaSaves = ownSaves();
  const metaNow = (s) => metaSaves.current(`${s.accountId}|${s.id}`, c.metaOf(s));

  const customerCopy = (shop, buyer) => lists('customers').find((x) => x && x.accountId === shop && x.id === buyer);
  // The customer fields' own saves, kept over a redraw of the panel.
  const customerSaves = ownSaves();
  const customerRecord = (shop, buyer) => customerSaves.current(`${shop}|${buyer}`, customerCopy(shop, buyer));
  // `fresh`: the fields are being drawn from the record now.
  function customerFollow(s, fresh = false) {
    const key = `${s.accountId}|${s.buyerId}`;
    if (!fresh && customerEdit && customerEdit.key === key) return customerEdit.follow;
    customerEdit = {
      key,
      follow: followRecord({
        record: () => customerCopy(s.accountId, s.buyerId),
        saves: customerSaves,
        key,
        keys: ['name', 'note', 'tags'],
        fields: {
          'desk-customer-name': (x) => x.name || '',
          'desk-customer-tags': (x) => (Array.isArray(x.tags) ? x.tags.join('，') : (x.tags || '')),
          'desk-customer-note': (x) => x.note || '',
        },
      }),
    };
    return customerEdit.follow;
  }

  const launcher = () => LAUNCH.map(([tab, text, ic]) => {
    const on = desk.panel && desk.tab === tab;
    return `<span${attrs({ role: 'button', tabindex: '0', class: on ? 'launch active' : 'launch', 'data-desk-launch': tab, 'aria-expanded': on ? 'true' : 'false' })}>${icon(ic in { chat: 1, bag: 1, box: 1, store: 1 } ? ic : 'dots')}<span>${escape(text)}</span></span>`;
  }).join('');

  function quickBody(s) {
    const rows = c.quickRows(s);
    const groups = ['全部'];
    for (const r of rows) { const g = r.group || '未分组'; if (!groups.includes(g)) groups.push(g); }
    const matches = c.matchingRules(s);
    const banner = matches.length
      ? `<div class="match-banner"><b>匹配到 ${matches.length} 条回复</b><small>根据对方最近一条消息</small>${matches.slice(0, 3).map((r) => `<button${attrs({ type: 'button', class: 'suggest-button', 'data-suggest': r.reply || '' })}>${escape(r.name || r.reply)}</button>`).join('')}</div>` : '';
    const q = desk.query;
    const cards = rows.filter((r) => (desk.group === '全部' || (r.group || '未分组') === desk.group)
      && (!q || [r.name, r.text, r.shortcut].some((f) => String(f || '').includes(q))))
      .map((r) => `<div class="reply-card"><b>${escape(r.name)}</b><small>${escape(r.group || '未分组')}${r.shortcut ? ` · /${escape(r.shortcut)}` : ''}</small><p>${escape(r.text)}</p>`
        + `<button${attrs({ type: 'button', class: 'suggest-button', 'data-suggest': r.text || '' })}>插入回复</button>`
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
    const cards = items.map((i) => `<div class="panel-item">${ctx.productVisual(i)}<div class="panel-item-text"><b class="panel-item-title">${escape(i.title)}</b><span class="product-price">${escape(money(i.priceFen))}</span>`
      + `${btn('desk-item-insert', '推荐商品', '', attrs({ 'data-id': i.id }).trim(), 'small')}</div></div>`).join('');
    return `<div class="panel-heading"><h3>店铺商品</h3>${btn('sync-items', '同步', '', attrs({ 'data-account': s.accountId }).trim(), 'small')}</div>`
      + '<p class="panel-hint">点击商品可插入标题、价格和商品链接。</p>' + (cards || '<p class="panel-hint">暂未同步商品</p>');
  }

  function ordersBody(s) {
    const cards = c.relatedOrders(s).map((o) => `<div class="reply-card"><b>${escape(o.status)}</b><span class="product-price">${escape(money(o.amountFen ?? o.priceFen))}</span><p>${escape(o.title)}</p><small>订单号 ${escape(o.id)}</small>`
      + `${o.trackingNo ? `<small>${escape(o.logisticsCompany)} ${escape(o.trackingNo)}</small>` : ''}${btn('order-detail', '详情与操作', '', attrs({ 'data-id': o.id, 'data-account': o.accountId }).trim(), 'small')}</div>`).join('');
    return `<div class="panel-heading"><h3>关联订单</h3>${btn('desk-orders-sync', '刷新', '', '', 'small')}</div>`
      + `<div class="order-lookup"><input${attrs({ id: 'desk-order-id', 'aria-label': '输入订单号查询', placeholder: '输入订单号查询' })}>${btn('desk-order-query', '查询', '', '', 'small')}</div>`
      + (cards || '<p class="panel-hint"><span class="one-line">暂未缓存此联系人的订单。</span><span class="one-line">可刷新关联订单或输入订单号查询。</span></p>');
  }

  function customerBody(s) {
    customerFollow(s, true);
    const cust = customerRecord(s.accountId, s.buyerId) || {};
    const orders = c.relatedOrders(s);
    const total = orders.reduce((sum, o) => sum + (Number(o.amountFen ?? o.priceFen) || 0), 0);
    const meta = metaNow(s) || {};
    const tags = Array.isArray(cust.tags) ? cust.tags.join('，') : (cust.tags || '');
    return `<div class="customer-head">${c.avatar(s.avatarUrl, s.buyer)}<div><b>${escape(s.buyer || '联系人')}</b><small>UID ${escape(s.buyerId)}</small></div></div>`
      + `<div class="customer-stats"><div><b>${escape(orders.length)}</b><small>已缓存订单</small></div><div><b>${escape(money(total))}</b><small>已缓存成交金额</small></div></div>`
      + `<label class="field">备注名<input${attrs({ id: 'desk-customer-name', placeholder: '便于识别的称呼', value: cust.name || '' })}></label>`
      + `<label class="field">标签<input${attrs({ id: 'desk-customer-tags', placeholder: '例如：老客户，租赁', value: tags })}></label>`
      + `<label class="field">客户备注<textarea${attrs({ id: 'desk-customer-note', rows: '5', placeholder: '记录沟通偏好或跟进事项' })}>${escape(cust.note || '')}</textarea></label>`
      + btn('desk-customer-save', '保存客户资料', '', '', 'primary') + '<p class="panel-hint">仅保存在本机，按店铺和联系人隔离。</p>'
      + btn('desk-done', meta.done ? '恢复待处理' : '标记已处理', '', '', 'small');
  }

  function staffBody(s) {
    const shop = c.shopOf(s.accountId) || {};
    const record = lists('staff').find((x) => x && x.accountId === s.accountId);
    const entries = record ? staffEntries(record.data) : [];
    const state3 = shop.status === 'online' ? '账号已连接' : shop.mode === 'demo' ? '演示账号' : '需要验证登录';
    const cards = entries.map((e) => `<div class="staff-card">${c.avatar('', e.customName || e.customerName || e.userNick || e.nick)}<div><b>${escape(e.customName || e.customerName || e.userNick || e.nick)}</b><small>${escape(e.liveStatus ?? e.status ?? '')}</small></div></div>`).join('');
    return `<div class="panel-heading"><h3>客服接待</h3>${btn('desk-staff-sync', '刷新', '', '', 'small')}</div>`
      + `<div class="staff-card">${c.avatar(shop.avatarUrl, shop.name)}<div><b>${escape(shop.name)}</b><small>${escape(state3)}</small></div></div>`
      + cards + `<p class="panel-hint">${record && !entries.length ? '当前账号未返回其他客服。' : '刷新可读取Pellow开放给当前账号的客服列表。'}</p>`
      + '<div class="panel-section"><h3>关键词回复</h3><p class="panel-hint">匹配对方消息，生成可编辑的回复建议。</p>'
      + `<div class="panel-actions">${btn('desk-match', '匹配最近消息', '', '', 'primary small')}${btn('desk-rules', '配置规则', '', '', 'small')}</div></div>`;
  }

  function body(s) {
    if (!s) return ctx.empty('选择会话', '选择联系人后查看关联资料');
    switch (desk.tab) {
      case 'items': return itemsBody(s);
      case 'orders': return ordersBody(s);
      case 'customer': return customerBody(s);
      case 'staff': return staffBody(s);
      default: return quickBody(s);
    }
  }

  function panel(s) {
    const tabs = TABS.map(([tab, text]) => `<span${attrs({ role: 'button', tabindex: '0', class: desk.tab === tab ? 'desk-tab selected' : 'desk-tab', 'aria-pressed': desk.tab === tab ? 'true' : 'false', 'data-desk-tab': tab })}>${escape(text)}</span>`).join('');
    return `<div class="panel-title"><b>会话工具</b>${btn('desk-toggle', '', 'close', 'aria-label="收起侧栏" title="收起侧栏"', 'icon-only')}</div>`
      + `<div class="desk-tabs">${tabs}</div><div id="desk-body" class="desk-body">${body(s)}</div>`;
  }

  const fieldValue = (id) => { const f = c.el(id); return f ? String(f.value ?? '') : ''; };

  function openQuickEditor(s, id) {
    const q = id ? lists('quickReplies').find((x) => x && x.accountId === s.accountId && x.id === id) || {} : {};
    editingQuick = id;
    const dialog = modal(id ? '编辑快捷回复' : '新增快捷回复',
      `<label class="field">标题<input${attrs({ id: 'quick-name', placeholder: '例如：发货时间', value: q.name || '' })}></label>`
      + `<label class="field">分组<input${attrs({ id: 'quick-group', placeholder: '例如：售前咨询', value: q.group || '' })}></label>`
      + `<label class="field">快捷码<input${attrs({ id: 'quick-code', placeholder: '输入 / 后可以用快捷码查找', value: q.shortcut || '' })}></label>`
      + `<label class="field">回复内容<textarea${attrs({ id: 'quick-text', rows: '5' })}>${escape(q.text || '')}</textarea></label>`,
      (id ? btn('desk-quick-remove', '删除') : '') + btn('close-modal', '取消') + btn('desk-quick-save', '保存', '', '', 'primary'));
    quickEdit = null;
    if (!id || !q.id) return;
    const follow = followRecord({
      record: () => lists('quickReplies').find((x) => x && x.accountId === s.accountId && x.id === id),
      keys: ['name', 'text', 'group', 'shortcut'],
      fields: {
        'quick-name': (x) => x.name || '', 'quick-group': (x) => x.group || '', 'quick-code': (x) => x.shortcut || '', 'quick-text': (x) => x.text || '',
      },
    });
    quickEdit = { id, follow };
    ctx.showsRecords(dialog, (layer) => follow.follow(layer));
  }

  // The reply being edited was deleted in another window: the dialog stays
  // with what was typed, and its save now stores that as a new reply.
  function keepQuickAsNew() {
    const layer = document.querySelector('#modal wa-dialog');
    editingQuick = '';
    quickEdit = null;
    if (!layer) return;
    ctx.showsRecords(layer, null);
    layer.label = '另存为新回复';
    const body = layer.querySelector('.modal-body');
    if (body && !body.querySelector('.record-gone')) {
      body.insertAdjacentHTML('afterbegin', '<p class="record-gone note" role="status">这条快捷回复已在其他窗口删除。填写的内容仍在，可另存为新回复。</p>');
    }
    const footer = layer.querySelector('.modal-footer');
    if (footer) mount(footer, btn('close-modal', '取消') + btn('desk-quick-save', '另存为新回复', '', '', 'primary'));
  }

  async function action(name, target, s) {
    switch (name) {
      case 'desk-toggle': desk.panel = !desk.panel; ctx.render(); return true;
      case 'desk-quick': desk.panel = true; desk.tab = 'quick'; ctx.render(); return true;
      case 'desk-rules':
        // A standalone window has no navigation: the main window shows the rules.
        if (c.isDetached()) { await api('window_return', { page: 'rules' }); return true; }
        state().page = 'rules'; state().search = ''; ctx.render(); return true;
      case 'sync-items': {
        // The items page's command, here for the conversation's own shop.
        if (!target.closest('#chat-panel')) return false;
        const reply = await api('sync_items', { accountId: target.getAttribute('data-account') || s.accountId, page: state().itemPage || 1 });
        await ctx.reload();
        toast(reply && reply.demo ? '演示数据已就绪，未连接Pellow' : `已同步 ${(reply && reply.count) ?? 0} 条商品`);
        return true;
      }
      case 'desk-done': {
        const stored = metaNow(s);
        const meta = stored || {};
        const reply = await api('session_meta_save', {
          accountId: s.accountId, sessionId: s.id, pinned: !!meta.pinned, done: !meta.done, base: baseOf(stored, ['pinned', 'done']),
        });
        metaSaves.saved(`${s.accountId}|${s.id}`, c.metaOf(s), reply);
        await ctx.reload();
        toast('处理状态已保存');
        return true;
      }
      case 'desk-match': {
        if (!s) throw new Error('请先选择会话');
        const matches = c.matchingRules(s);
        desk.panel = true;
        desk.tab = 'quick';
        ctx.render();
        toast(matches.length ? `匹配到 ${matches.length} 条回复，请选择插入` : '没有匹配的规则，可先配置关键词回复');
        return true;
      }
      case 'desk-quick-new': openQuickEditor(s, ''); return true;
      case 'desk-quick-edit': openQuickEditor(s, target.getAttribute('data-id') || ''); return true;
      case 'desk-quick-save':
        try {
          await api('quick_save', {
            accountId: s.accountId, id: editingQuick, name: fieldValue('quick-name'), group: fieldValue('quick-group'), shortcut: fieldValue('quick-code'), text: fieldValue('quick-text'),
            ...(editingQuick && quickEdit?.id === editingQuick ? { base: quickEdit.follow.base() } : {}),
          });
        } catch (e) {
          if (editingQuick && deletedElsewhere(e)) keepQuickAsNew();
          throw e;
        }
        // Redrawn behind the dialog, which closes in the same frame.
        try { await ctx.reload(); } finally { closeModal(); }
        return true;
      case 'desk-quick-remove':
        await api('quick_remove', { accountId: s.accountId, id: editingQuick });
        try { await ctx.reload(); } finally { closeModal(); }
        return true;
      case 'desk-customer-save': {
        const follow = customerFollow(s);
        let reply;
        try {
          reply = await api('customer_save', {
            accountId: s.accountId, sessionId: s.id, name: fieldValue('desk-customer-name'), tags: fieldValue('desk-customer-tags'), note: fieldValue('desk-customer-note'), base: follow.base(),
          });
        } catch (e) {
          if (!deletedElsewhere(e)) throw e;
          follow.forget();
          throw new Error('客户资料已在其他窗口删除，填写的内容仍在，再次保存即存为新资料');
        }
        // No render: the fields keep what was typed and where the caret is,
        // and now stand on the record as saved.
        follow.saved(reply);
        await ctx.fetchData();
        follow.follow(document);
        toast('客户资料已保存');
        return true;
      }
      case 'desk-item-insert': {
        const item = lists('items').find((i) => i && i.accountId === s.accountId && i.id === target.getAttribute('data-id'));
        if (!item) return true;
        c.composer.insertReply(`${item.title || ''}\n${money(item.priceFen)}\n${WEB_ORIGIN}/item?id=${encodeURIComponent(item.id)}`, true);
        return true;
      }
      case 'desk-orders-sync': {
        const reply = await api('sync_chat_orders', { accountId: s.accountId, sessionId: s.id });
        await ctx.reload();
        toast((reply && reply.notice) || '订单已更新');
        return true;
      }
      case 'desk-order-query':
        await api('query_order', { accountId: s.accountId, orderId: fieldValue('desk-order-id'), sessionId: s.id });
        await ctx.reload();
        return true;
      case 'desk-staff-sync':
        await api('sync_staff', { accountId: s.accountId });
        await ctx.reload();
        return true;
      default: return false;
    }
  }

  // The customer fields typed over their record, read before the panel is
  // drawn again from newer records. After: `kept`, the panel was left as it
  // was (the user is typing there) and its fields follow the record; else
  // the typed text goes back over the fields just drawn.
  function typedFields() {
    const edit = customerEdit;
    return edit && c.el('desk-customer-name') ? { edit, typed: edit.follow.typed(document) } : null;
  }
  function followFields(carried, kept) {
    if (kept && carried) customerEdit = carried.edit;
    const edit = customerEdit;
    if (!edit || !c.el('desk-customer-name')) return;
    if (kept) edit.follow.follow(document);
    else if (carried && carried.edit.key === edit.key) edit.follow.restore(document, carried.typed);
  }

  return {
    launcher, panel, action, typedFields, followFields,

    plainClick(target) {
      const launch = target.closest('[data-desk-launch]');
      if (launch) {
        const tab = launch.getAttribute('data-desk-launch');
        if (desk.panel && desk.tab === tab) desk.panel = false; else { desk.panel = true; desk.tab = tab; }
        ctx.render();
        return true;
      }
      const tab = target.closest('[data-desk-tab]');
      if (tab) { desk.panel = true; desk.tab = tab.getAttribute('data-desk-tab'); ctx.render(); return true; }
      return false;
    },

    input(ev) {
      const t = ev.target;
      if (t.id !== 'desk-search') return false;
      desk.query = String(t.value ?? '');
      const caret = t.input ? t.input.selectionStart : null;
      const s = c.selectedConversation();
      const box = c.el('desk-body');
      if (box && s) {
        mount(box, body(s));
        const again = c.el('desk-search');
        if (again) Promise.resolve(again.updateComplete).then(() => { again.focus(); if (again.input && caret !== null) again.input.setSelectionRange(caret, caret); });
      }
      return true;
    },

    change(ev) {
      const t = ev.target;
      if (!(t instanceof Element) || t.id !== 'desk-group') return false;
      desk.group = String(t.value || '全部');
      ctx.render();
      return true;
    },
  };
}
