// Dialogs as a new user meets them: toasts stay readable above every dialog and
// clear of its buttons, one-field dialogs answer Enter, a disabled field is drawn
// faded once, and the keyboard and paging land where the user looks next.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, shot, dialogShown, fillField, holdToasts } from './support/page.mjs';
import { workspace, openWorkspace, openManyRules, goTo, toastOf } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// Narrows the workspace to one shop, so a command asks for no shop.
const chooseShop = (page, id) => page.evaluate((shop) => {
  const f = document.getElementById('account-filter');
  f.value = shop;
  f.dispatchEvent(new Event('change', { bubbles: true }));
}, id);

const dialogOpen = (page) => page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);

// Whether the toast is what is drawn at its own centre (the element a pointer
// would meet there, did the toast not let it through), and where it lies.
const toastOnTop = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  const r = t.getBoundingClientRect();
  t.style.pointerEvents = 'auto';
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  t.style.pointerEvents = '';
  return { top: !!hit && (hit === t || t.contains(hit)), rect: { left: r.left, right: r.right, top: r.top, bottom: r.bottom } };
});

describe('toasts over dialogs', () => {
  const onboarding = signedIn({ displayName: '', phone: '', onboardingCompleted: false, surveyCompleted: false });
  const cases = [
    {
      name: '"登录成功" as the welcome dialog opens',
      routes: { app_auth_status: { connected: false }, app_auth_start: onboarding },
      async act(page) { await page.click('[data-action="product-login"]'); },
      text: '登录成功',
    },
    {
      name: '"账号资料已保存" as the survey opens',
      routes: { app_auth_status: onboarding, app_auth_profile: signedIn({ surveyCompleted: false }) },
      async act(page) {
        await dialogShown(page);
        await fillField(page, 'profile-name', '小店主');
        await fillField(page, 'profile-phone', '13800000000');
        await page.click('[data-action="product-profile-save"]');
        await page.waitForSelector('.product-survey');
      },
      text: '账号资料已保存',
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the toast lies above the dialog and its backdrop`, async () => {
      const p = await openPage(server, new FakeBridge({ snapshot: snapshotOf(), app_sync_info: { status: {}, conflicts: [] }, ...c.routes }));
      try {
        // A loaded machine can take longer than the toast's five seconds to get
        // to the look; where the page put it is what counts, so it is held in view.
        await holdToasts(p.page);
        await c.act(p.page);
        await until(async () => (await toastOf(p.page))?.text === c.text);
        await dialogOpen(p.page);
        // The dialog's opening has ended; the toast opened before it.
        await p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        const seen = await toastOnTop(p.page);
        await shot(p.page, `toast-over-dialog-${c.text}`);
        assert.equal(seen.top, true, JSON.stringify(seen));
      } finally { await p.close(); }
    });
  }

  test('a toast inside a closing dialog returns to the page and the next one shows', async () => {
    const p = await openWorkspace(server, { rule_save: () => { throw new Error('规则名称不能为空'); } });
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await dialogShown(p.page);
      await p.page.click('[data-action="save-rule"]');
      await until(async () => (await toastOf(p.page))?.error);
      await p.page.click('[data-action="close-modal"]');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      assert.equal(await p.page.evaluate(() => document.getElementById('toast')?.parentElement === document.body), true);
      // Held in view: a loaded machine may get past its five seconds before the next look.
      await holdToasts(p.page);
      await p.page.click('[data-action="refresh"]');
      await until(async () => (await toastOf(p.page))?.text === '已读取最新本地数据');
      assert.equal((await toastOnTop(p.page)).top, true);
    } finally { await p.close(); }
  });

  // The dialog's own footer buttons, where the user corrects and saves again.
  const footerButtons = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#modal .modal-footer wa-button')).map((b) => {
    const r = b.getBoundingClientRect();
    return { text: b.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }));
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  const dialogs = [
    {
      name: 'rule', page: 'rules', open: '[data-action="new-rule"]', save: '[data-action="save-rule"]',
      routes: { rule_save: () => { throw new Error('规则名称不能为空，请填写后再保存'); } },
    },
    {
      name: 'device', page: 'devices', open: '[data-action="rental-device-new"]', save: '[data-action="rental-device-save"]',
      routes: { rental_device_save: () => { throw new Error('设备编号已存在，请换一个编号后再保存'); } },
    },
  ];
  for (const d of dialogs) {
    test(`the ${d.name} dialog's error toast covers none of its footer buttons at 1050×700 and 1440×900`, async () => {
      for (const [width, height] of [[1050, 700], [1440, 900]]) {
        const snap = workspace();
        const p = await openWorkspace(server, d.routes, snap, { width, height });
        try {
          await chooseShop(p.page, 'live-1');
          await goTo(p.page, d.page);
          await p.page.click(d.open);
          await dialogShown(p.page);
          // Held in view: the look below may come after the toast's five seconds.
          await holdToasts(p.page);
          await p.page.click(d.save);
          await until(async () => (await toastOf(p.page))?.error);
          await p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
          // The toast is placed again when the dialog's layout settles, which a loaded machine may do late.
          const seen = (await until(async () => { const s = await toastOnTop(p.page); return s.top ? s : null; })) ?? await toastOnTop(p.page);
          const buttons = await footerButtons(p.page);
          await shot(p.page, `toast-${d.name}-dialog-${width}x${height}`);
          assert.ok(buttons.length >= 2, `${width}×${height}: the footer shows its buttons`);
          for (const b of buttons) assert.equal(overlap(seen.rect, b), false, `${width}×${height}: the toast covers "${b.text}"`);
          assert.equal(seen.top, true, `${width}×${height}: the toast lies above the dialog`);
          assert.ok(seen.rect.top >= 0 && seen.rect.bottom <= height && seen.rect.left >= 0 && seen.rect.right <= width, `${width}×${height}: the toast is in the window ${JSON.stringify(seen.rect)}`);
        } finally { await p.close(); }
      }
    });
  }
});

