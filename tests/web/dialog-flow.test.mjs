// Dialogs and drawers as a user leaves them: every edit (a device pick too)
// asks before it is dropped, whichever way out is taken; what they show of
// the records is what is stored after a write; they open on their first
// usable field and give the focus back where the user was; their error toast
// lies whole, inside the layer or outside it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, signedIn, snapshotOf, shot, dialogShown, fillField, holdToasts, openPage, FakeBridge } from './support/page.mjs';
import { workspace, openWorkspace, goTo, toastOf } from './support/business.mjs';
import { chatPage, changeTo, workspace as chats, T0 } from './support/chat.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const ASK = '修改尚未保存，确定放弃吗？';

// The demo workspace with a second ready camera the booking can move to.
function withSpare() {
  const snap = workspace();
  snap.rentalDevices.push({ id: 'd3', accountId: 'live-1', name: '索尼 A7C', serialNumber: 'SN-3', status: 'ready', group: '相机', tags: [], version: 1 });
  return snap;
}

// rental_save as the back end does it: the booking as sent, one version on.
const savesBookings = (snap) => (payload) => {
  const i = snap.rentals.findIndex((r) => r.accountId === payload.accountId && r.orderId === payload.orderId);
  const next = { ...payload, version: (snap.rentals[i]?.version || 0) + 1 };
  if (i >= 0) snap.rentals[i] = next;
  else snap.rentals.push(next);
  return next;
};

const chooseShop = (page, id) => page.evaluate((shop) => {
  const f = document.getElementById('account-filter');
  f.value = shop;
  f.dispatchEvent(new Event('change', { bubbles: true }));
}, id);

const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

async function drawerShown(page) {
  await page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
  await settled(page);
}

const asked = (page, layer) => page.evaluate((sel) => document.querySelector(`${sel} .discard-ask`)?.textContent.includes('修改尚未保存') ?? false, layer);
const layerOpen = (page, sel) => page.evaluate((s) => !!document.querySelector(s)?.open, sel);

// The focused element's light-tree control, as a short name.
const focusName = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  return el.id || el.getAttribute('data-action') || el.getAttribute('data-device') || el.getAttribute('data-discard') || el.tagName;
});

// Turns a device switch of the open form.
const pick = (page, id) => page.click(`#rental-device-ids [data-device="${id}"]`);
// The same from its label's text, as a pointer user may.
const pickByLabel = (page, name) => page.locator('#rental-device-ids .rental-pick', { hasText: name }).click();

