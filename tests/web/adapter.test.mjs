// The component adapter in chromium: conversion of plain HTML, the one
// dialog, toast, drawer and the shared tooltip.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, delay, until, signedIn, snapshotOf } from './support/page.mjs';

let server;
let p;
before(async () => {
  server = await startServer();
  p = await openPage(server, new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf() }));
  await p.page.waitForSelector('.sidebar');
  await p.page.evaluate(async () => { window.ui = await import('./vendor/components.js'); });
});
after(async () => { await p.close(); await closeBrowser(); await server.close(); });

// Mounts html into a fresh container and answers a description of each control.
const mountAndDescribe = (html) => p.page.evaluate((source) => {
  const box = document.createElement('div');
  document.body.appendChild(box);
  window.ui.mount(box, source);
  const out = Array.from(box.querySelectorAll('*'))
    .filter((el) => el.tagName.startsWith('WA-') && el.tagName !== 'WA-OPTION')
    .map((el) => ({
      tag: el.tagName.toLowerCase(),
      attrs: Object.fromEntries(Array.from(el.attributes).map((a) => [a.name, a.value])),
      checked: el.tagName === 'WA-SWITCH' ? el.hasAttribute('checked') : undefined,
      children: el.tagName === 'WA-BUTTON' ? el.innerHTML : undefined,
    }));
  const tips = Array.from(box.querySelectorAll('[data-ui-tooltip]')).map((el) => [el.tagName.toLowerCase(), el.getAttribute('data-ui-tooltip'), el.hasAttribute('title')]);
  box.remove();
  return { out, tips };
}, html);

