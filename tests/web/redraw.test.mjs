// Drawing only what changed: a redraw keeps every control whose markup did
// not change but for the value it shows (set in place), re-creates the rest,
// and the control acted on
// from the keyboard keeps the focus (or the one drawn in its place takes it).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';
import { chatPage, workspace as chatWorkspace, liveShop } from './support/chat.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// Tags every library control and native control under `root` with a serial,
// so a later look can tell a kept node from a new one.
const tagControls = (page, root = '#app') => page.evaluate((sel) => {
  window.__serial = (window.__serial || 0);
  const out = [];
  for (const el of document.querySelector(sel).querySelectorAll('wa-button, wa-switch, wa-input, wa-select, wa-textarea, wa-number-input, button, input, select, textarea')) {
    el.__serial = ++window.__serial;
    out.push(el.__serial);
  }
  return out.length;
}, root);

// The controls under `root` that are the very nodes tagged before, by a description.
const keptControls = (page, root = '#app', without = '') => page.evaluate(([sel, skip]) => {
  const describe = (el) => `${el.localName}${el.id ? '#' + el.id : ''}${['data-page', 'data-action', 'data-mode', 'data-status', 'data-id'].map((a) => el.hasAttribute(a) ? `[${a}=${el.getAttribute(a)}]` : '').join('')}`;
  const all = [...document.querySelector(sel).querySelectorAll('wa-button, wa-switch, wa-input, wa-select, wa-textarea, wa-number-input, button, input, select, textarea')]
    .filter((el) => !skip || !el.closest(skip));
  return { kept: all.filter((el) => el.__serial).map(describe), fresh: all.filter((el) => !el.__serial).map(describe) };
}, [root, without]);

