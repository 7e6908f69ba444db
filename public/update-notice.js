// The update button of the top bar, the automatic checks (at start and after
// six hours) and the notice dialog with its six-hour snooze per version.
const SNOOZE_KEY = 'update-notice-snooze';
const SNOOZE_MS = 6 * 60 * 60 * 1000;
const TICK_MS = 60000;

function pageStorage() {
  return {
    get(key) { try { return window.localStorage.getItem(key); } catch { return null; } },
    set(key, value) { try { window.localStorage.setItem(key, value); } catch { /* storage full or off */ } },
  };
}

export function createUpdateNotice({
  api, button, modal, toast, esc, closeModal,
  canNotify = () => true, storage = pageStorage(), now = () => Date.now(),
}) {
  let current = null;
  let lastCheck = 0;
  let busy = false;
  let started = false;

  const available = () => !!(current && current.available === true);
  const text = (v) => (typeof v === 'string' ? v : '');
  const label = () => (available() ? '发现新版本' : '检查更新');

  function entry() {
    return button('update-check', label(), '', '', 'update-entry');
  }

  function relabel() {
    for (const el of document.querySelectorAll('[data-action="update-check"]')) el.textContent = label();
  }

  function snoozed() {
    let entry = null;
    try { entry = JSON.parse(storage.get(SNOOZE_KEY) || 'null'); } catch { return false; }
    if (!entry || typeof entry !== 'object' || !current) return false;
    return entry.version === current.version && Number(entry.until) > now();
  }

  function snooze() {
    if (!current) return;
    try { storage.set(SNOOZE_KEY, JSON.stringify({ version: current.version, until: now() + SNOOZE_MS })); } catch { /* ignored */ }
  }

  function show() {
    if (!available()) return;
    snooze();
    const notes = text(current.notes);
    const body = `<p class="update-current">当前版本 ${esc(text(current.currentVersion))}</p>`
      + `<div class="update-notes">${notes ? esc(notes) : '新版本已发布。'}</div>`;
    const dialog = modal('发现新版本 ' + text(current.version), body,
      button('update-later', '稍后提醒') + button('update-download', '前往下载', '', '', 'primary'));
    // Mostly shown on its own, with nothing focused: closed, it leaves the
    // focus on the update button rather than on no control at all.
    if (dialog && typeof dialog.setAttribute === 'function') dialog.setAttribute('data-focus-return', '[data-action="update-check"]');
  }

  // A manual check reports its failure by throwing (the command wrapper
  // toasts it); an automatic one stays silent.
  async function check(manual = false) {
    if (busy) return;
    busy = true;
    try {
      let reply;
      try {
        reply = await api('app_update_check', {});
      } catch (e) {
        lastCheck = now();
        if (manual) throw e;
        return;
      }
      current = reply && typeof reply === 'object' ? reply : null;
      lastCheck = now();
      relabel();
      if (available()) {
        if (manual || (!snoozed() && canNotify())) show();
      } else if (manual) {
        toast('当前已是最新版本（' + text(current && current.currentVersion) + '）');
      }
    } finally {
      busy = false;
    }
  }

  function tick() {
    if (document.hidden) return;
    if (now() - lastCheck >= SNOOZE_MS) { check(false); return; }
    if (available() && !snoozed() && canNotify()) show();
  }

  function start() {
    if (started) return;
    started = true;
    check(false);
    setInterval(tick, TICK_MS);
  }

  async function action(name) {
    switch (name) {
      case 'update-check': await check(true); return true;
      case 'update-later': snooze(); closeModal(); return true;
      case 'update-download':
        await api('app_update_open', {});
        closeModal();
        return true;
      default: return false;
    }
  }

  return { entry, start, action, check };
}