describe('a device pick is an edit', () => {
  const ways = [
    ['Esc', (page) => page.keyboard.press('Escape')],
    ['×', (page) => page.locator('#drawer wa-drawer [part~="close-button"]').first().click()],
    ['关闭', (page) => page.click('#drawer [data-action="rental-drawer-close"]')],
  ];
  for (const [name, leave] of ways) {
    test(`${name} on the booking drawer asks once a device was turned off, and closes at once when it is back`, async () => {
      const p = await openWorkspace(server, {}, withSpare());
      try {
        await goTo(p.page, 'rental');
        await p.page.click('.rental-bar[data-id="O-1"]');
        await drawerShown(p.page);
        await pick(p.page, 'd1');
        await leave(p.page);
        await until(() => asked(p.page, '#drawer'));
        assert.equal(await asked(p.page, '#drawer'), true, 'the question is asked');
        assert.equal(await layerOpen(p.page, '#drawer wa-drawer'), true, 'the drawer stays');
        assert.equal(await p.page.evaluate(() => document.querySelector('#rental-device-ids [data-device="d1"]').checked), false, 'the pick is kept');
        // 继续编辑 from the keyboard: back on the switch the user was changing.
        await p.page.focus('#drawer [data-discard="keep"]');
        await p.page.keyboard.press('Enter');
        await p.page.waitForFunction(() => !document.querySelector('#drawer .discard-ask'));
        assert.equal(await until(async () => (await focusName(p.page)) === 'd1' && 'd1'), 'd1');
        await pick(p.page, 'd1');
        await leave(p.page);
        await p.page.waitForFunction(() => !document.querySelector('#drawer wa-drawer'));
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a switch drawn as the list scrolls counts as well', async () => {
    const snap = withSpare();
    snap.rentalDevices.push(...Array.from({ length: 60 }, (_, i) => ({ id: `x${i}`, accountId: 'live-1', name: `闪光灯${i}`, serialNumber: `FL-${i}`, status: 'ready', group: '', tags: [], version: 1 })));
    const p = await openWorkspace(server, {}, snap);
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await drawerShown(p.page);
      await p.page.evaluate(() => { const box = document.getElementById('rental-device-ids'); box.scrollTop = box.scrollHeight; });
      await p.page.waitForSelector('#rental-device-ids [data-device="x59"]');
      await pickByLabel(p.page, 'FL-59');
      await p.page.keyboard.press('Escape');
      await until(() => asked(p.page, '#drawer'));
      assert.equal(await asked(p.page, '#drawer'), true);
    } finally { await p.close(); }
  });
});

describe('records as stored', () => {
  const summary = (page) => page.evaluate(() => document.querySelector('#modal .rental-summary p')?.textContent ?? null);

  test('the order detail under the booking drawer lists the devices as saved from the drawer', async () => {
    const snap = withSpare();
    const p = await openWorkspace(server, { rental_save: savesBookings(snap) }, snap);
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="order-detail"][data-id="O-1"]');
      await p.page.waitForFunction(() => document.querySelector('#modal wa-dialog')?.open);
      assert.match(await summary(p.page), /SN-1/);
      await p.page.click('#modal [data-action="rental-order"]');
      await drawerShown(p.page);
      await pick(p.page, 'd1');
      await pick(p.page, 'd3');
      await holdToasts(p.page);
      await p.page.click('#drawer [data-action="rental-save"]');
      await until(async () => (await toastOf(p.page))?.text === '租赁排期已保存');
      assert.deepEqual(p.bridge.of('rental_save').map((c) => c.payload.deviceIds), [['d3']]);
      const shown = await until(async () => { const s = await summary(p.page); return s && !s.includes('SN-1') ? s : null; }) ?? await summary(p.page);
      assert.equal(shown, '索尼 A7C · SN-3');
      // The drawer shows the saved booking too, with no question on leaving.
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.querySelector('#drawer wa-drawer'));
      await shot(p.page, 'order-detail-after-drawer-save');
      assert.equal(await summary(p.page), '索尼 A7C · SN-3');
    } finally { await p.close(); }
  });

  const elsewhere = [
    {
      name: 'the order detail, for a booking changed in another window',
      async open(page) {
        await goTo(page, 'orders');
        await page.click('[data-action="order-detail"][data-id="O-1"]');
      },
      change(snap) { snap.rentals[0] = { ...snap.rentals[0], deviceIds: ['d3'], version: 4 }; },
      read: (page) => page.evaluate(() => document.querySelector('#modal .rental-summary p')?.textContent),
      want: '索尼 A7C · SN-3',
    },
    {
      name: 'the item detail, for an item synced in another window',
      async open(page) {
        await goTo(page, 'items');
        await page.click('[data-action="item-detail"][data-id="I-1"]');
      },
      change(snap) { snap.items[0] = { ...snap.items[0], title: '相机（已降价）', priceFen: 4500 }; },
      read: (page) => page.evaluate(() => document.querySelector('#modal .detail-product h3')?.textContent),
      want: '相机（已降价）',
    },
  ];
  for (const c of elsewhere) {
    test(`${c.name} shows it as stored`, async () => {
      const snap = withSpare();
      const p = await openWorkspace(server, {}, snap);
      try {
        await c.open(p.page);
        await p.page.waitForFunction(() => document.querySelector('#modal wa-dialog')?.open);
        c.change(snap);
        await p.emit('workspace-changed', { source: 'chat-live-1-s1' });
        assert.equal(await until(async () => (await c.read(p.page)) === c.want && c.want) || await c.read(p.page), c.want);
        assert.equal(await layerOpen(p.page, '#modal wa-dialog'), true, 'the dialog stays open');
      } finally { await p.close(); }
    });
  }

  test('the chat history search shows messages that arrive while it is open, filtered by what was typed, and is no edit', async () => {
    const snap = chats();
    const p = await chatPage(server, snap);
    try {
      await p.page.click('[data-action="desk-history"]');
      await dialogShown(p.page);
      const session = await p.page.evaluate(() => document.querySelector('.history-row') && document.querySelector('.session.selected')?.getAttribute('data-session'));
      await fillField(p.page, 'history-query', '还在');
      const shown = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.history-row:not([hidden]) p'), (r) => r.textContent));
      const first = await shown();
      assert.deepEqual(first, ['这个还在吗']);
      const sid = session || 's0';
      const add = (n, text) => ({ id: `live-1-${sid}-m${n}`, accountId: 'live-1', sessionId: sid, text, mine: false, time: T0 + n * 1000 });
      await changeTo(p, { ...snap, messages: [...snap.messages, add(1, '好的'), add(2, '明天还在吗')] });
      assert.deepEqual(await until(async () => { const s = await shown(); return s.length === 2 ? s : null; }) ?? await shown(), ['这个还在吗', '明天还在吗']);
      assert.equal(await p.page.evaluate(() => document.getElementById('history-query').value), '还在');
      await p.page.click('#modal [data-action="close-modal"]');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
    } finally { await p.close(); }
  });

  test('the booking drawer with edits keeps them while its order heading follows the store', async () => {
    const snap = withSpare();
    const p = await openWorkspace(server, {}, snap);
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await drawerShown(p.page);
      await fillField(p.page, 'rental-note', '带两块电池');
      snap.orders[0] = { ...snap.orders[0], status: '已发货', trackingNo: 'SF100' };
      await p.emit('workspace-changed', { source: 'chat-live-1-s1' });
      const head = () => p.page.evaluate(() => document.querySelector('#drawer .rental-drawer-record')?.textContent ?? '');
      assert.ok((await until(async () => (await head()).includes('SF100'))), await head());
      assert.equal(await p.page.evaluate(() => document.getElementById('rental-note').value), '带两块电池');
    } finally { await p.close(); }
  });
});

