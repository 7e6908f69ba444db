// The worker's own workbook reader against the spreadsheet library: for random
// workbooks the library writes, and for a few made by hand the way other
// programs save them, it either declines or gives the import model the same
// book, so the model's answer is the same either way.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import fc from 'fast-check';
import * as XLSX from './support/xlsx.mjs';
import { answerWorkerRequest, IMPORT_SHEET, MAX_IMPORT_ROWS } from '../../public/device-import-model.js';
import { prepareWorkbook } from '../../public/workbook-reader.js';

const HEAD = ['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注'];
const UNREADABLE = '无法读取 Excel 文件，请检查文件格式或是否加密';
// The model's own read options, as it passes them.
const READ = {
  type: 'array', cellFormula: true, cellNF: true, cellDates: true, cellHTML: false, bookVBA: false,
  WTF: false, sheetStubs: true, dense: true, sheets: [IMPORT_SHEET, 0], sheetRows: MAX_IMPORT_ROWS + 2,
};

const copy = (bytes) => bytes.slice().buffer;
const pick = (cell) => cell && Object.fromEntries(['t', 'v', 'w', 'z', 'f'].filter((k) => k in cell).map((k) => [k, cell[k]]));

// What the model reads of a sheet: its ranges, merges and every cell's t/v/w/z/f.
function sheetView(sheet) {
  if (!sheet) return sheet;
  const rows = (sheet['!data'] || []).map((line) => (line ? Array.from(line, pick) : line));
  return { ref: sheet['!ref'], fullref: sheet['!fullref'], merges: sheet['!merges'], rows };
}

// Both readers on one file and request; the fast one may decline. Returns whether it accepted.
async function sameAnswer(bytes, request = { open: true }) {
  const fast = await prepareWorkbook(copy(bytes), request);
  if (!fast) return false;
  const mine = answerWorkerRequest(fast, { ...request, buffer: copy(bytes) });
  assert.equal(fast.missed, false);
  const theirs = answerWorkerRequest(XLSX, { ...request, buffer: copy(bytes) });
  assert.deepEqual(mine, theirs);
  if (!request.sheetName) {
    const a = fast.read(null, READ);
    const b = XLSX.read(new Uint8Array(copy(bytes)), READ);
    assert.deepEqual(a.SheetNames, b.SheetNames);
    const name = b.SheetNames.includes(IMPORT_SHEET) ? IMPORT_SHEET : b.SheetNames[0];
    assert.deepEqual(sheetView(a.Sheets[name]), sheetView(b.Sheets[name]));
  }
  return true;
}

// ---- random workbooks written by the library ----

const special = fc.constantFrom('&amp;', '&lt;b&gt;', '&#233;', '&#x1F600;', '_x000D_', '_x0041_', '_x005F_x0041_',
  '\r\n', '\n', ' ', '\u3000', '\u00a0', '\t', '\u0000', '\ud800', '😀', '𠮷', '\u{10FFFF}', '<t>', '"\'', '可排期', '维修中', ' 0012 ', '设备名称');
const text = fc.oneof(
  fc.string({ unit: special, maxLength: 8 }),
  fc.string({ unit: 'grapheme', maxLength: 30 }),
  fc.string({ unit: 'binary', maxLength: 12 }),
);
const plainText = fc.string({ unit: fc.constantFrom('设', '备', 'A', '7', ' ', '-', '，', '热'), minLength: 1, maxLength: 12 });

