// What a screen reader gets from every page and dialog: axe's naming rules
// report nothing, and Chromium's own accessibility tree holds the names and
// states written on the library's controls, on the element that takes the focus.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, ROOT, until, dialogShown, shot } from './support/page.mjs';
import { openWorkspace, goTo, shop, workspace } from './support/business.mjs';
import { workspace as chatWorkspace, chatPage } from './support/chat.mjs';

const AXE = fs.readFileSync(path.join(ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');
const NAMING_RULES = ['button-name', 'select-name', 'label', 'aria-toggle-field-name', 'aria-input-field-name'];

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// axe's naming rules over the whole document, shadow roots and open dialogs included.
async function namingFaults(page) {
  // Evaluated from outside, so the page's script policy does not refuse it.
  if (!await page.evaluate(() => !!window.axe)) await page.evaluate(`${AXE}\n;0`);
  return page.evaluate(async (rules) => {
    const result = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' > ')} ${n.html.slice(0, 120)}`));
  }, NAMING_RULES);
}

// Chromium's accessibility tree, as a flat list of { role, name, focused, pressed }.
async function tree(p) {
  const cdp = await p.context.newCDPSession(p.page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => {
      const prop = (name) => n.properties?.find((x) => x.name === name)?.value?.value;
      return { role: n.role?.value, name: n.name?.value ?? '', focused: prop('focused') === true, pressed: prop('pressed') };
    });
  } finally {
    await cdp.detach();
  }
}

// Every select on show is a combobox of the tree under its written name, and
// focused, it is the tree's focused node: answers what falls short.
async function selectFaults(p) {
  const shown = await p.page.evaluate(() => ({
    library: document.querySelectorAll('wa-select').length,
    // With a dialog or the drawer open the page behind it is inert, out of the tree.
    selects: Array.from((document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]') || document).querySelectorAll('select'))
      .filter((el) => el.getClientRects().length)
      .map((el) => ({ id: el.id, name: el.getAttribute('aria-label') || '', disabled: el.disabled })),
  }));
  const faults = shown.library ? [`${shown.library} library selects`] : [];
  const combos = (await tree(p)).filter((n) => n.role === 'combobox').map((n) => n.name);
  for (const { id, name, disabled } of shown.selects) {
    if (!name || !combos.includes(name)) { faults.push(`${id}: no combobox named "${name}" in ${JSON.stringify(combos)}`); continue; }
    if (disabled) continue;
    await p.page.evaluate((i) => document.getElementById(i).focus(), id);
    const focused = (await tree(p)).filter((n) => n.focused && n.role !== 'RootWebArea').map((n) => `${n.role} ${n.name}`);
    if (JSON.stringify(focused) !== JSON.stringify([`combobox ${name}`])) faults.push(`${id}: focused ${JSON.stringify(focused)}`);
  }
  return { faults, count: shown.selects.length };
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Two live shops, so a command without a chosen shop asks which.
function twoShops() {
  const w = workspace();
  w.accounts = [shop('live-1', '租赁小店'), shop('live-2', '第二家店')];
  w.rentalSettings = [{ id: 'live-1', accountId: 'live-1', enabled: true }, { id: 'live-2', accountId: 'live-2', enabled: true }];
  return w;
}

async function openLive(routes = {}, snapshot = twoShops()) {
  const p = await openWorkspace(server, { app_sync_info: { status: {}, conflicts: [] }, ...routes }, snapshot);
  await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
  await p.page.reload();
  await p.page.waitForSelector('.sidebar');
  return p;
}

const PAGES = ['home', 'chat', 'devices', 'rental', 'orders', 'items', 'rules', 'accounts', 'logs'];

describe('names on every page', () => {
  test('axe finds no nameless control, and each page has a first heading and names the window', async () => {
    const p = await openLive();
    let selectsSeen = 0;
    try {
      for (const [mode, key] of ['live', 'demo'].flatMap((m) => PAGES.map((k) => [m, k]))) {
        if (await p.page.evaluate((m) => !document.querySelector(`wa-button[data-mode="${m}"]`).classList.contains('selected'), mode)) {
          await p.page.click(`wa-button[data-mode="${mode}"]`);
          await p.page.waitForFunction((m) => document.querySelector(`wa-button[data-mode="${m}"]`).classList.contains('selected'), mode);
        }
        // The fixture's demo space has no rental shop, so no devices or rental page.
        if (mode === 'demo' && (key === 'devices' || key === 'rental')) continue;
        await goTo(p.page, key);
        await settle(p.page);
        assert.deepEqual(await namingFaults(p.page), [], `${mode} ${key}`);
        const selects = await selectFaults(p);
        assert.deepEqual(selects.faults, [], `${mode} ${key}`);
        selectsSeen += selects.count;
        // Headings inside a hidden part of the page do not count.
        const seen = await p.page.evaluate(() => ({
          h1: Array.from(document.querySelectorAll('h1')).filter((h) => h.getClientRects().length).map((h) => h.textContent),
          title: document.title,
        }));
        const label = await p.page.evaluate(() => document.querySelector('.nav-item.active').getAttribute('aria-label'));
        assert.deepEqual(seen.h1, [label], key);
        assert.equal(seen.title, `${label} - Tandrel`, key);
      }
      assert.ok(selectsSeen > 0, 'the pages show selects');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  test('a name written on a button or field reaches the element that takes the focus', async () => {
    const p = await openLive();
    try {
      await goTo(p.page, 'chat');
      await p.page.waitForSelector('.composer, .inbox');
      await settle(p.page);
      const nodes = await tree(p);
      const buttons = nodes.filter((n) => n.role === 'button').map((n) => n.name);
      // The desk hides the nav items' text; 消息中心 shows only its unread count.
      for (const name of ['工作台', '消息中心', '设备管理', '设备排期', '订单管理', '商品管理', '回复规则', '账号管理', '操作记录', '聊天设置', '更新最近会话']) {
        assert.ok(buttons.includes(name), `${name} in ${JSON.stringify(buttons)}`);
      }
      assert.equal(buttons.filter((b) => b === '').length, 0, JSON.stringify(buttons));
      // The tree Chromium hands out leaves aria-current out: read it where it must be.
      const current = await p.page.evaluate(() => Array.from(document.querySelectorAll('.nav-item'))
        .filter((el) => el.shadowRoot.querySelector('button').getAttribute('aria-current') === 'page')
        .map((el) => el.getAttribute('data-page')));
      assert.deepEqual(current, ['chat']);

      await goTo(p.page, 'rental');
      await settle(p.page);
      const board = (await tree(p)).filter((n) => n.role === 'button').map((n) => n.name);
      assert.ok(board.includes('前 14 天') && board.includes('后 14 天'), JSON.stringify(board));
      assert.ok(!board.includes('‹') && !board.includes('›'));
      assert.ok((await tree(p)).some((n) => n.name === '起始日期'), 'the date field takes its name');
      assert.ok((await tree(p)).some((n) => n.role === 'combobox' && n.name === '店铺筛选'), 'the shop filter is a named combobox');

      // A select holding the focus is the focused node of the tree, with its name.
      await p.page.evaluate(() => document.getElementById('account-filter').focus());
      const focused = (await tree(p)).filter((n) => n.focused && n.role !== 'RootWebArea');
      assert.deepEqual(focused.map((n) => [n.role, n.name]), [['combobox', '店铺筛选']]);
    } finally {
      await p.close();
    }
  });

  test('a name or state changed on the host follows inside', async () => {
    const p = await openLive();
    try {
      await goTo(p.page, 'orders');
      await settle(p.page);
      const inner = () => p.page.evaluate(() => {
        const b = document.querySelector('.nav-item[data-page="rules"]').shadowRoot.querySelector('button');
        return [b.getAttribute('aria-label'), b.getAttribute('aria-current')];
      });
      assert.deepEqual(await inner(), ['回复规则', null]);
      await p.page.evaluate(() => {
        const host = document.querySelector('.nav-item[data-page="rules"]');
        host.setAttribute('aria-label', '规则');
        host.setAttribute('aria-current', 'page');
      });
      assert.ok(await until(async () => JSON.stringify(await inner()) === JSON.stringify(['规则', 'page']), 5000), JSON.stringify(await inner()));
    } finally {
      await p.close();
    }
  });
});

describe('selected states', () => {
  test('the chosen filter, tab and page are pressed or current in the tree, not only coloured', async () => {
    const p = await openLive();
    try {
      await goTo(p.page, 'orders');
      await settle(p.page);
      const pressed = async () => (await tree(p)).filter((n) => n.pressed === 'true' || n.pressed === true).map((n) => n.name);
      assert.ok((await pressed()).some((n) => n.startsWith('全部')), JSON.stringify(await pressed()));
      await p.page.click('wa-button[data-status="待发货"]');
      await p.page.waitForFunction(() => document.querySelector('wa-button[data-status="待发货"]')?.classList.contains('active'));
      await settle(p.page);
      const now = await pressed();
      assert.ok(now.some((n) => n.startsWith('待发货')) && !now.some((n) => n.startsWith('全部')), JSON.stringify(now));

      await goTo(p.page, 'chat');
      await p.page.waitForSelector('[data-trade-filter]');
      await settle(p.page);
      const chat = await pressed();
      const chosenFilter = await p.page.evaluate(() => document.querySelector('[data-trade-filter].selected')?.textContent);
      assert.ok(chosenFilter && chat.includes(chosenFilter), `${chosenFilter} in ${JSON.stringify(chat)}`);
      assert.ok(chat.includes('全部账号') || chat.some((n) => n.includes('店')), JSON.stringify(chat));
      // The mode switch tells which workspace is on.
      assert.ok(chat.includes('我的账号') && !chat.includes('演示空间'), JSON.stringify(chat));

      // Each tab of the side panel: the chosen one pressed, its body's controls named.
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.waitForSelector('[data-desk-tab]');
      for (const [tab, text] of [['quick', '快捷回复'], ['items', '商品'], ['orders', '订单'], ['customer', '客户'], ['staff', '客服']]) {
        await p.page.click(`[data-desk-tab="${tab}"]`);
        await p.page.waitForFunction((t) => document.querySelector(`[data-desk-tab="${t}"]`)?.classList.contains('selected'), tab);
        await settle(p.page);
        const on = await pressed();
        assert.ok(on.includes(text), `${text} in ${JSON.stringify(on)}`);
        assert.deepEqual(await namingFaults(p.page), [], tab);
      }
    } finally {
      await p.close();
    }
  });
});

// Each dialog and the drawer: how to open it from which page.
const DIALOGS = [
  { name: '选择操作店铺', page: 'orders', open: '[data-action="sync-orders"]' },
  { name: '新建回复规则', page: 'rules', open: '[data-action="new-rule"]' },
  { name: '编辑回复规则', page: 'rules', open: '[data-action="edit-rule"]' },
  { name: '试一条买家消息', page: 'rules', open: '[data-action="test-rules"]' },
  { name: '按订单号查询', page: 'orders', open: '[data-action="query-order"]' },
  { name: '订单详情', page: 'orders', open: '[data-action="order-detail"]' },
  { name: '添加Pellow账号', page: 'accounts', open: '[data-action="add-account"]' },
  { name: '修改店铺名称', page: 'accounts', open: '[data-action="rename"]' },
  { name: '聊天设置', page: 'chat', open: '[data-action="desk-settings"]' },
  { name: '我的账号', page: 'home', open: '[data-action="product-account"]' },
  { name: '了解一下你的生意', page: 'home', open: '[data-action="product-account"]', then: '[data-action="product-survey"]' },
  { name: '添加租赁设备', page: 'devices', open: '[data-action="rental-device-new"]', choose: true },
  { name: '关联设备与租期', page: 'rental', open: '.rental-bar', drawer: true },
];

describe('names in every dialog', () => {
  test('axe finds no nameless control in any dialog or the drawer', async () => {
    const p = await openLive();
    try {
      for (const d of DIALOGS) {
        await goTo(p.page, d.page);
        await settle(p.page);
        await p.page.mouse.move(1, 1);
        await p.page.locator(d.open).first().click();
        if (d.then) {
          await dialogShown(p.page);
          await p.page.locator(d.then).click();
        }
        if (d.choose) {
          await dialogShown(p.page);
          await p.page.click('#modal wa-dialog .modal-footer wa-button.primary');
          await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog #form-account'));
        }
        if (d.drawer) {
          await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
        } else {
          await p.page.waitForFunction((label) => document.querySelector('#modal wa-dialog')?.getAttribute('label') === label, d.name);
          await dialogShown(p.page);
        }
        await settle(p.page);
        await shot(p.page, `a11y-${d.name}`);
        assert.deepEqual(await namingFaults(p.page), [], d.name);
        assert.deepEqual((await selectFaults(p)).faults, [], d.name);
        await p.page.keyboard.press('Escape');
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]'));
      }
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  test('the rule dialog names each field by its visible label', async () => {
    const p = await openLive();
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await dialogShown(p.page);
      await settle(p.page);
      const names = (await tree(p)).filter((n) => ['textbox', 'combobox', 'spinbutton', 'switch'].includes(n.role)).map((n) => [n.role, n.name]);
      for (const want of [['combobox', '选择店铺'], ['textbox', '规则名称'], ['combobox', '匹配方式'], ['spinbutton', '优先级（0–100，越大越优先）']]) {
        assert.ok(names.some(([r, n]) => r === want[0] && n === want[1]), `${want} in ${JSON.stringify(names)}`);
      }
      assert.ok(names.some(([r, n]) => r === 'textbox' && n.startsWith('关键词')), JSON.stringify(names));
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      // The list's switches say which rule they turn on or off.
      const switches = (await tree(p)).filter((n) => n.role === 'switch').map((n) => n.name);
      assert.deepEqual(switches, ['停用 发货说明']);
    } finally {
      await p.close();
    }
  });
});

describe('the keyboard', () => {
  test('the arrow keys choose in the shop chooser without confirming; Enter confirms the shop chosen', async () => {
    const p = await openLive({ sync_orders: { sessions: 0, orders: 0 } });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="sync-orders"]');
      await dialogShown(p.page);
      await p.page.waitForFunction(() => document.activeElement?.id === 'form-account');
      await p.page.keyboard.press('ArrowDown');
      await p.page.waitForFunction(() => document.getElementById('form-account').value === 'live-2');
      assert.equal(p.bridge.count('sync_orders'), 0, 'choosing does not confirm yet');
      await p.page.keyboard.press('Enter');
      await until(() => p.bridge.count('sync_orders') === 1);
      assert.deepEqual(p.bridge.of('sync_orders').map((c) => c.payload.accountId), ['live-2']);
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog #form-account'));
    } finally {
      await p.close();
    }
  });

  test('a page chosen from the keyboard focuses its heading, its frame clear of the text around it', async () => {
    const p = await openLive();
    try {
      await goTo(p.page, 'home');
      await p.page.locator('.nav-item[data-page="orders"]').focus();
      await p.page.keyboard.press('Enter');
      await p.page.waitForFunction(() => document.activeElement?.matches('.page-heading h1'));
      await settle(p.page);
      const box = await p.page.evaluate(() => {
        const h = document.activeElement;
        const style = getComputedStyle(h);
        const r = h.getBoundingClientRect();
        const width = parseFloat(style.outlineWidth) || 0;
        const offset = parseFloat(style.outlineOffset) || 0;
        const frame = { top: r.top - offset - width, bottom: r.bottom + offset + width, left: r.left - offset - width, right: r.right + offset + width };
        const above = h.parentElement.querySelector('small').getBoundingClientRect();
        const below = h.parentElement.querySelector('p').getBoundingClientRect();
        return { frame, above: above.bottom, below: below.top, visible: h.matches(':focus-visible'), text: h.textContent };
      });
      assert.equal(box.text, '订单管理');
      assert.ok(box.visible, 'the focus is shown');
      assert.ok(box.frame.top >= box.above, `frame top ${box.frame.top} crosses the label ending at ${box.above}`);
      assert.ok(box.frame.bottom <= box.below, `frame bottom ${box.frame.bottom} crosses the subtitle at ${box.below}`);
      await shot(p.page, 'a11y-heading-focus');
    } finally {
      await p.close();
    }
  });
});

describe('selects', () => {
  test('the quick-reply group is a named combobox, and a group chosen from the keyboard narrows the replies', async () => {
    const p = await chatPage(server, chatWorkspace({
      extra: {
        quickReplies: [
          { accountId: 'live-1', id: 'q1', name: '发货', text: '今天下午发货', group: '售前', shortcut: 'fh' },
          { accountId: 'live-1', id: 'q2', name: '退款', text: '退款已处理', group: '售后', shortcut: 'tk' },
        ],
      },
    }));
    try {
      await p.page.click('[data-desk-launch="quick"]');
      await p.page.waitForSelector('#desk-group');
      await settle(p.page);
      const cards = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.reply-card b'), (b) => b.textContent));
      assert.deepEqual(await cards(), ['发货', '退款']);
      assert.deepEqual((await selectFaults(p)).faults, []);
      const options = await p.page.evaluate(() => Array.from(document.querySelectorAll('#desk-group option'), (o) => o.value));
      const after = options[options.indexOf('售前') + 1];
      await p.page.evaluate(() => document.getElementById('desk-group').focus());
      await p.page.selectOption('#desk-group', '售前');
      await p.page.waitForFunction(() => document.querySelectorAll('.reply-card').length === 1);
      assert.deepEqual(await cards(), ['发货']);
      assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'desk-group', 'the redraw keeps the focus on the select');
      // The next group, from the keyboard.
      await p.page.keyboard.press('ArrowDown');
      await p.page.waitForFunction((v) => document.getElementById('desk-group').value === v, after);
      await p.page.waitForFunction(() => document.querySelector('.reply-card b')?.textContent === '退款');
      await shot(p.page, 'a11y-desk-group');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});
