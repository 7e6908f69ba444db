// One-shot workbook reader: a separate realm that answers one request and ends, so an
// untrusted workbook is never parsed on the page thread. Bundled into vendor/excel-worker.js.
import { read, utils } from '@e965/xlsx';
import warmBooks from 'warm-workbooks';
import { answerWorkerRequest } from '../public/device-import-model.js';
import { prepareWorkbook } from '../public/workbook-reader.js';

const XLSX = { read, utils };

// A plain workbook is read by our own reader; anything it does not vouch for, or a
// read it was not prepared for, by the library, whose answer then stands alone.
async function answer(request) {
  const fast = await prepareWorkbook(request?.buffer, request);
  if (fast) {
    const got = answerWorkerRequest(fast, request);
    if (!fast.missed) return got;
  }
  return answerWorkerRequest(XLSX, request);
}

// Asked by the page while the reader waits for a file: our own workbooks (made
// at build, never a user's, so one untrusted file per realm still holds) are
// read in short passes by both readers, so the user's file is read by compiled
// code. A request arriving between passes ends the warming; one waits for one
// pass at most.
const WARM_PASSES = 36;
let warming = null;

function warm() {
  const books = warmBooks.map((text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
  let done = 0;
  const pass = async () => {
    const book = books[done % books.length];
    // Our reader reads most files: it is warmed first and on every pass.
    const fast = await prepareWorkbook(book.slice().buffer, { open: true });
    if (fast) answerWorkerRequest(fast, { buffer: book.slice().buffer, open: true });
    if (done % 4 < 2) answerWorkerRequest(XLSX, { buffer: book.slice().buffer, open: true });
    done += 1;
    if (warming !== null) warming = done < WARM_PASSES ? setTimeout(pass, 0) : null;
  };
  warming = setTimeout(pass, 0);
}

self.onmessage = async (event) => {
  if (event.data?.warm === true) {
    if (warming === null) warm();
    return;
  }
  clearTimeout(warming);
  warming = null;
  let reply;
  try {
    reply = await answer(event.data);
  } catch {
    reply = answerWorkerRequest(XLSX, event.data);
  }
  // One text, not thousands of row objects to copy across.
  self.postMessage(JSON.stringify(reply));
  self.close();
};