describe('mount', () => {
  test('converts each plain control into its library control', async () => {
    const { out } = await mountAndDescribe(
      '<button class="toggle on" data-id="r1"></button>'
      + '<button class="toggle" aria-label="自动回复"></button>'
      + '<label>数量 <b>必填</b><input type="number" id="qty" value="3"></label>'
      + '<label>备注<textarea id="note">你好</textarea></label>'
      + '<input id="q" placeholder="搜索订单">'
      + '<input id="bare" type="tel">'
      + '<button class="btn primary" data-action="go" type="button"><svg class="icon"></svg>前往</button>');
    const by = (id) => out.find((c) => c.attrs.id === id);
    const switches = out.filter((c) => c.tag === 'wa-switch');
    assert.equal(switches.length, 2);
    assert.equal(switches[0].checked, true);
    assert.equal(switches[0].attrs['aria-label'], '启用或停用规则');
    assert.equal(switches[0].attrs.class, undefined, 'toggle and on classes dropped');
    assert.equal(switches[0].attrs['data-id'], 'r1');
    assert.equal(switches[1].checked, false);
    assert.equal(switches[1].attrs['aria-label'], '自动回复');

    assert.equal(by('qty').tag, 'wa-number-input');
    assert.equal(by('qty').attrs.type, undefined, 'type is copied only onto the text input');
    assert.equal(by('qty').attrs['aria-label'], '数量', 'the label\'s own text, not its nested markup');
    assert.equal(by('qty').attrs.value, '3');
    assert.equal(by('note').tag, 'wa-textarea');
    assert.equal(by('note').attrs.resize, 'none');
    assert.equal(by('note').attrs.value, '你好');
    assert.equal(by('q').attrs['aria-label'], '搜索订单');
    assert.equal(by('bare').attrs['aria-label'], '输入');
    assert.equal(by('bare').attrs.type, 'tel');
    for (const id of ['qty', 'note', 'q', 'bare']) {
      assert.match(by(id).attrs.class, /\bui-field\b/, id);
      assert.equal(by(id).attrs.size, 'small', id);
    }
    const go = out.find((c) => c.attrs['data-action'] === 'go');
    assert.equal(go.tag, 'wa-button');
    assert.equal(go.attrs.appearance, 'plain');
    assert.equal(go.attrs.class, 'btn primary');
    assert.equal(go.attrs.type, undefined);
    assert.equal(go.children, '<svg class="icon"></svg>前往');
  });

  test('a select stays the platform\'s own, named after its label, its value kept through redraws', async () => {
    const facts = await p.page.evaluate(() => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      const list = (chosen, disabled = '') => '<label class="field">匹配方式 <b>必填</b><select id="s"' + disabled + '>'
        + ['a', 'b', 'c'].map((v, i) => `<option value="${v}"${v === chosen ? ' selected' : ''}${i === 0 && !chosen ? ' disabled' : ''}>${'甲乙丙'[i]}</option>`).join('')
        + '</select></label><select id="named" aria-label="店铺筛选"><option value="x">全部</option></select>';
      const seen = () => {
        const s = box.querySelector('#s');
        return { tag: s.localName, value: s.value, index: s.selectedIndex, label: s.getAttribute('aria-label'), cls: s.className, disabled: s.disabled, options: Array.from(s.options).map((o) => [o.value, o.textContent, o.disabled]) };
      };
      window.ui.mount(box, list('b'));
      const first = seen();
      const el = box.querySelector('#s');
      el.focus();
      // Drawn again with another value: the same control shows it, focus and all.
      window.ui.mount(box, list('c'));
      const changed = { ...seen(), same: box.querySelector('#s') === el, focused: document.activeElement === el };
      // Drawn with no option marked: the first one that can be chosen, never a blank box.
      window.ui.mount(box, list(''));
      const unmarked = seen();
      window.ui.mount(box, list('a', ' disabled'));
      const off = seen();
      const named = box.querySelector('#named').getAttribute('aria-label');
      box.remove();
      return { first, changed, unmarked, off, named };
    });
    assert.deepEqual(facts.first, { tag: 'select', value: 'b', index: 1, label: '匹配方式', cls: 'ui-field', disabled: false, options: [['a', '甲', false], ['b', '乙', false], ['c', '丙', false]] });
    assert.deepEqual([facts.changed.value, facts.changed.same, facts.changed.focused], ['c', true, true]);
    assert.deepEqual([facts.unmarked.value, facts.unmarked.index], ['b', 1]);
    assert.deepEqual([facts.off.value, facts.off.disabled], ['a', true]);
    assert.equal(facts.named, '店铺筛选', 'a written name is kept');
  });

  test('a title becomes the shared tooltip text', async () => {
    const { tips } = await mountAndDescribe('<span title="说明">?</span><button title="刷新">R</button>');
    assert.deepEqual(tips, [['span', '说明', false], ['wa-button', '刷新', false]]);
  });

  test('button escapes the command and classes but not the attribute text', async () => {
    const html = await p.page.evaluate(() => window.ui.button({ action: 'a"b', label: '<保存>', className: 'x"y', attributes: 'data-id="7" disabled', icon: '<svg></svg>' }));
    assert.equal(html, '<button type="button" class="btn x&quot;y" data-action="a&quot;b" data-id="7" disabled><svg></svg>&lt;保存&gt;</button>');
  });
});

