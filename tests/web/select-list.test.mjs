// A select's open list: placed where the user sees it whole, drawn as the
// program's pop-up, worked by pointer and keyboard while the select keeps the
// focus; and the placement rules on their own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, ROOT, dialogShown, shot } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';
import { placeList, visibleRoom, GAP, MARGIN } from '../../web/select-place.js';

const AXE = fs.readFileSync(path.join(ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');

describe('where the list goes', () => {
  const room = { left: 0, top: 0, right: 1050, bottom: 700 };
  const at = (top, height = 38) => ({ left: 300, right: 500, top, bottom: top + height });
  test('below when it fits, else above, else cut on the roomier side; never past the room', () => {
    const cases = [
      // [why, select top, list height, above, top, height]
      ['room below', 100, 250, false, 100 + 38 + GAP, 250],
      ['just fits below', 700 - MARGIN - GAP - 38 - 250, 250, false, 700 - MARGIN - 250, 250],
      ['no room below, room above', 600, 250, true, 600 - GAP - 250, 250],
      ['room on neither side, more below', 200, 600, false, 200 + 38 + GAP, 700 - MARGIN - (200 + 38 + GAP)],
      ['room on neither side, more above', 400, 600, true, MARGIN, 400 - GAP - MARGIN],
      ['select below the room: above it, inside the room', 720, 200, true, 700 - MARGIN - 200, 200],
      ['taller than the whole room', 340, 2000, true, MARGIN, 340 - GAP - MARGIN],
    ];
    for (const [why, top, height, above, wantTop, wantHeight] of cases) {
      const got = placeList(at(top), { width: 120, height }, room);
      assert.deepEqual([got.above, got.top, got.height], [above, wantTop, wantHeight], why);
      assert.ok(got.top >= MARGIN && got.top + got.height <= 700 - MARGIN, why);
    }
  });

  test('as wide as the select at least, moved left rather than past the right edge', () => {
    assert.deepEqual(placeList(at(100), { width: 120, height: 100 }, room), { left: 300, top: 142, width: 200, height: 100, above: false });
    const wide = placeList({ left: 900, right: 1040, top: 100, bottom: 138 }, { width: 300, height: 100 }, room);
    assert.deepEqual([wide.left, wide.width], [1050 - MARGIN - 300, 300]);
    const huge = placeList(at(100), { width: 5000, height: 100 }, room);
    assert.deepEqual([huge.left, huge.width], [MARGIN, 1050 - 2 * MARGIN]);
  });

  test('the room is the part of the page on the screen, from the window\'s place', () => {
    const screen = { width: 1920, height: 1080, availWidth: 1920, availHeight: 1080, availLeft: 0, availTop: 0 };
    const win = (screenX, screenY, frame = 0) => ({ innerWidth: 1050, innerHeight: 700, outerWidth: 1050, outerHeight: 700 + frame, screenX, screenY, screen });
    const cases = [
      ['whole on screen', win(100, 100), { left: 0, top: 0, right: 1050, bottom: 700 }],
      ['at the bottom edge', win(0, 380), { left: 0, top: 0, right: 1050, bottom: 700 }],
      ['half below the bottom edge', win(0, 730), { left: 0, top: 0, right: 1050, bottom: 350 }],
      ['a title bar above the page', win(0, 700, 30), { left: 0, top: 0, right: 1050, bottom: 350 }],
      ['past the right and the top edge', win(1500, -200), { left: 0, top: 200, right: 420, bottom: 700 }],
      ['a panel taking the screen\'s top', { ...win(0, 0), screen: { ...screen, availTop: 40, availHeight: 1040 } }, { left: 0, top: 40, right: 1050, bottom: 700 }],
      // Measures that leave nothing on show are not believed.
      ['off screen', win(3000, 3000), { left: 0, top: 0, right: 1050, bottom: 700 }],
      ['no screen measures', { ...win(0, 0), screen: {} }, { left: 0, top: 0, right: 1050, bottom: 700 }],
    ];
    for (const [why, view, want] of cases) assert.deepEqual(visibleRoom(view), want, why);
  });
});

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// The open list as the page shows it, with a hit test at each row's centre.
const listFacts = (page) => page.evaluate(() => {
  const list = document.getElementById('ui-select-list');
  if (!list || !list.isConnected) return null;
  const r = list.getBoundingClientRect();
  const cs = getComputedStyle(list);
  const rows = [...list.querySelectorAll('[role="option"]')];
  return {
    rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    viewport: { width: innerWidth, height: innerHeight },
    look: { background: cs.backgroundColor, radius: cs.borderRadius, padding: cs.paddingTop, border: cs.borderTopColor },
    rows: rows.map((row) => {
      const b = row.getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return { text: row.textContent, selected: row.getAttribute('aria-selected'), current: row.classList.contains('current'), hit: hit === row, background: getComputedStyle(row).backgroundColor };
    }),
    expanded: document.activeElement?.getAttribute('aria-expanded') ?? null,
    focused: document.activeElement?.id ?? null,
    scrolls: list.scrollHeight > list.clientHeight,
  };
});

const inViewport = (f) => f.rect.left >= 0 && f.rect.top >= 0 && f.rect.right <= f.viewport.width && f.rect.bottom <= f.viewport.height;

// A booking drawer opened from the board at the window size `size`.
async function bookingDrawer(size = { width: 1050, height: 700 }) {
  const p = await openWorkspace(server, { rental_save: (payload) => payload }, workspace(), size);
  await goTo(p.page, 'rental');
  await p.page.click('.rental-bar[data-id="O-1"]');
  await p.page.waitForSelector('#drawer #rental-status');
  await p.page.waitForFunction(() => {
    const d = document.querySelector('#drawer wa-drawer');
    const inner = d?.shadowRoot?.querySelector('dialog');
    return d?.open && inner?.open && !inner.classList.contains('show');
  });
  return p;
}

describe('the open list', () => {
  test('opens by pointer inside the drawer, drawn as the program\'s pop-up, each entry chosen where it is shown', async () => {
    const p = await bookingDrawer();
    try {
      const statuses = await p.page.evaluate(() => [...document.querySelectorAll('#rental-status option')].map((o) => [o.value, o.textContent, o.disabled]));
      assert.ok(statuses.length >= 6, JSON.stringify(statuses));
      for (const [value, label, disabled] of statuses) {
        await p.page.click('#rental-status');
        const facts = await listFacts(p.page);
        assert.ok(facts, label);
        assert.ok(inViewport(facts), `${label}: ${JSON.stringify(facts.rect)}`);
        assert.deepEqual(facts.rows.map((r) => r.text), statuses.map((s) => s[1]));
        assert.ok(facts.rows.every((r) => r.hit), `every row takes the pointer: ${JSON.stringify(facts.rows)}`);
        assert.equal(facts.focused, 'rental-status');
        assert.equal(facts.expanded, 'true');
        if (disabled) {
          // An entry the select offers but does not let be chosen: a press changes nothing.
          const was = await p.page.evaluate(() => document.getElementById('rental-status').value);
          await p.page.click(`#ui-select-list [role="option"]:text-is("${label}")`, { force: true });
          assert.equal(await p.page.evaluate(() => document.getElementById('rental-status').value), was);
          assert.ok(await listFacts(p.page), 'and the list stays open');
          await p.page.keyboard.press('Escape');
          continue;
        }
        await p.page.click(`#ui-select-list [role="option"]:text-is("${label}")`);
        assert.equal(await p.page.evaluate(() => document.getElementById('rental-status').value), value);
        assert.equal(await listFacts(p.page), null, 'a choice closes the list');
        assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'rental-status');
      }
      // The form followed each choice as the platform's select made it do.
      assert.notEqual(await p.page.evaluate(() => document.getElementById('rental-form-feedback').textContent), '');
      await p.page.click('#rental-status');
      const look = await listFacts(p.page);
      assert.deepEqual(look.look, { background: 'rgb(255, 255, 255)', radius: '9px', padding: '5px', border: 'rgb(228, 232, 238)' });
      const chosen = look.rows.find((r) => r.selected === 'true');
      assert.equal(chosen.background, 'rgb(255, 242, 187)', 'the chosen row in the soft yellow');
      assert.ok(look.rows.filter((r) => r.selected !== 'true').every((r) => r.background === 'rgba(0, 0, 0, 0)'));
      await shot(p.page, 'select-list-drawer');
      // A press outside closes it and changes nothing.
      const before = await p.page.evaluate(() => document.getElementById('rental-status').value);
      await p.page.mouse.click(700, 20);
      assert.equal(await listFacts(p.page), null);
      assert.equal(await p.page.evaluate(() => document.getElementById('rental-status').value), before);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('with no room below it opens above, and cut to the room it scrolls', async () => {
    const snap = workspace();
    const p = await openWorkspace(server, {}, snap, { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-status');
      // The select moved to the foot of the window, then to the middle of a very short one.
      await p.page.evaluate(() => {
        const style = document.getElementById('rental-status').closest('label').style;
        for (const [k, v] of [['position', 'fixed'], ['left', '600px'], ['bottom', '10px'], ['width', '300px'], ['z-index', '10']]) style.setProperty(k, v, 'important');
      });
      await p.page.click('#rental-status');
      let f = await listFacts(p.page);
      const select = await p.page.evaluate(() => document.getElementById('rental-status').getBoundingClientRect().top);
      assert.ok(inViewport(f), JSON.stringify(f.rect));
      assert.ok(f.rect.bottom <= select, 'above the select');
      assert.ok(f.rows.every((r) => r.hit) && !f.scrolls);
      await p.page.keyboard.press('Escape');
      await p.page.setViewportSize({ width: 1050, height: 160 });
      await p.page.click('#rental-status');
      f = await listFacts(p.page);
      assert.ok(inViewport(f), JSON.stringify(f.rect));
      assert.ok(f.scrolls, 'cut to the room, it scrolls');
      // The keys bring the last entry that can be chosen into the list's view, where it takes the pointer.
      await p.page.keyboard.press('End');
      const end = await p.page.evaluate(() => {
        const list = document.getElementById('ui-select-list');
        const row = list.querySelector('.current');
        const b = row.getBoundingClientRect();
        return { hit: document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === row, scrolled: list.scrollTop > 0 };
      });
      assert.deepEqual(end, { hit: true, scrolled: true });
    } finally { await p.close(); }
  });

  test('keys: Space and Alt+Down open, arrows and letters move, Enter chooses, Esc closes only the list, Tab takes the highlighted entry and moves on', async () => {
    const p = await bookingDrawer();
    try {
      const value = () => p.page.evaluate(() => document.getElementById('rental-status').value);
      const options = await p.page.evaluate(() => [...document.querySelectorAll('#rental-status option')].map((o) => o.value));
      const last = await p.page.evaluate(() => [...document.querySelectorAll('#rental-status option')].filter((o) => !o.disabled).pop().value);
      const start = await value();
      await p.page.evaluate(() => {
        window.__changes = [];
        document.getElementById('rental-status').addEventListener('change', (e) => window.__changes.push(e.target.value));
      });
      await p.page.focus('#rental-status');
      await p.page.keyboard.press(' ');
      let f = await listFacts(p.page);
      assert.ok(f, 'Space opens the list');
      assert.equal(f.rows.findIndex((r) => r.current), options.indexOf(start), 'the chosen entry is the current one');
      await p.page.keyboard.press('ArrowDown');
      await p.page.keyboard.press('ArrowDown');
      f = await listFacts(p.page);
      const two = options.indexOf(start) + 2;
      assert.equal(f.rows.findIndex((r) => r.current), two);
      assert.equal(await value(), start, 'moving in the list chooses nothing yet');
      await p.page.keyboard.press('Escape');
      assert.equal(await listFacts(p.page), null, 'Esc closes the list');
      assert.equal(await value(), start);
      const drawer = () => p.page.evaluate(() => ({ open: !!document.querySelector('#drawer wa-drawer')?.open, asks: !!document.querySelector('#drawer .discard-ask') }));
      assert.deepEqual(await drawer(), { open: true, asks: false }, 'and not the drawer');
      assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'rental-status');

      await p.page.keyboard.press('Alt+ArrowDown');
      assert.ok(await listFacts(p.page), 'Alt+Down opens the list');
      await p.page.keyboard.press('End');
      await p.page.keyboard.press('Enter');
      assert.equal(await value(), last, 'Enter chooses the current entry, the last one that can be chosen');
      assert.equal(await listFacts(p.page), null);
      assert.deepEqual(await drawer(), { open: true, asks: false });
      await p.page.keyboard.press('Enter');
      assert.ok(await listFacts(p.page), 'Enter on the closed select opens its list');
      await p.page.keyboard.press('Home');
      const first = await p.page.evaluate(() => [...document.querySelectorAll('#rental-status option')].find((o) => !o.disabled).value);
      assert.notEqual(first, last);
      await p.page.keyboard.press('Tab');
      assert.equal(await listFacts(p.page), null, 'Tab closes the list');
      assert.equal(await value(), first, 'Tab takes the highlighted entry');
      assert.deepEqual(await p.page.evaluate(() => window.__changes), [last, first]);
      assert.notEqual(await p.page.evaluate(() => document.activeElement?.id), 'rental-status', 'and the focus moves on');
      assert.deepEqual(await drawer(), { open: true, asks: false });
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('type-ahead goes to the entry whose name is typed; the same letter again goes round', async () => {
    const snap = workspace();
    snap.rentalDevices[0].group = 'Alpha';
    snap.rentalDevices[1].group = 'Beta';
    snap.rentalDevices.push({ id: 'd3', accountId: 'live-1', name: '三号', serialNumber: 'SN-3', status: 'ready', group: 'Apex', tags: [], version: 1 });
    const p = await openWorkspace(server, {}, snap, { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'devices');
      await p.page.click('.device-list [data-action="rental-device"][data-id="d1"]');
      await p.page.waitForSelector('#rental-device-existing-group');
      await dialogShown(p.page);
      const texts = await p.page.evaluate(() => [...document.querySelectorAll('#rental-device-existing-group option')].map((o) => o.textContent));
      const current = async () => { const f = await listFacts(p.page); return f.rows.find((r) => r.current)?.text; };
      await p.page.focus('#rental-device-existing-group');
      await p.page.keyboard.press(' ');
      await p.page.keyboard.type('b');
      assert.equal(await current(), 'Beta');
      await p.page.keyboard.press('a');
      const firstA = texts.find((t) => t.toLowerCase().startsWith('a'));
      const otherA = texts.filter((t) => t.toLowerCase().startsWith('a')).find((t) => t !== firstA);
      // "ba" names nothing: the list stays on Beta.
      assert.equal(await current(), 'Beta');
      await p.page.waitForTimeout(1100);
      await p.page.keyboard.press('a');
      assert.equal(await current(), firstA);
      await p.page.keyboard.press('a');
      assert.equal(await current(), otherA, 'the same letter again: the next entry it begins');
      await p.page.waitForTimeout(1100);
      await p.page.keyboard.type('ape');
      assert.equal(await current(), 'Apex');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.page.evaluate(() => document.getElementById('rental-device-existing-group').value), 'Apex');
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#modal wa-dialog')?.open), true);
    } finally { await p.close(); }
  });

  test('in a chooser, Enter with the list open chooses; the next Enter confirms', async () => {
    const snap = workspace();
    snap.accounts.push({ id: 'live-2', accountId: 'live-2', name: '第二家店', mode: 'live', status: 'online' });
    snap.rentalSettings.push({ id: 'live-2', accountId: 'live-2', enabled: true });
    const p = await openWorkspace(server, {}, snap, { width: 1050, height: 700 });
    try {
      await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
      await p.page.reload();
      await p.page.waitForSelector('.sidebar');
      await goTo(p.page, 'devices');
      await p.page.click('.device-tools [data-action="rental-device-new"]');
      await p.page.waitForSelector('#form-account');
      await dialogShown(p.page);
      await p.page.focus('#form-account');
      await p.page.keyboard.press('Alt+ArrowDown');
      assert.ok(await listFacts(p.page));
      await p.page.keyboard.press('End');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.page.evaluate(() => document.getElementById('form-account')?.value), 'live-2');
      assert.equal(await p.page.evaluate(() => !!document.getElementById('rental-device-status')), false, 'the chooser is still there');
      await p.page.keyboard.press('Enter');
      await p.page.waitForSelector('#rental-device-status');
    } finally { await p.close(); }
  });

  test('the open list is a named listbox whose options axe finds sound; the select says it is expanded', async () => {
    const p = await bookingDrawer();
    try {
      await p.page.click('#rental-status');
      await p.page.evaluate(`${AXE}\n;0`);
      const faults = await p.page.evaluate(async () => {
        const rules = ['aria-allowed-attr', 'aria-required-children', 'aria-required-parent', 'aria-valid-attr-value', 'aria-input-field-name', 'select-name', 'nested-interactive'];
        const result = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
        return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' > ')}`));
      });
      assert.deepEqual(faults, []);
      const names = await p.page.evaluate(() => {
        const list = document.getElementById('ui-select-list');
        const select = document.getElementById('rental-status');
        return [list.getAttribute('aria-label'), select.getAttribute('aria-controls'), document.getElementById(select.getAttribute('aria-activedescendant'))?.getAttribute('role')];
      });
      assert.deepEqual(names, ['租赁状态', 'ui-select-list', 'option']);
    } finally { await p.close(); }
  });

  test('a redraw that takes the select away closes its list', async () => {
    const p = await openWorkspace(server, {}, workspace(), { width: 1050, height: 700 });
    try {
      await goTo(p.page, 'devices');
      await p.page.click('#account-filter');
      assert.ok(await listFacts(p.page));
      await goTo(p.page, 'orders');
      assert.equal(await listFacts(p.page), null);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});

// Each select on show (in the open dialog or drawer when there is one): its
// list opens by pointer inside the window, one row per option, each row
// taking the pointer at its middle (a long list's rows once scrolled to).
async function sweepFaults(page, where) {
  const ids = await page.evaluate(() => [...(document.querySelector('#modal wa-dialog[open], #drawer wa-drawer[open]') || document).querySelectorAll('select')]
    .filter((el) => el.getClientRects().length && !el.disabled).map((el) => el.id));
  const faults = [];
  for (const id of ids) {
    await page.click(`#${id}`);
    const f = await page.evaluate((i) => {
      const list = document.getElementById('ui-select-list');
      const select = document.getElementById(i);
      if (!list?.isConnected) return null;
      const r = list.getBoundingClientRect();
      const rows = [...list.querySelectorAll('[role="option"]')];
      const missed = rows.filter((row) => {
        if (row.offsetTop < list.scrollTop || row.offsetTop + row.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = row.offsetTop - 5;
        const b = row.getBoundingClientRect();
        return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) !== row;
      }).map((row) => row.textContent);
      return { inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, rows: rows.length,
        options: [...select.options].filter((o) => !o.hidden).length, missed, focused: document.activeElement === select };
    }, id);
    if (!f) faults.push(`${where} ${id}: no list`);
    else if (!f.inside || f.rows !== f.options || f.missed.length || !f.focused) faults.push(`${where} ${id}: ${JSON.stringify(f)}`);
    await page.keyboard.press('Escape');
  }
  return { faults, count: ids.length };
}

describe('every select', () => {
  test('on every page and in the dialogs, at 1050 x 700, opens its list in the window with every entry under the pointer', async () => {
    const snap = workspace();
    snap.accounts.push({ id: 'live-2', accountId: 'live-2', name: '第二家店', mode: 'live', status: 'online' });
    snap.rentalSettings.push({ id: 'live-2', accountId: 'live-2', enabled: true });
    const p = await openWorkspace(server, { app_sync_info: { status: {}, conflicts: [] } }, snap, { width: 1050, height: 700 });
    try {
      await p.page.evaluate(() => localStorage.setItem('mode', 'live'));
      await p.page.reload();
      await p.page.waitForSelector('.sidebar');
      let seen = 0;
      const sweep = async (where) => {
        const r = await sweepFaults(p.page, where);
        assert.deepEqual(r.faults, []);
        seen += r.count;
      };
      for (const key of ['home', 'chat', 'devices', 'rental', 'orders', 'items', 'rules', 'accounts', 'logs']) {
        await goTo(p.page, key);
        await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await sweep(key);
      }
      // The rule dialog: its shop and its way of matching.
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await p.page.waitForSelector('#rule-mode');
      await dialogShown(p.page);
      await sweep('rule dialog');
      assert.deepEqual(p.errors, []);
      assert.ok(seen >= 5, `${seen} selects`);
    } finally { await p.close(); }
  });
});
