// What a new user meets on a first walk through the pages: pop-ups that leave
// the composer in place, the tool panel and the shop strip at their sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, shot } from './support/page.mjs';
import { workspace, chatPage } from './support/chat.mjs';
import { openWorkspace, openManyRules, goTo, toastOf } from './support/business.mjs';
import { until, dialogShown, holdToasts } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const LONG = '富士 X100V 数码相机 黑色 全新未拆封 租赁专用 含原装电池与充电器';
const items = Array.from({ length: 3 }, (_, i) => ({ id: `I-${i}`, accountId: 'live-1', title: `${LONG} 第${i}台`, priceFen: 129900, status: '在售' }));
const box = (page, sel) => page.evaluate((s) => {
  const r = document.querySelector(s)?.getBoundingClientRect();
  return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height } : null;
}, sel);
// The element drawn at the middle of `sel` is `sel` or inside it.
const onTop = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && (hit === el || el.contains(hit));
}, sel);

describe('chat desk', () => {
  test('the emoji list and the "/" suggestions pop up without moving the tool row or the editor', async () => {
    for (const [width, height] of [[1050, 700], [1440, 900]]) {
      const quickReplies = Array.from({ length: 8 }, (_, i) => ({ id: `q${i}`, accountId: 'live-1', name: `第${i}条`, text: `回复${i}`, shortcut: `k${i}` }));
      const p = await chatPage(server, workspace({ extra: { quickReplies } }), {}, { page: { width, height } });
      try {
        const tools = await box(p.page, '#composer-tools');
        const editor = await box(p.page, '#message-input');
        await p.page.click('[data-action="desk-emoji"]');
        await p.page.waitForSelector('.emoji-picker');
        assert.deepEqual(await box(p.page, '#composer-tools'), tools, `${width}×${height}: the tool row stays`);
        assert.deepEqual(await box(p.page, '#message-input'), editor, `${width}×${height}: the editor stays`);
        const picker = await box(p.page, '.emoji-picker');
        assert.ok(picker.bottom <= tools.top && picker.top >= 0, `${width}×${height}: the list lies above the tool row (${JSON.stringify(picker)})`);
        assert.equal(await onTop(p.page, '.emoji-picker'), true, 'nothing covers it');
        await shot(p.page, `first-use-emoji-${width}x${height}`);
        await p.page.click('.emoji[data-emoji="👍"]');
        await p.page.waitForSelector('.emoji-picker', { state: 'detached' });

        await p.page.locator('#message-input textarea').fill('/');
        await p.page.waitForSelector('#reply-suggestions .suggestion');
        assert.deepEqual(await box(p.page, '#composer-tools'), tools, `${width}×${height}: the tool row stays under the suggestions`);
        assert.deepEqual(await box(p.page, '#message-input'), editor);
        const list = await box(p.page, '#reply-suggestions');
        assert.ok(list.bottom <= tools.top && list.height > 100 && list.height <= 280, JSON.stringify(list));
        assert.equal(await onTop(p.page, '#reply-suggestions .suggestion-hint'), true);
        await shot(p.page, `first-use-suggestions-${width}x${height}`);
        assert.deepEqual(p.errors, []);
      } finally { await p.close(); }
    }
  });

  test('the items tab puts each price under its title and keeps the thumbnails at 54 px', async () => {
    const p = await chatPage(server, workspace({ extra: { items } }), {}, { page: { width: 1050, height: 700 } });
    try {
      await p.page.click('[data-desk-launch="items"]');
      await p.page.waitForSelector('#chat-panel .panel-item');
      const cards = await p.page.evaluate(() => [...document.querySelectorAll('#chat-panel .panel-item')].map((card) => {
        const r = (el) => el.getBoundingClientRect();
        const thumb = r(card.querySelector('.product-media'));
        const title = r(card.querySelector('.panel-item-title'));
        const price = r(card.querySelector('.product-price'));
        return { thumb: [Math.round(thumb.width), Math.round(thumb.height)], below: price.top >= title.bottom - 0.5, inCard: title.right <= r(card).right + 0.5 };
      }));
      assert.equal(cards.length, 3);
      for (const c of cards) assert.deepEqual(c, { thumb: [54, 54], below: true, inCard: true });
      await shot(p.page, 'first-use-items-tab-1050x700');
    } finally { await p.close(); }
  });

  test('in a shop window the tool panel starts under the strip row and leaves its tools free', async () => {
    const p = await chatPage(server, workspace({ extra: { items } }), { window_context: { accountId: 'live-1', sessionId: '' } },
      { single: true, label: 'chat-1', page: { width: 1050, height: 700 } });
    try {
      await p.page.click('[data-desk-launch="items"]');
      await p.page.waitForSelector('#chat-panel .panel-item');
      const strip = await box(p.page, '.inbox > .account-tabs');
      const panel = await box(p.page, '.desk-panel');
      assert.ok(strip.bottom > 50, JSON.stringify(strip));
      assert.equal(Math.round(panel.top), Math.round(strip.bottom), 'the panel begins where the strip row ends');
      assert.equal(await onTop(p.page, '.account-tools button:last-child'), true, 'the strip\'s tools are not covered');
      await shot(p.page, 'first-use-shop-window-panel-1050x700');
    } finally { await p.close(); }
  });

  test('the strip\'s "添加账号" is a dashed chip and "独立窗口" has the chips\' height', async () => {
    const p = await chatPage(server, workspace(), {}, { page: { width: 1050, height: 700 } });
    try {
      const look = await p.page.evaluate(() => {
        const base = (sel) => document.querySelector(sel);
        const chip = document.querySelector('.account-chip').getBoundingClientRect().height;
        const add = getComputedStyle(base('.add-chat-account'));
        const win = getComputedStyle(base('.window-account'));
        const h = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().height);
        return {
          chip: Math.round(chip), add: h('.add-chat-account'), window: h('.window-account'),
          addBorder: `${add.borderTopStyle} ${add.borderTopColor}`, addRadius: add.borderTopLeftRadius,
          windowFont: win.fontSize, windowBorder: `${win.borderTopStyle} ${win.borderTopWidth}`,
        };
      });
      assert.deepEqual(look, {
        chip: 36, add: 36, window: 36, addBorder: 'dashed rgb(220, 224, 229)', addRadius: '8px', windowFont: '10px', windowBorder: 'solid 1px',
      });
      await shot(p.page, 'first-use-strip-1050x700');
    } finally { await p.close(); }
  });
});

