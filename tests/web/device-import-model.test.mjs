import test from 'node:test';
import assert from 'node:assert/strict';
import * as XLSX from './support/xlsx.mjs';
import {
  importColumnMap, normalizeImportRow, readDeviceSheet, answerWorkerRequest, mergeImportResults, messageField,
  checkImportFileName, checkWorkbookMagic, MAX_IMPORT_BYTES,
} from '../../public/device-import-model.js';
import { parseDeviceTags, filterDevices, deviceGroups, deviceTags, isJpegDataUrl } from '../../public/device-model.js';

// A workbook from rows of cells; a cell is a plain value or a SheetJS cell object.
function workbook(sheets, bookType = 'xlsx') {
  const book = XLSX.utils.book_new();
  for (const [name, rows, extra] of sheets) {
    const sheet = XLSX.utils.aoa_to_sheet([]);
    rows.forEach((row, r) => row.forEach((value, c) => {
      if (value === undefined) return;
      const cell = value !== null && typeof value === 'object' && !(value instanceof Date)
        ? value : { t: typeof value === 'number' ? 'n' : 's', v: value };
      sheet[XLSX.utils.encode_cell({ r, c })] = cell;
    }));
    const cols = Math.max(1, ...rows.map((row) => row.length));
    sheet['!ref'] = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: Math.max(0, rows.length - 1), c: cols - 1 } });
    Object.assign(sheet, extra || {});
    XLSX.utils.book_append_sheet(book, sheet, name);
  }
  return new Uint8Array(XLSX.write(book, { type: 'array', bookType }));
}

const HEAD = ['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注'];

// Drops the result the writer leaves on a formula without a value, so the cell holds the
// bare formula, as workbooks written by scripts often do.
function bareFormulas(bytes) {
  const zip = XLSX.CFB.read(bytes, { type: 'array' });
  zip.FullPaths.forEach((path, i) => {
    if (!/worksheets\/sheet\d+\.xml$/.test(path)) return;
    const entry = zip.FileIndex[i];
    const xml = Buffer.from(entry.content).toString()
      .replace(/<c r="([A-Z]+\d+)" t="e"><f>([^<]*)<\/f><\/c>/g, '<c r="$1"><f>$2</f></c>');
    entry.content = Buffer.from(xml);
    entry.size = entry.content.length;
  });
  return new Uint8Array(XLSX.CFB.write(zip, { type: 'array', fileType: 'zip' }));
}

test('headers map through their synonyms; unknown ones are listed, repeats and missing keys fail', () => {
  assert.deepEqual(importColumnMap(['名称', ' 设备编号(SN) ', '', '颜色', '* 设备分组', 'Tags']),
    { columns: { 0: 'name', 1: 'serialNumber', 4: 'group', 5: 'tags' }, ignored: ['颜色'] });
  assert.deepEqual(importColumnMap(['设备名', '设备编号（SN）']).columns, { 0: 'name', 1: 'serialNumber' });
  assert.throws(() => importColumnMap(['名称', '设备名称', '编号']), { message: '表头重复：设备名称' });
  assert.throws(() => importColumnMap(['名称', '备注']), /第一行需要“设备名称”和“设备编号 \/ SN”表头/);
});

test('rows normalise status words and tags', () => {
  const cases = [
    [{}, 'ready', []],
    [{ status: '空闲' }, 'ready', []],
    [{ status: '维修' }, 'maintenance', []],
    [{ status: 'retired' }, 'retired', []],
    [{ status: 'Ready' }, 'Ready', ['状态应为可排期、维修中或已停用']],
  ];
  for (const [values, status, errors] of cases) {
    const got = normalizeImportRow({ name: ' 相机 ', serialNumber: 'A1', ...values }, 2);
    assert.equal(got.row.status, status, JSON.stringify(values));
    assert.deepEqual(got.errors, errors);
    assert.equal(got.row.name, '相机');
  }
  const tooMany = normalizeImportRow({ tags: Array.from({ length: 13 }, (_, i) => `t${i}`).join(',') }, 3, ['earlier']);
  assert.deepEqual(tooMany.row.tags, []);
  assert.deepEqual(tooMany.errors, ['earlier', '每台设备最多 12 个标签']);
});

