// An open form over one stored record, while the record changes elsewhere
// (another window, a cloud pull): a field the user has not touched takes the
// newest stored value, a typed one keeps what was typed. Its save carries
// `base`, the stored members the form stands on, and the back end refuses the
// save when the record moved on since (the page has not reloaded yet).

// The back end's refusal of such a save.
export const STALE_RECORD = '记录已被其他窗口修改，请刷新后重试';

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

// `record()` answers the stored record from the page's copy (undefined while
// there is none); `fields` maps a field id to the text it shows for a record
// (for a record still missing too); `keys` are the members the save writes.
export function followRecord({ record, fields, keys }) {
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
    base: () => baseOf(last, keys),
    stored: () => last,
  };
}
