// The look of the business pages where a rule can be measured: field heights and padding,
// tool rows that keep to one row, table cells on one centre line, and controls that keep
// apart from each other and from the pictures beside them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, dialogShown, shot } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });
const open = (initial, options) => openWorkspace(server, {}, initial, options);

// One page tried at several widths: the layout has followed once two frames are drawn.
async function resize(page, width, height) {
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Enough devices for a three-digit count in the devices tool row.
function manyDevices() {
  const snap = workspace();
  snap.rentalDevices.push(...Array.from({ length: 120 }, (_, i) => ({
    id: `m${i}`, accountId: 'live-1', name: `设备 ${i}`, serialNumber: `M-${i}`, status: 'ready', group: `分组${i % 4}`, tags: [`标签${i % 5}`], version: 1,
  })));
  return snap;
}

// The box of the text a cell shows, whatever element holds it.
const CONTENT_CENTRES = `(table) => [...table.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((td) => {
  const range = document.createRange();
  range.selectNodeContents(td);
  const r = range.getBoundingClientRect();
  return Math.round((r.top + r.bottom) / 2 * 2) / 2;
}))`;

describe('fields and tool rows', () => {
  test('search boxes are as high as the controls beside them, with room around their text', async () => {
    // [page, search box, expected height]: the list pages' boxes match the chat search,
    // the board's and the devices page's the 30px fields of their tool rows.
    const cases = [
      ['orders', '.toolbar .search', 36],
      ['items', '.toolbar .search', 36],
      ['devices', '.device-tools .search', 30],
      ['rental', '.rental-tools .search', 30],
    ];
    const p = await open(workspace(), { width: 1050, height: 700 });
    try {
      for (const [page, selector, height] of cases) {
        await goTo(p.page, page);
        const box = await p.page.evaluate((sel) => {
          const label = document.querySelector(sel);
          const outer = label.getBoundingClientRect();
          const field = label.querySelector('.ui-field').shadowRoot.querySelector('input').getBoundingClientRect();
          const icon = label.querySelector('.icon').getBoundingClientRect();
          const style = getComputedStyle(label);
          return {
            height: Math.round(outer.height),
            above: field.top - outer.top - 1,
            below: outer.bottom - 1 - field.bottom,
            start: icon.left - outer.left - 1,
            padding: [style.paddingLeft, style.paddingRight],
          };
        }, selector);
        assert.equal(box.height, height, page);
        assert.ok(box.above >= 6 && box.below >= 6, `${page}: the text keeps off the border: ${JSON.stringify(box)}`);
        assert.deepEqual([box.start, box.padding], [12, ['12px', '12px']], page);
      }
    } finally { await p.close(); }
  });

  test('at the smallest window the devices and board tool rows keep every control on one row, the search hint whole', async () => {
    const p = await open(manyDevices(), { width: 1050, height: 700 });
    try {
      for (const [page, row, query] of [['devices', '.device-tools', '#device-management-query'], ['rental', '.rental-tools', '#rental-device-query']]) {
        await goTo(p.page, page);
        await shot(p.page, `tool-row-${page}-1050x700`);
        const facts = await p.page.evaluate(([rowSel, querySel]) => {
          const shown = [...document.querySelector(rowSel).children]
            .map((el) => ({ el, r: el.getBoundingClientRect() }))
            .filter(({ r }) => r.width > 0);
          const top = Math.max(...shown.map(({ r }) => r.top));
          const bottom = Math.min(...shown.map(({ r }) => r.bottom));
          const input = document.querySelector(querySel).shadowRoot.querySelector('input');
          const style = getComputedStyle(input);
          const pen = document.createElement('canvas').getContext('2d');
          pen.font = `${style.fontSize} ${style.fontFamily}`;
          return {
            controls: shown.length,
            // Every control overlaps every other vertically: they stand on one row.
            oneRow: top < bottom,
            rows: [...new Set(shown.map(({ r }) => Math.round(r.top + r.height / 2)))].length,
            hint: Math.ceil(pen.measureText(input.placeholder).width) <= input.clientWidth,
          };
        }, [row, query]);
        assert.ok(facts.controls >= 5, page);
        assert.equal(facts.oneRow, true, `${page}: ${JSON.stringify(facts)}`);
        assert.equal(facts.hint, true, `${page}: the search hint is cut`);
      }
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

describe('tables', () => {
  test('every cell of an order row shares one vertical centre, on the home page and the orders page', async () => {
    const p = await open(workspace());
    try {
      for (const width of [1050, 1440]) {
        await resize(p.page, width, 900);
        const rows = {};
        await goTo(p.page, 'home');
        rows.home = await p.page.evaluate(`(${CONTENT_CENTRES})(document.querySelector('.recent-orders .order-table'))`);
        await goTo(p.page, 'orders');
        rows.orders = await p.page.evaluate(`(${CONTENT_CENTRES})(document.querySelector('.order-table'))`);
        for (const [page, centres] of Object.entries(rows)) {
          assert.equal(centres.length, 2, page);
          for (const cells of centres) {
            assert.ok(Math.max(...cells) - Math.min(...cells) <= 1.5, `${page} at ${width}: cell centres ${cells.join(', ')}`);
          }
        }
      }
    } finally { await p.close(); }
  });
});

describe('home and list cards', () => {
  test('the welcome card keeps its drawing off the title and its caption inside the card', async () => {
    const p = await open(workspace());
    try {
      for (const width of [1050, 1440, 1920]) {
        await resize(p.page, width, 900);
        const facts = await p.page.evaluate(() => {
          const card = document.querySelector('.welcome-card');
          const drawing = card.querySelector('.welcome-drawing');
          const range = document.createRange();
          range.selectNodeContents(card.querySelector('h2'));
          // Hit-testing follows the drawing's turn, so this probes what is drawn there.
          let covered = 0;
          for (const r of range.getClientRects()) {
            for (let x = Math.ceil(r.left); x < r.right; x += 2) {
              for (let y = Math.ceil(r.top); y < r.bottom; y += 2) {
                if (document.elementsFromPoint(x, y).some((el) => drawing.contains(el))) covered += 1;
              }
            }
          }
          const c = card.getBoundingClientRect();
          const caption = drawing.querySelector('span').getBoundingClientRect();
          return { covered, captionInside: caption.left >= c.left && caption.right <= c.right - 1 && caption.top >= c.top };
        });
        assert.deepEqual(facts, { covered: 0, captionInside: true }, String(width));
      }
    } finally { await p.close(); }
  });

  test('the to-do rows fill their card and keep their tiles off the separators', async () => {
    const p = await open(workspace(), { width: 1050, height: 800 });
    try {
      const facts = await p.page.evaluate(() => {
        const card = document.querySelector('.todo-card').getBoundingClientRect();
        const rows = [...document.querySelectorAll('.todo-card .todo-row')];
        return {
          clearance: Math.min(...rows.map((row) => {
            const r = row.getBoundingClientRect();
            const tile = row.querySelector('.todo-icon').getBoundingClientRect();
            return Math.min(tile.top - r.top, r.bottom - tile.bottom);
          })),
          band: card.bottom - 1 - rows.at(-1).getBoundingClientRect().bottom,
        };
      });
      assert.ok(facts.clearance >= 10, `tile to separator: ${facts.clearance}px`);
      assert.ok(Math.abs(facts.band) <= 1, `empty band under the rows: ${facts.band}px`);
    } finally { await p.close(); }
  });

  test('the add-shop card centres its text in the box, with one shop or four', async () => {
    const shops = (count) => {
      const snap = workspace();
      snap.accounts = snap.accounts.slice(0, 1);
      for (let i = 1; i < count; i += 1) snap.accounts.push({ ...snap.accounts[0], id: `live-x${i}`, accountId: `live-x${i}`, name: `店${i}` });
      return snap;
    };
    const p = await open(shops(1), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'accounts');
      for (const count of [1, 4]) {
        if (count > 1) {
          // Another window's change brings more shops; the grid's second row holds the add card alone.
          p.bridge.routes.snapshot = shops(count);
          await p.emit('workspace-changed', {});
          await p.page.waitForFunction((n) => document.querySelectorAll('.account-card').length === n, count);
        }
        const off = await p.page.evaluate(() => {
          const card = document.querySelector('.add-card');
          const box = card.getBoundingClientRect();
          const label = card.shadowRoot.querySelector('[part~="label"]').getBoundingClientRect();
          return { height: box.height, off: Math.abs((label.top + label.bottom) / 2 - (box.top + box.bottom) / 2) };
        });
        assert.ok(off.height >= 330, JSON.stringify(off));
        assert.ok(off.off <= 1.5, `${count} shops: the text is ${off.off}px off centre`);
      }
    } finally { await p.close(); }
  });

  test('a rule card\'s edit and remove buttons read like every other small button', async () => {
    const p = await open(workspace());
    try {
      await goTo(p.page, 'rules');
      const colours = await p.page.evaluate(() => {
        const colour = (sel) => getComputedStyle(document.querySelector(sel).shadowRoot.querySelector('[part~="base"]')).color;
        return { edit: colour('.rule-card [data-action="edit-rule"]'), remove: colour('.rule-card [data-action="remove-rule"]'), other: colour('.toolbar [data-action="test-rules"]') };
      });
      assert.deepEqual([colours.edit, colours.remove], [colours.other, colours.other]);
    } finally { await p.close(); }
  });

  test('the device dialog keeps its two picture buttons apart', async () => {
    const p = await open(workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'devices');
      await p.page.click('.device-tools [data-action="rental-device-new"]');
      await p.page.click('#modal [data-action="confirm-account"]');
      await p.page.waitForSelector('#modal [data-action="rental-device-photo-reset"]');
      await dialogShown(p.page);
      const gap = await p.page.evaluate(() => {
        const a = document.querySelector('[data-action="rental-device-photo"]').getBoundingClientRect();
        const b = document.querySelector('[data-action="rental-device-photo-reset"]').getBoundingClientRect();
        return b.top >= a.bottom ? b.top - a.bottom : b.left - a.right;
      });
      assert.ok(gap >= 6, `${gap}px between the buttons`);
    } finally { await p.close(); }
  });
});
