// Stands in for node:test while the runner lists a file's tests: declaring a
// test records its name and runs nothing, so a listing starts no server, no
// browser and no hook. The names go to the file named by TANDREL_DECLARED_OUT.
import fs from 'node:fs';

const declared = [];
const trail = [];
let skipping = 0;

// The forms node:test accepts: (name, options, fn), (name, fn), (options, fn), (fn).
function parse(args) {
  let [name, options, fn] = args;
  if (typeof name === 'function') [name, options, fn] = [undefined, {}, name];
  else if (name !== null && typeof name === 'object') [name, options, fn] = [undefined, name, options];
  if (typeof options === 'function') [options, fn] = [{}, options];
  options = options || {};
  if (name === undefined) name = (fn && fn.name) || '<anonymous>';
  return { name: String(name), skip: !!(options.skip || options.todo), fn };
}

function declare(args, skip = false) {
  const t = parse(args);
  declared.push({ name: [...trail, t.name].join(' › '), skip: skip || t.skip || skipping > 0 });
}

function group(args, skip = false) {
  const t = parse(args);
  const skipped = skip || t.skip;
  trail.push(t.name);
  if (skipped) skipping += 1;
  try {
    if (typeof t.fn === 'function') t.fn({ name: t.name });
  } finally {
    trail.pop();
    if (skipped) skipping -= 1;
  }
}

export function test(...args) { declare(args); }
test.skip = (...args) => declare(args, true);
test.todo = (...args) => declare(args, true);
test.only = test;
export function describe(...args) { group(args); }
describe.skip = (...args) => group(args, true);
describe.todo = (...args) => group(args, true);
describe.only = describe;
export const it = test;
export const suite = describe;
const hook = () => {};
export { hook as before, hook as after, hook as beforeEach, hook as afterEach };
Object.assign(test, { test, it, describe, suite, before: hook, after: hook, beforeEach: hook, afterEach: hook });
export default test;

process.on('exit', () => {
  if (process.env.TANDREL_DECLARED_OUT) fs.writeFileSync(process.env.TANDREL_DECLARED_OUT, JSON.stringify(declared));
});