test('tags split on every separator and keep the first spelling once', () => {
  assert.deepEqual(parseDeviceTags('热门, 热门，全画幅;含电池；\n HOT\r\nhot'), ['热门', '全画幅', '含电池', 'HOT']);
  assert.deepEqual(parseDeviceTags(''), []);
  assert.equal(parseDeviceTags(Array.from({ length: 12 }, (_, i) => `t${i}`).join('，')).length, 12);
  assert.throws(() => parseDeviceTags('一二三四五六七八九十一二三四五六七八九十一'), { message: '每个标签最多 20 字' });
  assert.deepEqual(parseDeviceTags('一二三四五六七八九十一二三四五六七八九十'), ['一二三四五六七八九十一二三四五六七八九十']);
});

test('device filters combine group, tag, status and query', () => {
  const devices = [
    { id: 1, name: 'Canon R6', serialNumber: 'C-1', group: '相机', tags: ['全画幅', '热门'], status: 'ready', note: '' },
    { id: 2, name: '镜头 50mm', serialNumber: 'L-2', group: '镜头', tags: ['热门'], status: 'maintenance', note: '有划痕' },
    { id: 3, name: '补光灯', serialNumber: 'G-3', group: '', tags: [], status: 'retired' },
  ];
  const ids = (f) => filterDevices(devices, f).map((d) => d.id);
  assert.deepEqual(ids({}), [1, 2, 3]);
  assert.deepEqual(ids({ group: 'ungrouped' }), [3]);
  assert.deepEqual(ids({ group: 'group:镜头' }), [2]);
  assert.deepEqual(ids({ tag: '热门' }), [1, 2]);
  assert.deepEqual(ids({ tag: '热' }), []);
  assert.deepEqual(ids({ status: 'retired' }), [3]);
  assert.deepEqual(ids({ query: ' 划痕 ' }), [2]);
  assert.deepEqual(ids({ query: 'canon' }), [1]);
  assert.deepEqual(ids({ query: '全画幅', tag: '热门' }), [1]);
  assert.deepEqual(deviceGroups(devices), ['镜头', '相机'].sort(new Intl.Collator('zh-CN').compare));
  assert.deepEqual(deviceTags(devices), ['全画幅', '热门'].sort(new Intl.Collator('zh-CN').compare));
  assert.equal(isJpegDataUrl('data:image/jpeg;base64,/9j/AA=='), true);
  assert.equal(isJpegDataUrl('data:image/jpeg;base64,/9j/AA=="><img'), false);
  assert.equal(isJpegDataUrl('data:image/png;base64,AAAA'), false);
});

test('the sheet reader keeps text serials, refuses formulas, dates and error cells', () => {
  const buffer = workbook([['设备导入', [
    ['名称', '设备编号(SN)', '标签', '状态', '商品ID', '备注', '颜色'],
    ['相机', { t: 'n', v: 123, z: '00000' }, '热门, 热门，全画幅', '', { t: 'n', v: 4567 }, 'ok', '黑'],
    ['镜头', { t: 'n', v: 123 }, '', '维修中', '', '', ''],
    [undefined, undefined, undefined, undefined, undefined, { t: 'n', v: 3, f: '1+2' }],
    [],
    ['灯', { t: 'n', v: 1.5 }, '', '', { t: 'n', v: 1e15 }, { t: 'd', v: new Date(Date.UTC(2026, 0, 2)) }],
    ['错误', { t: 'e', v: 0x07 }, '', 'Ready'],
    [undefined, undefined, undefined, undefined, undefined, undefined, '只有忽略列'],
  ]]]);
  const got = readDeviceSheet(XLSX, buffer, '设备导入');
  assert.deepEqual(got.ignored, ['颜色']);
  assert.deepEqual(got.rows.map((r) => [r.rowNumber, r.name, r.serialNumber, r.itemId, r.status, r.tags.join('|')]), [
    [2, '相机', '00123', '4567', 'ready', '热门|全画幅'],
    [3, '镜头', '123', '', 'maintenance', ''],
    [4, '', '', '', 'ready', ''],
    [6, '灯', '', '', 'ready', ''],
    [7, '错误', '', '', 'Ready', ''],
  ]);
  assert.deepEqual(got.errors, [
    { rowNumber: 4, errors: ['备注 含公式，请粘贴为值'], fields: ['note'] },
    { rowNumber: 6, errors: ['设备编号(SN) 数字过长或不是整数，请在 Excel 中用文本填写', '商品ID 数字过长或不是整数，请在 Excel 中用文本填写', '备注 被识别为日期，请改为文本'], fields: ['serialNumber', 'itemId', 'note'] },
    { rowNumber: 7, errors: ['设备编号(SN) 是 Excel 错误值', '状态应为可排期、维修中或已停用'], fields: ['serialNumber', 'status'] },
  ]);
});

