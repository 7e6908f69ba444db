// Property tests of the device import's sheet reader and row model: random
// cells of every type the spreadsheet library knows, random lengths and
// Unicode, written to a real workbook and read back the way the worker reads
// it. The reader never throws; a sheet is refused with its text, and every row
// it reads is either accepted or carries its error texts.
import test from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import * as XLSX from './support/xlsx.mjs';
import { answerWorkerRequest, normalizeImportRow, MAX_IMPORT_ROWS } from '../../public/device-import-model.js';

const HEAD = ['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注'];
const STATUSES = new Set(['ready', 'maintenance', 'retired']);
const CHINESE = /[\u4e00-\u9fff]/;

// Text that stresses trimming, separators and Unicode: any code point, the tag
// separators, blanks of every kind, lone surrogates and the status words.
const special = fc.constantFrom(',', '，', ';', '；', '\n', '\r\n', ' ', '\u3000', '\u00a0', '\t', '\u0000',
  '\ud800', '\udfff', '😀', '可排期', '维修中', '已停用', 'ready', '=1+1', '0000123', '设备名称');
const text = fc.oneof(
  fc.string({ unit: 'binary', maxLength: 40 }),
  fc.string({ unit: special, maxLength: 12 }),
  fc.string({ unit: 'grapheme', minLength: 15, maxLength: 300 }),
);

const cell = fc.oneof(
  { arbitrary: fc.constant(undefined), weight: 3 },
  { arbitrary: text, weight: 6 },
  { arbitrary: fc.double().map((v) => ({ t: 'n', v })), weight: 2 },
  { arbitrary: fc.oneof(fc.integer({ min: -1, max: 1e6 }), fc.constantFrom(1e15 - 1, 1e15, 2 ** 53, -0))
    .map((v) => ({ t: 'n', v })), weight: 2 },
  fc.record({ t: fc.constant('n'), v: fc.integer({ min: 0, max: 99999 }), z: fc.constantFrom('00000', '0', '@', '0.00') }),
  fc.boolean().map((v) => ({ t: 'b', v })),
  fc.date({ min: new Date(Date.UTC(1901, 0, 1)), max: new Date(Date.UTC(2200, 0, 1)), noInvalidDate: true })
    .map((v) => ({ t: 'd', v })),
  fc.constantFrom(0x00, 0x07, 0x0f, 0x17, 0x1d, 0x24, 0x2a).map((v) => ({ t: 'e', v })),
  fc.record({ t: fc.constantFrom('n', 's'), v: fc.constantFrom(3, 'x'), f: fc.constantFrom('1+2', 'A1&"x"') }),
);

// A header row: the template's names in some order (some dropped), synonyms, and
// columns the reader ignores; or any text at all.
const header = fc.oneof(
  { arbitrary: fc.shuffledSubarray(HEAD, { minLength: 2 }).chain((names) => fc.constant(
    names.includes(HEAD[0]) && names.includes(HEAD[1]) ? names : [HEAD[0], HEAD[1], ...names])), weight: 5 },
  fc.array(fc.oneof(text, fc.constantFrom('名称', 'SN', 'tags', ' 设备编号(SN) ', '颜色', '')), { maxLength: 9 }),
);

const sheetCase = fc.record({
  head: header,
  rows: fc.array(fc.array(cell, { maxLength: 9 }), { maxLength: 25 }),
  bookType: fc.constantFrom('xlsx', 'xlsx', 'biff8'),
});

function workbookBytes({ head, rows, bookType }) {
  const sheet = XLSX.utils.aoa_to_sheet([]);
  [head, ...rows].forEach((row, r) => row.forEach((value, c) => {
    if (value === undefined) return;
    sheet[XLSX.utils.encode_cell({ r, c })] = typeof value === 'object' ? { ...value } : { t: 's', v: value };
  }));
  const cols = Math.max(1, head.length, ...rows.map((row) => row.length));
  sheet['!ref'] = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows.length, c: cols - 1 } });
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, sheet, '设备');
  return new Uint8Array(XLSX.write(book, { type: 'array', bookType }));
}

function checkRow(row) {
  for (const key of ['name', 'serialNumber', 'group', 'itemId', 'note', 'status']) {
    assert.equal(typeof row[key], 'string', key);
    assert.equal(row[key], row[key].trim(), key);
  }
  assert.ok(Array.isArray(row.tags) && row.tags.every((t) => typeof t === 'string' && t && t === t.trim()));
}

test('a random sheet is refused with its text or read into rows that are accepted or carry their errors', () => {
  fc.assert(fc.property(sheetCase, (c) => {
    let bytes;
    try {
      bytes = workbookBytes(c);
    } catch {
      fc.pre(false); // a value the library cannot write is no input of the reader
    }
    const answer = answerWorkerRequest(XLSX, { buffer: bytes.buffer, sheetName: '设备' });
    if ('error' in answer) {
      // One of the reader's own texts, never a library or engine message.
      assert.equal(typeof answer.error, 'string');
      assert.match(answer.error, CHINESE, answer.error);
      return;
    }
    const { rows, errors, ignored } = answer.result;
    assert.ok(rows.length > 0 && rows.length <= MAX_IMPORT_ROWS);
    assert.ok(Array.isArray(ignored));
    const numbers = rows.map((r) => r.rowNumber);
    numbers.forEach((n, i) => {
      assert.ok(Number.isInteger(n) && n >= 2 && n <= c.rows.length + 1, String(n));
      if (i) assert.ok(n > numbers[i - 1]);
    });
    // Only rows that had a cell somewhere are read.
    for (const n of numbers) assert.ok(c.rows[n - 2].some((v) => v !== undefined), `row ${n} was empty`);
    const errorsOf = new Map(errors.map((e) => [e.rowNumber, e.errors]));
    assert.equal(errorsOf.size, errors.length);
    for (const [n, texts] of errorsOf) {
      assert.ok(numbers.includes(n));
      assert.ok(texts.length > 0 && texts.every((t) => typeof t === 'string' && CHINESE.test(t)), texts.join('|'));
    }
    for (const row of rows) {
      checkRow(row);
      // Accepted: a known status and no texts; anything else has its texts.
      if (!errorsOf.has(row.rowNumber)) assert.ok(STATUSES.has(row.status), row.status);
    }
  }), { numRuns: 150 });
});

test('the row model never throws: a status it does not know or bad tags come back as error texts', () => {
  const values = fc.record({
    name: text, serialNumber: text, group: text, tags: text, status: text, itemId: text, note: text,
  }, { requiredKeys: [] });
  fc.assert(fc.property(values, fc.array(fc.constantFrom('备注 含公式，请粘贴为值'), { maxLength: 2 }), (v, earlier) => {
    const { row, errors } = normalizeImportRow(v, 2, earlier);
    checkRow(row);
    assert.deepEqual(errors.slice(0, earlier.length), earlier);
    const own = errors.slice(earlier.length);
    assert.ok(own.every((t) => CHINESE.test(t)));
    if (!STATUSES.has(row.status)) assert.ok(own.includes('状态应为可排期、维修中或已停用'));
    if (own.length === 0) assert.ok(STATUSES.has(row.status) && row.tags.length <= 12);
  }), { numRuns: 500 });
});