const cell = fc.oneof(
  { arbitrary: fc.constant(undefined), weight: 3 },
  { arbitrary: text, weight: 6 },
  fc.double({ noNaN: true }).map((v) => ({ t: 'n', v })),
  fc.oneof(fc.integer({ min: -1e6, max: 1e6 }), fc.constantFrom(2 ** 31, 1e15 - 1, 1e15, 2 ** 53, 1234567890123, 0.1, 12.5))
    .map((v) => ({ t: 'n', v })),
  fc.record({ t: fc.constant('n'), v: fc.integer({ min: -99999, max: 99999 }), z: fc.constantFrom('00000', '0', '@', '0.00', '000') }),
  fc.record({ t: fc.constant('s'), v: plainText, z: fc.constantFrom('@', '00000') }),
  fc.boolean().map((v) => ({ t: 'b', v })),
  fc.date({ min: new Date(Date.UTC(1901, 0, 1)), max: new Date(Date.UTC(2200, 0, 1)), noInvalidDate: true }).map((v) => ({ t: 'd', v })),
  fc.constantFrom(0x00, 0x07, 0x0f, 0x17, 0x1d, 0x24, 0x2a).map((v) => ({ t: 'e', v })),
  fc.record({ t: fc.constantFrom('n', 's'), v: fc.constantFrom(3, 'x'), f: fc.constantFrom('1+2', 'A1&"x"', '_xlfn.CONCAT("a",1)') }),
);
const header = fc.oneof(
  { arbitrary: fc.shuffledSubarray(HEAD, { minLength: 2 }).map((n) => [HEAD[0], HEAD[1], ...n.filter((h) => h !== HEAD[0] && h !== HEAD[1])]), weight: 4 },
  fc.array(fc.oneof(cell, fc.constantFrom(...HEAD)), { maxLength: 8 }),
);
const merge = fc.record({ r: fc.nat(6), c: fc.nat(6), h: fc.nat(2), w: fc.integer({ min: 1, max: 2 }) })
  .map(({ r, c, h, w }) => ({ s: { r, c }, e: { r: r + h, c: c + w } }));
const bookCase = fc.record({
  head: header,
  rows: fc.array(fc.option(fc.array(cell, { maxLength: 9 }), { nil: null }), { maxLength: 20 }),
  merges: fc.array(merge, { maxLength: 2 }),
  sheets: fc.constantFrom([IMPORT_SHEET], ['其他', IMPORT_SHEET], ['清单'], ['清单', '其他']),
  sst: fc.boolean(),
  compression: fc.boolean(),
  plainRef: fc.boolean(),
  // Non-ASCII text spelled as references, as workbooks written from Python have it.
  refs: fc.constantFrom(null, null, 'decimal', 'hex'),
});

// The book with every non-ASCII character of its XML parts written as a
// numeric character reference.
function asReferences(bytes, refs) {
  const book = XLSX.CFB.read(bytes, { type: 'array' });
  book.FullPaths.forEach((name, i) => {
    if (!name.endsWith('.xml')) return;
    const entry = book.FileIndex[i];
    const xml = Buffer.from(entry.content).toString('utf8').replace(/[^\0-\x7f]/gu, (c) => {
      const n = c.codePointAt(0);
      return refs === 'hex' ? `&#x${n.toString(16)};` : `&#${n};`;
    });
    entry.content = Buffer.from(xml);
    entry.size = entry.content.length;
  });
  return new Uint8Array(XLSX.CFB.write(book, { type: 'array', fileType: 'zip' }));
}

function writeBook({ head, rows, merges, sheets, sst, compression, plainRef, refs }) {
  const sheet = XLSX.utils.aoa_to_sheet([]);
  [head, ...rows].forEach((row, r) => (row || []).forEach((value, c) => {
    if (value === undefined) return;
    sheet[XLSX.utils.encode_cell({ r, c })] = typeof value === 'object' ? { ...value } : { t: 's', v: value };
  }));
  const cols = Math.max(1, head.length, ...rows.map((row) => (row ? row.length : 0)));
  // A range wider or taller than the cells, as saved files often have.
  sheet['!ref'] = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows.length + (plainRef ? 0 : 3), c: cols - 1 + (plainRef ? 0 : 2) } });
  if (merges.length) sheet['!merges'] = merges;
  const book = XLSX.utils.book_new();
  for (const name of sheets) XLSX.utils.book_append_sheet(book, name === sheets.at(-1) ? sheet : XLSX.utils.aoa_to_sheet([['x']]), name);
  const bytes = new Uint8Array(XLSX.write(book, { type: 'array', bookType: 'xlsx', bookSST: sst, compression }));
  return refs ? asReferences(bytes, refs) : bytes;
}

test('a random workbook gives the model the same answer through either reader, or the fast one declines', async () => {
  let accepted = 0;
  await fc.assert(fc.asyncProperty(bookCase, async (c) => {
    let bytes;
    try {
      bytes = writeBook(c);
    } catch {
      fc.pre(false);
    }
    if (await sameAnswer(bytes)) accepted += 1;
    await sameAnswer(bytes, { sheetName: c.sheets.at(-1) });
    await sameAnswer(bytes, { sheetName: c.sheets[0] });
  }), { numRuns: 200 });
  // Most of these are plain enough that declining them all would be a fault.
  assert.ok(accepted > 20, `accepted ${accepted}`);
});