// Tag texts repeat down a sheet; each row still gets its own verdict, whatever
// the row before it with the same text got.
test('rows repeating a tag text each carry its tags or its fault', () => {
  const many = Array.from({ length: 13 }, (_, i) => `t${i}`).join(',');
  const buffer = workbook([['s', [
    HEAD,
    ['a', 'S1', '', '甲，乙'],
    ['b', 'S2', '', many, '坏'],
    ['c', 'S3', '', '甲，乙'],
    ['d', 'S4', '', many],
    ['e', 'S5', '', '甲,乙,甲'],
  ]]]);
  const got = readDeviceSheet(XLSX, buffer, 's');
  assert.deepEqual(got.rows.map((r) => [r.serialNumber, r.tags]), [
    ['S1', ['甲', '乙']], ['S2', []], ['S3', ['甲', '乙']], ['S4', []], ['S5', ['甲', '乙']],
  ]);
  assert.deepEqual(got.errors, [
    { rowNumber: 3, errors: ['状态应为可排期、维修中或已停用', '每台设备最多 12 个标签'], fields: ['status', 'tags'] },
    { rowNumber: 5, errors: ['每台设备最多 12 个标签'], fields: ['tags'] },
  ]);
  assert.notEqual(got.rows[0].tags, got.rows[2].tags);
});

test('every formula cell is refused, whether or not the file keeps its result', () => {
  const buffer = bareFormulas(workbook([['s', [
    HEAD,
    ['相机', 'SN-1', '', '', '', '', { t: 's', v: '有结果', f: 'A2&B2' }],
    ['镜头', 'SN-2', '', '', '', '', { t: 'n', f: 'A3&B3' }],
    ['灯', { t: 'n', f: 'ROW()' }],
  ]]]));
  assert.match(Buffer.from(XLSX.CFB.read(buffer, { type: 'array' }).FileIndex
    .find((e) => e.name === 'sheet1.xml').content).toString(), /<c r="G3"><f>A3&amp;B3<\/f><\/c>/);
  const got = readDeviceSheet(XLSX, buffer, 's');
  assert.deepEqual(got.errors, [
    { rowNumber: 2, errors: ['备注 含公式，请粘贴为值'], fields: ['note'] },
    { rowNumber: 3, errors: ['备注 含公式，请粘贴为值'], fields: ['note'] },
    { rowNumber: 4, errors: ['设备编号 / SN 含公式，请粘贴为值'], fields: ['serialNumber'] },
  ]);
  assert.deepEqual(got.rows.map((r) => [r.name, r.serialNumber, r.note]), [['相机', 'SN-1', ''], ['镜头', 'SN-2', ''], ['灯', '', '']]);
});

test('sheet limits: 5000 rows load, one more fails; wide sheets, merged headers, empty sheets', () => {
  const rows = (n) => [HEAD, ...Array.from({ length: n }, (_, i) => [`设备${i}`, `SN${i}`])];
  const five = readDeviceSheet(XLSX, workbook([['s', rows(5000)]]), 's');
  assert.equal(five.rows.length, 5000);
  assert.equal(five.rows.at(-1).rowNumber, 5001);
  const cases = [
    [[['s', rows(5001)]], '工作表超过 5000 行数据，请分批导入'],
    [[['s', [[...HEAD, ...Array(58).fill('x')], ['a', 'b']]]], '工作表列数过多，请使用导入模板'],
    [[['s', [HEAD, ['a', 'b']], { '!merges': [{ s: { r: 0, c: 5 }, e: { r: 1, c: 6 } }] }]], '表头不能包含合并单元格'],
    [[['s', [HEAD, [], ['', '  ']]]], '这张工作表没有设备数据，请填写后重新选择文件'],
    [[['other', [HEAD]]], '工作表不存在'],
  ];
  for (const [sheets, message] of cases) {
    assert.throws(() => readDeviceSheet(XLSX, workbook(sheets), "s"), { message }, message);
  }
  // 64 columns (last index 63) still load; the 65th fails above.
  assert.equal(readDeviceSheet(XLSX, workbook([['s', [[...HEAD, ...Array(57).fill('x')], ['a', 'b']]]]), 's').rows.length, 1);
});