describe('outlets', () => {
  test('one dialog at a time, a default footer, and a clear failure without its outlet', async () => {
    const facts = await p.page.evaluate(async () => {
      window.ui.showDialog({ title: '<第一>', body: '<p>一</p>' });
      const first = document.querySelector('#modal wa-dialog');
      const footer = first.querySelector('.modal-footer [data-action="close-modal"]').textContent;
      window.ui.showDialog({ title: '第二', body: '<p>二</p>', footer: '<button data-action="x">好</button>' });
      const dialogs = document.querySelectorAll('#modal wa-dialog');
      let missing = null;
      try { window.ui.showDialog({ title: 't', target: 'no-such-outlet' }); } catch (e) { missing = e.message; }
      const label = dialogs[0].getAttribute('label');
      await dialogs[0].updateComplete;
      // The library's own texts are Chinese.
      const close = dialogs[0].shadowRoot.querySelector('[part~="close-button"]');
      const closeText = close && (close.getAttribute('label') || close.textContent.trim() || close.querySelector('[label]')?.getAttribute('label'));
      window.ui.closeDialog();
      return { firstLabel: first.getAttribute('label'), footer, count: dialogs.length, label, closeText, firstGone: !first.isConnected, missing, empty: document.getElementById('modal').children.length };
    });
    assert.deepEqual(facts, { firstLabel: '<第一>', footer: '知道了', count: 1, label: '第二', closeText: '关闭', firstGone: true, missing: 'Missing UI dialog outlet', empty: 0 });
  });

  test('a dialog focuses its first field once shown', async () => {
    const focused = await p.page.evaluate(() => new Promise((resolve) => {
      const d = window.ui.showDialog({ title: '编辑', body: '<p>说明</p><label class="field">名称<input id="first-field"></label><textarea id="second"></textarea>' });
      d.addEventListener('wa-after-show', () => setTimeout(() => resolve(document.activeElement && document.activeElement.id), 100));
    }));
    await p.page.evaluate(() => window.ui.closeDialog());
    assert.equal(focused, 'first-field');
  });

  test('a second toast replaces the first and runs its full duration', async () => {
    await p.page.evaluate(() => window.ui.notify('第一条', { duration: 1500 }));
    await delay(1000);
    // Long enough to outlast a busy machine's slow steps, so the check below
    // falls inside it and past the first toast's end.
    await p.page.evaluate(() => window.ui.notify('第二条', { error: true, duration: 8000 }));
    await delay(1000);
    // Past the first toast's end: the second still shows, with its own role.
    assert.deepEqual(await p.page.evaluate(() => { const t = document.getElementById('toast'); return [t.className, t.textContent, t.getAttribute('role')]; }),
      ['visible error', '第二条', 'alert']);
    assert.equal(await until(() => p.page.evaluate(() => document.getElementById('toast').className === '')), true);
    // Text only: markup in a message stays text.
    await p.page.evaluate(() => window.ui.notify('<img src=x>'));
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#toast img').length), 0);
  });

  test('the drawer stays open when shown again and empties its container when closed', async () => {
    const facts = await p.page.evaluate(async () => {
      const a = window.ui.showDrawer({ title: '详情', body: '<p id="b1">一</p>', footer: '' });
      await a.updateComplete;
      const b = window.ui.showDrawer({ title: '详情二', body: '<p id="b2">二</p>', footer: '<button data-action="x">好</button>' });
      const same = a === b;
      const body = document.querySelector('#drawer .drawer-body').textContent;
      const label = b.label;
      window.ui.closeDrawer();
      return { same, body, label };
    });
    assert.deepEqual(facts, { same: true, body: '二', label: '详情二' });
    assert.ok(await until(() => p.page.evaluate(() => document.getElementById('drawer').children.length === 0)));
  });
});

describe('tooltip', () => {
  test('opens after the pointer rests 400 ms, never inside a disabled element, and closes on scroll', async () => {
    // Its own page, whose clock moves only when the test moves it.
    const t = await openPage(server, new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf() }), { clock: Date.UTC(2026, 11, 14) });
    try {
      await t.page.waitForSelector('.sidebar');
      await t.page.evaluate(async () => {
        const ui = await import('./vendor/components.js');
        const box = document.createElement('div');
        box.id = 'tips';
        ui.mount(box, '<span id="t1" title="这是说明">悬停</span><div disabled><span id="t2" title="不显示">禁用</span></div>');
        // At the top of the view: no scrolling, whose late scroll event would close the tooltip.
        document.getElementById('view').prepend(box);
      });
      const open = () => t.page.evaluate(() => { const e = document.getElementById('shared-ui-tooltip'); return e.open ? e.textContent : null; });
      await t.page.hover('#t1');
      await t.page.clock.runFor(390);
      assert.equal(await open(), null);
      await t.page.clock.runFor(20);
      assert.equal(await until(open), '这是说明');
      assert.equal(await t.page.getAttribute('#t1', 'aria-describedby'), 'shared-ui-tooltip');
      await t.page.evaluate(() => document.dispatchEvent(new Event('scroll')));
      assert.equal(await open(), null);
      assert.equal(await t.page.getAttribute('#t1', 'aria-describedby'), null);
      await t.page.hover('#t2');
      await t.page.clock.runFor(1000);
      assert.equal(await open(), null);
    } finally { await t.close(); }
  });
});
