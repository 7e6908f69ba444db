// Minimal page: proves the request road until the full interface lands.
const bridge = window.__bridge;
const root = document.getElementById('app');

async function request(action, payload = {}) {
  if (!bridge) throw new Error('请在桌面客户端中打开此页面');
  return bridge.invoke('request', { action, payload });
}

// window_context is free of side effects: null in the main window, the binding elsewhere.
request('window_context', {})
  .then((value) => { root.textContent = 'Tandrel ' + bridge.label + ' ' + JSON.stringify(value); })
  .catch((err) => { root.textContent = String(err && err.message ? err.message : err); });
