// Source rewrites of the spreadsheet library's text decoding. The worker's bundle
// and the tests load the library through `fixLibraryText`, so both run the same
// code. Each rewrite must find its text exactly once: a library update that moves
// it fails the build instead of skipping the fix.

// The library's ES module, as a bundler or loader names it.
export const LIBRARY_MODULE = /@e965[\\/]xlsx[\\/]xlsx\.mjs$/;

const REWRITES = [
  {
    // A numeric character reference names a code point, which may lie past
    // U+FFFF (workbooks written from Python spell every non-ASCII character so);
    // one past U+10FFFF names no character and stays as the file wrote it.
    // Smaller numbers keep the library's own reading.
    from: 'String.fromCharCode(parseInt($1,$$.indexOf("x")>-1?16:10))',
    to: '(function(n){return n>65535?(n<=1114111?String.fromCodePoint(n):$$):String.fromCharCode(n);})(parseInt($1,$$.indexOf("x")>-1?16:10))',
  },
  {
    // A cell's text result is read from the raw value once, as UTF-8 and then
    // its references. The value had already been decoded once, so a reference
    // to a non-ASCII character was taken for UTF-8 bytes and `&amp;lt;` became "<".
    from: "p.v = (p.v!=null) ? unescapexml(utf8read(p.v), true) : '';",
    to: "p.v = (p.v!=null) ? unescapexml(utf8read(str_match_xml_ns(d, \"v\")[1]), true) : '';",
  },
];

export function fixLibraryText(source, file = 'the spreadsheet library') {
  let text = source;
  for (const { from, to } of REWRITES) {
    const at = text.indexOf(from);
    if (at < 0 || text.indexOf(from, at + 1) >= 0) {
      throw new Error(`${file}: expected one "${from}" to rewrite`);
    }
    text = text.slice(0, at) + to + text.slice(at + from.length);
  }
  return text;
}