test('worker answers: sheet names, the 30-sheet cap, broken bytes and oversize buffers', () => {
  const names = Array.from({ length: 31 }, (_, i) => [`表${i}`, [HEAD]]);
  const ab = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);
  assert.deepEqual(answerWorkerRequest(XLSX, { buffer: ab(workbook(names.slice(0, 2))) }), { result: { sheets: ['表0', '表1'] } });
  assert.deepEqual(answerWorkerRequest(XLSX, { buffer: ab(workbook(names)) }), { error: '工作表不能超过 30 张' });
  assert.deepEqual(answerWorkerRequest(XLSX, { buffer: new ArrayBuffer(MAX_IMPORT_BYTES + 1) }), { error: '请选择 10 MB 以内的 .xlsx 或 .xls 文件' });
  // Broken or cut-off bytes are told in the reader's own words, never the library's.
  const whole = workbook([['s', [HEAD, ['相机', 'A-1']]]]);
  for (const bytes of [new Uint8Array([0x50, 0x4b, 3, 4, 0, 0]), whole.slice(0, whole.length >> 1), whole.slice(0, whole.length - 30)]) {
    for (const request of [{ sheetName: 's' }, { open: true }, {}]) {
      assert.deepEqual(answerWorkerRequest(XLSX, { buffer: ab(bytes), ...request }), { error: '无法读取 Excel 文件，请检查文件格式或是否加密' });
    }
  }
  // A failure of the library, with or without a message, answers the reader's own text.
  for (const thrown of ['plain text', new Error(''), null, new Error('Bad compressed size: 4 != 0')]) {
    const reader = { read() { throw thrown; }, utils: XLSX.utils };
    assert.deepEqual(answerWorkerRequest(reader, { buffer: new ArrayBuffer(4) }), { error: '无法读取 Excel 文件，请检查文件格式或是否加密' });
  }
  // The legacy .xls form reads through the same rules.
  const xls = answerWorkerRequest(XLSX, { buffer: ab(workbook([['s', [HEAD, ['相机', 'A-1']]]], 'biff8')), sheetName: 's' });
  assert.deepEqual(xls.result.rows.map((r) => r.serialNumber), ['A-1']);
});

// The first read of a file answers what the names read and the read of the sheet
// it opens at answered apart, from one parse of the workbook.
test('a file opens with its sheet names and the rows of its import sheet, read once', () => {
  const ab = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);
  const data = [HEAD, ['相机', 'A-1'], ['镜头', 'A-2', '', '', '坏了']];
  const cases = [
    ['the import sheet after another', workbook([['说明', [['x']]], ['设备导入', data]]), '设备导入'],
    ['no import sheet: the first', workbook([['甲', data], ['乙', [HEAD, ['灯', 'B-1']]]]), '甲'],
    ['a sheet without the headers', workbook([['设备导入', [['x', 'y'], ['a', 'b']]], ['乙', data]]), '设备导入'],
    ['a sheet without rows', workbook([['设备导入', [HEAD]]]), '设备导入'],
    ['31 sheets', workbook(Array.from({ length: 31 }, (_, i) => [`表${i}`, [HEAD]])), null],
    ['broken bytes', new Uint8Array([0x50, 0x4b, 3, 4, 0, 0]), null],
    ['the legacy form', workbook([['设备导入', data]], 'biff8'), '设备导入'],
  ];
  for (const [name, bytes, sheet] of cases) {
    let reads = 0;
    const counted = { ...XLSX, read: (...args) => { reads += 1; return XLSX.read(...args); } };
    const opened = answerWorkerRequest(counted, { buffer: ab(bytes), open: true });
    const names = answerWorkerRequest(XLSX, { buffer: ab(bytes) });
    if (!sheet) {
      assert.deepEqual(opened, names, name);
      continue;
    }
    const rows = answerWorkerRequest(XLSX, { buffer: ab(bytes), sheetName: sheet });
    const expected = rows.error ? { sheetError: rows.error } : rows.result;
    assert.deepEqual(opened, { result: { sheets: names.result.sheets, sheet, ...expected } }, name);
    assert.equal(reads, 1, name);
  }
});

