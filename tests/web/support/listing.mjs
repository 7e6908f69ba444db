// Preloaded (--import) when the runner lists a file's tests: every import of
// node:test gets the stand-in that only records what the file declares.
import { register } from 'node:module';
import { isMainThread } from 'node:worker_threads';

const STAND_IN = new URL('./declare-only.mjs', import.meta.url).href;

export async function resolve(specifier, context, next) {
  if (specifier === 'node:test') return { url: STAND_IN, shortCircuit: true };
  return next(specifier, context);
}

// The hooks run on the loader's own thread, which loads this file again.
if (isMainThread) register(import.meta.url);