describe('fields', () => {
  test('the shop select of a rule being edited is drawn at 55 % once', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="edit-rule"]');
      await dialogShown(p.page);
      // What reaches the screen: the product of every opacity from the drawn box up.
      const seen = await p.page.evaluate(() => {
        const select = document.getElementById('form-account');
        let el = select;
        let shown = 1;
        while (el) {
          shown *= Number(getComputedStyle(el).opacity);
          el = el.parentElement || el.getRootNode().host || null;
        }
        return { disabled: select.disabled, shown: Math.round(shown * 1000) / 1000 };
      });
      assert.deepEqual(seen, { disabled: true, shown: 0.55 });
    } finally { await p.close(); }
  });
});

describe('keyboard and paging flow', () => {
  const oneField = [
    {
      name: 'rename',
      async open(p) {
        await goTo(p.page, 'accounts');
        await p.page.click('[data-action="rename"][data-account="live-1"]');
        await dialogShown(p.page);
        await fillField(p.page, 'new-name', '新店名');
      },
      action: 'account_rename',
      payload: { accountId: 'live-1', name: '新店名', base: { name: '租赁小店' } },
    },
    {
      name: 'profile',
      async open(p) {
        await p.page.click('.product-account');
        await dialogShown(p.page);
        await fillField(p.page, 'profile-phone', '13900000000');
      },
      action: 'app_auth_profile',
      payload: { displayName: '小店主', phone: '13900000000', base: { displayName: '小店主', phone: '13800000000' } },
    },
  ];
  for (const c of oneField) {
    test(`Enter in the ${c.name} dialog's field submits it`, async () => {
      const p = await openWorkspace(server, { account_rename: {}, app_auth_profile: signedIn({ phone: '13900000000' }), app_sync_info: { status: {}, conflicts: [] } });
      try {
        await c.open(p);
        await p.page.keyboard.press('Enter');
        await until(() => p.bridge.count(c.action) > 0);
        assert.deepEqual(p.bridge.of(c.action).map((x) => x.payload), [c.payload]);
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      } finally { await p.close(); }
    });
  }

  test('a field chosen while the dialog still opens keeps the focus once it has opened', async () => {
    const p = await openWorkspace(server, { app_sync_info: { status: {}, conflicts: [] } });
    try {
      // The opening (a dialog shows at once) is made to last until the test
      // ends it, so the field is chosen while it runs.
      await p.page.evaluate(() => {
        new MutationObserver(() => {
          for (const d of document.querySelectorAll('wa-dialog')) {
            d.updateComplete.then(() => d.shadowRoot.querySelector('dialog').style.setProperty('animation', 'show-dialog 600s', 'important'));
          }
        }).observe(document.body, { childList: true, subtree: true });
        window.dialogOpened = new Promise((resolve) => document.addEventListener('wa-after-show', resolve, { once: true }));
      });
      await p.page.click('.product-account');
      await dialogOpen(p.page);
      // The library's own first focus runs on the next frame.
      await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      await p.page.locator('#profile-phone input').focus();
      assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'profile-phone');
      const ended = await p.page.evaluate(async () => {
        const opening = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('dialog').getAnimations();
        for (const a of opening) a.finish();
        await window.dialogOpened;
        await new Promise((resolve) => setTimeout(resolve, 100));
        return opening.length;
      });
      assert.ok(ended > 0, 'the dialog was still opening');
      assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'profile-phone');
    } finally { await p.close(); }
  });

  test('Enter in a dialog that holds a text area leaves the dialog open', async () => {
    const p = await openWorkspace(server, { rule_save: {} });
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await dialogShown(p.page);
      await fillField(p.page, 'rule-name', '发货');
      await p.page.locator('#rule-name input').press('Enter');
      await p.page.locator('#rule-reply textarea').press('Enter');
      assert.equal(p.bridge.count('rule_save'), 0);
      assert.equal(await p.page.evaluate(() => document.querySelector('#modal wa-dialog')?.open), true);
    } finally { await p.close(); }
  });

  test('a page chosen with the keyboard takes the focus to its heading, or to its first control', async () => {
    const p = await openWorkspace(server);
    try {
      for (const [key, want] of [['orders', 'H1 订单管理'], ['chat', 'in the page']]) {
        await p.page.focus(`.nav-item[data-page="${key}"]`);
        await p.page.keyboard.press('Enter');
        await p.page.waitForFunction((k) => document.querySelector('.nav-item.active')?.getAttribute('data-page') === k, key);
        const seen = await until(() => p.page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          if (el.tagName === 'H1') return `H1 ${el.textContent}`;
          return document.getElementById('view').contains(el) ? 'in the page' : `elsewhere: ${el.tagName}`;
        }));
        assert.equal(seen, want, key);
      }
    } finally { await p.close(); }
  });

  test('"下一页" at the bottom of the orders list shows the new page from its top', async () => {
    const snap = workspace();
    snap.orders = Array.from({ length: 70 }, (_, i) => ({ id: `O-${100 + i}`, accountId: 'live-1', title: `订单商品${i}`, buyer: '小林', amountFen: 100 + i, status: '交易成功', updatedAt: 1000 - i }));
    const p = await openWorkspace(server, {}, snap, { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'orders');
      await p.page.locator('[data-action="orders-page-next"]').scrollIntoViewIfNeeded();
      await p.page.click('[data-action="orders-page-next"]');
      await p.page.waitForFunction(() => /第 2 页|2 \/ 2/.test(document.querySelector('.list-pagination')?.textContent || '') || document.querySelector('.order-table tbody tr small')?.textContent === 'O-150');
      const seen = await p.page.evaluate(() => {
        const first = document.querySelector('.order-table tbody tr').getBoundingClientRect();
        return { first: document.querySelector('.order-table tbody tr small').textContent, shown: first.top >= 0 && first.bottom <= window.innerHeight };
      });
      assert.deepEqual(seen, { first: 'O-150', shown: true });
    } finally { await p.close(); }
  });

  // The focused control, and whether a pointer at its centre meets it inside
  // the window, clear of the top bar and of anything drawn over it.
  const focusSeen = (page) => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { focus: 'body' };
    const r = el.getBoundingClientRect();
    const bar = document.querySelector('.topbar')?.getBoundingClientRect().bottom ?? 0;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      focus: el.getAttribute('data-action') || el.id || el.tagName,
      inView: r.top >= bar && r.bottom <= innerHeight && !!hit && (hit === el || el.contains(hit)),
    };
  });

  test('Enter on "下一页" at 1050×700 shows the new page from its top with the focused paging button in view', async () => {
    const snap = workspace();
    snap.orders = Array.from({ length: 120 }, (_, i) => ({ id: `O-${100 + i}`, accountId: 'live-1', title: `订单商品${i}`, buyer: '小林', amountFen: 100 + i, status: '交易成功', updatedAt: 1000 - i }));
    const p = await openWorkspace(server, {}, snap, { width: 1050, height: 700 });
    const firstRow = () => p.page.evaluate(() => {
      const first = document.querySelector('.order-table tbody tr');
      const r = first.getBoundingClientRect();
      return { id: first.querySelector('small').textContent, shown: r.top >= 0 && r.bottom <= innerHeight };
    });
    try {
      await goTo(p.page, 'orders');
      await p.page.focus('[data-action="orders-page-next"]');
      await p.page.keyboard.press('Enter');
      await p.page.waitForFunction(() => document.querySelector('.order-table tbody tr small')?.textContent === 'O-150');
      assert.deepEqual(await until(async () => { const f = await focusSeen(p.page); return f.inView ? f : null; }) ?? await focusSeen(p.page), { focus: 'orders-page-next', inView: true });
      assert.deepEqual(await firstRow(), { id: 'O-150', shown: true });
      await shot(p.page, 'orders-next-by-keyboard-1050x700');
      // On the last page 下一页 is off: its neighbour has the focus, in view.
      await p.page.keyboard.press('Enter');
      await p.page.waitForFunction(() => document.querySelector('.order-table tbody tr small')?.textContent === 'O-200');
      assert.deepEqual(await until(async () => { const f = await focusSeen(p.page); return f.focus === 'orders-page-prev' && f.inView ? f : null; }) ?? await focusSeen(p.page), { focus: 'orders-page-prev', inView: true });
      assert.deepEqual(await firstRow(), { id: 'O-200', shown: true });
    } finally { await p.close(); }
  });

  test('a new rule saved from the keyboard at 1050×700 leaves the focus on its card\'s 编辑, in view', async () => {
    const p = await openManyRules(server);
    try {
      await goTo(p.page, 'rules');
      await p.page.focus('.toolbar-actions [data-action="new-rule"]');
      await p.page.keyboard.press('Enter');
      await dialogShown(p.page);
      await fillField(p.page, 'rule-name', '新规则');
      await fillField(p.page, 'rule-keywords', '包邮');
      await fillField(p.page, 'rule-reply', '全国包邮');
      await p.page.focus('#modal [data-action="save-rule"]');
      await p.page.keyboard.press('Enter');
      await until(async () => (await toastOf(p.page))?.text === '回复规则已保存');
      const seen = await until(async () => {
        const f = await focusSeen(p.page);
        const card = await p.page.evaluate(() => document.activeElement?.closest?.('.rule-card')?.querySelector('h3')?.textContent ?? null);
        return f.inView && card ? { ...f, card } : null;
      }) ?? { ...(await focusSeen(p.page)), card: null };
      assert.deepEqual(seen, { focus: 'edit-rule', inView: true, card: '新规则' });
      await shot(p.page, 'rule-saved-by-keyboard-1050x700');
    } finally { await p.close(); }
  });

  test('a saved device is shown: the filter hiding it is cleared and its page opens with its row marked', async () => {
    const snap = workspace();
    snap.rentalDevices.push(...Array.from({ length: 30 }, (_, i) => ({ id: `m${i}`, accountId: 'live-1', name: `机身${i}`, serialNumber: `M-${i}`, status: 'maintenance', group: '', tags: [], version: 1 })));
    const saved = { id: 'new-1', accountId: 'live-1', name: '新相机', serialNumber: 'NEW-1', status: 'ready', group: '', tags: [], version: 1 };
    const p = await openWorkspace(server, {
      rental_device_save: () => { snap.rentalDevices.push(saved); return saved; },
    }, snap, { width: 1050, height: 700 });
    try {
      await chooseShop(p.page, 'live-1');
      await goTo(p.page, 'devices');
      // The list shows only devices under maintenance: the new one would be hidden.
      await p.page.evaluate(() => { const f = document.getElementById('device-management-status'); f.value = 'maintenance'; f.dispatchEvent(new Event('change', { bubbles: true })); });
      await p.page.waitForFunction(() => !document.querySelector('.device-table')?.textContent.includes('富士 X100V'));
      await p.page.click('[data-action="rental-device-new"]');
      await dialogShown(p.page);
      await fillField(p.page, 'rental-device-name', '新相机');
      await fillField(p.page, 'rental-device-serial', 'NEW-1');
      await p.page.click('[data-action="rental-device-save"]');
      await until(async () => (await toastOf(p.page))?.text === '设备已保存');
      const seen = await p.page.evaluate(() => {
        const row = document.querySelector('.device-table tr.device-marked');
        const r = row?.getBoundingClientRect();
        const list = document.querySelector('.device-list').getBoundingClientRect();
        return {
          marked: Array.from(document.querySelectorAll('.device-table tr.device-marked .serial'), (c) => c.textContent),
          inView: !!r && r.top >= list.top && r.bottom <= Math.min(list.bottom, window.innerHeight),
          status: document.getElementById('device-management-status').value,
        };
      });
      await shot(p.page, 'device-saved-marked');
      assert.deepEqual(seen, { marked: ['NEW-1'], inView: true, status: '' });
    } finally { await p.close(); }
  });
});
