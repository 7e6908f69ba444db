// Build step: bundles the component library with the page's adapter into
// OUT_DIR/vendor/components.js and its style sheet into OUT_DIR/vendor/components.css,
// and the one-shot workbook reader into OUT_DIR/vendor/excel-worker.js.
// Usage: node tools/bundle-vendor.mjs OUT_DIR
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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

const common = { bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', absWorkingDir: root };
try {
  await build({ ...common, entryPoints: ['web/components.js'], outfile: path.join(out, 'vendor/components.js'), format: 'esm', target: 'es2022' });
  await build({ ...common, entryPoints: ['web/components.css'], outfile: path.join(out, 'vendor/components.css') });
  await build({ ...common, entryPoints: ['web/excel-worker.js'], outfile: path.join(out, 'vendor/excel-worker.js'), format: 'esm', target: 'es2022' });
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
