// Shared by the chat page tests: live shops and conversations, a workspace of
// them, opening the chat page on it, and announcing a new snapshot.
import { openPage, FakeBridge, until, signedIn, snapshotOf } from './page.mjs';

export const T0 = Date.UTC(2026, 11, 14, 4, 0, 0);

export const liveShop = (id, name, extra = {}) => ({ id, name, mode: 'live', status: 'online', sessionPage: { hasMore: false }, sessionsSyncedAt: T0, ...extra });
export const conversation = (shop, n, extra = {}) => ({
  id: `s${n}`, accountId: shop, buyer: `买家${n}`, buyerId: `b${n}`, lastText: `消息${n}`, time: T0 - n * 1000,
  unread: 0, source: 'im', sessionType: 1, userType: 0, peerType: 0, messagePage: { hasMore: false }, ...extra,
});

export function workspace({ shops = [liveShop('live-1', '甲店')], sessions = 3, extra = {}, each = {} } = {}) {
  const list = [];
  const messages = [];
  for (const shop of shops) {
    for (let n = 0; n < sessions; n++) {
      list.push(conversation(shop.id, n, each));
      messages.push({ id: `${shop.id}-s${n}-m0`, accountId: shop.id, sessionId: `s${n}`, text: '这个还在吗', mine: false, time: T0 - 60_000 });
    }
  }
  return snapshotOf({ accounts: shops, sessions: list, messages, ...extra });
}

// `server` is the test file's page server.
export async function chatPage(server, snapshot, routes = {}, options = {}) {
  const bridge = new FakeBridge({
    app_auth_status: signedIn(), snapshot, sync_sessions: {}, sync_messages: {}, read_local: {}, ...routes,
  }, options);
  const p = await openPage(server, bridge, options.page || {});
  await p.page.evaluate((mode) => localStorage.setItem('mode', mode), options.mode || 'live');
  if (options.mode) await p.page.reload();
  await p.page.waitForSelector(options.single ? '.inbox' : '.sidebar');
  if (!options.single) await p.page.click('.nav-item[data-page="chat"]');
  await p.page.waitForSelector('.inbox');
  await p.page.waitForFunction(() => /(更新|^演示)$/.test(document.querySelector('.chat-sync-status').textContent));
  return { bridge, ...p };
}

// A new snapshot from the back end, announced the way another window's change is.
export async function changeTo(p, snapshot) {
  p.bridge.routes.snapshot = snapshot;
  const before = p.bridge.count('snapshot');
  await p.emit('workspace-changed', {});
  await until(() => p.bridge.count('snapshot') > before);
}