describe('mount keeps what did not change', () => {
  test('the same markup keeps every node; a changed control is drawn anew; a field or switch whose markup shows another value is kept and shows it', async () => {
    const p = await openWorkspace(server);
    try {
      const facts = await p.page.evaluate(async () => {
        const ui = await import('./vendor/components.js');
        const box = document.createElement('div');
        document.body.appendChild(box);
        const markup = ({ label = '保存', q = '', on = true, plain = '1' } = {}) =>
          `<p>说明</p><button type="button" class="btn" data-action="a">${label}</button>`
          + `<button type="button" class="btn" data-action="b">取消</button>`
          + `<input id="q" value="${q}"><button type="button" class="${on ? 'toggle on' : 'toggle'}" data-id="r1"></button>`
          + `<div data-plain><button type="button" data-n="${plain}">行</button><input type="checkbox" id="c"></div>`;
        const nodes = () => ({
          a: box.querySelector('[data-action="a"]'), b: box.querySelector('[data-action="b"]'),
          q: box.querySelector('#q'), sw: box.querySelector('wa-switch'), row: box.querySelector('[data-plain] button'),
          c: box.querySelector('#c'),
        });
        ui.mount(box, markup());
        await Promise.all([...box.querySelectorAll('wa-button, wa-input, wa-switch')].map((el) => el.updateComplete));
        const first = nodes();
        ui.mount(box, markup());
        const same = Object.entries(nodes()).filter(([k, el]) => el === first[k]).map(([k]) => k);
        // A native box ticked by hand, in a part whose markup did not change, shows the markup's state again.
        first.c.checked = true;
        ui.mount(box, markup());
        const plainField = { same: nodes().c === first.c, checked: nodes().c.checked };

        // A label changes: only that button is new; the plain row is updated in place.
        ui.mount(box, markup({ label: '保存中', plain: '2' }));
        const second = nodes();
        const afterLabel = { a: second.a === first.a, b: second.b === first.b, row: second.row === first.row, rowN: second.row.getAttribute('data-n'), rowTag: second.row.localName };

        // Typed text the markup does not show is replaced in the same field by what the page says; text it shows is kept.
        second.q.value = '手写';
        ui.mount(box, markup({ label: '保存中', plain: '2' }));
        const reset = { same: nodes().q === second.q, value: nodes().q.value };
        await nodes().q.updateComplete;
        const third = nodes();
        third.q.value = '手写';
        ui.mount(box, markup({ label: '保存中', q: '手写', plain: '2' }));
        const typed = { same: nodes().q === third.q, value: nodes().q.value };

        // A switch the user turned, with markup still saying on, is the same switch, on again.
        third.sw.checked = false;
        ui.mount(box, markup({ label: '保存中', q: '手写', plain: '2' }));
        const turned = { same: nodes().sw === third.sw, checked: nodes().sw.checked };
        box.remove();
        return { same, plainField, afterLabel, reset, typed, turned };
      });
      assert.deepEqual(facts.same, ['a', 'b', 'q', 'sw', 'row', 'c']);
      assert.deepEqual(facts.plainField, { same: true, checked: false });
      assert.deepEqual(facts.afterLabel, { a: false, b: true, row: true, rowN: '2', rowTag: 'button' });
      assert.deepEqual(facts.reset, { same: true, value: '' });
      assert.deepEqual(facts.typed, { same: true, value: '手写' });
      assert.deepEqual(facts.turned, { same: true, checked: true });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a button whose markup changes only in being disabled is kept and shows it; the button of a running command stays disabled until the markup takes it over', async () => {
    const p = await openWorkspace(server);
    try {
      // A library button, and a platform one (as the dense lists and the chat desk draw).
      for (const plain of [false, true]) {
        const facts = await p.page.evaluate(async (plain) => {
          const ui = await import('./vendor/components.js');
          const box = document.createElement('div');
          document.body.appendChild(box);
          const markup = (off, label = '导入') => `<button type="button" class="btn" data-action="go"${plain ? ' data-plain' : ''}${off ? ' disabled' : ''}>${label}</button>`;
          const go = () => box.querySelector('[data-action="go"]');
          ui.mount(box, markup(false));
          await go().updateComplete;
          const first = go();
          const tag = first.localName;
          ui.mount(box, markup(true));
          const disabled = { same: go() === first, go: go().disabled };
          ui.mount(box, markup(false));
          const enabled = { same: go() === first, go: go().disabled };
          // The page disables and marks the button of the command it runs.
          go().disabled = true;
          go().setAttribute('data-busy-off', '');
          ui.mount(box, markup(false));
          const running = { same: go() === first, go: go().disabled, mark: go().hasAttribute('data-busy-off') };
          ui.mount(box, markup(true));
          const result = { same: go() === first, go: go().disabled, mark: go().hasAttribute('data-busy-off') };
          // Another label is another library button; a platform one takes it in place.
          ui.mount(box, markup(true, '导入 2 台设备'));
          const relabelled = { same: go() === first, label: go().textContent };
          box.remove();
          return { tag, disabled, enabled, running, result, relabelled };
        }, plain);
        assert.equal(facts.tag, plain ? 'button' : 'wa-button');
        assert.deepEqual(facts.disabled, { same: true, go: true });
        assert.deepEqual(facts.enabled, { same: true, go: false });
        assert.deepEqual(facts.running, { same: true, go: true, mark: true });
        assert.deepEqual(facts.result, { same: true, go: true, mark: false });
        assert.deepEqual(facts.relabelled, { same: plain, label: '导入 2 台设备' });
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a page switch draws only the page body anew; a rule switched keeps every other control of the page', async () => {
    const snap = workspace();
    snap.rules.push({ id: 'r2', accountId: 'live-1', name: '议价', keywords: ['便宜'], reply: '不议价哦', matchMode: 'any', priority: 3, enabled: true });
    let rules = snap.rules;
    const p = await openWorkspace(server, {
      snapshot: () => ({ ...snap, rules }),
      rule_save: (rule) => { rules = rules.map((r) => (r.id === rule.id ? rule : r)); return rule; },
    });
    try {
      await goTo(p.page, 'orders');
      await tagControls(p.page);
      const view = await p.page.evaluate(() => { document.getElementById('view').__serial = 'old'; return true; });
      assert.ok(view);
      await goTo(p.page, 'rules');
      const afterSwitch = await keptControls(p.page, '#app', '#view');
      // The sidebar, the top bar and the heading's controls are the same nodes, but the two
      // navigation entries whose state changed; the page body is new.
      assert.deepEqual(afterSwitch.fresh, ['wa-button[data-page=orders]', 'wa-button[data-page=rules]']);
      assert.ok(afterSwitch.kept.includes('select#account-filter'));
      assert.ok(afterSwitch.kept.includes('wa-button[data-action=refresh]'));
      assert.equal(await p.page.evaluate(() => document.getElementById('view').__serial), undefined);

      await tagControls(p.page);
      await p.page.click('wa-switch[data-action="toggle-rule"][data-id="r2"]');
      await p.page.waitForFunction(() => document.querySelector('wa-switch[data-id="r2"]')?.checked === false && !document.body.classList.contains('busy'));
      const afterToggle = await keptControls(p.page);
      assert.deepEqual(afterToggle.fresh, ['wa-switch[data-action=toggle-rule][data-id=r2]']);
      assert.ok(afterToggle.kept.some((d) => d.startsWith('wa-switch[data-action=toggle-rule]')), 'the other rule\'s switch is kept');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

// Where the focus is: a selector the focused element (at the document's level) matches.
const focusedMatches = (page, sel) => page.evaluate((s) => !!document.activeElement?.matches?.(s), sel);
const focusedNow = (page) => page.evaluate(() => { const a = document.activeElement; return a ? a.outerHTML.slice(0, 120) : 'nothing'; });
async function focusIsOn(page, sel) {
  // A short wait: the control drawn anew takes the focus once it has rendered.
  if (!await until(() => focusedMatches(page, sel), 5000)) assert.fail(`the focus is not on ${sel} but on ${await focusedNow(page)}`);
}

describe('the keyboard keeps its place', () => {
  const orders = (n) => Array.from({ length: n }, (_, i) => ({ id: `O-${100 + i}`, accountId: 'live-1', title: `订单 ${i}`, buyer: '小林', amountFen: 100 + i, status: i % 2 ? '待发货' : '交易成功', updatedAt: 1000 - i }));
  const business = [
    // [what, page, control to press, key, the result to wait for, where the focus must be]
    ['an order status tab', 'orders', 'wa-button[data-status="待发货"]', 'Enter',
      () => document.querySelector('wa-button.tab.active')?.getAttribute('data-status') === '待发货', 'wa-button[data-status="待发货"]'],
    ['下一页', 'orders', '[data-action="orders-page-next"]', 'Enter',
      () => document.querySelector('.pagination-page')?.textContent === '2 / 2', '[data-action="orders-page-prev"]'],
    ['后 14 天', 'rental', 'wa-button[data-action="rental-next"]', 'Enter',
      () => !!document.querySelector('.rental-range') && document.querySelector('.rental-range').textContent !== window.__range, 'wa-button[data-action="rental-next"]'],
    ['a rule\'s switch', 'rules', 'wa-switch[data-action="toggle-rule"]', ' ',
      () => document.querySelector('wa-switch[data-action="toggle-rule"]')?.checked === false && !document.body.classList.contains('busy'), 'wa-switch[data-action="toggle-rule"]'],
  ];
  for (const [what, page, control, key, done, focus] of business) {
    test(`${what}: the focus stays on the control after ${key === ' ' ? 'Space' : key}`, async () => {
      const snap = workspace();
      snap.orders.push(...orders(60));
      let rules = snap.rules;
      const p = await openWorkspace(server, {
        snapshot: () => ({ ...snap, rules }),
        rule_save: (rule) => { rules = rules.map((r) => (r.id === rule.id ? rule : r)); return rule; },
      });
      try {
        await goTo(p.page, page);
        await p.page.evaluate(() => { window.__range = document.querySelector('.rental-range')?.textContent ?? ''; });
        await p.page.focus(control);
        await p.page.keyboard.press(key === ' ' ? 'Space' : key);
        await p.page.waitForFunction(done);
        await focusIsOn(p.page, focus);
        if (focus !== control) {
          // 下一页 on the last page is disabled: the focus goes to the control beside it.
          assert.equal(await p.page.evaluate((s) => document.querySelector(s).disabled, control), true);
        }
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a shop chip and a side-panel tab keep the focus on the chat desk', async () => {
    const p = await chatPage(server, chatWorkspace({ shops: [liveShop('live-1', '甲店'), liveShop('live-2', '乙店')] }));
    try {
      await p.page.focus('.account-chip[data-chat-account="live-2"]');
      await p.page.keyboard.press('Enter');
      await p.page.waitForSelector('.account-chip.selected[data-chat-account="live-2"]');
      await focusIsOn(p.page, '.account-chip[data-chat-account="live-2"]');

      await p.page.focus('[data-desk-launch="quick"]');
      await p.page.keyboard.press('Enter');
      await p.page.waitForSelector('[data-desk-tab="items"]');
      await p.page.focus('[data-desk-tab="items"]');
      await p.page.keyboard.press(' ');
      await p.page.waitForSelector('.desk-tab.selected[data-desk-tab="items"]');
      await focusIsOn(p.page, '[data-desk-tab="items"]');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
