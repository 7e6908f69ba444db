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
// read in short passes, so the user's file is read by compiled code. Our reader,
// which reads most files, goes first, on the plain book (its reads are the
// shortest) and then on both; the library's reads are long, so they start only
// once the reader has waited a while. A request arriving between passes ends
// the warming; one waits for one pass at most.
const OWN_READS = 60;
const PLAIN_FIRST = 24;
const LIBRARY_READS = 8;
const LIBRARY_AFTER_MS = 1000;
// A pass reads until its slice is used: a timer's wait between passes is
// stretched to 4 ms once they chain.
const SLICE_MS = 8;
let warming = null;

function warm() {
  const books = warmBooks.map((text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
  const start = performance.now();
  let own = 0;
  let library = 0;
  const read = (reader, book) => answerWorkerRequest(reader, { buffer: book.slice().buffer, open: true });
  const pass = async () => {
    if (own < OWN_READS) {
      const until = performance.now() + SLICE_MS;
      do {
        const book = books[own >= PLAIN_FIRST && own % 2 ? 1 : 0];
        const fast = await prepareWorkbook(book.slice().buffer, { open: true });
        if (fast) read(fast, book);
        own += 1;
        // A request that came during a read's wait ends the pass at once.
      } while (warming !== null && own < OWN_READS && performance.now() < until);
    } else {
      read(XLSX, books[library % books.length]);
      library += 1;
    }
    if (warming === null) return;
    if (own < OWN_READS) warming = setTimeout(pass, 0);
    else if (library < LIBRARY_READS) warming = setTimeout(pass, Math.max(0, LIBRARY_AFTER_MS - (performance.now() - start)));
    else warming = null;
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