test('a plain sheet of text and whole numbers is always read by the fast reader, and the same way', async () => {
  const plainCell = fc.oneof(fc.constant(undefined), plainText, fc.integer({ min: 0, max: 2 ** 40 }).map((v) => ({ t: 'n', v })),
    fc.record({ t: fc.constant('n'), v: fc.integer({ min: 0, max: 99999 }), z: fc.constantFrom('00000', '0', '@') }));
  await fc.assert(fc.asyncProperty(
    fc.array(fc.array(plainCell, { maxLength: 8 }), { maxLength: 15 }), fc.boolean(), fc.boolean(), fc.constantFrom(null, 'decimal', 'hex'),
    async (rows, sst, compression, refs) => {
      const bytes = writeBook({ head: HEAD, rows, merges: [], sheets: [IMPORT_SHEET], sst, compression, plainRef: true, refs });
      assert.equal(await sameAnswer(bytes), true);
    },
  ), { numRuns: 100 });
});

test('sheets at and past the row limit are cut and refused the same way', async () => {
  for (const extra of [0, 1, 2, 3, 40]) {
    const rows = [HEAD];
    for (let i = 0; i < MAX_IMPORT_ROWS + extra; i += 1) rows.push([`设备 ${i}`, `SN-${i}`, i % 3 ? '' : '分组', '', '可排期', i % 5 ? '' : 700000 + i, '']);
    const book = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), IMPORT_SHEET);
    for (const sst of [false, true]) {
      const bytes = new Uint8Array(XLSX.write(book, { type: 'array', bookType: 'xlsx', bookSST: sst, compression: sst }));
      assert.equal(await sameAnswer(bytes), true, `${extra} extra rows`);
    }
  }
});

// ---- hand-made files ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (b) => {
  let c = 0xffffffff;
  for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

// A zip of [name, text, {deflate, usize}] parts, stored or deflated, as other programs write them.
function zip(parts) {
  const local = [];
  const central = [];
  let offset = 0;
  for (const [name, content, opt = {}] of parts) {
    const raw = typeof content === 'string' ? Buffer.from(content, 'utf8') : Buffer.from(content);
    const data = opt.deflate ? zlib.deflateRawSync(raw) : raw;
    const usize = opt.usize ?? raw.length;
    const nameBytes = Buffer.from(name, 'latin1');
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(opt.deflate ? 8 : 0, 8);
    head.writeUInt32LE(crc32(raw), 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(usize, 22);
    head.writeUInt16LE(nameBytes.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0);
    dir.writeUInt16LE(20, 4);
    dir.writeUInt16LE(20, 6);
    dir.writeUInt16LE(opt.deflate ? 8 : 0, 10);
    dir.writeUInt32LE(crc32(raw), 16);
    dir.writeUInt32LE(data.length, 20);
    dir.writeUInt32LE(usize, 24);
    dir.writeUInt16LE(nameBytes.length, 28);
    dir.writeUInt32LE(opt.at ?? offset, 42);
    local.push(head, nameBytes, data);
    central.push(dir, nameBytes);
    offset += head.length + nameBytes.length + data.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(parts.length, 8);
  end.writeUInt16LE(parts.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...local, cd, end]));
}

const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const OFFDOC = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG = 'http://schemas.openxmlformats.org/package/2006/relationships';
const TYPES = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>`;
const WORKBOOK = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="${MAIN}" xmlns:r="${OFFDOC}"><bookViews><workbookView xWindow="0" yWindow="0"/></bookViews><sheets><sheet name="${IMPORT_SHEET}" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="191029"/></workbook>`;
const WB_RELS = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="${PKG}"><Relationship Id="rId3" Type="${OFFDOC}/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId2" Type="${OFFDOC}/styles" Target="styles.xml"/><Relationship Id="rId1" Type="${OFFDOC}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`;
const STYLES = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="${MAIN}"><numFmts count="2"><numFmt numFmtId="164" formatCode="00000"/><numFmt numFmtId="165" formatCode="yyyy/m/d"/></numFmts><fonts count="1"><font><sz val="11"/><name val="等线"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"><alignment vertical="center"/></xf><xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>`;
const SST = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="${MAIN}" count="12" uniqueCount="12"><si><t>设备名称</t></si><si><t>设备编号 / SN</t></si><si><t>状态</t></si><si><t>关联商品 ID</t></si><si><r><rPr><b/><sz val="11"/><color theme="1"/><rFont val="等线"/><family val="3"/><charset val="134"/></rPr><t>标签</t></r></si><si><t xml:space="preserve"> 相机 A &amp; B </t></si><si><r><t>富</t></r><r><rPr><i/></rPr><t xml:space="preserve">文本 </t></r><r><t>_x000D_行&#x41;</t></r></si><si><t>维修中</t><rPh sb="0" eb="3"><t>いしゅう</t></rPh><phoneticPr fontId="1"/></si><si><t>SN&lt;7&gt;</t></si><si><t/></si><si><t>已停用</t></si><si><t>&#20013;文</t></si></sst>`;