describe('unsaved edits', () => {
  const drawerOpen = (page) => page.evaluate(() => !!document.querySelector('#drawer wa-drawer')?.open);
  const openBooking = async () => {
    const p = await openWorkspace(server, { rental_save: (payload) => payload });
    await goTo(p.page, 'rental');
    await p.page.click('.rental-bar[data-id="O-1"]');
    await p.page.waitForSelector('#drawer #rental-note');
    // Shown: its fields have been noted as they came.
    await p.page.waitForFunction(() => document.querySelector('#drawer wa-drawer').shadowRoot.querySelector('dialog')?.open);
    await p.page.waitForTimeout(50);
    return p;
  };

  test('Esc in the booking drawer\'s date field, its picker closed, reaches the drawer: the edited drawer asks before it drops the edits', async () => {
    const p = await openBooking();
    try {
      await p.page.locator('#rental-note textarea').fill('带电池');
      // Every close the drawer is asked for, kept or not.
      await p.page.evaluate(() => {
        window.__closes = 0;
        document.querySelector('#drawer wa-drawer').addEventListener('wa-hide', (ev) => { if (ev.target.tagName === 'WA-DRAWER') window.__closes += 1; });
      });
      await p.page.locator('#rental-end input').focus();
      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#drawer .discard-ask');
      assert.equal(await p.page.evaluate(() => window.__closes), 1, 'the one Esc reached the drawer');
      assert.equal(await p.page.evaluate(() => document.querySelector('#drawer .discard-ask').textContent.includes('修改尚未保存')), true);
      await shot(p.page, 'first-use-discard-ask-drawer');
      assert.equal(await p.page.evaluate(() => document.activeElement?.getAttribute('data-discard')), 'keep');
      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#drawer .discard-ask', { state: 'detached' });
      await p.page.waitForTimeout(400);
      assert.equal(await drawerOpen(p.page), true);
      assert.equal(await p.page.evaluate(() => document.getElementById('rental-note').value), '带电池', 'the edit is still there');
      // "关闭" asks too; "继续编辑" keeps the edit and saving still works.
      await p.page.click('#drawer [data-action="rental-drawer-close"]');
      await p.page.click('#drawer [data-discard="keep"]');
      await p.page.waitForSelector('#drawer .discard-ask', { state: 'detached' });
      await p.page.click('#drawer [data-action="rental-save"]');
      await until(() => p.bridge.count('rental_save') === 1);
      assert.equal(p.bridge.of('rental_save')[0].payload.note, '带电池');
      assert.equal((await until(() => toastOf(p.page)))?.text, '租赁排期已保存');
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('Esc in a date field acts as in any field: with its picker open it closes the picker only, then it closes the unedited drawer', async () => {
    const p = await openBooking();
    try {
      // The picker opens from the calendar mark at the field's right end.
      const box = await p.page.locator('#rental-end input').boundingBox();
      await p.page.mouse.click(box.x + box.width - 8, box.y + box.height / 2);
      await p.page.waitForTimeout(300);
      await p.page.keyboard.press('Escape');
      await p.page.waitForTimeout(400);
      assert.equal(await drawerOpen(p.page), true, 'the Esc was the open picker\'s');
      await p.page.keyboard.press('Escape');
      assert.ok(await until(async () => !(await drawerOpen(p.page))), 'the next Esc closes the drawer');
      assert.equal(await p.page.$('.discard-ask'), null);
      assert.deepEqual(p.errors, []);
    } finally { await p.close(); }
  });

  test('"放弃修改" closes the drawer; a drawer without edits closes at once', async () => {
    const p = await openBooking();
    try {
      await p.page.locator('#rental-note textarea').fill('不要了');
      await p.page.click('#drawer [data-action="rental-drawer-close"]');
      await p.page.click('#drawer [data-discard="drop"]');
      assert.ok(await until(async () => !(await drawerOpen(p.page))));
      assert.equal(p.bridge.count('rental_save'), 0);

      await p.page.click('.rental-bar[data-id="O-1"]');
      await p.page.waitForSelector('#drawer #rental-note');
      assert.equal(await p.page.evaluate(() => document.getElementById('rental-note').value), '', 'the dropped edit is gone');
      await p.page.waitForTimeout(100);
      await p.page.keyboard.press('Escape');
      assert.ok(await until(async () => !(await drawerOpen(p.page))), 'unchanged, Esc closes');
      assert.equal(await p.page.$('.discard-ask'), null);
    } finally { await p.close(); }
  });

  test('an edited dialog asks before Esc drops its fields', async () => {
    const p = await openWorkspace(server, {});
    try {
      await goTo(p.page, 'devices');
      await p.page.click('[data-action="rental-device-new"]');
      if (await p.page.$('#modal [data-action="confirm-account"]')) await p.page.click('#modal [data-action="confirm-account"]');
      await p.page.waitForSelector('#modal #rental-device-name');
      await p.page.waitForTimeout(100);
      await p.page.locator('#rental-device-name input').fill('新相机');
      await p.page.keyboard.press('Escape');
      await p.page.waitForSelector('#modal .discard-ask');
      await shot(p.page, 'first-use-discard-ask-dialog');
      await p.page.click('#modal [data-discard="drop"]');
      assert.ok(await until(() => p.page.evaluate(() => !document.querySelector('#modal wa-dialog'))));
    } finally { await p.close(); }
  });
});

describe('account dialog', () => {
  test('the brand picture is there the moment the account dialog shows, though the file is slow to come', async () => {
    let served = 0;
    const setup = (page) => page.route('**/brand/tandrel-icon-256.png', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      served += 1;
      await route.continue();
    });
    const p = await openWorkspace(server, { app_sync_info: { status: {}, conflicts: [] } }, undefined, { setup });
    try {
      // The picture is fetched as the page starts, before anyone asks for it.
      assert.ok(await until(() => served >= 1));
      await p.page.waitForTimeout(200);
      await p.page.evaluate(() => {
        window.__brand = [];
        new MutationObserver(() => {
          const img = document.querySelector('#modal .product-login-logo');
          if (img && !window.__brand.length) window.__brand.push({ complete: img.complete, width: img.naturalWidth });
        }).observe(document.getElementById('modal'), { childList: true, subtree: true });
        document.addEventListener('wa-show', () => {
          const img = document.querySelector('#modal .product-login-logo');
          window.__brand.push({ complete: !!img?.complete, width: img?.naturalWidth || 0 });
        });
      });
      await p.page.click('[data-action="product-account"]');
      await p.page.waitForFunction(() => window.__brand.length >= 2);
      const seen = await p.page.evaluate(() => window.__brand);
      assert.ok(seen.every((s) => s.complete && s.width > 0), JSON.stringify(seen));
      // Its layout size: the dialog may still be scaling up as it opens.
      const box = await p.page.evaluate(() => { const img = document.querySelector('#modal .product-login-logo'); return [img.offsetWidth, img.offsetHeight]; });
      assert.deepEqual(box, [100, 100]);
      await shot(p.page, 'first-use-account-dialog');
    } finally { await p.close(); }
  });
});

describe('rules page', () => {
  test('a new rule saved at 1050×700 is brought into view and marked', async () => {
    const p = await openManyRules(server);
    try {
      await goTo(p.page, 'rules');
      await p.page.click('[data-action="new-rule"]');
      await p.page.waitForSelector('#modal #rule-name');
      await p.page.locator('#rule-name input').fill('新规则');
      await p.page.locator('#rule-keywords input').fill('包邮');
      await p.page.locator('#rule-reply textarea').fill('全国包邮');
      await p.page.click('#modal [data-action="save-rule"]');
      assert.equal((await until(() => toastOf(p.page)))?.text, '回复规则已保存');
      const seen = await until(() => p.page.evaluate(() => {
        const card = document.querySelector('.rule-card.rule-marked');
        if (!card) return null;
        const r = card.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight ? { name: card.querySelector('h3').textContent, marks: document.querySelectorAll('.rule-marked').length } : null;
      }), 10000);
      assert.deepEqual(seen, { name: '新规则', marks: 1 });
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector('.rule-marked')).backgroundColor), 'rgb(255, 249, 220)');
      await shot(p.page, 'first-use-new-rule-1050x700');
      // The mark goes with the next change to the rules.
      await p.page.click('.rule-card[class*="rule-marked"] [data-action="toggle-rule"]');
      await p.page.waitForFunction(() => !document.querySelector('.rule-marked'));
    } finally { await p.close(); }
  });
});

