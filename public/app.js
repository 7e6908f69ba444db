// Minimal page: proves the request road until the full interface lands.
const bridge = window.__bridge;
const root = document.getElementById('app');

async function request(action, payload = {}) {
  if (!bridge) throw new Error('no bridge');
  return bridge.invoke('request', { action, payload });
}

request('app_auth_status', {})
  .then((value) => { root.textContent = 'Tandrel ' + JSON.stringify(value); })
  .catch((err) => { root.textContent = String(err && err.message ? err.message : err); });