// A sheet as a spreadsheet program saves it: shared strings, styles, spans.
function sheetXml(rowsXml, extra = '') {
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="${MAIN}" xmlns:r="${OFFDOC}" xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac"><dimension ref="A1:E6"/><sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews><sheetFormatPr defaultRowHeight="14.25" x14ac:dyDescent="0.2"/><sheetData>${rowsXml}</sheetData>${extra}<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>`;
}
const ROWS = `<row r="1" spans="1:5" x14ac:dyDescent="0.2"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c></row>
<row r="2" spans="1:5"><c r="A2" t="s"><v>5</v></c><c r="B2" s="1"><v>42</v></c><c r="C2" t="s"><v>7</v></c><c r="D2"><v>1234567890123</v></c><c r="E2" s="2" t="s"><v>6</v></c></row>
<row r="4" spans="1:5"><c r="A4" t="s"><v>11</v></c><c r="B4" t="s"><v>8</v></c><c r="C4" s="2"/><c r="D4" t="inlineStr"><is><t>内联 &amp;amp;</t></is></c></row>
<row r="6"><c r="A6" t="str"><f>CONCAT("a","b")</f><v>ab</v></c><c r="B6" t="s"><v>9</v></c><c r="C6" t="s"><v>10</v></c><c r="D6" t="b"><v>1</v></c><c r="E6" t="e"><v>#N/A</v></c></row>`;
const parts = (sheet, { deflate = true, sst = SST, styles = STYLES, workbook = WORKBOOK, more = [] } = {}) => zip([
  ['[Content_Types].xml', TYPES, { deflate }],
  ['_rels/.rels', `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="${PKG}"><Relationship Id="rId1" Type="${OFFDOC}/officeDocument" Target="xl/workbook.xml"/></Relationships>`],
  ['xl/workbook.xml', workbook, { deflate }],
  ['xl/_rels/workbook.xml.rels', WB_RELS, { deflate }],
  ['xl/styles.xml', styles, { deflate }],
  ['xl/sharedStrings.xml', sst, { deflate }],
  ['xl/worksheets/sheet1.xml', sheet, { deflate }],
  ...more,
]);

test('files saved by other programs are read by the fast reader exactly as the library reads them', async () => {
  const cases = [
    ['deflated parts, shared strings with rich runs and phonetics, styles', parts(sheetXml(ROWS))],
    ['stored parts', parts(sheetXml(ROWS), { deflate: false })],
    ['a header merge', parts(sheetXml(ROWS, '<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>'))],
    ['a merge below the header', parts(sheetXml(ROWS, '<mergeCells count="1"><mergeCell ref="A4:B6"/></mergeCells>'))],
    ['no dimension', parts(sheetXml(ROWS).replace('<dimension ref="A1:E6"/>', ''))],
    ['a one-cell dimension', parts(sheetXml(ROWS).replace('A1:E6', 'A1'))],
    ['no styles part', parts(sheetXml(ROWS.replaceAll(/ s="\d"/g, '')), { styles: '' })],
  ];
  for (const [name, bytes] of cases) {
    assert.equal(await sameAnswer(bytes), true, name);
  }
  // The fixture's rows reach the model, with the zero-padded number and the trimmed text.
  const { result } = answerWorkerRequest(await prepareWorkbook(copy(cases[0][1]), { open: true }), { buffer: copy(cases[0][1]), open: true });
  assert.deepEqual(result.rows.map((r) => [r.name, r.serialNumber, r.status]), [['相机 A & B', '00042', 'maintenance'], ['中文', 'SN<7>', 'ready'], ['', '', 'retired']]);
  assert.match(result.errors.find((e) => e.rowNumber === 6).errors.join(), /含公式/);
});

