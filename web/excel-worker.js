// One-shot workbook reader: a separate realm that answers one request and ends, so an
// untrusted workbook is never parsed on the page thread. Bundled into vendor/excel-worker.js.
import { read, utils } from '@e965/xlsx';
import warmBooks from 'warm-workbooks';
import { answerWorkerRequest } from '../public/device-import-model.js';

const XLSX = { read, utils };

// Asked by the page while the reader waits for a file: our own workbooks (made
// at build, never a user's, so one untrusted file per realm still holds) are
// read in short passes, so the user's file is read by compiled code. A request
// arriving between passes ends the warming; one waits for one pass at most.
const WARM_PASSES = 36;
let warming = null;

function warm() {
  const books = warmBooks.map((text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
  let done = 0;
  const pass = () => {
    answerWorkerRequest(XLSX, { buffer: books[done % books.length].slice().buffer, open: true });
    done += 1;
    warming = done < WARM_PASSES ? setTimeout(pass, 0) : null;
  };
  warming = setTimeout(pass, 0);
}

self.onmessage = (event) => {
  if (event.data?.warm === true) {
    if (warming === null) warm();
    return;
  }
  clearTimeout(warming);
  // One text, not thousands of row objects to copy across.
  self.postMessage(JSON.stringify(answerWorkerRequest(XLSX, event.data)));
  self.close();
};
