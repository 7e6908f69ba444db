// The page behind an open dialog: a picture the shell blurs once, shown under
// the tint when it comes, dropped with its dialog, kept (stretched) through a
// resize until the one asked for then comes;
// without the shell the tint alone, with no error and no filter on the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, until, deferred, shot, dialogShown, pausedClock } from './support/page.mjs';
import { openWorkspace, goTo } from './support/business.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

// A 2×2 picture, as the shell's data address would carry one.
const PICTURE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGNgYGD4//8/A4QCACDtBftat3keAAAAAElFTkSuQmCC';

// The bridge answers each "backdrop" call when the test says so.
function withPictures(bridge) {
  const asked = [];
  const answer = bridge.answer.bind(bridge);
  bridge.answer = async (text) => {
    const { command } = JSON.parse(text);
    if (command !== 'backdrop') return answer(text);
    const reply = deferred();
    asked.push(reply);
    try { return { ok: true, value: await reply.promise }; } catch (e) { return { ok: false, error: e.message }; }
  };
  return asked;
}

const backdropCalls = (bridge) => bridge.calls.filter((c) => c.command === 'backdrop').length;

const openRuleDialog = async (page) => {
  await page.click('[data-action="new-rule"]');
  await page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog')?.open);
};

const picture = (page) => page.evaluate(() => {
  const img = document.querySelector('.backdrop-picture');
  if (!img) return null;
  const r = img.getBoundingClientRect();
  return { shown: img.classList.contains('shown'), src: img.getAttribute('src'), width: r.width, height: r.height,
    count: document.querySelectorAll('.backdrop-picture').length };
});

// The rules page with the rule dialog just opened and its picture asked for.
async function withRuleDialog(fn) {
  const p = await openWorkspace(server);
  const asked = withPictures(p.bridge);
  try {
    await goTo(p.page, 'rules');
    await openRuleDialog(p.page);
    await until(() => asked.length === 1);
    await fn(p, asked);
    assert.deepEqual(p.errors, []);
  } finally { await p.close(); }
}

const showPicture = async (p, reply, [width, height] = [1380, 900]) => {
  reply.resolve({ picture: PICTURE, width, height });
  await p.page.waitForSelector('.backdrop-picture.shown');
};

