// Row rules of the device import. The page uses them to check a file before it is read;
// the spreadsheet worker is bundled from this same file and reads the sheets with them.
import { parseDeviceTags } from './device-model.js';

export const DEVICE_IMPORT_COLUMNS = ['设备名称', '设备编号 / SN', '分组', '标签', '状态', '关联商品 ID', '备注'];
export const MAX_IMPORT_ROWS = 5000;
export const MAX_IMPORT_BYTES = 10 * 1024 * 1024;
export const MAX_SHEETS = 30;
export const MAX_COLUMNS = 64;

const ALIASES = {
  name: ['设备名称', '名称', '设备名', 'name'],
  serialNumber: ['设备编号 / SN', '设备编号', '编号', 'SN', 'serialNumber', '序列号'],
  group: ['分组', '设备分组', 'group'],
  tags: ['标签', 'tag', 'tags'],
  status: ['状态', '设备状态', 'status'],
  itemId: ['关联商品 ID', '商品ID', 'itemId'],
  note: ['备注', '设备备注', 'note'],
};

export function headerKey(text) {
  return String(text ?? '').trim().toLowerCase().replace(/[\s/*()（）]/g, '');
}

const FIELD_BY_HEADER = new Map(
  Object.entries(ALIASES).flatMap(([field, names]) => names.map((n) => [headerKey(n), field])),
);

const STATUS_WORDS = {
  可排期: 'ready', 可用: 'ready', 空闲: 'ready', ready: 'ready',
  维修中: 'maintenance', 维修: 'maintenance', maintenance: 'maintenance',
  已停用: 'retired', 停用: 'retired', retired: 'retired',
};

export function importColumnMap(headers) {
  const columns = {};
  const ignored = [];
  const taken = new Set();
  headers.forEach((header, index) => {
    const key = headerKey(header);
    if (!key) return;
    const field = FIELD_BY_HEADER.get(key);
    if (!field) {
      ignored.push(String(header).trim());
      return;
    }
    if (taken.has(field)) throw new Error(`表头重复：${String(header).trim()}`);
    taken.add(field);
    columns[index] = field;
  });
  if (!taken.has('name') || !taken.has('serialNumber')) {
    throw new Error('第一行需要“设备名称”和“设备编号 / SN”表头，可下载模板填写');
  }
  return { columns, ignored };
}

// `fields` names the columns already faulted (a cell refused before this): the
// merge with the back end's verdict keeps one message per faulted column.
export function normalizeImportRow(values, rowNumber, errors = [], fields = []) {
  return rowOf(values, rowNumber, errors, fields, parseDeviceTags);
}

const text = (v) => (typeof v === 'string' ? v : String(v ?? '')).trim();

// Thousands of rows go through here: no copies or sets unless a row has a fault.
function rowOf(values, rowNumber, errors, fields, tagsOf) {
  const row = {
    rowNumber,
    name: text(values.name),
    serialNumber: text(values.serialNumber),
    group: text(values.group),
    tags: [],
    status: 'ready',
    itemId: text(values.itemId),
    note: text(values.note),
  };
  let errs = errors.length ? errors.slice() : null;
  let faulted = fields.length ? fields.slice() : null;
  const fault = (message, field) => {
    (errs ??= []).push(message);
    (faulted ??= []).push(field);
  };
  const word = text(values.status) || '可排期';
  if (Object.hasOwn(STATUS_WORDS, word)) {
    row.status = STATUS_WORDS[word];
  } else {
    row.status = word;
    fault('状态应为可排期、维修中或已停用', 'status');
  }
  try {
    row.tags = tagsOf(values.tags);
  } catch (err) {
    fault(err.message, 'tags');
  }
  return { row, errors: errs ?? [], fields: faulted ? [...new Set(faulted)] : [] };
}

// The page refuses a file by name, size and its first bytes before any worker sees it.
export function checkImportFileName(name, size) {
  if (!/\.(xlsx|xls)$/i.test(String(name ?? '')) || !(size <= MAX_IMPORT_BYTES)) {
    return '请选择 10 MB 以内的 .xlsx 或 .xls 文件';
  }
  return '';
}

export function checkWorkbookMagic(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const zip = b[0] === 0x50 && b[1] === 0x4b;
  const ole = b[0] === 0xd0 && b[1] === 0xcf;
  return zip || ole ? '' : '文件不是有效的 Excel 工作簿，请用 Excel 另存为 .xlsx';
}

const SERIAL_FIELDS = new Set(['serialNumber', 'itemId']);
const ZEROS_ONLY = /^0+$/;

// A cell's text, or null when empty, or {error} for a cell that is refused.
function cellValue(cell, field, header) {
  // A formula is refused whether or not the file holds its last result.
  if (cell?.f) return { error: `${header} 含公式，请粘贴为值` };
  if (!cell || cell.t === 'z') return null;
  if (cell.t === 's' && typeof cell.v === 'string') return cell.v.trim() || null;
  if (cell.t === 'e') return { error: `${header} 是 Excel 错误值` };
  if (cell.t === 'd' || cell.v instanceof Date) return { error: `${header} 被识别为日期，请改为文本` };
  if (cell.t === 'n') {
    if (SERIAL_FIELDS.has(field)) {
      const v = cell.v;
      if (!Number.isSafeInteger(v) || v < 0 || v >= 1e15) {
        return { error: `${header} 数字过长或不是整数，请在 Excel 中用文本填写` };
      }
      const zerosOnly = typeof cell.z === 'string' && ZEROS_ONLY.test(cell.z);
      return zerosOnly && cell.w ? String(cell.w).trim() : String(v);
    }
    return String(cell.v);
  }
  return String(cell.v ?? '').trim() || null;
}

function sheetRange(utils, sheet) {
  const ref = sheet['!fullref'] || sheet['!ref'] || 'A1';
  return utils.decode_range(ref);
}

// The sheet a workbook opens at: the template's sheet when it has one, else its first.
export const IMPORT_SHEET = '设备导入';
export function openingSheet(sheets) {
  return sheets.includes(IMPORT_SHEET) ? IMPORT_SHEET : sheets[0];
}

const READ_OPTIONS = {
  type: 'array', cellFormula: true, cellNF: true, cellDates: true,
  cellHTML: false, bookVBA: false, WTF: false,
  // Keeps cells without a value, so a formula with no stored result is still seen.
  sheetStubs: true,
  // Cells in row arrays: a sheet of thousands of rows is built and read faster
  // than as one object keyed by cell address.
  dense: true,
};

function cellAt(utils, sheet, r, c) {
  const data = sheet['!data'];
  return data ? data[r]?.[c] : sheet[utils.encode_cell({ r, c })];
}

function sheetNames(book) {
  const sheets = book.SheetNames || [];
  if (sheets.length > MAX_SHEETS) throw new Error('工作表不能超过 30 张');
  return sheets;
}

// Reads one sheet (or, without a name, only the sheet names) with the spreadsheet library
// handed in; the worker passes its bundled copy, node tests the package itself.
export function readDeviceSheet(XLSX, buffer, sheetName) {
  if (!sheetName) return { sheets: sheetNames(readBook(XLSX, buffer, { ...READ_OPTIONS, bookSheets: true })) };
  return deviceRows(XLSX, readBook(XLSX, buffer, { ...READ_OPTIONS, sheets: [sheetName], sheetRows: MAX_IMPORT_ROWS + 2 }), sheetName);
}

const UNREADABLE = '无法读取 Excel 文件，请检查文件格式或是否加密';

// The library's own messages (English, about zip records and streams) mean
// nothing to a shop owner: any failure to parse the file is told as ours.
function readBook(XLSX, buffer, options) {
  try {
    return XLSX.read(buffer, options);
  } catch {
    throw new Error(UNREADABLE);
  }
}
const messageOf = (err) => (err && typeof err.message === 'string' && err.message) || UNREADABLE;

// The sheet names and the rows of the sheet the file opens at, from one parse: a
// file needs a second read only when another sheet is chosen. A sheet that cannot
// be read leaves its names (`sheetError`), so another one can be chosen.
export function openWorkbook(XLSX, buffer) {
  let book;
  try {
    book = readBook(XLSX, buffer, { ...READ_OPTIONS, sheets: [IMPORT_SHEET, 0], sheetRows: MAX_IMPORT_ROWS + 2 });
  } catch (err) {
    // The names alone may still be readable; if not, their own error is the answer.
    const { sheets } = readDeviceSheet(XLSX, buffer);
    if (!sheets.length) return { sheets };
    return { sheets, sheet: openingSheet(sheets), sheetError: messageOf(err) };
  }
  const sheets = sheetNames(book);
  if (!sheets.length) return { sheets };
  const sheet = openingSheet(sheets);
  try {
    return { sheets, sheet, ...deviceRows(XLSX, book, sheet) };
  } catch (err) {
    return { sheets, sheet, sheetError: messageOf(err) };
  }
}

function deviceRows(XLSX, book, sheetName) {
  const sheet = book.Sheets?.[sheetName];
  if (!(book.SheetNames || []).includes(sheetName) || !sheet) throw new Error('工作表不存在');
  const { utils } = XLSX;
  const full = sheetRange(utils, sheet);
  if (full.e.r > MAX_IMPORT_ROWS) throw new Error('工作表超过 5000 行数据，请分批导入');
  if (full.e.c >= MAX_COLUMNS) throw new Error('工作表列数过多，请使用导入模板');
  if ((sheet['!merges'] || []).some((m) => m.s.r === 0)) throw new Error('表头不能包含合并单元格');

  const read = sheet['!ref'] ? utils.decode_range(sheet['!ref']) : full;
  const lastColumn = Math.min(full.e.c, read.e.c);
  const lastRow = Math.min(full.e.r, read.e.r);
  const headers = [];
  for (let c = 0; c <= lastColumn; c += 1) {
    const cell = cellAt(utils, sheet, 0, c);
    headers.push(cell ? String(cell.w ?? cell.v ?? '') : '');
  }
  const { columns, ignored } = importColumnMap(headers);
  const order = Object.keys(columns).map(Number).sort((a, b) => a - b);
  const fields = order.map((c) => columns[c]);
  const names = order.map((c) => headers[c].trim());

  // Most rows repeat a few tag texts: each is split once.
  const tagCache = new Map();
  const tagsOf = (value) => {
    let known = tagCache.get(value);
    if (!known) {
      try {
        known = { tags: parseDeviceTags(value) };
      } catch (err) {
        known = { error: err };
      }
      tagCache.set(value, known);
    }
    if (known.error) throw known.error;
    return known.tags.slice();
  };

  const data = sheet['!data'];
  const rows = [];
  const errors = [];
  for (let r = 1; r <= lastRow; r += 1) {
    const line = data ? data[r] : null;
    if (data && !line) continue;
    const values = {};
    let cellErrors = NONE;
    let cellFields = NONE;
    let touched = false;
    for (let k = 0; k < order.length; k += 1) {
      const c = order[k];
      const got = cellValue(line ? line[c] : sheet[utils.encode_cell({ r, c })], fields[k], names[k]);
      if (got === null) continue;
      touched = true;
      if (typeof got === 'string') {
        values[fields[k]] = got;
      } else {
        if (cellErrors === NONE) {
          cellErrors = [];
          cellFields = [];
        }
        cellErrors.push(got.error);
        cellFields.push(fields[k]);
      }
    }
    if (!touched) continue;
    const { row, errors: rowErrors, fields: faulted } = rowOf(values, r + 1, cellErrors, cellFields, tagsOf);
    rows.push(row);
    if (rowErrors.length) errors.push({ rowNumber: row.rowNumber, errors: rowErrors, fields: faulted });
  }
  if (!rows.length) throw new Error('这张工作表没有设备数据，请填写后重新选择文件');
  return { rows, errors, ignored };
}

const NONE = Object.freeze([]);

// One worker answer: {result} or {error}; never throws.
export function answerWorkerRequest(XLSX, request) {
  try {
    const buffer = request?.buffer;
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength > MAX_IMPORT_BYTES) {
      throw new Error('请选择 10 MB 以内的 .xlsx 或 .xls 文件');
    }
    const bytes = new Uint8Array(buffer);
    if (request.open && !request.sheetName) return { result: openWorkbook(XLSX, bytes) };
    return { result: readDeviceSheet(XLSX, bytes, request.sheetName) };
  } catch (err) {
    return { error: messageOf(err) };
  }
}

// The rows of a preview or an import as the back end reads them: the fields
// named once, then one array per row, half the size of the rows as objects.
export const ROW_FIELDS = ['rowNumber', 'name', 'serialNumber', 'group', 'tags', 'status', 'itemId', 'note'];

export function importPayload(shop, rows) {
  return { accountId: shop, columns: ROW_FIELDS, rows: rows.map((r) => ROW_FIELDS.map((f) => r[f])) };
}

// The column each of the back end's row messages is about. A column the reader
// already refused reaches the back end empty or unchanged, so its message there
// restates the same fault.
const MESSAGE_FIELDS = [
  ['设备名称不能为空', 'name'],
  ['设备编号不能为空', 'serialNumber'],
  ['店铺已有此编号', 'serialNumber'],
  ['表格内设备编号重复', 'serialNumber'],
  ['设备状态无效', 'status'],
  ['status', 'status'],
  ['关联商品 ID', 'itemId'],
  ['设备分组格式无效', 'group'],
  ['分组名称不能超过', 'group'],
  ['标签格式无效', 'tags'],
  ['每台设备最多', 'tags'],
  ['每个标签最多', 'tags'],
  ['备注不能超过', 'note'],
];

export function messageField(text) {
  const s = String(text ?? '');
  return MESSAGE_FIELDS.find(([start]) => s.startsWith(start))?.[1] || '';
}

// Worker errors followed by the back end's, one message per fault: repeated
// texts once, and none of the back end's about a column the worker refused.
export function mergeImportResults(rows, localErrors, preview) {
  const local = new Map((localErrors || []).map((e) => [e.rowNumber, e]));
  const remote = new Map();
  for (const e of preview?.rows || []) {
    if (Array.isArray(e.errors) && !e.errors.length) continue;
    remote.set(e.rowNumber, [...(remote.get(e.rowNumber) || []), ...(e.errors || [])]);
  }
  return rows.map((row) => {
    const mine = local.get(row.rowNumber);
    // Most rows pass both checks.
    if (!mine && !remote.has(row.rowNumber)) return { row, errors: [] };
    const faulted = new Set(mine?.fields || []);
    const theirs = (remote.get(row.rowNumber) || []).filter((t) => !faulted.has(messageField(t)));
    return { row, errors: [...new Set([...(mine?.errors || []), ...theirs])] };
  });
}
