// Page tests' harness: serves public/ and a fresh component bundle over loopback
// with the program's CSP header, and drives Debian's chromium through
// playwright-core with a scripted bridge in place of the shell.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const PUBLIC = path.join(ROOT, 'public');
export const CHROMIUM = process.env.TANDREL_CHROMIUM || '/usr/bin/chromium';
export const IMAGE_CDN = ['img.pellowcdn.example', 'pic.pellowcdn.example'];

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json', '.md': 'text/markdown; charset=utf-8',
};

let bundleDir = null;
function bundle() {
  if (bundleDir) return bundleDir;
  bundleDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-bundle-'));
  execFileSync(process.execPath, [path.join(ROOT, 'tools/bundle-vendor.mjs'), bundleDir], { stdio: 'inherit' });
  process.on('exit', () => fs.rmSync(bundleDir, { recursive: true, force: true }));
  return bundleDir;
}

function served(rel) {
  for (const root of [PUBLIC, bundle()]) {
    const file = path.join(root, rel);
    if (file.startsWith(root + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return null;
}

function allScripts(dir, base = dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) allScripts(p, base, out);
    else if (e.name.endsWith('.js')) out.push(p);
  }
  return out;
}

// The same policy text the shell sends: script hashes of every served script.
export function contentSecurityPolicy() {
  const hashes = [...allScripts(PUBLIC), ...allScripts(bundle())]
    .map((f) => `'sha256-${createHash('sha256').update(fs.readFileSync(f)).digest('base64')}'`)
    .sort();
  const img = IMAGE_CDN.map((d) => ` https://${d} https://*.${d}`).join('');
  return `default-src 'self'; script-src 'self'${hashes.map((h) => ' ' + h).join('')}; style-src 'self'; `
    + `img-src 'self' data:${img}; connect-src data: ipc:; object-src 'none'; base-uri 'none'; frame-src 'none'`;
}

// `overrides` maps a served path to replacement text (a test's own module list).
export async function startServer({ overrides = {} } = {}) {
  const csp = contentSecurityPolicy();
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    if (Object.hasOwn(overrides, rel)) {
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(rel)] || 'text/plain', 'Cache-Control': 'no-store' });
      res.end(overrides[rel]);
      return;
    }
    const file = served(rel);
    if (!file) { res.writeHead(404); res.end(); return; }
    const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

let browserPromise = null;
export function browser() {
  if (!browserPromise) browserPromise = chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--lang=zh-CN'] });
  return browserPromise;
}
export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// How long any wait for a page condition may take before the test counts as hung.
export const WAIT_MS = 60000;

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// A scripted stand-in for the shell's bridge. `routes` maps an action to a
// reply value, a function (payload, call) => value | Promise, or throws to
// reject with its message. Every call is logged with its time.
export class FakeBridge {
  constructor(routes = {}, { label = 'main' } = {}) {
    this.routes = {
      window_context: null, app_auth_status: { connected: false },
      login_status: { attempt: '', phase: 'idle', message: '', accountId: '', revision: 0 },
      ...routes,
    };
    this.label = label;
    this.calls = [];
  }

  count(action) { return this.calls.filter((c) => c.action === action).length; }
  of(action) { return this.calls.filter((c) => c.action === action); }

  async answer(text) {
    const { command, args } = JSON.parse(text);
    const call = { command, action: args && args.action, payload: args && args.payload, at: Date.now() };
    this.calls.push(call);
    if (command !== 'request') return { ok: false, error: '未知命令' };
    const route = this.routes[call.action];
    try {
      if (route === undefined) throw new Error('未知操作：' + call.action);
      const value = typeof route === 'function' ? await route(call.payload, call) : route;
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: e && e.message !== undefined ? e.message : String(e) };
    }
  }
}

// A deferred reply the test settles by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

// Installs the page's fake clock stopped at `time`: it moves only when the test
// moves it. The clock runs from a minute earlier until the pause, since the
// blank page it is installed on keeps time meanwhile.
export async function pausedClock(page, time) {
  await page.clock.install({ time: time - 60000 });
  await page.clock.pauseAt(time);
}

