// The spreadsheet library as the worker's bundle runs it: its module text with the
// same rewrites, loaded from memory so no fixed copy is left on disk.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { LIBRARY_MODULE, fixLibraryText } from '../../../tools/xlsx-text-fixes.mjs';

const file = fileURLToPath(import.meta.resolve('@e965/xlsx'));
if (!LIBRARY_MODULE.test(file)) throw new Error(`the spreadsheet library resolves to ${file}, not its ES module`);
const text = fixLibraryText(fs.readFileSync(file, 'utf8'), file);
const XLSX = await import(`data:text/javascript;base64,${Buffer.from(text).toString('base64')}`);

export const { read, write, utils, CFB } = XLSX;
export default XLSX;
