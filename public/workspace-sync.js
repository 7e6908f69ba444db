// The page's copy of the workspace kept up to date from "snapshot" replies
// asked with `since`: a whole reply replaces the copy; a reply of changes
// replaces, drops and inserts records by row id, so each list keeps the
// store's row order and the copy equals what a whole reply would hold.
// Lists no change touched keep their identity, so caches built on them stay.

// Index of `id` in the ascending `ids`, or -1.
function find(ids, id) {
  let lo = 0;
  let hi = ids.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (ids[mid] === id) return mid;
    if (ids[mid] < id) lo = mid + 1; else hi = mid - 1;
  }
  return -1;
}

function mergeKind(ids, list, dropped, incoming) {
  const nextIds = [];
  const nextList = [];
  let j = 0;
  for (let i = 0; i < ids.length; i += 1) {
    while (j < incoming.length && incoming[j][0] < ids[i]) {
      nextIds.push(incoming[j][0]);
      nextList.push(incoming[j][1]);
      j += 1;
    }
    if (dropped.has(ids[i])) continue;
    nextIds.push(ids[i]);
    nextList.push(list[i]);
  }
  for (; j < incoming.length; j += 1) {
    nextIds.push(incoming[j][0]);
    nextList.push(incoming[j][1]);
  }
  return [nextIds, nextList];
}

// A revision is "epoch.changes.version": the store connection it counts on,
// its count of changes, and the count of commits made by other connections.
// Both counts only grow, so two revisions of one epoch are ordered.
function position(revision) {
  const m = /^([^.]+)\.(\d+)\.(\d+)$/.exec(typeof revision === 'string' ? revision : '');
  return m ? { epoch: m[1], changes: BigInt(m[2]), version: BigInt(m[3]) } : null;
}

// True when `revision` names a state older than `than`; false when it is the
// same, newer, or the two cannot be compared.
function older(revision, than) {
  const a = position(revision);
  const b = position(than);
  if (!a || !b || a.epoch !== b.epoch) return false;
  if (a.version !== b.version) return a.version < b.version;
  return a.changes < b.changes;
}

// `held`: { data, rowids, revision } as last answered. Answers the next
// { data, rowids, revision }, or null when a reply of changes does not start
// where `held` stands (the caller then asks again). A whole reply older than
// `held` (two asks crossed and the older answer came last) leaves it as it is,
// with row ids or without (a bound window's cut has none).
export function applySnapshot(held, reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return { data: null, rowids: null, revision: '' };
  const revision = typeof reply.revision === 'string' ? reply.revision : '';
  const { changes } = reply;
  if (!changes || typeof changes !== 'object') {
    if (held && held.data && older(revision, held.revision)) {
      return { data: held.data, rowids: held.rowids ?? null, revision: held.revision };
    }
    const data = { ...reply };
    const rowids = data.rowids && typeof data.rowids === 'object' ? data.rowids : null;
    delete data.rowids;
    delete data.revision;
    return { data, rowids, revision };
  }
  if (!held || !held.rowids || !held.data || !held.revision || held.revision !== reply.since) return null;
  const rows = Array.isArray(changes.rows) ? changes.rows : [];
  const gone = Array.isArray(changes.gone) ? changes.gone : [];
  const dropped = new Set(gone);
  const byKind = new Map();
  for (const [id, kind, body] of rows) {
    dropped.add(id);
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push([id, body]);
  }
  const data = { ...held.data };
  const rowids = { ...held.rowids };
  const kinds = new Set([...Object.keys(rowids), ...byKind.keys()]);
  for (const kind of kinds) {
    const ids = rowids[kind] || [];
    const incoming = byKind.get(kind) || [];
    let touched = incoming.length > 0;
    for (const id of dropped) {
      if (touched) break;
      touched = find(ids, id) >= 0;
    }
    if (!touched) continue;
    const list = Array.isArray(data[kind]) ? data[kind] : [];
    [rowids[kind], data[kind]] = mergeKind(ids, list, dropped, incoming);
  }
  for (const [key, value] of Object.entries(reply)) {
    if (key !== 'changes' && key !== 'revision' && key !== 'since') data[key] = value;
  }
  return { data, rowids, revision };
}