describe('the picture behind a dialog', () => {
  test('without the shell the dialog has its tint alone, and no filter is on the page', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rules');
      await openRuleDialog(p.page);
      await until(() => backdropCalls(p.bridge) === 1);
      const look = await p.page.evaluate(() => {
        const filtered = [];
        const walk = (root) => {
          for (const el of root.querySelectorAll('*')) {
            const cs = getComputedStyle(el);
            if (cs.filter !== 'none' || (cs.backdropFilter || 'none') !== 'none') filtered.push(el.tagName + '.' + el.className);
            if (el.shadowRoot) walk(el.shadowRoot);
          }
        };
        walk(document);
        const panel = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('dialog');
        const tint = getComputedStyle(panel, '::backdrop');
        return { filtered, tint: tint.backgroundColor, backdropFilter: tint.backdropFilter || 'none',
          picture: !!document.querySelector('.backdrop-picture.shown') };
      });
      assert.deepEqual(look.filtered, []);
      assert.equal(look.backdropFilter, 'none');
      assert.notEqual(look.tint, 'rgba(0, 0, 0, 0)');
      assert.equal(look.picture, false);
      await p.page.click('[data-action="close-modal"]');
      await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
      assert.equal(await picture(p.page), null);
      assert.deepEqual(p.errors, []);
      assert.deepEqual(await p.violations(), []);
    } finally { await p.close(); }
  });

  test('the dialog opens at once; a late picture fades in under it and goes with it', () => withRuleDialog(async (p, asked) => {
    // Open and focused while the picture is still to come.
    await p.page.waitForFunction(() => document.activeElement?.closest('wa-dialog.app-dialog'));
    assert.equal((await picture(p.page)).shown, false);
    await showPicture(p, asked[0]);
    const placed = await p.page.evaluate(() => {
      const img = document.querySelector('.backdrop-picture');
      const r = img.getBoundingClientRect();
      const panel = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('dialog').getBoundingClientRect();
      const hit = document.elementFromPoint(panel.left + panel.width / 2, panel.top + 20);
      const corner = document.elementFromPoint(5, 5);
      return { rect: [r.left, r.top, r.width, r.height], inDialog: !!hit?.closest('wa-dialog'), corner: corner === img };
    });
    assert.deepEqual(placed.rect, [0, 0, 1380, 900]);
    assert.equal(placed.inDialog, true, 'the picture lies under the dialog');
    assert.equal(placed.corner, false, 'the picture takes no pointer');
    await shot(p.page, 'backdrop-picture-shown');
    await p.page.click('[data-action="close-modal"]');
    await p.page.waitForFunction(() => !document.querySelector('#modal wa-dialog'));
    assert.equal(await picture(p.page), null);
  }));

  test('a picture that comes after its dialog closed is dropped, also under the next dialog', () => withRuleDialog(async (p, asked) => {
    await p.page.evaluate(async () => (await import('./vendor/components.js')).closeDialog());
    await openRuleDialog(p.page);
    await until(() => asked.length === 2);
    asked[0].resolve({ picture: PICTURE, width: 1380, height: 900 });
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const stale = await picture(p.page);
    assert.equal(stale.count, 1);
    assert.equal(stale.src, null, 'the first dialog\'s picture shows under the second');
    await showPicture(p, asked[1]);
    await p.page.evaluate(async () => (await import('./vendor/components.js')).closeDialog());
    assert.equal(await picture(p.page), null);
  }));

  test('a dialog that takes the place of another keeps the picture and asks for none', () => withRuleDialog(async (p, asked) => {
    await showPicture(p, asked[0]);
    await p.page.evaluate(async () => {
      (await import('./vendor/components.js')).showDialog({ title: '第二个', body: '<p class="second">第二个</p>' });
    });
    await p.page.waitForFunction(() => document.querySelector('wa-dialog.app-dialog .second') && document.querySelector('wa-dialog.app-dialog').open);
    const kept = await picture(p.page);
    assert.equal(kept.shown, true);
    assert.equal(kept.src, PICTURE);
    assert.equal(asked.length, 1);
  }));

  test('a resize keeps the picture, stretched to the new size, until one of that size comes', () => withRuleDialog(async (p, asked) => {
    await showPicture(p, asked[0]);
    await p.page.setViewportSize({ width: 1100, height: 760 });
    await until(() => asked.length === 2);
    const meanwhile = await picture(p.page);
    assert.deepEqual(meanwhile, { shown: true, src: PICTURE, width: 1100, height: 760, count: 1 });
    const later = `${PICTURE}#later`;
    asked[1].resolve({ picture: later, width: 1100, height: 760 });
    await p.page.waitForFunction((src) => document.querySelector('.backdrop-picture')?.getAttribute('src') === src, later);
    assert.deepEqual(await picture(p.page), { shown: true, src: later, width: 1100, height: 760, count: 1 });
    assert.equal(await p.page.evaluate(() => document.querySelector('wa-dialog.app-dialog').open), true);
  }));

  test('while the shell takes the picture the dialog and its tint step aside and keep the focus', async () => {
    const p = await openWorkspace(server);
    try {
      await goTo(p.page, 'rules');
      await openRuleDialog(p.page);
      await dialogShown(p.page);
      // A toast and a tooltip, only passing, are not to be kept in the picture.
      await p.page.evaluate(async () => (await import('./vendor/components.js')).notify('登录成功'));
      await p.page.evaluate(() => {
        const tip = document.getElementById('shared-ui-tooltip');
        tip.textContent = '提示'; tip.anchor = document.querySelector('#modal [data-action="close-modal"]'); tip.open = true;
      });
      await p.page.waitForFunction(() => {
        const body = document.getElementById('shared-ui-tooltip').shadowRoot?.querySelector('[part~="body"]');
        return !!body && body.getClientRects().length > 0 && document.getElementById('toast').classList.contains('visible');
      });
      const seen = (on) => p.page.evaluate((taking) => {
        window.__bridge._emit('backdrop-taking', taking);
        const panel = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('dialog');
        const tip = document.getElementById('shared-ui-tooltip').shadowRoot.querySelector('[part~="body"]');
        return { panel: getComputedStyle(panel).opacity, tint: getComputedStyle(panel, '::backdrop').opacity,
          toast: getComputedStyle(document.getElementById('toast')).visibility, tooltip: getComputedStyle(tip).visibility,
          focused: !!document.activeElement?.closest('wa-dialog.app-dialog') };
      }, on);
      assert.deepEqual(await seen(true), { panel: '0', tint: '0', toast: 'hidden', tooltip: 'hidden', focused: true });
      assert.deepEqual(await seen(false), { panel: '1', tint: '1', toast: 'visible', tooltip: 'visible', focused: true });
    } finally { await p.close(); }
  });
});

// The tint fades in over 200 ms: a picture that comes meanwhile fades in over
// what is left of it (never faster than 60 ms), so the blur is whole when the
// dim is; one that comes after it fades in over 120 ms. The page's clock is the
// test's, so how late the picture comes does not hang on the machine's speed.
describe('the picture fades in with the tint', () => {
  // [ms after the dialog opened, the picture's fade]
  const CASES = [[100, '100ms'], [170, '60ms'], [400, '120ms']];
  for (const [late, fade] of CASES) {
    test(`a picture ${late} ms late fades in over ${fade}`, async () => {
      const p = await openWorkspace(server, {}, undefined, { setup: (page) => pausedClock(page, Date.UTC(2026, 11, 14, 4, 0, 0)) });
      const asked = withPictures(p.bridge);
      try {
        await goTo(p.page, 'rules');
        await p.page.click('[data-action="new-rule"]');
        await until(() => asked.length === 1);
        await p.page.clock.runFor(late);
        asked[0].resolve({ picture: PICTURE, width: 1380, height: 900 });
        await p.page.waitForSelector('.backdrop-picture[src]');
        assert.equal(await p.page.evaluate(() => document.querySelector('.backdrop-picture').style.transitionDuration), fade);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    });
  }
});
