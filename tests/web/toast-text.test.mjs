// A toast in front of a dialog lies over none of its text as well as none of its
// controls: the welcome line under "登录成功", the order's hint under the demo
// workspace's refusal.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startServer, closeBrowser, shot, holdToasts, signedIn, until } from './support/page.mjs';
import { workspace, openWorkspace, goTo } from './support/business.mjs';

const TOAST_CLEAR = fs.readFileSync(new URL('./fixtures/toast-clear.js', import.meta.url), 'utf8');
const LAYER_TEXT = fs.readFileSync(new URL('./fixtures/layer-text-under-toast.js', import.meta.url), 'utf8');
const CLEAR = { shown: true, missed: [], covered: [], through: true, onTop: true, whole: true, acrossEdge: false };

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running')
  && !!document.querySelector('#modal wa-dialog')?.open);

const notify = (page, text) => page.evaluate(async (t) => (await import('./vendor/components.js')).notify(t), text);

// Each dialog as a user meets it, and the toast that comes over it.
const CASES = [
  {
    name: 'welcome',
    user: { onboardingCompleted: false, surveyCompleted: false },
    text: '登录成功',
    open: async () => {},
  },
  {
    name: 'survey',
    user: { surveyCompleted: false },
    text: '登录成功',
    open: async () => {},
  },
  {
    name: 'order detail',
    user: {},
    text: '演示空间不会执行真实交易操作',
    open: async (page) => {
      await goTo(page, 'orders');
      await page.click('[data-action="order-detail"]');
      await page.waitForFunction(() => document.querySelector('#modal wa-dialog')?.open);
      // The toast is about the button pressed.
      await page.evaluate(() => document.querySelector('#modal [data-action="remind"]').focus());
    },
  },
];

describe('a toast over a dialog', () => {
  for (const size of [{ width: 1050, height: 700 }, { width: 1440, height: 900 }]) {
    for (const c of CASES) {
      test(`at ${size.width}×${size.height} "${c.text}" over the ${c.name} dialog covers none of its text`, async () => {
        const p = await openWorkspace(server, { app_auth_status: signedIn(c.user) }, workspace(), size);
        try {
          await p.page.mouse.move(1, 1);
          await c.open(p.page);
          await settled(p.page);
          await holdToasts(p.page);
          await notify(p.page, c.text);
          await until(() => p.page.evaluate(() => document.getElementById('toast').classList.contains('visible')));
          await settled(p.page);
          await shot(p.page, `toast-text-${c.name.replace(' ', '-')}-${size.width}x${size.height}`);
          assert.equal(await p.page.evaluate(`(${LAYER_TEXT})()`), false);
          assert.deepEqual(await p.page.evaluate(`(${TOAST_CLEAR})()`), CLEAR);
          assert.deepEqual(p.errors, []);
        } finally { await p.close(); }
      });
    }
  }
});
