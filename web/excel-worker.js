// One-shot workbook reader: a separate realm that answers one request and ends, so an
// untrusted workbook is never parsed on the page thread. Bundled into vendor/excel-worker.js.
import { read, utils } from '@e965/xlsx';
import { answerWorkerRequest } from '../public/device-import-model.js';

self.onmessage = (event) => {
  self.postMessage(answerWorkerRequest({ read, utils }, event.data));
  self.close();
};
