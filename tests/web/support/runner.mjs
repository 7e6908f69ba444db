// Runs the page-test files side by side, each in its own node process, and
// counts every test they declare: a test that never reported, because its
// file was cut off or its process died, counts as failed.
//
//   node tests/web/support/runner.mjs [FILE...]     (default: tests/web/*.test.mjs)
//
// Every file is first listed (its tests declared, none run), then each runs,
// those declaring most tests first, with a limit sized for it: four minutes
// for every test it declares and four more for its start and hooks. The bound only ends a hung file: with the machine
// loaded ten times over its cores, every file ended within a quarter of it.
// Ends with "# pass N", "# fail N" and "# skipped N" lines; exits 1 when
// anything failed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEB = path.dirname(HERE);
const LISTING = path.join(HERE, 'listing.mjs');
const EVENTS = path.join(HERE, 'events.mjs');
// TANDREL_PAGE_TEST_MS: a shorter budget, for the runner's own tests.
const PER_TEST_MS = Number(process.env.TANDREL_PAGE_TEST_MS) || 240000;
// How long a file may take to declare its tests: it runs only imports, so
// one that takes this long is broken, not slow.
const LIST_MS = 600000;
// The limit of a file that could not be listed: as for thirty tests.
const UNLISTED_TESTS = 30;
// After the polite stop, the time a cut-off file gets before it is killed.
const GRACE_MS = 10000;

function run(argv, { env = {}, limit }) {
  return new Promise((resolve) => {
    // Run under node's own test runner (as the runner's tests do), the child
    // would otherwise talk that runner's protocol instead of reporting.
    const { NODE_TEST_CONTEXT, ...inherited } = process.env;
    const child = spawn(process.execPath, argv, { env: { ...inherited, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let cut = false;
    let kill = null;
    const stop = setTimeout(() => {
      cut = true;
      child.kill('SIGTERM');
      kill = setTimeout(() => child.kill('SIGKILL'), GRACE_MS);
    }, limit);
    child.on('close', (code, signal) => {
      clearTimeout(stop);
      clearTimeout(kill);
      resolve({ code, signal, cut, output });
    });
  });
}

function scratch(name) {
  return path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-pages-')), name);
}

// The tests a file declares, or null when the file cannot even be listed.
async function declared(file) {
  const out = scratch('declared.json');
  const r = await run(['--import', LISTING, file], { env: { TANDREL_DECLARED_OUT: out }, limit: LIST_MS });
  try {
    return r.code === 0 ? JSON.parse(fs.readFileSync(out, 'utf8')) : null;
  } catch {
    return null;
  } finally {
    fs.rmSync(path.dirname(out), { recursive: true, force: true });
  }
}

// Runs one file; answers its counts and the text to show for it.
async function runFile(file, tests) {
  const started = Date.now();
  const limit = PER_TEST_MS * ((tests ? tests.length : UNLISTED_TESTS) + 1);
  const out = scratch('events.jsonl');
  const r = await run([
    '--test-reporter=spec', '--test-reporter-destination=stdout',
    `--test-reporter=${EVENTS}`, `--test-reporter-destination=${out}`, file,
  ], { limit });
  let results = [];
  try {
    results = fs.readFileSync(out, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch { /* no line written: nothing reported */ }
  fs.rmSync(path.dirname(out), { recursive: true, force: true });

  const counts = { pass: 0, fail: 0, skip: 0 };
  const notes = [];
  if (tests) {
    // Each declared test takes the first unused result of its name.
    const byName = new Map();
    for (const result of results) {
      if (!byName.has(result.name)) byName.set(result.name, []);
      byName.get(result.name).push(result);
    }
    const unreported = [];
    for (const t of tests) {
      const result = (byName.get(t.name) || []).shift();
      if (result) counts[result.outcome] += 1;
      else unreported.push(t.name);
    }
    counts.fail += unreported.length;
    if (unreported.length) notes.push(`never reported (${unreported.length}): ${unreported.join(' | ')}`);
  } else {
    for (const result of results) counts[result.outcome] += 1;
    notes.push('could not be listed: its tests are counted as they report');
  }
  if (r.cut) notes.push(`cut off after its limit of ${Math.round(limit / 1000)} s`);
  if ((r.cut || r.code !== 0 || r.signal !== null) && counts.fail === 0) {
    // No test failed, yet the process did: a hook, the file itself, or the cut.
    counts.fail += 1;
    notes.push(`the process ended with ${r.signal || 'code ' + r.code} though no test failed`);
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const rel = path.relative(process.cwd(), file);
  const head = `== ${rel}: ${counts.pass} passed, ${counts.fail} failed, ${counts.skip} skipped in ${seconds} s`;
  return { counts, text: [head, r.output.trimEnd(), ...notes.map((n) => `== ${rel}: ${n}`)].filter(Boolean).join('\n') };
}

async function main() {
  const args = process.argv.slice(2).map((f) => path.resolve(f));
  const files = args.length ? args : fs.readdirSync(WEB).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(WEB, f));
  const width = Math.max(1, os.availableParallelism() - 1);
  const total = { pass: 0, fail: 0, skip: 0 };
  const pool = async (items, each) => {
    const queue = [...items];
    const worker = async () => { for (let item = queue.shift(); item; item = queue.shift()) await each(item); };
    await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
  };
  // Every file is listed first, and the files declaring most tests start
  // first: a long file started last would leave the run waiting on it alone.
  const listed = new Map();
  await pool(files, async (file) => { listed.set(file, await declared(file)); });
  const size = (file) => (listed.get(file) ? listed.get(file).length : UNLISTED_TESTS);
  const order = [...files].sort((a, b) => size(b) - size(a));
  await pool(order, async (file) => {
    const { counts, text } = await runFile(file, listed.get(file));
    for (const k of Object.keys(total)) total[k] += counts[k];
    process.stdout.write(text + '\n');
  });
  process.stdout.write(`# files ${files.length}\n# pass ${total.pass}\n# fail ${total.fail}\n# skipped ${total.skip}\n`);
  process.exitCode = total.fail === 0 ? 0 : 1;
}

await main();
