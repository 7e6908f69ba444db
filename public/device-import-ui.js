// Bulk device import: the workbook is read in a one-shot worker, checked by the back end,
// and saved all rows or none. One session at a time; late answers of an old one are dropped.
import { attrs } from './format.js';
import { paginate, pageControls } from './pagination.js';
import { deviceLabels, labelOf } from './rental-model.js';
import { checkImportFileName, checkWorkbookMagic, importPayload, mergeImportResults } from './device-import-model.js';
import { pickFile } from './file-picker.js';
import { trackEdits } from './vendor/components.js';

const READ_TIMEOUT_MS = 20000;
const BUSY_AFTER_MS = 60;
const RESULT_PAGE = 50;
// About the rows the table shows before it scrolls.
const ROWS_AT_ONCE = 10;
const WORKER_URL = new URL('./vendor/excel-worker.js', import.meta.url);

const READ_FAILED = 'Excel 读取失败，请检查文件是否损坏或加密';

// A reader started ahead of its file, so the worker's module is loaded and
// compiled before the user picks one. Each still answers one request only.
let spare = null;

function startReader() {
  const reader = { worker: null, failed: false, onfail: null };
  try {
    reader.worker = new Worker(WORKER_URL, { type: 'module' });
  } catch {
    reader.failed = true;
    return reader;
  }
  reader.worker.onerror = (event) => {
    event.preventDefault?.();
    reader.failed = true;
    reader.onfail?.();
  };
  return reader;
}

// The reader started ahead warms itself on a workbook of its own while it waits.
function prepareReader() {
  if (spare && !spare.failed) return;
  spare = startReader();
  spare.worker?.postMessage({ warm: true });
}

function dropReader() {
  spare?.worker?.terminate();
  spare = null;
}

// A reader that failed while waiting is not used: the request gets a fresh one.
function takeReader() {
  const reader = spare && !spare.failed ? spare : startReader();
  if (reader !== spare) spare?.worker?.terminate();
  spare = null;
  return reader;
}

// One request, one worker; it ends with its answer, an error or the timeout.
export function readExcel(request, timeoutMs = READ_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const reader = takeReader();
    const { worker } = reader;
    if (reader.failed) {
      worker?.terminate();
      reject(new Error(READ_FAILED));
      return;
    }
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('文件读取超时，请拆分表格后重试'));
    }, timeoutMs);
    worker.onmessage = (event) => {
      clearTimeout(timer);
      worker.terminate();
      let answer;
      try {
        answer = JSON.parse(event.data);
      } catch {
        answer = null;
      }
      if (!answer || typeof answer !== 'object') reject(new Error(READ_FAILED));
      else if (answer.error) reject(new Error(String(answer.error)));
      else resolve(answer.result);
    };
    reader.onfail = () => {
      clearTimeout(timer);
      worker.terminate();
      reject(new Error(READ_FAILED));
    };
    worker.postMessage(request, request.buffer ? [request.buffer] : []);
  });
}