describe('every way out asks', () => {
  const dialogs = [
    { name: 'rule', page: 'rules', open: '[data-action="new-rule"]', field: 'rule-name' },
    { name: 'device', page: 'devices', open: '[data-action="rental-device-new"]', field: 'rental-device-note' },
  ];
  for (const d of dialogs) {
    test(`取消 in the ${d.name} dialog asks when a field was changed, and closes at once when none was`, async () => {
      const p = await openWorkspace(server);
      try {
        await chooseShop(p.page, 'live-1');
        await goTo(p.page, d.page);
        await p.page.click(d.open);
        await dialogShown(p.page);
        await p.page.click('#modal [data-action="close-modal"]');
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));

        await p.page.click(d.open);
        await dialogShown(p.page);
        await fillField(p.page, d.field, '半句话');
        await p.page.click('#modal [data-action="close-modal"]');
        await until(() => asked(p.page, '#modal'));
        assert.equal(await asked(p.page, '#modal'), true, 'the question is asked');
        assert.equal(await p.page.evaluate((id) => document.getElementById(id)?.value, d.field), '半句话');
        await p.page.click('#modal [data-discard="drop"]');
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      } finally { await p.close(); }
    });
  }

  test('a picture chosen in the device dialog is an edit: 取消 asks; after 使用商品图 the device is as stored and 取消 closes at once', async () => {
    const p = await openWorkspace(server);
    try {
      await chooseShop(p.page, 'live-1');
      await goTo(p.page, 'devices');
      await p.page.click('[data-action="rental-device-new"]');
      await dialogShown(p.page);
      const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.click('#modal [data-action="rental-device-photo"]')]);
      const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
      await chooser.setFiles({ name: 'camera.png', mimeType: 'image/png', buffer: png });
      await p.page.waitForSelector('#rental-device-preview img.product-photo');
      await p.page.click('#modal [data-action="close-modal"]');
      await until(() => asked(p.page, '#modal'));
      assert.equal(await asked(p.page, '#modal'), true);
      assert.equal(await layerOpen(p.page, '#modal wa-dialog'), true);
      await p.page.click('#modal [data-discard="keep"]');
      await p.page.click('#modal [data-action="rental-device-photo-reset"]');
      await p.page.waitForFunction(() => !document.querySelector('#rental-device-preview img.product-photo[src^="data:image/jpeg"]'));
      await p.page.click('#modal [data-action="close-modal"]');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
    } finally { await p.close(); }
  });

  test('a 店铺备注 typed before 已有 Cookie？手动导入 goes with the user into the import and is asked about there', async () => {
    const p = await openWorkspace(server, { account_import: {} });
    try {
      await goTo(p.page, 'accounts');
      await p.page.click('.heading-actions [data-action="add-account"]');
      await dialogShown(p.page);
      await fillField(p.page, 'login-name', '数码小店');
      await p.page.click('[data-action="cookie-form"]');
      await p.page.waitForFunction(() => document.getElementById('import-name')?.value === '数码小店');
      await dialogShown(p.page);
      await p.page.keyboard.press('Escape');
      await until(() => asked(p.page, '#modal'));
      assert.equal(await asked(p.page, '#modal'), true, 'the carried note is an edit');
      await p.page.click('#modal [data-discard="keep"]');
      await fillField(p.page, 'import-cookie', 'unb=1; cookie2=2');
      await p.page.click('[data-action="import-account"]');
      await until(() => p.bridge.count('account_import') > 0);
      assert.deepEqual(p.bridge.of('account_import').map((c) => c.payload), [{ name: '数码小店', cookies: 'unb=1; cookie2=2' }]);
    } finally { await p.close(); }
  });
});

