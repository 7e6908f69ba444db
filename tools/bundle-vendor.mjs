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

// The library's layer file also styles its page-layout element with a rule
// whose subject is every element (`wa-page :is(*, …)`), matched on every
// style recalculation; the page has no such element, so only the layer
// order is kept.
const layerOrderOnly = {
  name: 'layer-order-only',
  setup(b) {
    b.onLoad({ filter: /webawesome[\\/]dist[\\/]styles[\\/]layers\.css$/ }, async (args) => {
      const fs = await import('node:fs/promises');
      const text = await fs.readFile(args.path, 'utf8');
      const order = text.match(/@layer[^;{]*;/);
      if (!order) throw new Error('no layer order in ' + args.path);
      return { contents: order[0], loader: 'css' };
    });
  },
};

const common = { bundle: true, minify: true, legalComments: 'none', logLevel: 'warning', absWorkingDir: root };
try {
  await build({ ...common, entryPoints: ['web/components.js'], outfile: path.join(out, 'vendor/components.js'), format: 'esm', target: 'es2022' });
  await build({ ...common, entryPoints: ['web/components.css'], outfile: path.join(out, 'vendor/components.css'), plugins: [layerOrderOnly] });
  await build({ ...common, entryPoints: ['web/excel-worker.js'], outfile: path.join(out, 'vendor/excel-worker.js'), format: 'esm', target: 'es2022' });
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