test('file checks before reading and merged preview errors', () => {
  assert.equal(checkImportFileName('a.XLSX', 10), '');
  assert.equal(checkImportFileName('a.xls', MAX_IMPORT_BYTES), '');
  assert.equal(checkImportFileName('a.xls', MAX_IMPORT_BYTES + 1), '请选择 10 MB 以内的 .xlsx 或 .xls 文件');
  assert.equal(checkImportFileName('a.csv', 10), '请选择 10 MB 以内的 .xlsx 或 .xls 文件');
  assert.equal(checkWorkbookMagic(new Uint8Array([0x50, 0x4b, 3])), '');
  assert.equal(checkWorkbookMagic(new Uint8Array([0xd0, 0xcf, 0x11])), '');
  assert.equal(checkWorkbookMagic(new Uint8Array([0x3c, 0x68])), '文件不是有效的 Excel 工作簿，请用 Excel 另存为 .xlsx');
  const rows = [{ rowNumber: 2 }, { rowNumber: 3 }];
  assert.deepEqual(mergeImportResults(rows, [{ rowNumber: 2, errors: ['a', 'b'] }],
    { rows: [{ rowNumber: 2, errors: ['b', 'c'] }, { rowNumber: 3, errors: [] }] }).map((r) => r.errors),
  [['a', 'b', 'c'], []]);
});

test('the preview gives one message per fault: the back end does not restate a column the reader refused', () => {
  // What the reader found, then what the back end answers for the same rows.
  const buffer = workbook([['s', [
    HEAD,
    ['相机', { t: 'd', v: new Date(Date.UTC(2026, 0, 2)) }],
    ['镜头', 'SN-2', '', '', '坏了'],
    ['', { t: 'e', v: 0x07 }, '', '', '坏了'],
    ['灯', 'SN-4', '', '', '', { t: 'n', v: 1.5 }],
  ]]]);
  const { rows, errors } = readDeviceSheet(XLSX, buffer, 's');
  const backEnd = {
    2: ['设备编号不能为空且不能超过 120 字节'],
    3: ['设备状态无效'],
    4: ['设备名称不能为空且不能超过 180 字节'],
    5: ['店铺已有此编号，不会覆盖已有设备'],
  };
  const preview = { rows: rows.map((r) => ({ rowNumber: r.rowNumber, errors: backEnd[r.rowNumber] })) };
  assert.deepEqual(mergeImportResults(rows, errors, preview).map((r) => [r.row.rowNumber, r.errors]), [
    [2, ['设备编号 / SN 被识别为日期，请改为文本']],
    [3, ['状态应为可排期、维修中或已停用']],
    // A fault of another column is still its own message.
    [4, ['设备编号 / SN 是 Excel 错误值', '状态应为可排期、维修中或已停用', '设备名称不能为空且不能超过 180 字节']],
    [5, ['关联商品 ID 数字过长或不是整数，请在 Excel 中用文本填写', '店铺已有此编号，不会覆盖已有设备']],
  ]);
  const cases = [
    ['设备名称不能为空且不能超过 180 字节', 'name'], ['表格内设备编号重复', 'serialNumber'], ['status 不能为空且不能超过 30 字节', 'status'],
    ['关联商品 ID 不在此店铺，请先同步商品或留空', 'itemId'], ['分组名称不能超过 30 字', 'group'], ['每个标签最多 20 字', 'tags'],
    ['备注不能超过 3000 字节', 'note'], ['批量导入仅支持新增资料；图片请关联商品或在设备中设置', ''],
  ];
  for (const [message, field] of cases) assert.equal(messageField(message), field, message);
});
