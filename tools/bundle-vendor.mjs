// Build step: bundles the component library with the page's adapter into
// OUT_DIR/vendor/components.js and its style sheet into OUT_DIR/vendor/components.css,
// and the one-shot workbook reader into OUT_DIR/vendor/excel-worker.js.
// Usage: node tools/bundle-vendor.mjs OUT_DIR
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LIBRARY_MODULE, fixLibraryText } from './xlsx-text-fixes.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = process.argv[2];
if (!out) {
  console.error('usage: node tools/bundle-vendor.mjs OUT_DIR');
  process.exit(2);
}

let build;
try {
  ({ build } = await import('esbuild'));
} catch {
  console.error('esbuild is not installed: run scripts/setup (npm ci)');
  process.exit(1);
}

// A plugin that loads one of the library's style sheets rewritten by `rewrite`
// (text and path in, text out; it throws when the sheet no longer has what it
// rewrites, so a library update cannot skip it silently).
function rewrittenSheet(name, file, rewrite) {
  return {
    name,
    setup(b) {
      b.onLoad({ filter: new RegExp(`webawesome[\\\\/]dist[\\\\/]styles[\\\\/]${file.replace('.', '\\.')}$`) }, async (args) => {
        const fs = await import('node:fs/promises');
        const text = await fs.readFile(args.path, 'utf8');
        return { contents: rewrite(text, args.path), loader: 'css', resolveDir: path.dirname(args.path) };
      });
    },
  };
}

// The library's layer file also styles its page-layout element with a rule
// whose subject is every element (`wa-page :is(*, …)`), matched on every
// style recalculation; the page has no such element, so only the layer
// order is kept.
const layerOrderOnly = rewrittenSheet('layer-order-only', 'layers.css', (text, file) => {
  const order = text.match(/@layer[^;{]*;/);
  if (!order) throw new Error('no layer order in ' + file);
  return order[0];
});

// The library's native styles give every element's ::before and ::after the
// element's box sizing. A rule for every element's pseudo-elements makes each
// style recalculation resolve two more styles per element (a third of a full
// restyle's time, which every dialog that opens or closes costs); the elements
// keep the rule, and the page's own drawn pseudo-elements say their sizing.
const elementsOnlyBoxSizing = rewrittenSheet('elements-only-box-sizing', 'native.css', (text, file) => {
  const rule = /\*,\s*\*::before,\s*\*::after\s*\{\s*box-sizing:\s*inherit;\s*\}/;
  if (!rule.test(text)) throw new Error('no box-sizing rule for every element in ' + file);
  return text.replace(rule, '* { box-sizing: inherit; }');
});

// Workbooks of our own making, parsed by a waiting reader before any user's file
// arrives, so the library's code is already compiled when one does: one as the
// library writes by default (inline text, stored), one as spreadsheet programs
// save (shared strings, compressed). Rows like a real import's, with a number
// in an ID column and empty cells.
async function warmWorkbooks() {
  const X = await import('@e965/xlsx');
  const rows = [['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注', '颜色']];
  const words = ['可排期', '维修中', '已停用', ''];
  for (let i = 0; i < 100; i += 1) {
    rows.push([`预热设备 ${i}`, `WARM-${String(i).padStart(4, '0')}`, `分组${i % 5}`, i % 3 ? '热门，含电池' : '',
      words[i % words.length], i % 4 ? '' : 700000000 + i, `第 ${i} 台`, i % 2 ? '黑' : '']);
  }
  const book = X.utils.book_new();
  X.utils.book_append_sheet(book, X.utils.aoa_to_sheet(rows), '设备导入');
  return [
    X.write(book, { type: 'base64', bookType: 'xlsx' }),
    X.write(book, { type: 'base64', bookType: 'xlsx', bookSST: true, compression: true }),
  ];
}

const warmBooks = {
  name: 'warm-workbooks',
  setup(b) {
    b.onResolve({ filter: /^warm-workbooks$/ }, () => ({ path: 'warm-workbooks', namespace: 'warm' }));
    b.onLoad({ filter: /.*/, namespace: 'warm' }, async () => ({ contents: `export default ${JSON.stringify(await warmWorkbooks())};`, loader: 'js' }));
  },
};

// The spreadsheet library with its text decoding fixed (see xlsx-text-fixes.mjs).
// The worker must not be built without it.
function fixedLibraryText() {
  let loaded = false;
  return {
    name: 'fixed-library-text',
    setup(b) {
      b.onLoad({ filter: LIBRARY_MODULE }, async (args) => {
        const fs = await import('node:fs/promises');
        loaded = true;
        return { contents: fixLibraryText(await fs.readFile(args.path, 'utf8'), args.path), loader: 'js', resolveDir: path.dirname(args.path) };
      });
      b.onEnd((result) => {
        if (!result.errors.length && !loaded) throw new Error('the spreadsheet library was bundled without its text fixes');
      });
    },
  };
}

const common = { bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', absWorkingDir: root };
try {
  await build({ ...common, entryPoints: ['web/components.js'], outfile: path.join(out, 'vendor/components.js'), format: 'esm', target: 'es2022' });
  await build({ ...common, entryPoints: ['web/components.css'], outfile: path.join(out, 'vendor/components.css'), plugins: [layerOrderOnly, elementsOnlyBoxSizing] });
  await build({ ...common, entryPoints: ['web/excel-worker.js'], outfile: path.join(out, 'vendor/excel-worker.js'), format: 'esm', target: 'es2022', plugins: [warmBooks, fixedLibraryText()] });
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
