// Applies snapshot replies in order the way the page does, then compares the
// copy with one made from a single whole reply: the same lists, records,
// order and row ids. Prints one JSON line.
// Usage: node page_copy.mjs MODULE WHOLE REPLY...
import fs from 'node:fs';
import { isDeepStrictEqual } from 'node:util';

const [module, wholeFile, ...replyFiles] = process.argv.slice(2);
const { applySnapshot } = await import(module);
const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));

let copy = { data: null, rowids: null, revision: '' };
const applied = [];
for (const f of replyFiles) {
  const reply = read(f);
  const next = applySnapshot(copy, reply);
  if (!next) {
    console.log(JSON.stringify({ refused: f }));
    process.exit(0);
  }
  applied.push(reply.changes ? { rows: reply.changes.rows.length, gone: reply.changes.gone.length } : 'whole');
  copy = next;
}
const whole = applySnapshot({ data: null, rowids: null, revision: '' }, read(wholeFile));

function firstDifference(a, b) {
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (isDeepStrictEqual(a[key], b[key])) continue;
    if (!Array.isArray(a[key]) || !Array.isArray(b[key])) return `${key}: ${JSON.stringify(a[key])} vs ${JSON.stringify(b[key])}`;
    if (a[key].length !== b[key].length) return `${key}: ${a[key].length} vs ${b[key].length} entries`;
    const i = a[key].findIndex((x, n) => !isDeepStrictEqual(x, b[key][n]));
    return `${key}[${i}]: ${JSON.stringify(a[key][i])} vs ${JSON.stringify(b[key][i])}`;
  }
  return '';
}

const counts = Object.fromEntries(Object.entries(whole.data).filter(([, v]) => Array.isArray(v)).map(([k, v]) => [k, v.length]));
console.log(JSON.stringify({
  applied,
  data: firstDifference(copy.data, whole.data),
  rowids: firstDifference(copy.rowids || {}, whole.rowids || {}),
  revision: copy.revision === whole.revision,
  counts,
}));
