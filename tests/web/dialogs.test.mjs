// Dialogs as a new user meets them: toasts stay readable above every dialog and
// clear of its buttons, one-field dialogs answer Enter, a disabled field is drawn
// faded once, and the keyboard and paging land where the user looks next.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, until, signedIn, snapshotOf, shot, dialogShown, fillField } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const dialogOpen = (page) => page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);

// Whether the toast is the element a pointer meets at its own centre, and
// where it lies.
const toastOnTop = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  const r = t.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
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
          await p.page.evaluate(() => { const f = document.getElementById('account-filter'); f.value = 'live-1'; f.dispatchEvent(new Event('change', { bubbles: true })); });
          await goTo(p.page, d.page);
          await p.page.click(d.open);
          await dialogShown(p.page);
          await p.page.click(d.save);
          await until(async () => (await toastOf(p.page))?.error);
          await p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
          const seen = await toastOnTop(p.page);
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
  test('the shop select of a rule being edited is drawn at 55 % once, its inner box included', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="edit-rule"]');
      await dialogShown(p.page);
      // What reaches the screen: the product of every opacity from the drawn box up.
      const seen = await p.page.evaluate(() => {
        const select = document.getElementById('form-account');
        let el = select.shadowRoot.querySelector('[part~="combobox"]');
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
