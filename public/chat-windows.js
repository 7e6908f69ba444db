// Standalone chat windows: opening one (by button or by tearing a chip or the
// conversation title off), storing a window's drafts, closing it and handing a
// conversation back to the main window.
import { messageText, quietly } from './chat-state.js';

const DRAFT_DELAY_MS = 400;
const TEAR_OFF_PX = 28;

export function createChatWindows(c) {
  const { ctx, state, lists, composeBuffers } = c;
  const { api, toast } = ctx;
  let draftTimer = null;
  let draftQueue = Promise.resolve();
  let tearOff = null;

  async function openChatWindow(shopId, sessionId = '', point = null) {
    let shop = shopId && shopId !== 'all' ? shopId : '';
    if (!shop) { const s = c.selectedConversation(); shop = s ? s.accountId : ((ctx.visibleAccounts()[0] || {}).id || ''); }
    if (!shop) throw new Error('请先添加账号');
    let draft = '';
    if (sessionId) {
      const key = `${sessionId}|${shop}`;
      draft = composeBuffers.has(key) ? composeBuffers.get(key)
        : ((lists('drafts').find((d) => d && d.accountId === shop && d.sessionId === sessionId) || {}).text || '');
    }
    const payload = { accountId: shop, sessionId: sessionId || '', draft };
    if (point) { payload.x = point.x; payload.y = point.y; }
    await api('window_open', payload);
    toast(sessionId ? '会话已独立打开' : '账号已独立打开');
  }

  // Draft stores of one window run one after another, so an older text never
  // lands after a newer one.
  function persistWindowDrafts() {
    const w = c.wctx();
    if (!w) return Promise.resolve();
    const run = draftQueue.then(async () => {
      for (const [key, text] of Array.from(composeBuffers.entries())) {
        const [sessionId, accountId] = key.split('|');
        if (accountId !== w.accountId) continue;
        await api('draft_store', { accountId, sessionId, text });
      }
    });
    draftQueue = run.catch(() => {});
    return run;
  }

  function armDraftTimer() {
    if (!c.isDetached()) return;
    clearTimeout(draftTimer);
    draftTimer = setTimeout(() => {
      draftTimer = null;
      persistWindowDrafts().catch((e) => toast(messageText(e), true));
    }, DRAFT_DELAY_MS);
  }

  // ---- tearing off ----
  function onPointerDown(ev) {
    if (ev.button !== 0 || c.isSingleChat() || state().page !== 'chat') return;
    const target = ev.target instanceof Element ? ev.target : null;
    const origin = target && target.closest('[data-detach-account], [data-detach-session]');
    if (!origin || target.closest('[data-action]')) return;
    const sel = c.selectedConversation();
    const aid = origin.getAttribute('data-detach-account') || (sel ? sel.accountId : '');
    if (!aid) return;
    ev.preventDefault();
    tearOff = { origin, id: ev.pointerId, x: ev.clientX, y: ev.clientY, aid, sid: origin.getAttribute('data-detach-session') || '', active: false };
    try { origin.setPointerCapture(ev.pointerId); } catch { /* pointer already gone */ }
  }

  function onPointerMove(ev) {
    if (!tearOff || ev.pointerId !== tearOff.id) return;
    if (Math.hypot(ev.clientX - tearOff.x, ev.clientY - tearOff.y) <= TEAR_OFF_PX) return;
    tearOff.active = true;
    document.body.classList.add('tearing-off');
    let hint = document.getElementById('tear-off-hint');
    if (!hint) {
      hint = document.createElement('div');
      hint.id = 'tear-off-hint';
      hint.textContent = '松开，在独立窗口打开';
      document.body.appendChild(hint);
    }
    hint.style.left = `${Math.min(Math.max(ev.clientX + 12, 8), window.innerWidth - 230)}px`;
    hint.style.top = `${Math.min(Math.max(ev.clientY + 12, 8), window.innerHeight - 50)}px`;
  }

  function onPointerEnd(ev, cancelled) {
    if (!tearOff || ev.pointerId !== tearOff.id) return;
    const g = tearOff;
    tearOff = null;
    const hint = document.getElementById('tear-off-hint');
    if (hint) hint.remove();
    document.body.classList.remove('tearing-off');
    try { if (g.origin.hasPointerCapture(ev.pointerId)) g.origin.releasePointerCapture(ev.pointerId); } catch { /* gone */ }
    if (!g.active) return;
    ctx.suppressClicks(500);
    if (!cancelled) openChatWindow(g.aid, g.sid, { x: ev.screenX, y: ev.screenY }).catch((e) => toast(messageText(e), true));
  }

  document.addEventListener('pointerdown', onPointerDown);
  document.addEventListener('pointermove', onPointerMove);
  document.addEventListener('pointerup', (ev) => onPointerEnd(ev, false));
  document.addEventListener('pointercancel', (ev) => onPointerEnd(ev, true));

  // A standalone window stores its drafts before it closes, and stays open
  // when that fails. The main window takes back a handed-back conversation.
  function boot(context) {
    if (context) {
      const bridge = window.__bridge;
      if (bridge && typeof bridge.onCloseRequested === 'function') {
        bridge.onCloseRequested(async (event) => {
          if (event && typeof event.preventDefault === 'function') event.preventDefault();
          try {
            if (ctx.connected()) await persistWindowDrafts();
            await api('window_close', {});
          } catch (e) {
            toast(`草稿保存失败，窗口已保留：${messageText(e)}`, true);
          }
        });
      }
      return;
    }
    ctx.listen('chat-return', async (payload) => {
      if (c.isDetached() || !ctx.connected() || !payload) return;
      await ctx.reload().catch(() => {});
      // A standalone window asked for the rules page; its conversation stays there.
      if (payload.page === 'rules') {
        state().page = 'rules';
        state().search = '';
        ctx.render();
        return;
      }
      const shop = c.shopOf(payload.accountId);
      state().page = 'chat';
      state().account = payload.accountId;
      state().mode = shop ? shop.mode : 'live';
      state().session = payload.sessionId ? `${payload.sessionId}|${payload.accountId}` : '';
      state().search = '';
      c.desk.filter = '全部';
      if (payload.sessionId) composeBuffers.delete(`${payload.sessionId}|${payload.accountId}`);
      ctx.render();
      quietly(c.refresh.updateChat());
    });
  }

  function reset() {
    clearTimeout(draftTimer);
    draftTimer = null;
  }

  return {
    armDraftTimer, boot, reset,

    async action(name) {
      switch (name) {
        case 'window-account': await openChatWindow(c.shopKey()); return true;
        case 'window-chat': {
          const s = c.selectedConversation();
          if (s) await openChatWindow(s.accountId, s.id);
          return true;
        }
        case 'window-return':
          await persistWindowDrafts();
          await api('window_return', {});
          await api('window_close', {});
          return true;
        default: return false;
      }
    },
  };
}
