// A control disabled while it works gets the focus back once it is enabled
// again, whichever way it was used: the pointer, the keyboard, or an
// assistive tool's action (a click with neither a key nor a pointer press).
// Focus the user put elsewhere meanwhile is left there.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import * as XLSX from '@e965/xlsx';
import { startServer, openPage, closeBrowser, FakeBridge, deferred, until, signedIn, snapshotOf } from './support/page.mjs';
import { openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// The focused element, named by its command or id.
const focusName = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return !el || el === document.body ? 'body' : el.getAttribute('data-action') || el.id || el.localName;
});

// Ways of using a control.
const WAYS = {
  pointer: (page, sel) => page.click(sel),
  keyboard: async (page, sel) => { await page.focus(sel); await page.keyboard.press('Enter'); },
  // A screen reader's press: the control has the focus, and a click arrives
  // with no key and no pointer press before it.
  assistive: async (page, sel) => { await page.focus(sel); await page.evaluate((s) => document.querySelector(s).click(), sel); },
};

// Commands whose button the page disables while they run; `hold` makes the
// bridge route the command waits on answer only when released.
const COMMANDS = [
  {
    what: '刷新本地数据',
    sel: '[data-action="refresh"]',
    blank: '.footer',
    async open(held) {
      const bridge = new FakeBridge({ app_auth_status: signedIn(), snapshot: snapshotOf() });
      const p = await openPage(server, bridge);
      await p.page.waitForSelector('.sidebar');
      bridge.routes.snapshot = () => held.promise.then(() => snapshotOf());
      return { bridge, route: 'snapshot', calls: 2, ...p };
    },
  },
  {
    what: '微信扫码登录 (drawn anew as 重新扫码)',
    sel: '[data-action="product-login"]',
    blank: '.auth-gate-card',
    async open(held) {
      const pending = { connected: false, pending: true, expiresAt: Date.now() + 300000 };
      const bridge = new FakeBridge({ snapshot: snapshotOf(), app_auth_start: () => held.promise.then(() => pending), app_auth_poll: pending });
      const p = await openPage(server, bridge);
      await p.page.waitForSelector('.auth-gate-card');
      return { bridge, route: 'app_auth_start', calls: 1, ...p };
    },
  },
  {
    what: '保存排期 in the booking drawer',
    sel: '#drawer [data-action="rental-save"]',
    blank: '#drawer .rental-note',
    other: '#rental-note',
    async open(held) {
      const p = await openWorkspace(server, { rental_save: (payload) => held.promise.then(() => payload) });
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
      return { route: 'rental_save', calls: 1, ...p };
    },
  },
];

// The device import dialog, opened on the devices page.
const openImport = async (page) => {
  await goTo(page, 'devices');
  await page.click('[data-action="rental-excel-open"]');
  await page.click('[data-action="confirm-account"]');
  await page.waitForSelector('#device-import-root');
};
const idle = (page) => page.waitForFunction(() => !document.body.classList.contains('busy'));
const disabled = (page, sel) => page.waitForFunction((s) => document.querySelector(s)?.disabled === true, sel);

describe('a command button disabled while it runs', () => {
  for (const c of COMMANDS) {
    for (const [way, use] of Object.entries(WAYS)) {
      test(`${c.what}, used by ${way}: the focus comes back when it ends`, async () => {
        const held = deferred();
        const p = await c.open(held);
        try {
          const name = await p.page.$eval(c.sel, (el) => el.getAttribute('data-action'));
          await use(p.page, c.sel);
          // The command is on its way (its route and how many calls it makes come with the page).
          assert.ok(await until(() => p.bridge.count(p.route) === p.calls), `${p.route} called ${p.bridge.count(p.route)} times`);
          await disabled(p.page, c.sel);
          assert.equal(await focusName(p.page), 'body', 'disabled, the button lost the focus');
          held.resolve();
          await idle(p.page);
          assert.equal(await until(async () => ((await focusName(p.page)) === name ? name : null), 5000), name);
          assert.deepEqual(p.errors, []);
        } finally { await p.close(); }
      });
    }

    test(`${c.what}: focus the user put elsewhere while it ran stays there`, async () => {
      for (const elsewhere of ['press on text', 'another field']) {
        const held = deferred();
        const p = await c.open(held);
        try {
          await p.page.click(c.sel);
          await disabled(p.page, c.sel);
          if (elsewhere === 'press on text') {
            const at = await p.page.$eval(c.blank, (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 3, y: r.top + 3 }; });
            await p.page.mouse.click(at.x, at.y);
          } else {
            // A field of the page's own, or one beside the page (no redraw takes it).
            await p.page.evaluate((other) => {
              let f = other && document.querySelector(other);
              if (!f) {
                f = document.createElement('input');
                f.id = 'field-elsewhere';
                document.body.appendChild(f);
              }
              f.focus();
            }, c.other || '');
          }
          const want = await focusName(p.page);
          assert.notEqual(want, await p.page.$eval(c.sel, (el) => el.getAttribute('data-action')));
          held.resolve();
          await idle(p.page);
          // Time for a focus that would come back late.
          await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await p.page.waitForTimeout(100);
          assert.equal(await focusName(p.page), want, elsewhere);
        } finally { await p.close(); }
      }
    });
  }
});