test('a damaged or outgrowing stream is refused with the unreadable-file text, without the library', async () => {
  const good = parts(sheetXml(ROWS));
  const at = Buffer.from(good).indexOf('xl/worksheets/sheet1.xml') + 40;
  const corrupt = good.slice();
  corrupt.fill(0xff, at, at + 30);
  const zipOf = (sheet, opt) => zip([
    ['[Content_Types].xml', TYPES], ['xl/workbook.xml', WORKBOOK], ['xl/_rels/workbook.xml.rels', WB_RELS],
    ['xl/styles.xml', STYLES], ['xl/sharedStrings.xml', SST], ['xl/worksheets/sheet1.xml', sheet, opt],
  ]);
  const cases = [
    ['a corrupt deflate stream', corrupt],
    // A small declared size for a stream that inflates to megabytes.
    ['an entry inflating past its declared size', zipOf(sheetXml(ROWS + '<row r="7"></row>'.repeat(200000)), { deflate: true, usize: 4096 })],
    ['an entry inflating to less than its declared size', zipOf(sheetXml(ROWS), { deflate: true, usize: 1 << 20 })],
  ];
  for (const [name, bytes] of cases) {
    const fast = await prepareWorkbook(copy(bytes), { open: true });
    assert.ok(fast, name);
    assert.deepEqual(answerWorkerRequest(fast, { buffer: copy(bytes), open: true }), { error: UNREADABLE }, name);
    assert.deepEqual(answerWorkerRequest(fast, { buffer: copy(bytes), sheetName: IMPORT_SHEET }), { error: UNREADABLE }, name);
    assert.equal(fast.missed, false, name);
  }
});

test('files the fast reader cannot vouch for are left to the library', async () => {
  const good = parts(sheetXml(ROWS));
  const zipOf = (extra, sheetOpt) => zip([
    ['[Content_Types].xml', TYPES], ['xl/workbook.xml', WORKBOOK], ['xl/_rels/workbook.xml.rels', WB_RELS],
    ['xl/styles.xml', STYLES], ['xl/sharedStrings.xml', SST], ['xl/worksheets/sheet1.xml', sheetXml(ROWS), sheetOpt], ...extra,
  ]);
  const cases = [
    ['a truncated file', good.slice(0, good.length - 300)],
    ['an entry declaring a huge size', zipOf([], { usize: 0x7ffffff0, deflate: true })],
    // Two entries claiming the same bytes.
    ['overlapping entries', zipOf([['xl/worksheets/sheet2.xml', sheetXml(ROWS), { at: 0 }]])],
    ['a date-formatted number', parts(sheetXml(ROWS.replace('<c r="D2">', '<c r="D2" s="3">')))],
    ['a two-decimal format', parts(sheetXml(ROWS.replace('<c r="D2">', '<c r="D2" s="4">')))],
    ['a shared formula', parts(sheetXml(ROWS.replace('<f>CONCAT("a","b")</f>', '<f t="shared" ref="A6:A7" si="0">CONCAT("a","b")</f>')))],
    ['a cell without its address', parts(sheetXml(ROWS.replace('<c r="B4" t="s">', '<c t="s">')))],
    ['a shared string past the table', parts(sheetXml(ROWS.replace('<v>11</v>', '<v>99</v>')))],
    ['a hyperlink', parts(sheetXml(ROWS, '<hyperlinks><hyperlink ref="A2" r:id="rId1"/></hyperlinks>'))],
    ['an OLE file', new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, ...new Array(600).fill(0)])],
  ];
  for (const [name, bytes] of cases) {
    assert.equal(await prepareWorkbook(copy(bytes), { open: true }), null, name);
  }
  // Where the library can read them, it still does, as before.
  const { result } = answerWorkerRequest(XLSX, { buffer: copy(cases[3][1]), open: true });
  assert.match(result.errors.find((e) => e.rowNumber === 2).errors.join(), /日期/);
  // Not an ArrayBuffer, or past the size limit: the library's checks answer.
  assert.equal(await prepareWorkbook(new Uint8Array(good), { open: true }), null);
  assert.equal(await prepareWorkbook(new ArrayBuffer(10 * 1024 * 1024 + 1), { open: true }), null);
});