// Opens the page with `bridge` installed; answers the page, its console errors,
// and the CSP violations it reported.
// `clock`: a start time for the page's fake clock (page.clock), installed and
// paused before load: time moves only when the test moves it, so the time a
// busy machine takes to load the page does not count.
// `setup(page)` runs before the page loads too (swapped files, stored values).
// `timezoneId`: the machine's zone as the page sees it.
export async function openPage(server, bridge, { width = 1380, height = 900, clock, setup, timezoneId = 'Asia/Shanghai' } = {}) {
  const context = await (await browser()).newContext({ viewport: { width, height }, locale: 'zh-CN', timezoneId });
  const page = await context.newPage();
  // The bound ends a hung test; a loaded machine may take a minute to load a page.
  page.setDefaultTimeout(WAIT_MS);
  page.setDefaultNavigationTimeout(WAIT_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.exposeFunction('__fakeBridgeCall', (text) => bridge.answer(text));
  await page.addInitScript((label) => {
    window.__violations = [];
    // Every toast as the page shows it: a toast stays five seconds, and a
    // loaded machine can take longer than that between two looks of a test.
    // Held, the page's own hiding is undone, for a test that reads where a
    // toast lies.
    window.__toasts = { shown: [], read: 0, held: false, restored: false };
    new MutationObserver((records) => {
      const t = document.getElementById('toast');
      if (!t || !records.some((r) => r.target === t)) return;
      const log = window.__toasts;
      if (t.classList.contains('visible')) {
        if (log.restored) log.restored = false;
        else log.shown.push({ text: t.textContent, error: t.classList.contains('error') });
      } else if (log.held && log.shown.length) {
        log.restored = true;
        t.className = log.shown[log.shown.length - 1].error ? 'visible error' : 'visible';
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
    const call = window.__fakeBridgeCall;
    const bridgeObject = {
      label,
      invoke(command, args) {
        return call(JSON.stringify({ command, args })).then((r) => {
          if (r.ok) return r.value;
          throw new Error(r.error);
        });
      },
      listen(name, cb) {
        const h = (ev) => cb({ name, payload: ev.detail });
        window.addEventListener('bridge:' + name, h);
        return () => window.removeEventListener('bridge:' + name, h);
      },
      onCloseRequested(cb) {
        window.addEventListener('bridge:close-requested', cb);
        return () => window.removeEventListener('bridge:close-requested', cb);
      },
      _emit(name, payload) {
        return window.dispatchEvent(new CustomEvent('bridge:' + name, { detail: payload, cancelable: true }));
      },
    };
    Object.defineProperty(window, '__bridge', { value: Object.freeze(bridgeObject) });
  }, bridge.label);
  if (clock !== undefined) await pausedClock(page, clock);
  if (setup) await setup(page);
  await page.goto(server.url);
  return {
    page,
    context,
    errors,
    violations: () => page.evaluate(() => window.__violations.slice()),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__bridge._emit(n, p), [name, payload]),
    close: () => context.close(),
  };
}

export { delay };

// The newest toast the page has shown since this last answered one, or null.
export const toastOf = (page) => page.evaluate(() => {
  const log = window.__toasts;
  if (log.shown.length === log.read) return null;
  log.read = log.shown.length;
  return log.shown[log.read - 1];
});

// Keeps each toast in view past its five seconds until the page shows another.
export const holdToasts = (page) => page.evaluate(() => { window.__toasts.held = true; });

// Waits until the open dialog has been shown and has focused its first field:
// text filled in before that can land in the field the focus then moves to.
// Open, holding the focus, and done growing in: the focus comes while the
// panel still scales up, and what is placed beside it then is placed again.
export async function dialogShown(page) {
  await page.waitForFunction(() => {
    const dialog = document.querySelector('wa-dialog.app-dialog');
    const panel = dialog?.shadowRoot?.querySelector('[part~="dialog"]');
    return !!dialog && dialog.open && !!document.activeElement && dialog.contains(document.activeElement)
      && !!panel && !panel.getAnimations().some((a) => a.playState === 'running');
  });
}

// Fills a component's own field and waits until the component holds the text:
// on a loaded machine a fill can reach the inner field before the component
// listens to it, and is then filled again.
export async function fillField(page, id, text) {
  const inner = page.locator(`#${id} input, #${id} textarea`).first();
  const held = await until(async () => {
    await inner.fill(text);
    return (await page.locator(`#${id}`).evaluate((el) => el.value)) === text;
  });
  if (!held) throw new Error(`#${id} never held ${JSON.stringify(text)}`);
}

// Waits until fn() is truthy or the time is up; answers the last value.
export async function until(fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let v;
  while (Date.now() < end) {
    v = await fn();
    if (v) return v;
    await delay(25);
  }
  return v;
}

// A signed-in status reply.
export function signedIn(user = {}) {
  return {
    connected: true,
    user: { id: 'u-1', displayName: '小店主', phone: '13800000000', onboardingCompleted: true, surveyCompleted: true, ...user },
    session: { expiresAt: Date.now() + 30 * 24 * 3600 * 1000 },
  };
}

export function snapshotOf(extra = {}) {
  return {
    accounts: [], sessions: [], messages: [], orders: [], items: [], rules: [], drafts: [], logs: [],
    rentalSettings: [], rentalDevices: [], rentals: [], cloudBackup: { configured: true, running: false, error: '' },
    ...extra,
  };
}

// Saves a screenshot under $TANDREL_PAGE_SHOTS when set, for a person to look at.
export async function shot(page, name) {
  const dir = process.env.TANDREL_PAGE_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png') });
}
