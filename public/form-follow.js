// An open form over one stored record, while the record changes elsewhere
// (another window, a cloud pull): a field the user has not touched takes the
// newest stored value, a typed one keeps what was typed. Its save carries
// `base`, the stored members the form stands on, and the back end refuses the
// save when the record moved on since (the page has not reloaded yet).

// The back end's refusal of such a save.
export const STALE_RECORD = '记录已被其他窗口修改，请刷新后重试';
// Its refusal of a save over a record deleted since: the form then offers to
// keep what was typed as a new record.
export const DELETED_RECORD = '记录已被其他窗口删除';

// Whether a failed save's error is that refusal.
export const deletedElsewhere = (e) => String(e && e.message !== undefined ? e.message : e) === DELETED_RECORD;

// The fields now, given what the form last drew in each from the record and
// what the record gives now: untouched ones take the new value.
export function followValues(current, shown, next) {
  const out = {};
  for (const id of Object.keys(next)) out[id] = current[id] === shown[id] ? next[id] : current[id];
  return out;
}

// The stored members a save stands on; null for a record not stored yet.
export function baseOf(record, keys) {
  if (!record || typeof record !== 'object') return null;
  const base = {};
  for (const k of keys) base[k] = record[k] === undefined ? null : record[k];
  return base;
}

const valueOf = (el) => String(el.value ?? '');
const canon = (rec) => JSON.stringify(rec ?? null);

// What a form that stays open after its save stands on next: the record its
// own save stored (the save's answer) until the page's copy moves on from
// what it held when that answer came. A quick second save then stands on the
// first one, not on a copy the reload has not brought up to it yet.
export function ownSaves() {
  const saves = new Map();
  return {
    saved(key, copy, stored) {
      if (stored && typeof stored === 'object') saves.set(key, { was: canon(copy), stored });
    },
    current(key, copy) {
      const own = saves.get(key);
      if (!own) return copy;
      if (canon(copy) === own.was) return own.stored;
      saves.delete(key);
      return copy;
    },
  };
}

// `record()` answers the stored record from the page's copy (undefined while
// there is none); `fields` maps a field id to the text it shows for a record
// (for a record still missing too); `keys` are the members the save writes.
// `saves` (of ownSaves, under `key`) outlives the form, for a form drawn
// again before the reload.
export function followRecord({ record: copy, fields, keys, saves = ownSaves(), key = '' }) {
  const own = saves;
  const record = () => own.current(key, copy());
  const draw = (rec) => {
    const out = {};
    for (const [id, text] of Object.entries(fields)) out[id] = String(text(rec || {}) ?? '');
    return out;
  };
  let last = record() || null;
  let shown = draw(last);
  const find = (root, id) => (root && root.querySelector ? root.querySelector(`#${id}`) : null);
  const current = (root) => {
    const out = {};
    for (const id of Object.keys(shown)) {
      const el = find(root, id);
      out[id] = el ? valueOf(el) : shown[id];
    }
    return out;
  };

  return {
    // After a reload. A record gone since keeps the last one as the base, so
    // a save is refused rather than bringing it back.
    follow(root) {
      const rec = record();
      if (!rec) return;
      const next = draw(rec);
      const now = current(root);
      const values = followValues(now, shown, next);
      for (const [id, value] of Object.entries(values)) {
        const el = find(root, id);
        if (el && value !== now[id]) el.value = value;
      }
      shown = next;
      last = rec;
    },
    // The fields typed over what the record gave, to carry them over a redraw
    // of the fields (`restore` puts them back; the rest show the record).
    typed(root) {
      const now = current(root);
      return Object.fromEntries(Object.entries(now).filter(([id, value]) => value !== shown[id]));
    },
    restore(root, typed) {
      for (const [id, value] of Object.entries(typed || {})) {
        const el = find(root, id);
        if (el) el.value = value;
      }
    },
    // After the form's own save, with its answer: the fields, which show what
    // was saved, now stand on the stored record.
    saved(stored) {
      if (!stored || typeof stored !== 'object') return;
      own.saved(key, copy(), stored);
      last = stored;
      shown = draw(stored);
    },
    // The record was deleted elsewhere: the fields keep what they hold and the
    // next save stores them as a new record.
    forget() {
      last = null;
    },
    base: () => baseOf(last, keys),
    stored: () => last,
  };
}