// ---- character references ----

const fieldsOf = (rows) => rows.map((r) => [r.name, r.serialNumber, r.group, r.tags, r.status, r.itemId, r.note]);

test('a workbook written from Python keeps its emoji and Extension B characters through either reader and the model', async () => {
  // Every non-ASCII character of its cells is a decimal reference; see fixtures/openpyxl_references.py.
  const bytes = new Uint8Array(fs.readFileSync(new URL('./fixtures/openpyxl-references.xlsx', import.meta.url)));
  assert.equal(await sameAnswer(bytes), true);
  const { result } = answerWorkerRequest(await prepareWorkbook(copy(bytes), { open: true }), { buffer: copy(bytes), open: true });
  assert.deepEqual(result.sheets, ['设备导入', '📷 清单']);
  assert.deepEqual(fieldsOf(result.rows), [
    ['📷 富士 X-T5', 'CAM-𠮷-001', '相机 📦', ['热门🔥', '𠮷野家'], 'ready', 'ID-😀1', '备注 🎞️ 𠮷野家 𩸽'],
    ['𠮷野家 灯', '💡-0002', '𩸽', ['🏷️'], 'maintenance', '', '边界 \u{10000} \u{10FFFD}'],
    ['手机 📱', 'PH-0003', '', [], '😀 可排期', '', ''],
  ]);
  assert.deepEqual(result.errors, [{ rowNumber: 4, errors: ['状态应为可排期、维修中或已停用'], fields: ['status'] }]);
  assert.deepEqual(result.ignored, ['𠮷 颜色']);
  // Its other sheet holds a link, so the library reads it, to the same characters.
  const other = { sheetName: '📷 清单' };
  assert.equal(await prepareWorkbook(copy(bytes), other), null);
  const theirs = answerWorkerRequest(XLSX, { ...other, buffer: copy(bytes) });
  assert.deepEqual(fieldsOf(theirs.result.rows), [['𠮷 三脚架', 'TRI-😀', '', [], 'ready', '', '']]);
});

test('numeric references in shared, rich, inline and result text and in sheet names name their character, through either reader', async () => {
  const sst = `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="${MAIN}" count="8" uniqueCount="8"><si><t>设备名称</t></si><si><t>设备编号 / SN</t></si><si><t>分组</t></si><si><t>标签</t></si><si><t>备注</t></si>`
    + '<si><t>&#x1F4F7; 富士 X-T5</t></si>'
    + '<si><r><t>&#134071;</t></r><r><rPr><b/></rPr><t xml:space="preserve">野家，&#x2000b;</t></r></si>'
    + '<si><t>&#65535;|&#65536;|&#x10FFFF;|&#x110000;|&#99999999999;</t></si></sst>';
  const rows = '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c></row>'
    + '<row r="2"><c r="A2" t="s"><v>5</v></c><c r="B2" t="inlineStr"><is><t>&#x1f4a1;-&#134071;</t></is></c>'
    + '<c r="C2" t="str"><v>&#128230; &amp;lt;相机&amp;gt;</v></c><c r="D2" t="s"><v>6</v></c><c r="E2" t="s"><v>7</v></c></row>';
  const workbook = WORKBOOK.replace(`name="${IMPORT_SHEET}"`, 'name="&#x1F4F7;&#35774;&#22791;"');
  const bytes = parts(sheetXml(rows).replace('A1:E6', 'A1:E2'), { sst, workbook });
  assert.equal(await sameAnswer(bytes), true);
  const { result } = answerWorkerRequest(await prepareWorkbook(copy(bytes), { open: true }), { buffer: copy(bytes), open: true });
  assert.deepEqual(result.sheets, ['📷设备']);
  // A reference past U+10FFFF names no character and stays as written; a result's text is decoded once.
  assert.deepEqual(fieldsOf(result.rows), [
    ['📷 富士 X-T5', '💡-𠮷', '📦 &lt;相机&gt;', ['𠮷野家', '\u{2000B}'], 'ready', '', '\uFFFF|\u{10000}|\u{10FFFF}|&#x110000;|&#99999999999;'],
  ]);
});
