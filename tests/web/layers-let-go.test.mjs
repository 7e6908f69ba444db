// A dialog or drawer once closed is given back: opened and closed again and
// again on one page (no render between), the closed ones are collected, not
// kept, each with its whole form, until the page is drawn again.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServer, closeBrowser, until } from './support/page.mjs';
import { openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const ROUNDS = 4;

test('booking drawers opened and closed on the board are collected once closed', async () => {
  const p = await openWorkspace(server);
  const cdp = await p.context.newCDPSession(p.page);
  try {
    await goTo(p.page, 'rental');
    // Counts the drawers collected; holds none of them.
    await p.page.evaluate(() => {
      window.__collected = 0;
      window.__layers = new FinalizationRegistry(() => { window.__collected += 1; });
    });
    for (let i = 0; i < ROUNDS; i += 1) {
      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer')?.open);
      await p.page.evaluate(() => { window.__layers.register(document.querySelector('#drawer wa-drawer'), 0); });
      await p.page.click('#drawer [data-action="rental-drawer-close"]');
      await p.page.waitForFunction(() => !document.querySelector('#drawer wa-drawer'));
    }
    assert.equal(await p.page.evaluate(() => document.querySelector('.nav-item.active')?.getAttribute('data-page')), 'rental', 'no page was drawn between');
    // The last one closed may still be the control the focus last left; all before it go.
    const collected = await until(async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const n = await p.page.evaluate(() => new Promise((r) => setTimeout(() => r(window.__collected), 50)));
      return n >= ROUNDS - 1 ? n : 0;
    }, 20000);
    assert.ok(collected >= ROUNDS - 1, `${collected} of ${ROUNDS} closed drawers collected`);
    assert.deepEqual(p.errors, []);
  } finally {
    await cdp.detach();
    await p.close();
  }
});
