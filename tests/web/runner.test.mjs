// The page-test runner counts every test a file declares: one its file never
// reported, because the file was cut off at its limit or its process ended
// early, counts as failed; skipped ones are counted apart.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const RUNNER = path.join(HERE, 'support/runner.mjs');
const fixture = (name) => path.join(HERE, 'fixtures/runner', `${name}.fixture.mjs`);

function runner(files) {
  return new Promise((resolve) => {
    // Fifteen seconds a test: the hanging fixture is cut off after a minute.
    execFile(process.execPath, [RUNNER, ...files], { env: { ...process.env, TANDREL_PAGE_TEST_MS: '15000' } },
      (error, stdout) => resolve({ code: error ? error.code : 0, stdout }));
  });
}

test('each file counts every test it declares, and the run adds them up', async () => {
  const names = ['mixed', 'cut', 'exits', 'hook', 'broken'];
  const { code, stdout } = await runner(names.map(fixture));
  const counts = {};
  for (const m of stdout.matchAll(/^== .*\/(\w+)\.fixture\.mjs: (\d+) passed, (\d+) failed, (\d+) skipped/gm)) {
    counts[m[1]] = { pass: Number(m[2]), fail: Number(m[3]), skip: Number(m[4]) };
  }
  const notes = (name) => stdout.split('\n').filter((l) => l.startsWith(`== ${path.relative(process.cwd(), fixture(name))}: `)).slice(1).join('\n');
  const cases = [
    // Skipped and to-do tests are counted apart from passed ones.
    ['mixed', { pass: 1, fail: 1, skip: 2 }, /^$/],
    // The hanging test and the one after it never report: both fail.
    ['cut', { pass: 1, fail: 2, skip: 0 }, /never reported \(2\): cut › hangs \| cut › never reached[^]*cut off after its limit of 60 s/],
    // Every test passed, yet the closing hook failed the process.
    ['hook', { pass: 1, fail: 1, skip: 0 }, /ended with code 1 though no test failed/],
    // Neither listed nor run: the file itself is one failure.
    ['broken', { pass: 0, fail: 1, skip: 0 }, /could not be listed/],
  ];
  for (const [name, want, note] of cases) {
    assert.deepEqual(counts[name], want, name);
    assert.match(notes(name), note, name);
  }
  // A process that ends with success mid-way: the tests it never reached fail.
  // (Whether the first test's report was written before the exit depends on timing.)
  const exits = counts.exits;
  assert.equal(exits.pass + exits.fail + exits.skip, 3);
  assert.ok(exits.fail >= 2, JSON.stringify(exits));
  assert.match(notes('exits'), /never reported \(\d\): [^\n]*never reached/);

  const total = (k) => Number(stdout.match(new RegExp(`^# ${k} (\\d+)$`, 'm'))[1]);
  const sum = (k) => names.reduce((s, n) => s + counts[n][k], 0);
  assert.deepEqual([total('pass'), total('fail'), total('skipped')], [sum('pass'), sum('fail'), sum('skip')]);
  assert.equal(code, 1, 'a run with failures exits 1');
});

test('a run without failures exits 0', async () => {
  const { code, stdout } = await runner([path.join(HERE, 'list-model.test.mjs')]);
  assert.match(stdout, /^# fail 0$/m);
  assert.equal(code, 0);
});

// The C++ suites' share of the closing line: every result line ctest prints
// is read by its status at the line's end, whatever the test's name holds.
test('the ctest counter reads every kind of result line and counts the tests with none as failed', async () => {
  const lines = [
    '  1/9 Test  #1: Store.Opens ......................   Passed    0.51 sec',
    // A parameterised test names its parameter between the name and the dots.
    '  2/9 Test  #2: StoreFaults/ReadOnly.Saves/Folder  # GetParam() = 4-byte object <01-00 00-00> ....   Passed    1.20 sec',
    '  3/9 Test  #3: StoreFaults/ReadOnly.Saves/File  # GetParam() = 4-byte object <02-00 00-00> ....***Skipped   0.88 sec',
    '  4/9 Test  #4: Gui.SignsIn ......................***Failed   54.10 sec',
    // Failed, then passed on its retry: passed, and named.
    '  5/9 Test  #5: Gui.Toasts .......................***Failed   12.00 sec',
    '  5/9 Test  #5: Gui.Toasts .......................   Passed   11.00 sec',
    '  6/9 Test  #6: Load.Nine ........................***Timeout 600.01 sec',
    '  7/9 Test  #7: Crash.Aborts .....................Subprocess aborted***Exception:   2.00 sec',
    // A test whose name reads like a status is still judged by its status.
    '  8/9 Test  #8: Words.Passed .....................***Failed    1.00 sec',
    // Test 9 has no result line: the run was cut short before it ended.
  ];
  const dir = await mkdtemp(path.join(os.tmpdir(), 'count-ctest-'));
  const log = path.join(dir, 'ctest.log');
  await writeFile(log, ['        Start   1: Store.Opens', ...lines, ''].join('\n'));
  const out = await new Promise((resolve, reject) => {
    execFile(path.join(HERE, '../../scripts/count-ctest'), ['9', log], (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
  await rm(dir, { recursive: true });
  const [figures, again] = out.split('\n');
  // passed: 1, 2, 5; skipped: 3; failed: 4, 6, 7, 8 and 9 that never reported.
  assert.equal(figures, '3 1 5');
  assert.equal(again, 'Gui.Toasts');
});
