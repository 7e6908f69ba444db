// One paging state per key (a conversation list view or one conversation's
// history): the shown limit, whether a load runs, and the last load's failure.
export class ChatPaging {
  constructor(size = 50) {
    this.size = size;
    this.states = new Map();
  }

  state(key) {
    let s = this.states.get(key);
    if (!s) {
      s = { limit: this.size, pending: false, error: '' };
      this.states.set(key, s);
    }
    return s;
  }

  // Runs `task(state)` unless a load for the key runs, or the key failed and
  // this is not a retry (automatic triggers must not hammer a failing peer).
  async load(key, task, { retry = false } = {}) {
    const s = this.state(key);
    if (s.pending) return false;
    if (s.error && !retry) return false;
    s.pending = true;
    s.error = '';
    try {
      await task(s);
      return true;
    } catch (err) {
      s.error = String(err && err.message !== undefined ? err.message : err);
      return false;
    } finally {
      s.pending = false;
    }
  }
}
