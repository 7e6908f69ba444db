// The brand picture the page shows is the page-size copy of the master icon.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServer, openPage, closeBrowser, FakeBridge, snapshotOf } from './support/page.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await closeBrowser(); await server.close(); });

test('the page-size brand copy is the master icon scaled down', async () => {
  const p = await openPage(server, new FakeBridge({ snapshot: snapshotOf() }));
  try {
    await p.page.waitForSelector('.auth-gate-logo');
    const diff = await p.page.evaluate(async () => {
      const load = (src) => new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => reject(new Error('not loaded: ' + src));
        img.src = src;
      });
      const [master, copy] = await Promise.all([load('brand/tandrel-icon.png'), load('brand/tandrel-icon-256.png')]);
      const pixels = (img) => {
        const c = document.createElement('canvas');
        c.width = 64; c.height = 64;
        const g = c.getContext('2d');
        g.imageSmoothingQuality = 'high';
        g.drawImage(img, 0, 0, 64, 64);
        return g.getImageData(0, 0, 64, 64).data;
      };
      const a = pixels(master), b = pixels(copy);
      let sum = 0;
      for (let i = 0; i < a.length; i += 1) sum += Math.abs(a[i] - b[i]);
      return { copy: [copy.naturalWidth, copy.naturalHeight], mean: sum / a.length };
    });
    assert.deepEqual(diff.copy, [256, 256]);
    // Both brought to 64 px they differ by the scalers' rounding (about 5
    // levels per channel); the other icon in the folder differs by 65.
    assert.ok(diff.mean < 12, JSON.stringify(diff));
    // Every brand picture on the page is the copy.
    const brands = await p.page.evaluate(() => Array.from(document.images)
      .filter((img) => img.src.includes('/brand/')).map((img) => [img.className, img.naturalWidth]));
    assert.ok(brands.length > 0);
    for (const [name, width] of brands) assert.equal(width, 256, name);
  } finally { await p.close(); }
});