describe('toast over a dialog', () => {
  const dialogs = [
    { name: 'rule', page: 'rules', open: '[data-action="new-rule"]', save: '[data-action="save-rule"]', routes: { rule_save: () => { throw new Error('规则名称不能为空，请填写后再保存'); } } },
    { name: 'device', page: 'devices', open: '[data-action="rental-device-new"]', save: '[data-action="rental-device-save"]', routes: { rental_device_save: () => { throw new Error('设备编号已存在，请换一个编号后再保存'); } } },
  ];
  for (const d of dialogs) {
    test(`the ${d.name} dialog's error shows at once, whole, beside the button pressed`, async () => {
      for (const [width, height] of [[1050, 700], [1440, 900]]) {
        const p = await openWorkspace(server, d.routes, undefined, { width, height });
        try {
          await goTo(p.page, d.page);
          await p.page.click(d.open);
          if (await p.page.$('#modal [data-action="confirm-account"]')) await p.page.click('#modal [data-action="confirm-account"]');
          await dialogShown(p.page);
          await holdToasts(p.page);
          // Every frame's look of the toast from the press on.
          await p.page.evaluate(() => {
            window.__frames = [];
            const tick = () => {
              const t = document.getElementById('toast');
              if (t.classList.contains('visible')) {
                const r = t.getBoundingClientRect();
                window.__frames.push({ opacity: getComputedStyle(t).opacity, rect: [r.left, r.top, r.width, r.height].map(Math.round) });
              }
              if (window.__frames.length < 30) requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
          });
          await p.page.click(`#modal ${d.save}`);
          await p.page.waitForFunction(() => window.__frames.length >= 30);
          const { frames, whole, lineHeight, save } = await p.page.evaluate((sel) => {
            const t = document.getElementById('toast');
            const b = document.querySelector(`#modal ${sel}`).getBoundingClientRect();
            return {
              frames: window.__frames, whole: t.scrollWidth <= t.clientWidth && t.scrollHeight <= t.clientHeight,
              lineHeight: parseFloat(getComputedStyle(t).lineHeight), save: { left: b.left, top: b.top, right: b.right, bottom: b.bottom },
            };
          }, d.save);
          const last = frames.at(-1);
          await shot(p.page, `first-use-toast-${d.name}-${width}x${height}`);
          assert.deepEqual(frames[0], last, `${width}×${height}: drawn first where and as it stays (${JSON.stringify(frames.slice(0, 3))})`);
          assert.equal(last.opacity, '1');
          assert.ok(whole, 'its text shows whole');
          const [left, top, w, h] = last.rect;
          assert.ok(h < 2 * lineHeight + 4 + 20, `${width}×${height}: one line (${h}px)`);
          assert.ok(left >= 0 && top >= 0 && left + w <= width && top + h <= height, `${width}×${height}: in the window`);
          // Beside the button pressed: on its row (past the buttons beside it) or just above or below it.
          const gapX = Math.max(0, save.left - (left + w), left - save.right);
          const gapY = Math.max(0, save.top - (top + h), top - save.bottom);
          assert.ok(gapX <= 160 && gapY <= 40, `${width}×${height}: near "${d.save}" (${gapX}, ${gapY})`);
          assert.ok(left + w <= save.left || top + h <= save.top || top >= save.bottom, 'and not over it');
        } finally { await p.close(); }
      }
    });
  }
});
