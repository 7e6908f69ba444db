// The refresh cycle of the chat desk: reading the latest conversations and the
// selected conversation's messages through the sync actions, every minute
// while the window shows, on entering the page and on request; and the sound
// for new unread messages.
import { unreadOf, keyOf, messageText, quietly } from './chat-state.js';

const TICK_MS = 10_000;
const REFRESH_AFTER_MS = 60_000;
const MESSAGES_FRESH_MS = 30_000;

export function createChatRefresh(c) {
  const { ctx, state, lists, sync } = c;
  const { api } = ctx;
  let followUp = null;
  let audio = null;
  let lastPage = '';

  async function updateChat({ sessions = true, force = false } = {}) {
    if (!ctx.connected() || state().page !== 'chat' || state().mode !== 'live' || c.demoView() || sync.refreshing) return;
    const before = new Map(lists('sessions').filter(Boolean).map((s) => [keyOf(s), unreadOf(s)]));
    const sel = c.selectedConversation() || c.currentSessions()[0] || null;
    if (!sessions && !force && sel && Date.now() - (c.historyUpdated.get(keyOf(sel)) || 0) < MESSAGES_FRESH_MS) return;
    if (!sessions && !sel) return;
    sync.refreshing = true;
    sync.error = '';
    const status = document.querySelector('.chat-sync-status');
    if (status) status.textContent = '正在读取最近消息…';
    const mode = state().mode;
    let fetched = null;
    let failure = null;
    try {
      if (sessions) {
        for (const shop of c.shopsInView()) await api('sync_sessions', { accountId: shop.id });
        await ctx.reload();
        sync.lastRefresh = Date.now();
      }
      if (state().page === 'chat' && state().mode === mode) {
        const target = c.selectedConversation() || c.currentSessions()[0] || null;
        if (target) {
          await api('sync_messages', { accountId: target.accountId, sessionId: target.id });
          c.historyUpdated.set(keyOf(target), Date.now());
          fetched = keyOf(target);
        }
        await ctx.reload();
      }
    } catch (e) {
      sync.error = messageText(e);
      sync.lastRefresh = Date.now();
      try { await ctx.reload(); } catch (again) { failure = again; }
    } finally {
      sync.refreshing = false;
    }
    if (!sync.error) {
      const risen = lists('sessions').some((s) => s && before.has(keyOf(s)) && unreadOf(s) > before.get(keyOf(s)) && c.settingsOf(s.accountId).sound);
      if (risen) playChatSound();
    }
    if (c.chatShown()) {
      ctx.render();
      if (!sync.error && state().session && state().session !== fetched) {
        followUp = () => updateChat({ sessions: false });
      }
    }
    // The follow-up reports nothing itself: its failure shows in the sync status.
    if (followUp) { const next = followUp; followUp = null; quietly(next()); }
    if (failure) throw failure;
    if (sync.error) throw new Error(sync.error);
  }

  function playChatSound() {
    try {
      if (!audio) audio = new AudioContext();
      audio.resume();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.frequency.value = 660;
      gain.gain.setValueAtTime(0.035, audio.currentTime);
      gain.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.18);
      osc.connect(gain).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + 0.18);
    } catch { /* no sound device: ignore */ }
  }

  setInterval(() => {
    if (document.visibilityState !== 'visible' || ctx.isBusy()) return;
    if (Date.now() - sync.lastRefresh <= REFRESH_AFTER_MS) return;
    if (sync.error.startsWith('AUTH:') || sync.error.startsWith('RISK:')) return;
    quietly(updateChat());
  }, TICK_MS);

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && Date.now() - sync.lastRefresh > REFRESH_AFTER_MS) quietly(updateChat());
  });

  return {
    updateChat, playChatSound,

    // Entering the chat page (or the mode changing on it) starts a full cycle.
    watchEntry(page) {
      const now = `${page}|${state().mode}`;
      if (page === 'chat' && now !== lastPage) quietly(updateChat());
      lastPage = now;
    },

    async action(name) {
      switch (name) {
        case 'sync-sessions': await updateChat({ force: true }); return true;
        case 'sync-messages': await updateChat({ sessions: false, force: true }); return true;
        default: return false;
      }
    },

    reset() {
      sync.error = '';
      sync.lastRefresh = 0;
      c.historyUpdated.clear();
    },
  };
}
