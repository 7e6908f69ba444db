// Where a toast lies: over none of the controls of the page or of the open dialog or
// drawer, at every window size from the smallest the main window takes, and never in the
// pointer's way: a click meant for the control beneath reaches it, and the keys after it too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, shot, dialogShown, holdToasts } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';

const TOAST_CLEAR = fs.readFileSync(new URL('./fixtures/toast-clear.js', import.meta.url), 'utf8');
const facts = (page) => page.evaluate(`(${TOAST_CLEAR})()`);
const CLEAR = { shown: true, missed: [], covered: [], through: true, onTop: true, whole: true, acrossEdge: false };

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const SIZES = [{ width: 1050, height: 700 }, { width: 1440, height: 900 }];
const KEYWORDS = '请输入 1 至 20 个有效关键词，每个不超过 20 个字，用逗号或换行分隔';

const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running')
  && [...document.querySelectorAll('wa-dialog, wa-drawer')].every((d) => [...(d.shadowRoot?.querySelectorAll('[part~="dialog"]') || [])]
    .every((p) => p.getAnimations().length === 0)));

// Shows a toast through the page's own outlet, as a command's result does.
const notify = (page, text, error = false) => page.evaluate(async ([t, e]) => {
  const ui = await import('./vendor/components.js');
  ui.notify(t, { error: e });
}, [text, error]);

// The line of the page's text under the toast, or false.
const TEXT_UNDER = fs.readFileSync(new URL('./fixtures/text-under-toast.js', import.meta.url), 'utf8');
const overText = (page) => page.evaluate(`(${TEXT_UNDER})()`);

