// The desktop shell's word that the platform's pop-up of a select was asked
// for (an assistive tool's press): the page's own list opens instead, for the
// select at the pop-up's place, else for the focused one, and takes the keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser } from './support/page.mjs';
import { openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// The centre of `sel`, or a point on the page's heading where no select is.
const placeOf = (page, sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
}, sel);

const opened = (page) => page.evaluate(() => {
  const list = document.getElementById('ui-select-list');
  const owner = document.querySelector('select[aria-expanded="true"]');
  return list && list.isConnected ? { owner: owner && owner.id, focus: document.activeElement && document.activeElement.id, rows: list.querySelectorAll('[role="option"]').length } : null;
});

describe('the shell asks for a select\'s list', () => {
  const CASES = [
    { what: 'at the select, focus elsewhere', focus: '#search', at: '#account-filter', want: 'account-filter' },
    { what: 'at the select it has the focus', focus: '#account-filter', at: '#account-filter', want: 'account-filter' },
    { what: 'at no select, the focused select', focus: '#account-filter', at: '.page-title, h1', want: 'account-filter' },
    { what: 'at no select and none focused', focus: '#search', at: '.page-title, h1', want: null },
  ];
  for (const c of CASES) {
    test(c.what, async () => {
      const p = await openWorkspace(server);
      try {
        await goTo(p.page, 'orders');
        await p.page.focus(c.focus);
        await p.emit('select-list-requested', await placeOf(p.page, c.at));
        const got = await opened(p.page);
        if (c.want === null) {
          assert.equal(got, null);
        } else {
          assert.deepEqual({ owner: got?.owner, focus: got?.focus }, { owner: c.want, focus: c.want });
          assert.ok(got.rows > 1);
          // The keys choose in it, as in a list opened from the keyboard.
          const before = await p.page.$eval('#account-filter', (s) => s.selectedIndex);
          await p.page.keyboard.press('ArrowDown');
          await p.page.keyboard.press('Enter');
          assert.equal(await opened(p.page), null);
          assert.equal(await p.page.$eval('#account-filter', (s) => s.selectedIndex), before + 1);
        }
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }

  test('a disabled select at the place opens nothing', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'orders');
      await p.page.$eval('#account-filter', (s) => { s.disabled = true; });
      await p.emit('select-list-requested', await placeOf(p.page, '#account-filter'));
      assert.equal(await opened(p.page), null);
    } finally { await p.close(); }
  });
});
