// The business pages in chromium under the program's CSP, with a scripted bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as XLSX from '@e965/xlsx';
import { startServer, closeBrowser, deferred, until, dialogShown, fillField, snapshotOf, shot } from './support/page.mjs';
import { HOSTILE, today, shop, workspace, openWorkspace, goTo, toastOf, text } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (routes, initial, options) => openWorkspace(server, routes, initial, options);

describe('business pages', () => {
  test('every page renders, with record values escaped and no policy violation', async () => {
    const p = await open();
    try {
      for (const key of ['home', 'orders', 'items', 'rules', 'accounts', 'logs', 'rental', 'devices']) {
        await goTo(p.page, key);
        const facts = await p.page.evaluate(() => ({
          injected: !!document.getElementById('injected') || !!document.querySelector('#view script')
            || Array.from(document.querySelectorAll('b, i, u')).some((el) => ['坏人', '怪名', 'ok'].includes(el.textContent)),
          actions: Array.from(document.querySelectorAll('[data-action]')).map((el) => el.getAttribute('data-action')),
          length: document.getElementById('view').textContent.length,
        }));
        assert.equal(facts.injected, false, key);
        assert.ok(facts.length > 20, key);
        // The hostile id stays a value: every remove-account button belongs to a shop card.
        const removers = facts.actions.filter((a) => a === 'remove-account').length;
        assert.equal(removers, key === 'accounts' ? 2 : 0, key);
      }
      await goTo(p.page, 'accounts');
      const ids = await p.page.evaluate(() => Array.from(document.querySelectorAll('[data-action="remove-account"]')).map((b) => b.getAttribute('data-account')));
      assert.deepEqual(ids, ['live-1', 'x" data-action="remove-account']);
      assert.deepEqual(await p.violations(), []);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('the log lists a cloud sync row for the whole workspace under all shops only', async () => {
    const snap = workspace();
    snap.logs = [
      { id: 'l2', accountId: '', action: '云端同步', status: 'failed', detail: '1 条记录未同步：accounts live-9/live-9（云端店铺模式无效）', time: Date.now() },
      ...snap.logs,
    ];
    const p = await open({}, snap);
    try {
      await goTo(p.page, 'logs');
      const rows = () => p.page.$$eval('.log-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => c.textContent)));
      assert.deepEqual(await rows(), [
        ['全部店铺', '云端同步', '未成功', '1 条记录未同步：accounts live-9/live-9（云端店铺模式无效）'],
        ['租赁小店', '验证账号', '已完成', '<u>ok</u>'],
      ]);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('home sums paid orders and shows the first orders as found', async () => {
    const p = await open();
    try {
      const facts = await p.page.evaluate(() => ({
        stats: Array.from(document.querySelectorAll('.stat-card strong')).map((s) => s.textContent),
        recent: Array.from(document.querySelectorAll('.recent-orders tbody tr')).length,
        shops: document.querySelector('.shop-summary .subtle').textContent,
      }));
      assert.deepEqual(facts.stats, ['¥130.00', '2', '0', '1']);
      assert.equal(facts.recent, 2);
      assert.equal(facts.shops, '2 个账号');
    } finally { await p.close(); }
  });

  test('orders page pages 50 at a time and a new search returns to page 1', async () => {
    const orders = Array.from({ length: 51 }, (_, i) => ({ id: `O-${i}`, accountId: 'live-1', title: `订单 ${i}`, buyer: 'b', amountFen: 1, status: '待发货', updatedAt: 1000 - i }));
    const p = await open({}, snapshotOf({ accounts: [shop('live-1', '店')], orders }));
    try {
      await goTo(p.page, 'orders');
      assert.equal(await text(p.page, '.list-pagination span'), '共 51 笔订单 · 当前 1–50');
      // Rows and paging bar hold native buttons, not a library component per cell.
      assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('.order-table, .list-pagination')]
        .map((el) => [el.querySelectorAll('button.btn').length, [...el.querySelectorAll('*')].filter((x) => x.tagName.includes('-')).length])), [[50, 0], [2, 0]]);
      await p.page.click('[data-action="orders-page-next"]');
      assert.equal(await text(p.page, '.list-pagination span'), '共 51 笔订单 · 当前 51–51');
      assert.equal(await text(p.page, '.order-table tbody tr b'), '订单 50');
      await p.page.locator('#search input').fill('订单');
      await until(async () => (await text(p.page, '.list-pagination span')) === '共 51 笔订单 · 当前 1–50');
      assert.equal(await text(p.page, '.list-pagination span'), '共 51 笔订单 · 当前 1–50');
      const tabs = await p.page.evaluate(() => Array.from(document.querySelectorAll('.tabs [data-status] em')).map((e) => e.textContent));
      assert.deepEqual(tabs, ['51', '0', '51', '0', '0', '0']);
    } finally { await p.close(); }
  });

  test('a new rule sends its keywords split at both commas and an empty priority as 0', async () => {
    const p = await open({ rule_save: (payload) => ({ ...payload, id: 'r-new' }) });
    try {
      await goTo(p.page, 'rules');
      await p.page.click('.toolbar [data-action="new-rule"]');
      await p.page.waitForSelector('#rule-name');
      await dialogShown(p.page);
      await fillField(p.page, 'rule-name', '发货时间');
      await fillField(p.page, 'rule-keywords', '发货, 多久，什么时候,,');
      await fillField(p.page, 'rule-priority', '');
      await fillField(p.page, 'rule-reply', '今天发');
      await p.page.click('[data-action="save-rule"]');
      await until(() => p.bridge.count('rule_save') === 1);
      const { payload } = p.bridge.of('rule_save')[0];
      assert.deepEqual(payload, { id: '', accountId: 'live-1', name: '发货时间', reply: '今天发', keywords: ['发货', '多久', '什么时候'], matchMode: 'any', priority: 0, enabled: true });
      // The toast as first seen: a loaded machine may read again after it faded.
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '回复规则已保存', error: false });
    } finally { await p.close(); }
  });

  test('login status: a repeated completion acts once, an older revision changes nothing', async () => {
    const p = await open();
    try {
      const complete = { phase: 'complete', attempt: 'a1', revision: 5, message: '登录成功，账号已自动添加', accountId: 'live-9' };
      await p.emit('login-status', complete);
      await p.emit('login-status', { ...complete, revision: 6 });
      await until(() => p.bridge.count('snapshot') >= 2);
      // The toast as first seen, before the pause: a loaded machine may get past its five seconds.
      assert.deepEqual(await until(() => toastOf(p.page)), { text: '登录成功，账号已自动添加', error: false });
      await p.page.waitForTimeout(200);
      assert.equal(p.bridge.count('snapshot'), 2);
      assert.equal(await text(p.page, '.crumb b'), '账号管理');
      await p.emit('login-status', { phase: 'error', attempt: 'a1', revision: 4, message: '旧消息' });
      assert.equal(await p.page.$('.login-banner'), null);
      await p.emit('login-status', { phase: 'error', attempt: 'a2', revision: 7, message: '登录出错' });
      assert.equal(await text(p.page, '.login-banner .login-progress-message'), '登录出错');
    } finally { await p.close(); }
  });

  test('rental board draws bookings in lanes and saves an edited booking with its stored version', async () => {
    const p = await open({ rental_save: (payload) => payload });
    try {
      await goTo(p.page, 'rental');
      const facts = await p.page.evaluate(() => ({
        lanes: Array.from(document.querySelectorAll('.rental-track')).map((t) => t.style.gridTemplateRows),
        bars: Array.from(document.querySelectorAll('.rental-bar')).map((b) => [b.style.gridColumn, b.style.gridRow]),
        today: !!document.querySelector('.rental-today-line')?.style.left,
      }));
      // Both bookings of d1 meet on one day, so they take two lanes.
      assert.deepEqual(facts.lanes, ['repeat(2, 28px)', 'repeat(1, 28px)']);
      assert.deepEqual(facts.bars, [['4 / 7', '1'], ['6 / 9', '2']]);
      assert.ok(facts.today);
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-note');
      await p.page.locator('#rental-note textarea').fill('带电池');
      await p.page.click('#drawer [data-action="rental-save"]');
      await until(() => p.bridge.count('rental_save') === 1);
      const { payload } = p.bridge.of('rental_save')[0];
      assert.equal(payload.version, 3);
      assert.equal(payload.note, '带电池');
      assert.deepEqual(payload.deviceIds, ['d1']);
      assert.equal((await until(() => toastOf(p.page)))?.text, '租赁排期已保存');
    } finally { await p.close(); }
  });
});

// `cells` maps an address to a cell object written over the plain rows.
function workbookBytes(rows, cells = {}) {
  const book = XLSX.utils.book_new();
  const sheet = XLSX.utils.aoa_to_sheet(rows);
  Object.assign(sheet, cells);
  XLSX.utils.book_append_sheet(book, sheet, '设备导入');
  return Buffer.from(XLSX.write(book, { type: 'array', bookType: 'xlsx' }));
}

// The rows of an import call: sent as a table, one array per row under `columns`.
function rowsOf(payload) {
  assert.ok(Array.isArray(payload.columns), JSON.stringify(payload).slice(0, 200));
  return payload.rows.map((r) => Object.fromEntries(payload.columns.map((c, i) => [c, r[i]])));
}

describe('device import', () => {
  const HEAD = ['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注', '颜色'];

  async function openImport(routes) {
    const p = await open(routes);
    await p.page.evaluate(() => {
      window.__reads = 0;
      const original = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function arrayBuffer() { window.__reads += 1; return original.call(this); };
      // Every workbook reader the page starts: what it was sent (a request's
      // fields, or 'file' for a user's workbook) and whether it was ended.
      window.__readers = [];
      window.Worker = class extends window.Worker {
        constructor(...args) {
          super(...args);
          this.log = { sent: [], ended: false };
          window.__readers.push(this.log);
        }
        postMessage(data, ...rest) {
          this.log.sent.push(data?.buffer instanceof ArrayBuffer ? 'file' : Object.keys(data ?? {}).sort().join());
          return super.postMessage(data, ...rest);
        }
        terminate() { this.log.ended = true; return super.terminate(); }
      };
    });
    await goTo(p.page, 'devices');
    // Two shops and the filter on all: the chooser asks first (the first shop is preselected).
    await p.page.click('[data-action="rental-excel-open"]');
    await p.page.click('[data-action="confirm-account"]');
    await p.page.waitForSelector('#device-import-root');
    return p;
  }

  async function choose(p, file) {
    const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.click('[data-action="rental-excel-file"]')]);
    await chooser.setFiles(file);
  }

  test('a workbook is previewed with its row errors, narrowed to problem rows and committed', async () => {
    let fail = true;
    const p = await openImport({
      rental_devices_import_preview: (payload) => {
        const rows = rowsOf(payload);
        return {
          total: rows.length,
          rows: rows.map((r) => ({ rowNumber: r.rowNumber, errors: fail && r.serialNumber === 'SN-1' ? ['店铺已有此编号，不会覆盖已有设备'] : [] })),
        };
      },
      // The imported devices are in the next snapshot.
      rental_devices_import: (payload) => {
        const { accountId } = payload;
        const rows = rowsOf(payload);
        p.bridge.routes.snapshot.rentalDevices.push(...rows.map((r, i) => ({ id: `imported-${i}`, accountId, name: r.name, serialNumber: r.serialNumber, status: r.status, group: '', tags: [], version: 1 })));
        return { imported: rows.length };
      },
    });
    try {
      const bytes = workbookBytes([HEAD, ['相机', 'SN-1', '相机', '热门', '', '', '', '黑'], ['镜头', 'SN-9', '', '', 'Ready'], ['灯', 'SN-10']]);
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: bytes });
      await p.page.waitForSelector('.import-counts');
      const facts = await p.page.evaluate(() => ({
        counts: document.querySelector('.import-counts').textContent.replace(/\s+/g, ''),
        rows: Array.from(document.querySelectorAll('.import-table tbody tr')).map((r) => r.cells[0].textContent + ':' + r.cells[4].textContent),
        ignored: document.querySelector('.import-ignored').textContent,
        commitDisabled: document.querySelector('[data-action="rental-excel-commit"]').disabled,
      }));
      assert.match(facts.counts, /共3台通过1问题2/);
      assert.deepEqual(facts.rows, ['2:店铺已有此编号，不会覆盖已有设备', '3:状态应为可排期、维修中或已停用']);
      assert.equal(facts.ignored, '以下列不导入：颜色');
      assert.equal(facts.commitDisabled, true);
      await p.page.click('[data-action="rental-excel-errors"]');
      assert.equal(await p.page.locator('.import-table tbody tr').count(), 3);
      assert.equal(await text(p.page, '[data-action="rental-excel-errors"]'), '只看问题行');

      // A corrected file passes and imports every row.
      fail = false;
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes([HEAD, ['相机', 'SN-1'], ['灯', 'SN-10', '', '', '维修']]) });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.disabled === false);
      assert.equal(await text(p.page, '[data-action="rental-excel-commit"]'), '导入 2 台设备');
      await p.page.click('[data-action="rental-excel-commit"]');
      await until(() => p.bridge.count('rental_devices_import') === 1);
      const { payload } = p.bridge.of('rental_devices_import')[0];
      assert.deepEqual(rowsOf(payload).map((r) => [r.rowNumber, r.serialNumber, r.status]), [[2, 'SN-1', 'ready'], [3, 'SN-10', 'maintenance']]);
      await until(async () => (await toastOf(p.page))?.text === '已导入 2 台设备');
      assert.equal(await p.page.$('#device-import-root'), null);
      // The devices page shows them marked.
      const marked = await p.page.evaluate(() => Array.from(document.querySelectorAll('.device-table tr.device-marked .serial'), (c) => c.textContent));
      assert.ok(marked.includes('SN-10'), JSON.stringify(marked));
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.violations(), []);
    } finally { await p.close(); }
  });

  test('a workbook opening at its import sheet is read once; another sheet is read when chosen; closing ends every reader', async () => {
    const p = await openImport({ rental_devices_import_preview: (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) }) });
    const readers = () => p.page.evaluate(() => window.__readers.map((r) => ({ ...r })));
    const requests = async () => (await readers()).reduce((n, r) => n + r.sent.filter((x) => x === 'file').length, 0);
    // One reader waits, started with the dialog and asked to warm itself: the
    // warming request carries nothing of the user's.
    const waiting = (list) => list.filter((r) => !r.ended && r.sent.join() === 'warm').length === 1;
    // Each reader used for a file was warmed before it, and read that file only.
    const used = (list) => list.filter((r) => r.sent.includes('file')).map((r) => r.sent);
    try {
      assert.ok(await until(async () => waiting(await readers())), JSON.stringify(await readers()));
      assert.equal(await requests(), 0);
      const book = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([HEAD, ['灯', 'B-1']]), '备用');
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([HEAD, ['相机', 'A-1'], ['镜头', 'A-2']]), '设备导入');
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from(XLSX.write(book, { type: 'array', bookType: 'xlsx' })) });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 2 台设备'));
      assert.equal(await p.page.locator('#device-import-sheet').evaluate((el) => el.value), '设备导入');
      assert.deepEqual(rowsOf(p.bridge.of('rental_devices_import_preview')[0].payload).map((r) => r.serialNumber), ['A-1', 'A-2']);
      assert.equal(await requests(), 1);
      assert.deepEqual(used(await readers()), [['warm', 'file']]);
      assert.ok(await until(async () => waiting(await readers())), JSON.stringify(await readers()));

      await p.page.selectOption('#device-import-sheet', '备用');
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 1 台设备'));
      assert.deepEqual(rowsOf(p.bridge.of('rental_devices_import_preview')[1].payload).map((r) => r.serialNumber), ['B-1']);
      assert.equal(await requests(), 2);
      assert.deepEqual(used(await readers()), [['warm', 'file'], ['warm', 'file']]);
      assert.ok(await until(async () => waiting(await readers())), JSON.stringify(await readers()));

      // The sheet the user chose is an edit like any field: closing asks first.
      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#modal [data-discard="drop"]');
      assert.ok(await p.page.evaluate(() => !!document.getElementById('device-import-root')), 'the ask keeps the dialog');
      await p.page.click('#modal [data-discard="drop"]');
      await p.page.waitForFunction(() => !document.getElementById('device-import-root'));
      assert.ok(await until(async () => (await readers()).every((r) => r.ended)), JSON.stringify(await readers()));
      assert.equal((await readers()).length, 3);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('from the keyboard, the file button and the sheet list disabled while a workbook is read take the focus back; the workbook is an edit Esc asks about', async () => {
    // The large sheet's check answers only when released: the sheet list stays
    // disabled until the test has seen it so, however slow the machine.
    const held = deferred();
    const passed = (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) });
    const p = await openImport({ rental_devices_import_preview: (payload) => (payload.rows.length > 1 ? held.promise.then(() => passed(payload)) : passed(payload)) });
    const focused = () => p.page.evaluate(() => {
      const el = document.activeElement;
      return !el || el === document.body ? 'body' : el.id || el.getAttribute('data-action') || el.tagName;
    });
    // Every time the focus fell to the body while the dialog was open.
    await p.page.evaluate(() => {
      window.__dropped = 0;
      document.addEventListener('focusout', (ev) => { if (!ev.relatedTarget) requestAnimationFrame(() => { if (document.activeElement === document.body) window.__dropped += 1; }); }, true);
    });
    try {
      // Nothing chosen yet: the dialog is as it opened, and Esc closes it at once.
      await dialogShown(p.page);
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.getElementById('device-import-root'));
      await p.page.click('[data-action="rental-excel-open"]');
      await p.page.click('[data-action="confirm-account"]');
      await p.page.waitForSelector('#device-import-root');
      await dialogShown(p.page);

      const book = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([HEAD, ...Array.from({ length: 3000 }, (_, i) => [`灯 ${i}`, `B-${i}`])]), '备用');
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([HEAD, ['相机', 'A-1']]), '设备导入');
      // The driver starts catching file choosers with the first listener, without
      // waiting; a key press sent at once could open the chooser before that.
      p.page.on('filechooser', () => {});
      await p.page.evaluate(() => 0);
      await p.page.focus('[data-action="rental-excel-file"]');
      const [chooser] = await Promise.all([p.page.waitForEvent('filechooser'), p.page.keyboard.press('Enter')]);
      await chooser.setFiles({ name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from(XLSX.write(book, { type: 'array', bookType: 'xlsx' })) });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 1 台设备'));
      assert.equal(await until(async () => ((await focused()) === 'rental-excel-file' ? 'rental-excel-file' : null)), 'rental-excel-file');

      // The large sheet chosen with the arrow keys.
      await p.page.focus('#device-import-sheet');
      await p.page.keyboard.press('ArrowUp');
      await p.page.waitForFunction(() => document.getElementById('device-import-sheet').disabled);
      held.resolve();
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.textContent.includes('导入 3000 台设备'), null, { timeout: 60000 });
      assert.equal(await until(async () => ((await focused()) === 'device-import-sheet' ? 'device-import-sheet' : null)), 'device-import-sheet');
      assert.ok(await p.page.evaluate(() => window.__dropped) > 0, 'the reads did take the focus away');

      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#modal .discard-ask');
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#modal wa-dialog')?.open), true);
      await p.page.click('#modal [data-discard="drop"]');
      await p.page.waitForFunction(() => !document.getElementById('device-import-root'));
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a long preview draws the rows in view first and the rest of its page as the table scrolls, kept through a redraw', async () => {
    const p = await openImport({
      rental_devices_import_preview: (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) }),
      rental_device_template: () => ({ path: '/tmp/设备导入模板.xlsx' }),
    });
    try {
      const rows = Array.from({ length: 60 }, (_, i) => [`设备 ${i}`, `SN-${i}`]);
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes([HEAD, ...rows]) });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.disabled === false);
      const drawn = () => p.page.evaluate(() => Array.from(document.querySelectorAll('.import-table tbody tr'), (r) => Number(r.cells[0].textContent)));
      const first = await drawn();
      assert.ok(first.length > 0 && first.length < 50, `drawn at once: ${first.length}`);
      assert.deepEqual(first, first.map((_, i) => i + 2));
      // Scrolled to its end again and again, the table holds the page's 50 rows in order.
      await until(async () => {
        await p.page.evaluate(() => { const t = document.querySelector('.import-table'); t.scrollTop = t.scrollHeight; });
        return (await drawn()).length === 50;
      });
      assert.deepEqual(await drawn(), Array.from({ length: 50 }, (_, i) => i + 2));
      // A redraw (the template's note) keeps the drawn rows and the place.
      const before = await p.page.evaluate(() => document.querySelector('.import-table').scrollTop);
      await p.page.click('[data-action="rental-excel-template"]');
      await p.page.waitForSelector('.import-message');
      assert.equal((await drawn()).length, 50);
      assert.equal(await p.page.evaluate(() => document.querySelector('.import-table').scrollTop), before);
      // The next page starts with its own first rows.
      await p.page.click('[data-action="rental-excel-next"]');
      await until(async () => (await drawn())[0] === 52);
      assert.deepEqual(await drawn(), Array.from({ length: 10 }, (_, i) => i + 52));
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('Enter twice on the preview\'s 下一页 moves two pages on with the focus kept, each page from its first row', async () => {
    const p = await openImport({
      rental_devices_import_preview: (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) }),
    });
    try {
      const rows = Array.from({ length: 160 }, (_, i) => [`设备 ${i}`, `SN-${i}`]);
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes([HEAD, ...rows]) });
      await p.page.waitForFunction(() => document.querySelector('[data-action="rental-excel-commit"]')?.disabled === false);
      for (const [shown, firstRow] of [['2 / 4', 52], ['3 / 4', 102]]) {
        // Scrolled down the table, as a reader reaching its end is.
        await p.page.evaluate(() => { const t = document.querySelector('.import-table'); t.scrollTop = t.scrollHeight; });
        await p.page.focus('[data-action="rental-excel-next"]');
        await p.page.keyboard.press('Enter');
        await p.page.waitForFunction((t) => document.querySelector('#device-import-root .pagination-page')?.textContent === t, shown);
        await p.page.waitForFunction(() => !document.body.classList.contains('busy'));
        const focused = await until(() => p.page.evaluate(() => !!document.activeElement?.matches('[data-action="rental-excel-next"]')), 5000);
        assert.ok(focused, `the focus is on ${await p.page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100))}`);
        assert.deepEqual(await p.page.evaluate(() => {
          const t = document.querySelector('.import-table');
          return [t.scrollTop, Number(t.querySelector('tbody tr').cells[0].textContent)];
        }), [0, firstRow]);
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('the preview names a formula row and shows an unknown status word as typed', async () => {
    const p = await openImport({ rental_devices_import_preview: (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) }) });
    try {
      const bytes = workbookBytes([HEAD, ['相机', 'SN-1', '', '', '', '', '带电池'], ['镜头', 'SN-2', '', '', 'constructor'], ['灯', 'SN-3']],
        { G2: { t: 's', v: '带电池', f: '"带"&"电池"' } });
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: bytes });
      await p.page.waitForSelector('.import-counts');
      const rows = await p.page.evaluate(() => Array.from(document.querySelectorAll('.import-table tbody tr'))
        .map((r) => [r.cells[0].textContent, r.cells[3].firstChild.textContent, r.cells[4].textContent]));
      assert.deepEqual(rows, [['2', '可排期', '备注 含公式，请粘贴为值'], ['3', 'constructor', '状态应为可排期、维修中或已停用']]);
      await shot(p.page, 'import-preview-formula');
    } finally { await p.close(); }
  });

  test('a workbook written from Python shows its emoji and rare characters as written, from either sheet', async () => {
    const p = await openImport({ rental_devices_import_preview: (payload) => ({ total: payload.rows.length, rows: rowsOf(payload).map((r) => ({ rowNumber: r.rowNumber, errors: [] })) }) });
    try {
      // Every non-ASCII character of its cells is a numeric reference (fixtures/openpyxl_references.py);
      // the worker's own reader reads the import sheet, the library the linked other sheet.
      const buffer = fs.readFileSync(new URL('./fixtures/openpyxl-references.xlsx', import.meta.url));
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer });
      await p.page.waitForSelector('.import-counts');
      const fields = (n) => rowsOf(p.bridge.of('rental_devices_import_preview')[n].payload).map((r) => [r.name, r.serialNumber, r.group, r.tags, r.itemId, r.note]);
      assert.deepEqual(fields(0), [
        ['📷 富士 X-T5', 'CAM-𠮷-001', '相机 📦', ['热门🔥', '𠮷野家'], 'ID-😀1', '备注 🎞️ 𠮷野家 𩸽'],
        ['𠮷野家 灯', '💡-0002', '𩸽', ['🏷️'], '', '边界 \u{10000} \u{10FFFD}'],
        ['手机 📱', 'PH-0003', '', [], '', ''],
      ]);
      // The problem row is shown first; then every row.
      await p.page.click('[data-action="rental-excel-errors"]');
      await until(async () => (await p.page.locator('.import-table tbody tr').count()) === 3);
      const shown = await p.page.evaluate(() => ({
        rows: Array.from(document.querySelectorAll('.import-table tbody tr'),
          (r) => [1, 2, 3].map((i) => r.cells[i].innerText.split('\n').map((t) => t.trim()).filter(Boolean).join(' / '))),
        ignored: document.querySelector('.import-ignored').textContent,
      }));
      assert.deepEqual(shown, {
        rows: [
          ['📷 富士 X-T5 / CAM-𠮷-001', '相机 📦 / 热门🔥、𠮷野家', '可排期 / ID-😀1'],
          ['𠮷野家 灯 / 💡-0002', '𩸽 / 🏷️', '维修中 / 未关联商品'],
          ['手机 📱 / PH-0003', '未分组', '😀 可排期 / 未关联商品'],
        ],
        ignored: '以下列不导入：𠮷 颜色',
      });
      await shot(p.page, 'import-preview-references');

      await p.page.selectOption('#device-import-sheet', '📷 清单');
      await until(() => p.bridge.count('rental_devices_import_preview') === 2);
      assert.deepEqual(fields(1), [['𠮷 三脚架', 'TRI-😀', '', [], '', '']]);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('closing the dialog while a sheet is checked drops the late answer; reopening starts afresh', async () => {
    const held = deferred();
    const p = await openImport({ rental_devices_import_preview: () => held.promise });
    try {
      await choose(p, { name: 'devices.xlsx', mimeType: 'application/octet-stream', buffer: workbookBytes([HEAD, ['相机', 'SN-1']]) });
      await until(() => p.bridge.count('rental_devices_import_preview') === 1);
      // The workbook chosen is an edit: Esc asks, and the user drops it.
      await p.page.keyboard.press('Escape');
      await p.page.click('#modal [data-discard="drop"]');
      await p.page.waitForFunction(() => !document.getElementById('device-import-root'));
      await p.page.click('[data-action="rental-excel-open"]');
      await p.page.click('[data-action="confirm-account"]');
      await p.page.waitForSelector('#device-import-root');
      held.resolve({ total: 1, rows: [{ rowNumber: 2, errors: [] }] });
      await p.page.waitForTimeout(300);
      const facts = await p.page.evaluate(() => ({
        results: !!document.querySelector('.import-counts'),
        help: !!document.querySelector('.import-help'),
        file: document.querySelector('.import-file-name').textContent,
      }));
      assert.deepEqual(facts, { results: false, help: true, file: '支持 .xlsx / .xls，最大 10 MB' });
    } finally { await p.close(); }
  });

  test('a transparent PNG becomes a small JPEG thumbnail on white', async () => {
    const p = await open();
    try {
      const facts = await p.page.evaluate(async () => {
        const source = document.createElement('canvas');
        source.width = 1000;
        source.height = 500;
        const g = source.getContext('2d');
        g.fillStyle = '#d33';
        g.fillRect(500, 0, 500, 500); // the left half stays transparent
        const blob = await new Promise((r) => source.toBlob(r, 'image/png'));
        const { deviceThumbnail } = await import('./device-model.js');
        const url = await deviceThumbnail(new File([blob], 'p.png', { type: 'image/png' }));
        const img = new Image();
        img.src = url;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const cg = c.getContext('2d');
        cg.drawImage(img, 0, 0);
        const [r, gr, b] = cg.getImageData(10, 10, 1, 1).data;
        let refused = '';
        try { await deviceThumbnail(new File(['x'], 'a.bmp', { type: 'image/bmp' })); } catch (e) { refused = e.message; }
        return { jpeg: url.startsWith('data:image/jpeg;base64,'), size: url.length <= 40000, w: img.naturalWidth, h: img.naturalHeight, white: r > 245 && gr > 245 && b > 245, refused };
      });
      assert.deepEqual(facts, { jpeg: true, size: true, w: 320, h: 160, white: true, refused: '请选择 10 MB 以内的 JPG、PNG、WebP 或 GIF 图片' });
    } finally { await p.close(); }
  });

  test('a file over 10 MiB is refused before it is read; a non-workbook by its first bytes', async () => {
    const p = await openImport({});
    try {
      // Handed over by its path: ten megabytes sent through the driver as text
      // take longer than a wait on a loaded machine.
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-big-'));
      const big = path.join(dir, 'big.xlsx');
      fs.writeFileSync(big, Buffer.alloc(10 * 1024 * 1024 + 1, 0x50));
      try {
        await choose(p, big);
      } finally { fs.rmSync(dir, { recursive: true, force: true }); }
      await p.page.waitForSelector('.import-error');
      assert.equal(await text(p.page, '.import-error'), '请选择 10 MB 以内的 .xlsx 或 .xls 文件');
      assert.equal(await p.page.evaluate(() => window.__reads), 0);
      await choose(p, { name: 'fake.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('<html>') });
      await p.page.waitForFunction(() => document.querySelector('.import-error')?.textContent.startsWith('文件不是'));
      assert.equal(await p.page.evaluate(() => window.__reads), 1);
      assert.equal(p.bridge.count('rental_devices_import_preview'), 0);
    } finally { await p.close(); }
  });

  // The system dialog can stay open a long while, and the page collects its
  // garbage meanwhile; the file chosen then must still reach the page.
  test('a file chosen while the page collected its garbage still arrives', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-pick-'));
    const cases = [
      {
        picker: 'workbook', file: 'fake.xlsx', bytes: '<html>',
        opener: '[data-action="rental-excel-open"]',
        button: '[data-action="rental-excel-file"]',
        seen: (p) => p.page.waitForFunction(() => document.querySelector('.import-error')?.textContent.startsWith('文件不是')).then(() => true),
      },
      {
        picker: 'device photo', file: 'photo.bmp', bytes: 'BM',
        opener: '.device-tools [data-action="rental-device-new"]',
        button: '#modal [data-action="rental-device-photo"]',
        seen: async (p) => (await until(() => toastOf(p.page)))?.text === '请选择 10 MB 以内的 JPG、PNG、WebP 或 GIF 图片',
      },
    ];
    try {
      for (const c of cases) {
        const p = await open({});
        try {
          await goTo(p.page, 'devices');
          await p.page.click(c.opener);
          await p.page.click('#modal [data-action="confirm-account"]');
          const file = path.join(dir, c.file);
          fs.writeFileSync(file, c.bytes);
          const cdp = await p.page.context().newCDPSession(p.page);
          try {
            await cdp.send('DOM.enable');
            await cdp.send('Page.enable');
            const opened = new Promise((resolve) => cdp.once('Page.fileChooserOpened', resolve));
            await cdp.send('Page.setInterceptFileChooserDialog', { enabled: true });
            await p.page.click(c.button);
            const { backendNodeId } = await opened;
            await cdp.send('HeapProfiler.collectGarbage');
            const handed = await cdp.send('DOM.setFileInputFiles', { files: [file], backendNodeId }).then(() => 'handed', (e) => e.message);
            assert.equal(handed, 'handed', c.picker);
          } finally { await cdp.detach(); }
          assert.equal(await c.seen(p), true, c.picker);
        } finally { await p.close(); }
      }
    } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  });
});