describe('the toast over a dialog or drawer', () => {
  for (const size of SIZES) {
    const at = `${size.width}×${size.height}`;

    test(`at ${at} the rule dialog's error toast covers none of its controls, and a click and keys reach 回复内容`, async () => {
      const p = await openWorkspace(server, { rule_save: () => { throw new Error(KEYWORDS); } }, workspace(), size);
      try {
        await goTo(p.page, 'rules');
        await p.page.click('[data-action="new-rule"]');
        await dialogShown(p.page);
        await holdToasts(p.page);
        await p.page.click('[data-action="save-rule"]');
        await until(async () => (await toastOf(p.page))?.text === KEYWORDS);
        await settled(p.page);
        await shot(p.page, `toast-rule-dialog-${size.width}x${size.height}`);
        assert.deepEqual(await facts(p.page), CLEAR);
        // Where the reply field shows, a click lands in it and the keys after it stay.
        const field = await p.page.evaluate(() => {
          const r = document.getElementById('rule-reply').getBoundingClientRect();
          const body = document.querySelector('#modal wa-dialog').shadowRoot.querySelector('[part~="body"]').getBoundingClientRect();
          const bottom = Math.min(r.bottom, body.bottom);
          return { x: r.left + r.width / 2, y: (r.top + bottom) / 2 };
        });
        await p.page.mouse.click(field.x, field.y);
        await p.page.keyboard.type('abc');
        assert.equal(await p.page.evaluate(() => document.getElementById('rule-reply').value), 'abc');
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });

    test(`at ${at} the booking drawer's error toast covers none of its controls`, async () => {
      const conflict = '排期冲突：富士 X100V · SN-1 已被订单 O-9 占用';
      const p = await openWorkspace(server, { rental_save: () => { throw new Error(conflict); } }, workspace(), size);
      try {
        await goTo(p.page, 'rental');
        await p.page.click('.rental-bar[data-id="O-1"]');
        await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
        await settled(p.page);
        await holdToasts(p.page);
        await p.page.click('#drawer [data-action="rental-save"]');
        await until(async () => (await toastOf(p.page))?.text === conflict);
        await settled(p.page);
        await shot(p.page, `toast-drawer-${size.width}x${size.height}`);
        assert.deepEqual(await facts(p.page), CLEAR);
      } finally { await p.close(); }
    });
  }

  // Every kind of dialog the pages open, each with a long error about its primary button.
  const DIALOGS = [
    ['rules', '[data-action="new-rule"]'],
    ['rules', '[data-action="edit-rule"]'],
    ['rules', '[data-action="test-rules"]'],
    ['rules', '[data-action="remove-rule"]'],
    ['orders', '[data-action="query-order"]'],
    ['orders', '[data-action="order-detail"]'],
    ['items', '[data-action="item-detail"]'],
    ['accounts', '[data-action="add-account"]'],
    ['accounts', '[data-action="rename"]'],
    ['devices', '[data-action="rental-device-new"]'],
    ['devices', '[data-action="rental-excel-open"]'],
  ];
  const LONG = '保存失败：本地数据文件暂时无法写入，请稍后重试；若多次失败，请检查磁盘空间后重新打开客户端';
  for (const size of SIZES) {
    test(`at ${size.width}×${size.height} a long error toast over every kind of dialog covers none of its controls`, async () => {
      const p = await openWorkspace(server, {}, workspace(), size);
      try {
        await holdToasts(p.page);
        for (const [page, opener] of DIALOGS) {
          await goTo(p.page, page);
          await p.page.click(opener);
          // A command on several shops first asks which one.
          await p.page.waitForFunction(() => document.querySelector('#modal wa-dialog')?.open);
          if (await p.page.$('#modal [data-action="confirm-account"]')) await p.page.click('#modal [data-action="confirm-account"]');
          await dialogShown(p.page).catch(() => {});
          await settled(p.page);
          // The toast is about the dialog's last footer button, as when it is pressed from the keyboard.
          await p.page.evaluate(() => [...document.querySelectorAll('#modal .modal-footer wa-button')].at(-1)?.focus());
          await notify(p.page, LONG, true);
          await settled(p.page);
          const label = await p.page.evaluate(() => document.querySelector('#modal wa-dialog').getAttribute('label'));
          await shot(p.page, `toast-dialog-${label}-${size.width}x${size.height}`);
          assert.deepEqual(await facts(p.page), CLEAR, label);
          await p.page.evaluate(() => { document.getElementById('toast').className = ''; });
          await p.page.evaluate(async () => (await import('./vendor/components.js')).closeDialog());
        }
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});

describe('the toast over a page', () => {
  test('at 1050×700 "登录成功" on the home page lies over no control and no text', async () => {
    const p = await openWorkspace(server, {}, workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'home');
      await settled(p.page);
      await holdToasts(p.page);
      await notify(p.page, '登录成功');
      await settled(p.page);
      await shot(p.page, 'toast-home-1050x700');
      assert.deepEqual(await facts(p.page), CLEAR);
      assert.equal(await overText(p.page), false);
    } finally { await p.close(); }
  });

  test('a toast shown before the page is drawn beneath it moves off what the drawing puts there', async () => {
    const p = await openWorkspace(server, {}, workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'accounts');
      await settled(p.page);
      await holdToasts(p.page);
      await notify(p.page, '登录成功');
      await goTo(p.page, 'home');
      await settled(p.page);
      await p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      assert.deepEqual(await facts(p.page), CLEAR);
      assert.equal(await overText(p.page), false);
    } finally { await p.close(); }
  });

  for (const size of SIZES) {
    test(`at ${size.width}×${size.height} a toast on a scrolled list page stays off its controls`, async () => {
      const snap = workspace();
      for (let i = 0; i < 40; i += 1) snap.orders.push({ id: `O-x${i}`, accountId: 'live-1', title: `订单商品 ${i}`, buyer: '买家', amountFen: 100 + i, status: '待发货', updatedAt: 10 + i });
      const p = await openWorkspace(server, {}, snap, size);
      try {
        await goTo(p.page, 'orders');
        await settled(p.page);
        await holdToasts(p.page);
        await notify(p.page, '已同步 40 笔订单');
        await settled(p.page);
        assert.deepEqual(await facts(p.page), CLEAR);
        await p.page.mouse.wheel(0, 400);
        await p.page.waitForFunction(() => window.scrollY > 0);
        await p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        await shot(p.page, `toast-orders-scrolled-${size.width}x${size.height}`);
        assert.deepEqual(await facts(p.page), CLEAR);
      } finally { await p.close(); }
    });
  }
});