describe('focus', () => {
  // The opening is held, so only the focus a dialog opens on counts, not one
  // given once it has finished opening.
  const holdOpening = (page) => page.evaluate(() => {
    new MutationObserver(() => {
      for (const d of document.querySelectorAll('wa-dialog')) d.style.setProperty('--show-duration', '600s');
    }).observe(document.body, { childList: true, subtree: true });
  });
  const opens = [
    {
      name: 'the device dialog',
      async open(p) { await chooseShop(p.page, 'live-1'); await goTo(p.page, 'devices'); await p.page.click('[data-action="rental-device-new"]'); },
      want: 'rental-device-name',
    },
    {
      name: '编辑回复规则, past its shop select that cannot change',
      async open(p) { await goTo(p.page, 'rules'); await p.page.click('[data-action="edit-rule"]'); },
      want: 'rule-name',
    },
    {
      name: 'the welcome dialog',
      status: signedIn({ displayName: '', phone: '', onboardingCompleted: false, surveyCompleted: false }),
      async open() {},
      want: 'profile-name',
    },
  ];
  for (const c of opens) {
    test(`${c.name} opens on its first usable field`, async () => {
      const routes = { app_sync_info: { status: {}, conflicts: [] } };
      let p;
      if (c.status) {
        p = await openPage(server, new FakeBridge({ ...routes, app_auth_status: c.status, snapshot: snapshotOf() }), { setup: (page) => page.addInitScript(() => {
          document.addEventListener('DOMContentLoaded', () => new MutationObserver(() => {
            for (const d of document.querySelectorAll('wa-dialog')) d.style.setProperty('--show-duration', '600s');
          }).observe(document.body, { childList: true, subtree: true }));
        }) });
      } else {
        p = await openWorkspace(server, routes);
        await holdOpening(p.page);
      }
      try {
        await c.open(p);
        await p.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
        const seen = await until(async () => { const f = await focusName(p.page); return f !== 'body' && f !== 'WA-DIALOG' ? f : null; }) ?? await focusName(p.page);
        assert.equal(seen, c.want);
      } finally { await p.close(); }
    });
  }

  const saves = [
    {
      name: 'a rule saved from the keyboard: on its 编辑 again',
      routes: { rule_save: (payload) => payload },
      async run(p) {
        await goTo(p.page, 'rules');
        await p.page.focus('[data-action="edit-rule"]');
        await p.page.keyboard.press('Enter');
        await dialogShown(p.page);
        await fillField(p.page, 'rule-name', '发货时间');
        await p.page.focus('#modal [data-action="save-rule"]');
        await p.page.keyboard.press('Enter');
        await until(async () => (await toastOf(p.page))?.text === '回复规则已保存');
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      },
      want: 'edit-rule',
    },
    {
      name: 'the shop chooser confirmed with Enter: on the command that asked',
      routes: { sync_orders: { count: 0 } },
      async run(p) {
        await goTo(p.page, 'orders');
        await p.page.focus('[data-action="sync-orders"]');
        await p.page.keyboard.press('Enter');
        await dialogShown(p.page);
        await p.page.keyboard.press('Enter');
        await until(() => p.bridge.count('sync_orders') > 0);
        await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      },
      want: 'sync-orders',
    },
    {
      name: 'a booking saved from the keyboard: on 保存排期 in the drawer',
      async run(p, snap) {
        p.bridge.routes.rental_save = savesBookings(snap);
        await goTo(p.page, 'rental');
        await p.page.click('.rental-bar[data-id="O-1"]');
        await drawerShown(p.page);
        await fillField(p.page, 'rental-note', '周五取');
        await p.page.focus('#drawer [data-action="rental-save"]');
        await p.page.keyboard.press('Enter');
        await until(async () => (await toastOf(p.page))?.text === '租赁排期已保存');
      },
      want: 'rental-save',
    },
    {
      name: '继续编辑 in 编辑回复规则: on the field being edited',
      async run(p) {
        await goTo(p.page, 'rules');
        await p.page.click('[data-action="edit-rule"]');
        await dialogShown(p.page);
        await fillField(p.page, 'rule-reply', '今天发货');
        await p.page.keyboard.press('Escape');
        await until(() => asked(p.page, '#modal'));
        await until(async () => (await focusName(p.page)) === 'keep');
        await p.page.keyboard.press('Enter');
        await p.page.waitForFunction(() => !document.querySelector('#modal .discard-ask'));
      },
      want: 'rule-reply',
    },
  ];
  for (const c of saves) {
    test(c.name, async () => {
      const snap = withSpare();
      const p = await openWorkspace(server, c.routes || {}, snap);
      try {
        await c.run(p, snap);
        assert.equal(await until(async () => { const f = await focusName(p.page); return f === c.want ? f : null; }) ?? await focusName(p.page), c.want);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});

describe('the toast in a layer', () => {
  const rect = (page, sel, part) => page.evaluate(([s, pt]) => {
    let el = document.querySelector(s);
    if (el && pt) el = el.shadowRoot.querySelector(`[part~="${pt}"]`);
    const r = el?.getBoundingClientRect();
    return r ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom } : null;
  }, [sel, part]);
  const inside = (a, b) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;

  test('in a dialog at 1050×700 a long error toast lies wholly inside the dialog or wholly outside it', async () => {
    const long = '规则名称不能为空，请填写规则名称与至少一个关键词后再保存';
    const p = await openWorkspace(server, { rule_save: () => { throw new Error(long); } }, workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await dialogShown(p.page);
      await holdToasts(p.page);
      await p.page.click('[data-action="save-rule"]');
      await until(async () => (await toastOf(p.page))?.text === long);
      await settled(p.page);
      const toast = await rect(p.page, '#toast');
      const panel = await rect(p.page, '#modal wa-dialog', 'dialog');
      await shot(p.page, 'toast-rule-dialog-long-1050x700');
      const across = (edge) => toast.left < edge && toast.right > edge;
      assert.ok(!across(panel.left) && !across(panel.right), `across the dialog's edge: ${JSON.stringify({ toast, panel })}`);
      assert.ok(inside(toast, { left: 0, top: 0, right: 1050, bottom: 700 }));
    } finally { await p.close(); }
  });
});