export function createDeviceImport(ctx) {
  const { esc, btn, modal, closeModal, api, reload, toast, chooseAccount, account, enabled, onComplete, imported, mount } = ctx;
  let session = null;
  let rowWatch = null;

  const root = () => document.getElementById('device-import-root');
  const alive = (s) => session === s && root()?.dataset.session === s.id;
  const message = (err) => (err && err.message ? err.message : String(err));

  function resultRows(s) {
    return s.onlyErrors ? s.results.filter((r) => r.errors.length) : s.results;
  }

  function canCommit(s) {
    return !s.busy && !s.error && s.results?.length > 0 && s.results.every((r) => !r.errors.length);
  }

  function rowHtml({ row, errors }) {
    return `<tr class="${errors.length ? 'has-error' : 'ok'}"><td>${esc(row.rowNumber)}</td>
<td>${esc(row.name || '—')}<br><small>${esc(row.serialNumber || '—')}</small></td>
<td>${esc(row.group || '未分组')}<br><small>${esc((row.tags || []).join('、'))}</small></td>
<td>${esc(labelOf(deviceLabels, row.status))}<br><small>${esc(row.itemId || '未关联商品')}</small></td>
<td>${errors.length ? errors.map((e) => `<div>${esc(e)}</div>`).join('') : '可导入'}</td></tr>`;
  }

  // The page's rows in view are drawn at once and the rest as the table
  // scrolls to them; without an observer the whole page is drawn.
  function shownRows(s, rows) {
    s.pageRows = rows;
    if (typeof IntersectionObserver !== 'function') return rows;
    s.drawn = Math.min(rows.length, Math.max(s.drawn || 0, ROWS_AT_ONCE));
    return rows.slice(0, s.drawn);
  }

  function resultsHtml(s) {
    const problems = s.results.filter((r) => r.errors.length).length;
    const p = paginate(resultRows(s), s.page, RESULT_PAGE);
    s.page = p.page;
    return `<div class="import-counts" data-plain><span>共 <b>${esc(s.results.length)}</b> 台</span><span>通过 <b>${esc(s.results.length - problems)}</b></span><span class="${problems ? 'alert' : ''}">问题 <b>${esc(problems)}</b></span>
${btn('rental-excel-errors', s.onlyErrors ? '显示全部' : '只看问题行', '', '', 'small')}</div>
${s.ignored.length ? `<p class="import-ignored">以下列不导入：${esc(s.ignored.join('、'))}</p>` : ''}
<div class="import-table"><table><thead><tr><th>行</th><th>设备 / 编号</th><th>分组 / 标签</th><th>状态 / 商品 ID</th><th>校验结果</th></tr></thead><tbody>${shownRows(s, p.rows).map(rowHtml).join('')}</tbody></table></div>
${pageControls(p, 'rental-excel', btn, '行')}`;
  }

  // Draws the next rows once the last drawn one scrolls into the table's view.
  function watchRows(s) {
    rowWatch?.disconnect();
    rowWatch = null;
    const box = root()?.querySelector('.import-table');
    const body = box?.querySelector('tbody');
    if (!s.results || !body?.lastElementChild || typeof IntersectionObserver !== 'function') return;
    const rows = s.pageRows;
    if (s.drawn >= rows.length) return;
    const watch = new IntersectionObserver((entries) => {
      if (watch !== rowWatch || !entries.some((e) => e.isIntersecting) || !alive(s) || !body.isConnected) return;
      const next = rows.slice(s.drawn, s.drawn + ROWS_AT_ONCE);
      s.drawn += next.length;
      body.insertAdjacentHTML('beforeend', next.map(rowHtml).join(''));
      watchRows(s);
    }, { root: box });
    rowWatch = watch;
    watch.observe(body.lastElementChild);
  }

  // The notes stand in the markup even when empty, so one appearing above the
  // table is not a new element there: a redraw keeps the table and its place.
  function inner(s) {
    const shop = account(s.shop);
    const busy = Boolean(s.busy);
    const sheets = s.sheets.map((n) => `<option${attrs({ value: n, selected: n === s.sheet })}>${esc(n)}</option>`).join('');
    return `<div class="import-summary"><span>导入到 · ${esc(shop?.name || s.shop)}</span><span>只新增设备 · 不覆盖已有编号</span></div>
<div class="import-file">${btn('rental-excel-file', s.file ? '重新选择文件' : '选择 Excel 文件', 'box', busy ? 'disabled' : '', 'primary')}${btn('rental-excel-template', '下载模板', '', busy ? 'disabled' : '')}
<span class="import-file-name">${esc(s.file ? s.file.name : '支持 .xlsx / .xls，最大 10 MB')}</span></div>
<p class="import-message"${attrs({ hidden: !s.message })}>${esc(s.message)}</p>
<label class="field import-sheet">工作表<select id="device-import-sheet"${busy || !s.sheets.length ? ' disabled' : ''}>${sheets || '<option value="">—</option>'}</select></label>
<p class="import-hint">设备名称、编号必填；编号和商品 ID 按文本填写。</p>
<p class="import-progress" role="status"${attrs({ hidden: !s.busy })}>${esc(s.busy)}</p>
<p class="import-error" role="alert"${attrs({ hidden: !s.error })}>${esc(s.error)}</p>
${s.results ? resultsHtml(s) : `<ul class="import-help"><li>一行对应一台设备，可填写分组、标签、状态、关联商品 ID 和备注。</li><li>商品图自动使用关联商品的图片；表格内嵌图片不导入。</li><li>选择文件后预览校验，通过后再批量保存。</li></ul>`}`;
  }

  function footer(s) {
    const count = s.results ? s.results.length : 0;
    return btn('close-modal', '取消') + btn('rental-excel-commit', `导入 ${count} 台设备`, 'check', canCommit(s) ? '' : 'disabled', 'primary');
  }

  function draw(s) {
    if (!alive(s)) return;
    mount(root(), inner(s));
    const foot = root().closest('wa-dialog, .app-dialog')?.querySelector('.modal-footer');
    if (foot) mount(foot, footer(s));
    watchRows(s);
  }

  function open(shop) {
    if (!enabled(shop)) throw new Error('请先开启此店铺的租赁模式');
    const s = {
      id: crypto.randomUUID(), shop, file: null, sheets: [], sheet: '', rows: [], localErrors: [], ignored: [],
      results: null, page: 1, pageRows: [], drawn: 0, onlyErrors: false, busy: '', error: '', message: '', revision: 0,
    };
    session = s;
    const dialog = modal('Excel 导入设备', `<div id="device-import-root"${attrs({ 'data-session': s.id })}>${inner(s)}</div>`, footer(s));
    dialog?.classList?.add('device-import-dialog');
    // It opens without a workbook: one being read or read, with its preview, is an edit.
    trackEdits(dialog, () => (s.file && (s.busy || s.sheets.length) ? [s.file.name, s.file.size, s.file.lastModified] : null));
    prepareReader();
    endReaderOnClose(s);
  }

  // The reader started ahead is ended with its dialog, however that closes,
  // unless another import dialog has opened meanwhile.
  function endReaderOnClose(s) {
    const box = root()?.closest('wa-dialog, .app-dialog')?.parentNode || document.body;
    const watch = new MutationObserver(() => {
      if (alive(s)) return;
      watch.disconnect();
      if (!session || !alive(session)) dropReader();
    });
    watch.observe(box, { childList: true, subtree: true });
  }

  // After each read, once its answer is on screen, the next reader starts while
  // the dialog stays open: its start and warming then do not slow that frame.
  function readAgainLater(s) {
    requestAnimationFrame(() => setTimeout(() => {
      if (alive(s)) prepareReader();
    }));
  }

  async function preview(s) {
    const reply = await api('rental_devices_import_preview', importPayload(s.shop, s.rows));
    if (!alive(s)) return;
    s.results = mergeImportResults(s.rows, s.localErrors, reply);
    s.onlyErrors = s.results.some((r) => r.errors.length);
    s.page = 1;
    s.drawn = 0;
  }

  // `opened` is the sheet the first read of the file already answered.
  async function loadSheet(s, opened = null) {
    s.revision += 1;
    const revision = s.revision;
    Object.assign(s, { rows: [], localErrors: [], ignored: [], results: null, error: '', busy: '正在读取并校验设备…' });
    // A sheet already read sends its rows before this state is drawn, so the
    // drawing overlaps the back end's check instead of delaying it.
    if (!opened) draw(s);
    try {
      let result = opened;
      if (!result) result = await readExcel({ buffer: await s.file.arrayBuffer(), sheetName: s.sheet });
      if (!alive(s) || s.revision !== revision) return;
      if (result.sheetError) throw new Error(result.sheetError);
      s.rows = result.rows || [];
      s.localErrors = result.errors || [];
      s.ignored = result.ignored || [];
      const checked = preview(s);
      if (opened) draw(s);
      await checked;
    } catch (err) {
      if (alive(s) && s.revision === revision) s.error = message(err);
    } finally {
      if (alive(s) && s.revision === revision) {
        s.busy = '';
        draw(s);
      }
      readAgainLater(s);
    }
  }

  async function chooseFile(s, file) {
    s.revision += 1;
    const revision = s.revision;
    Object.assign(s, { file, sheets: [], sheet: '', rows: [], localErrors: [], ignored: [], results: null, error: '', message: '', busy: '正在读取工作表…' });
    const fail = (text) => {
      if (!alive(s) || s.revision !== revision) return;
      s.error = text;
      s.busy = '';
      draw(s);
      readAgainLater(s);
    };
    const refused = checkImportFileName(file.name, file.size);
    if (refused) return fail(refused);
    // One read of the file; its first bytes are checked before any worker sees
    // it. The reading state is drawn once the worker has the file, or after a
    // moment if the read is slow: a frame drawn meanwhile holds up the read.
    const reading = file.arrayBuffer();
    let shown = false;
    const showBusy = () => {
      clearTimeout(late);
      if (!shown && alive(s) && s.revision === revision) draw(s);
      shown = true;
    };
    const late = setTimeout(showBusy, BUSY_AFTER_MS);
    let opened;
    try {
      const buffer = await reading;
      const bad = checkWorkbookMagic(new Uint8Array(buffer, 0, Math.min(2, buffer.byteLength)));
      if (bad) {
        clearTimeout(late);
        return fail(bad);
      }
      const asked = readExcel({ buffer, open: true });
      showBusy();
      opened = await asked;
      if (!alive(s) || s.revision !== revision) return undefined;
      const { sheets } = opened || {};
      if (!sheets?.length) return fail('文件没有可读取的工作表');
      s.sheets = sheets;
      s.sheet = opened.sheet;
    } catch (err) {
      clearTimeout(late);
      return fail(message(err));
    }
    return loadSheet(s, opened);
  }

  function pickWorkbook(s) {
    pickFile('.xlsx,.xls', (file) => {
      if (alive(s) && !s.busy) chooseFile(s, file);
    });
  }

  async function commit(s) {
    if (!canCommit(s)) return;
    s.busy = '正在保存设备…';
    draw(s);
    try {
      const reply = await api('rental_devices_import', importPayload(s.shop, s.rows));
      if (session !== s) return;
      onComplete(s.shop);
      closeModal();
      session = null;
      await reload();
      imported?.(s.shop, s.rows.map((r) => r.serialNumber));
      toast(`已导入 ${reply?.imported ?? 0} 台设备`);
    } catch (err) {
      if (!alive(s)) return;
      s.error = message(err);
      try {
        await preview(s);
      } catch {
        // The failed import's message is what the seller needs to see.
      }
      s.busy = '';
      draw(s);
    }
  }

  // Another page of the preview is read from its first row.
  function showTop() {
    const table = root()?.querySelector('.import-table');
    if (table) table.scrollTop = 0;
  }

  async function action(name) {
    if (name === 'rental-excel-open') {
      await chooseAccount((shop) => open(shop));
      return true;
    }
    const s = session;
    if (!s || !alive(s)) return true;
    switch (name) {
      case 'rental-excel-file': if (!s.busy) pickWorkbook(s); break;
      case 'rental-excel-template': {
        const reply = await api('rental_device_template', {});
        if (alive(s)) {
          s.message = `模板已保存：${reply?.path ?? ''}`;
          draw(s);
        }
        break;
      }
      case 'rental-excel-errors': s.onlyErrors = !s.onlyErrors; s.page = 1; s.drawn = 0; draw(s); showTop(); break;
      case 'rental-excel-prev': s.page -= 1; s.drawn = 0; draw(s); showTop(); break;
      case 'rental-excel-next': s.page += 1; s.drawn = 0; draw(s); showTop(); break;
      case 'rental-excel-commit': await commit(s); break;
      default: return false;
    }
    return true;
  }

  function change(event) {
    if (event.target?.id !== 'device-import-sheet') return false;
    const s = session;
    if (s && alive(s) && !s.busy && s.file) {
      s.sheet = String(event.target.value ?? '');
      loadSheet(s);
    }
    return true;
  }

  return { action, change };
}