// The import dialog disables its file button while a workbook is read and its
// sheet list while a sheet loads; the keyboard way is in the business pages' test.
describe('the import dialog\'s controls disabled while a workbook is read', () => {
  const HEAD = ['设备名称', '设备编号'];
  const book = () => {
    const b = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(b, XLSX.utils.aoa_to_sheet([HEAD, ...Array.from({ length: 3000 }, (_, i) => [`灯 ${i}`, `B-${i}`])]), '备用');
    XLSX.utils.book_append_sheet(b, XLSX.utils.aoa_to_sheet([HEAD, ['相机', 'A-1']]), '设备导入');
    return Buffer.from(XLSX.write(b, { type: 'array', bookType: 'xlsx' }));
  };
  // Every row passes; the rows come as columns and value lists.
  const preview = (payload) => {
    const at = payload.columns.indexOf('rowNumber');
    return { total: payload.rows.length, rows: payload.rows.map((r) => ({ rowNumber: r[at], errors: [] })) };
  };
  // The large sheet's check answers only when released, so the sheet list
  // stays disabled until the test has seen it so, however slow the machine.
  const heldPreview = (held) => ({
    rental_devices_import_preview: (payload) => (payload.rows.length > 1 ? held.promise.then(() => preview(payload)) : preview(payload)),
  });

  for (const way of ['pointer', 'assistive']) {
    test(`used by ${way}, the file button and the sheet list take the focus back`, async () => {
      const held = deferred();
      const p = await openWorkspace(server, heldPreview(held));
      try {
        await openImport(p.page);
        const file = '[data-action="rental-excel-file"]';
        const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), WAYS[way](p.page, file)]);
        await chooser.setFiles({ name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: book() });
        await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 1 台设备'));
        assert.equal(await until(async () => ((await focusName(p.page)) === 'rental-excel-file' ? 'x' : null), 5000), 'x', await focusName(p.page));

        // The large sheet, from the page's own list: by a pointer press on its
        // row, or as an assistive tool sets the value.
        if (way === 'pointer') {
          await p.page.click('#device-import-sheet');
          await p.page.click('#ui-select-list [role="option"]:has-text("备用")');
        } else {
          await p.page.focus('#device-import-sheet');
          await p.page.evaluate(() => {
            const s = document.getElementById('device-import-sheet');
            s.value = '备用';
            s.dispatchEvent(new Event('change', { bubbles: true }));
          });
        }
        await p.page.waitForFunction(() => document.getElementById('device-import-sheet').disabled);
        held.resolve();
        await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 3000 台设备'), null, { timeout: 60000 });
        assert.equal(await until(async () => ((await focusName(p.page)) === 'device-import-sheet' ? 'x' : null), 5000), 'x', await focusName(p.page));
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a press elsewhere while the sheet loads leaves the focus where the press put it', async () => {
    const held = deferred();
    const p = await openWorkspace(server, heldPreview(held));
    try {
      await openImport(p.page);
      const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.click('[data-action="rental-excel-file"]')]);
      await chooser.setFiles({ name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: book() });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 1 台设备'));
      await p.page.click('#device-import-sheet');
      await p.page.click('#ui-select-list [role="option"]:has-text("备用")');
      await p.page.waitForFunction(() => document.getElementById('device-import-sheet').disabled);
      // On the dialog's text, nothing focusable.
      const at = await p.page.$eval('#device-import-root', (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 4, y: r.top + 4 }; });
      await p.page.mouse.click(at.x, at.y);
      const after = await focusName(p.page);
      assert.notEqual(after, 'device-import-sheet');
      assert.equal(await p.page.$eval('#device-import-sheet', (el) => el.disabled), true, 'the press came while the sheet loaded');
      held.resolve();
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 3000 台设备'), null, { timeout: 60000 });
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await p.page.waitForTimeout(100);
      assert.equal(await focusName(p.page), after);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