describe('commands on the list pages', () => {
  test('the demo workspace answers seller commands locally', async () => {
    const demo = (id, name) => ({ id, accountId: id, name, mode: 'demo', status: 'demo' });
    const snap = snapshotOf({
      accounts: [demo('demo-a', '演示店')],
      orders: [{ id: 'D-1', accountId: 'demo-a', title: '演示单', buyer: '买家', amountFen: 100, status: '待发货' }],
    });
    const p = await open({ sync_profile: { demo: true } }, snap);
    try {
      await p.page.evaluate(() => document.querySelector('.mode-switch [data-mode="demo"]').click());
      await goTo(p.page, 'orders');
      const cases = [
        ['.toolbar [data-action="query-order"]', '演示订单已在列表中；真实订单请切换到“我的账号”'],
      ];
      for (const [selector, message] of cases) {
        await p.page.click(selector);
        const seen = await until(async () => { const t = await toastOf(p.page); return t?.text === message && t; });
        assert.deepEqual(seen, { text: message, error: false });
        assert.equal(await p.page.$('#modal wa-dialog'), null);
      }
      await p.page.click('[data-action="order-detail"]');
      await p.page.click('#modal [data-action="remind"]');
      await until(async () => (await toastOf(p.page))?.text === '演示空间不会执行真实交易操作');
      await p.page.click('#modal [data-action="refresh-order"]');
      await until(async () => (await toastOf(p.page))?.text === '这是本地演示订单');
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      await goTo(p.page, 'accounts');
      await p.page.click('[data-action="verify"]');
      await until(async () => (await toastOf(p.page))?.text === '演示账号无需登录验证');
      assert.deepEqual(p.bridge.of('sync_profile').map((c) => c.payload), [{ accountId: 'demo-a' }]);
      assert.equal(p.bridge.count('remind') + p.bridge.count('query_order'), 0);
    } finally { await p.close(); }
  });

  test('order sync asks for the shop when two are shown and words the reply', async () => {
    const p = await open({ sync_orders: { count: 3, skipped: 2 } });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="sync-orders"]');
      await p.page.waitForSelector('#modal [data-action="confirm-account"]');
      assert.equal(await text(p.page, '#modal wa-dialog').then(() => p.page.evaluate(() => document.querySelector('#modal wa-dialog').label)), '选择操作店铺');
      await p.page.click('#modal [data-action="confirm-account"]');
      await until(async () => (await toastOf(p.page))?.text === '已同步 3 笔订单，部分会话查询失败，请稍后重试');
      assert.deepEqual(p.bridge.of('sync_orders').map((c) => c.payload), [{ accountId: 'live-1' }]);
    } finally { await p.close(); }
  });

  test('a seller operation names shop and order, and runs only after the confirmation', async () => {
    const p = await open({ remind: { ok: true } });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="order-detail"][data-id="O-1"]');
      await p.page.click('#modal [data-action="remind"]');
      await p.page.waitForSelector('#modal .confirm-copy');
      assert.equal(await text(p.page, '#modal .confirm-copy'), '店铺：租赁小店。订单：O-1。本次将直接调用Pellow接口执行操作。');
      assert.equal(p.bridge.count('remind'), 0);
      await p.page.click('#modal [data-action="confirm-operation"]');
      await until(async () => (await toastOf(p.page))?.text === 'Pellow已返回操作成功');
      assert.deepEqual(p.bridge.of('remind').map((c) => c.payload), [{ accountId: 'live-1', orderId: 'O-1', confirmed: true }]);
    } finally { await p.close(); }
  });

  test('a seller operation whose login could not be saved says so after the success', async () => {
    const warning = '登录状态未能保存：登录凭据与账号不匹配';
    const p = await open({ delay: { ok: true, warning } });
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="order-detail"][data-id="O-1"]');
      await p.page.click('#modal [data-action="delay"]');
      await p.page.waitForSelector('#modal [data-action="confirm-operation"]');
      await p.page.click('#modal [data-action="confirm-operation"]');
      const seen = await until(async () => { const t = await toastOf(p.page); return t?.text?.startsWith('Pellow已返回操作成功') && t; });
      assert.deepEqual(seen, { text: `Pellow已返回操作成功，但${warning}`, error: true });
    } finally { await p.close(); }
  });

  test('an order of another seller offers no seller operations', async () => {
    const snap = workspace();
    snap.orders[0].sellerId = 'someone-else';
    const p = await open({}, snap);
    try {
      await goTo(p.page, 'orders');
      await p.page.click('[data-action="order-detail"][data-id="O-1"]');
      const actions = await p.page.evaluate(() => [...document.querySelectorAll('#modal .modal-footer [data-action]')].map((b) => b.getAttribute('data-action')));
      assert.deepEqual(actions, ['refresh-order']);
    } finally { await p.close(); }
  });

  test('the rule switch sends the whole rule inverted on the rule it was turned from; removing a shop names it first', async () => {
    const p = await open({ rule_save: (x) => x, account_remove: { removed: true } });
    try {
      await goTo(p.page, 'rules');
      await p.page.click('wa-switch[data-action="toggle-rule"]');
      await until(() => p.bridge.count('rule_save') === 1);
      assert.deepEqual(p.bridge.of('rule_save')[0].payload, { id: HOSTILE, accountId: 'live-1', name: '发货说明', keywords: ['发货'], reply: '<script>x</script>', matchMode: 'any', priority: 5, enabled: false, base: { name: '发货说明', keywords: ['发货'], reply: '<script>x</script>', enabled: true, matchMode: 'any', priority: 5 } });
      await goTo(p.page, 'accounts');
      await p.page.click(`[data-action="remove-account"][data-account="live-1"]`);
      await p.page.waitForSelector('#modal .confirm-copy');
      assert.equal(await text(p.page, '#modal .confirm-copy'), '将移除“租赁小店”的本机缓存和本地登录凭据，不会删除Pellow上的店铺或交易。');
      await p.page.click('#modal [data-action="confirm-operation"]');
      await until(async () => (await toastOf(p.page))?.text === '已移除账号');
      assert.deepEqual(p.bridge.of('account_remove').map((c) => c.payload), [{ accountId: 'live-1' }]);
    } finally { await p.close(); }
  });
});
