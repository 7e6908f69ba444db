// An open dialog or drawer holds the user as a modal one: Tab and Shift+Tab go
// round inside it, the page (or drawer) behind takes no pointer and no focus
// and is out of the accessibility tree, a dialog opened from the drawer stands
// above it, and all of it is given back once the layer closes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, dialogShown, shot } from './support/page.mjs';
import { openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

// The control holding the focus, through shadow roots: its id, command or part.
const focused = (page) => page.evaluate(() => {
  let el = document.activeElement;
  const hosts = [];
  while (el && el.shadowRoot && el.shadowRoot.activeElement) { hosts.push(el); el = el.shadowRoot.activeElement; }
  if (!el || el === document.body) return { name: 'body', layer: null };
  const chain = [el, ...hosts.reverse()];
  const byId = chain.find((n) => n.id || n.getAttribute('data-action'));
  const byPart = chain.find((n) => n.getAttribute('part') && !/\bbase\b/.test(n.getAttribute('part')));
  const name = byId ? byId.id || byId.getAttribute('data-action') : byPart ? byPart.getAttribute('part') : el.tagName;
  const layer = document.activeElement.closest('wa-dialog, wa-drawer');
  return { name, layer: layer ? layer.parentElement.id : null };
});

// What a pointer meets at the centre of `sel`: whether it is that control, and where it lies.
const hit = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  const r = el.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return { control: !!at && (at === el || el.contains(at)), x: r.left + r.width / 2, y: r.top + r.height / 2 };
}, sel);

// The names in Chromium's accessibility tree.
async function treeNames(p) {
  const cdp = await p.context.newCDPSession(p.page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => n.name?.value ?? '').filter(Boolean);
  } finally {
    await cdp.detach();
  }
}

const navName = (page, key) => page.evaluate((k) => document.querySelector(`.nav-item[data-page="${k}"]`).getAttribute('aria-label'), key);

describe('an open dialog holds the user', () => {
  test('Tab and Shift+Tab go round inside it; the page behind takes no pointer, no focus and is out of the tree until it closes', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rules');
      const logs = await navName(p.page, 'logs');
      assert.ok((await treeNames(p)).includes(logs), 'the navigation is in the tree before');
      await p.page.click('[data-action="new-rule"]');
      await dialogShown(p.page);
      const first = await focused(p.page);
      assert.equal(first.layer, 'modal');

      // Shift+Tab from the first field: the close button, then round to the last button.
      await p.page.keyboard.press('Shift+Tab');
      assert.deepEqual(await focused(p.page), { name: 'close-button', layer: 'modal' });
      await p.page.keyboard.press('Shift+Tab');
      assert.deepEqual(await focused(p.page), { name: 'save-rule', layer: 'modal' });
      // Tab from the last button: round to the first control.
      await p.page.keyboard.press('Tab');
      assert.deepEqual(await focused(p.page), { name: 'close-button', layer: 'modal' });
      // All the way round, never out of the dialog.
      const seen = [];
      for (let i = 0; i < 30; i += 1) {
        await p.page.keyboard.press('Tab');
        seen.push(await focused(p.page));
      }
      assert.deepEqual(seen.filter((f) => f.layer !== 'modal'), [], JSON.stringify(seen));
      assert.ok(seen.filter((f) => f.name === 'close-button').length >= 2, JSON.stringify(seen));
      assert.ok(seen.some((f) => f.name === first.name), JSON.stringify(seen));

      // The pointer and the focus do not reach the page behind.
      const nav = await hit(p.page, '.nav-item[data-page="logs"]');
      assert.equal(nav.control, false, 'the navigation is covered');
      await p.page.mouse.click(nav.x, nav.y);
      await p.page.evaluate(() => document.querySelector('.nav-item[data-page="logs"]').focus());
      assert.deepEqual((await focused(p.page)).layer, 'modal');
      assert.equal(await p.page.evaluate(() => document.querySelector('.nav-item.active').getAttribute('data-page')), 'rules');
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#modal wa-dialog')?.open), true);
      assert.equal((await treeNames(p)).includes(logs), false, 'the page behind is out of the tree');
      await shot(p.page, 'modal-rule-dialog-held');

      // Closed, the page is the user's again.
      await p.page.keyboard.press('Escape');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      assert.deepEqual(await focused(p.page), { name: 'new-rule', layer: null });
      assert.ok((await treeNames(p)).includes(logs), 'the navigation is back in the tree');
      assert.equal((await hit(p.page, '.nav-item[data-page="logs"]')).control, true);
      await p.page.mouse.click(nav.x, nav.y);
      await p.page.waitForFunction(() => document.querySelector('.nav-item.active')?.getAttribute('data-page') === 'logs');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('a dialog opened from the drawer stands above it and holds the drawer too, which is the user\'s again once it closes', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rental');
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
      await settled(p.page);
      assert.equal((await hit(p.page, '#drawer [data-action="rental-cancel"]')).control, true);
      await p.page.click('#drawer [data-action="rental-cancel"]');
      await p.page.waitForFunction(() => document.querySelector('#modal wa-dialog')?.open);
      await settled(p.page);
      await shot(p.page, 'modal-confirm-over-drawer');

      // The confirmation is on top; the drawer under it takes no pointer and no focus.
      assert.equal((await hit(p.page, '#modal [data-action="confirm-operation"]')).control, true);
      const status = await hit(p.page, '#rental-status');
      assert.equal(status.control, false, 'the drawer is covered');
      await p.page.mouse.click(status.x, status.y);
      assert.equal(await p.page.evaluate(() => !!document.getElementById('ui-select-list')?.isConnected), false, 'no list opened behind');
      await p.page.evaluate(() => document.getElementById('rental-status').focus());
      assert.equal((await focused(p.page)).layer, 'modal');
      for (let i = 0; i < 8; i += 1) {
        await p.page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
        assert.equal((await focused(p.page)).layer, 'modal');
      }
      assert.ok(!(await treeNames(p)).includes('租赁状态'), 'the drawer is out of the tree');

      // 取消: back in the drawer, on the button that asked, and the drawer answers again.
      await p.page.click('#modal [data-action="close-modal"]');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      assert.equal(await p.page.evaluate(() => !!document.querySelector('#drawer wa-drawer')?.open), true);
      assert.equal((await hit(p.page, '#rental-status')).control, true);
      assert.ok(await until(async () => (await treeNames(p)).includes('租赁状态')), 'the drawer is back in the tree');
      await p.page.click('#rental-status');
      assert.equal(await p.page.evaluate(() => !!document.getElementById('ui-select-list')?.isConnected), true, 'its list opens');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });
});
