// Line icons on a 24 × 24 grid, the drawn demo products and the brand image.
// Everything here is fixed markup: no caller data reaches these strings except
// the extra class, which is escaped.
import { esc } from './format.js';

export const icons = {
  emoji: '<circle cx="12" cy="12" r="8.5"/><path d="M9.3 9.6v1.1M14.7 9.6v1.1"/><path d="M8.4 14.1c.9 1.5 2.1 2.2 3.6 2.2s2.7-.7 3.6-2.2"/>',
  image: '<rect x="3.5" y="4.5" width="17" height="15" rx="2.5"/><circle cx="9" cy="9.5" r="1.6"/><path d="m4 17.5 5-4.7 3.6 3.2 2.6-2.2 4.8 4.2"/>',
  capture: '<path d="M4 8.5V6a2 2 0 0 1 2-2h2.5M15.5 4H18a2 2 0 0 1 2 2v2.5M20 15.5V18a2 2 0 0 1-2 2h-2.5M8.5 20H6a2 2 0 0 1-2-2v-2.5"/><rect x="9" y="9" width="6" height="6" rx="1"/>',
  bell: '<path d="M6.5 16.5V11a5.5 5.5 0 0 1 11 0v5.5l1.5 1.5H5z"/><path d="M10.3 20.2a1.9 1.9 0 0 0 3.4 0"/>',
  home: '<path d="M4 10.8 12 4l8 6.8V19a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 19z"/><path d="M9.8 20.5v-5.3h4.4v5.3"/>',
  chat: '<path d="M5.5 5h13A2.5 2.5 0 0 1 21 7.5v7a2.5 2.5 0 0 1-2.5 2.5H11l-4.5 3.5V17h-1A2.5 2.5 0 0 1 3 14.5v-7A2.5 2.5 0 0 1 5.5 5z"/><path d="M7.5 9.5h9M7.5 12.8h6"/>',
  box: '<path d="m12 3.5 8 4v9l-8 4-8-4v-9z"/><path d="m4 7.5 8 4 8-4M12 11.5v9M8 5.5l8 4"/>',
  bag: '<path d="M5.5 8h13l-1 11.5a1.5 1.5 0 0 1-1.5 1.3H8a1.5 1.5 0 0 1-1.5-1.3z"/><path d="M9 10V7a3 3 0 0 1 6 0v3"/>',
  spark: '<path d="M11 3.5c.6 3.6 2.4 5.4 6 6-3.6.6-5.4 2.4-6 6-.6-3.6-2.4-5.4-6-6 3.6-.6 5.4-2.4 6-6z"/><path d="M18.5 15v5M16 17.5h5"/>',
  store: '<path d="M4.5 10v9.5h15V10"/><path d="M3.5 5.5h17l-1 3.6a2.4 2.4 0 0 1-4.5.4 2.4 2.4 0 0 1-4.5 0 2.4 2.4 0 0 1-4.5 0 2.4 2.4 0 0 1-4.5-.4z"/><path d="M10 19.5v-5h4v5"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  search: '<circle cx="10.8" cy="10.8" r="6.3"/><path d="m15.5 15.5 4.5 4.5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  refresh: '<path d="M19.5 11a7.5 7.5 0 0 0-13.6-3.6L4.5 9"/><path d="M4.5 4.5V9H9"/><path d="M4.5 13a7.5 7.5 0 0 0 13.6 3.6l1.4-1.6"/><path d="M19.5 19.5V15H15"/>',
  arrow: '<path d="M4.5 12h15M13.5 6l6 6-6 6"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
  close: '<path d="m6 6 12 12M18 6 6 18"/>',
  send: '<path d="M20.5 3.5 3.5 10.8l6.8 2.9 2.9 6.8z"/><path d="m10.3 13.7 4.4-4.4"/>',
  link: '<path d="M13 4.5H6A1.5 1.5 0 0 0 4.5 6v12A1.5 1.5 0 0 0 6 19.5h12a1.5 1.5 0 0 0 1.5-1.5v-7"/><path d="M14.5 4.5h5v5M19.5 4.5 11 13"/>',
  shield: '<path d="M12 3.5 19 6v5.5c0 4.3-2.9 7.6-7 9-4.1-1.4-7-4.7-7-9V6z"/><path d="m8.8 12 2.3 2.3 4.2-4.5"/>',
  dots: '<circle cx="6" cy="12" r="1.1"/><circle cx="12" cy="12" r="1.1"/><circle cx="18" cy="12" r="1.1"/>',
};

export function icon(name, extraClass = '') {
  const body = Object.hasOwn(icons, name) ? icons[name] : icons.box;
  const cls = extraClass ? `icon ${esc(extraClass)}` : 'icon';
  return `<svg class="${cls}" viewBox="0 0 24 24" width="19" height="19" fill="none" stroke="currentColor" stroke-width="1.65" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

const ART = {
  camera: '<rect x="40" y="48" width="100" height="66" rx="10" fill="#a9adb0"/><rect x="40" y="62" width="100" height="12" fill="#4f5457"/><rect x="58" y="38" width="22" height="12" rx="3" fill="#8d9194"/><circle cx="92" cy="82" r="25" fill="#3f4346"/><circle cx="92" cy="82" r="17" fill="#d7dadc"/><circle cx="92" cy="82" r="10" fill="#55595c"/><rect x="118" y="41" width="12" height="7" rx="2" fill="#6b6f72"/>',
  headphones: '<path d="M50 100V82a40 40 0 0 1 80 0v18" fill="none" stroke="#4a4d52" stroke-width="9" stroke-linecap="round"/><rect x="38" y="88" width="24" height="36" rx="9" fill="#5b5f64" transform="rotate(-8 50 106)"/><rect x="118" y="88" width="24" height="36" rx="9" fill="#5b5f64" transform="rotate(8 130 106)"/>',
  keyboard: '<g transform="rotate(-10 90 75)"><rect x="25" y="52" width="130" height="50" rx="6" fill="#e3e4df"/>'
    + [0, 1, 2].map((r) => Array.from({ length: 12 }, (_, c) => `<rect x="${31 + c * 10}" y="${58 + r * 10}" width="8" height="7" rx="1.5" fill="#c4c6c0"/>`).join('')).join('')
    + '<rect x="55" y="89" width="70" height="7" rx="2" fill="#c4c6c0"/></g>',
  lamp: '<path d="M62 66a28 26 0 0 1 56 0z" fill="#c97b5a"/><rect x="87" y="66" width="6" height="46" fill="#a3664b"/><ellipse cx="90" cy="116" rx="26" ry="7" fill="#b56f52"/>',
  coffee: '<path d="M62 58h50l-5 58H67z" fill="#5b5e60"/><path d="M112 70c16 0 16 30 0 30" fill="none" stroke="#5b5e60" stroke-width="7"/><path d="M62 64 44 56" stroke="#5b5e60" stroke-width="7" stroke-linecap="round"/><rect x="70" y="48" width="34" height="10" rx="3" fill="#474a4c"/>',
  book: '<g transform="rotate(10 90 75)"><rect x="52" y="36" width="76" height="82" rx="4" fill="#3d4547"/><rect x="60" y="44" width="60" height="66" rx="2" fill="#eceae2"/><path d="M68 58h44M68 68h44M68 78h32" stroke="#b8b6ac" stroke-width="3"/></g>',
};
const PARCEL = '<path d="M90 40 136 60v46l-46 20-46-20V60z" fill="#e1e2dd"/><path d="m44 60 46 20 46-20M90 80v46" fill="none" stroke="#c9cac4" stroke-width="3"/><path d="m66 50 46 20v14" fill="none" stroke="#c9cac4" stroke-width="3"/>';

export function art(kind) {
  const known = Object.hasOwn(ART, kind);
  const cls = known ? `product-art ${kind}` : 'product-art parcel';
  return `<svg class="${cls}" viewBox="0 0 180 150" aria-hidden="true" focusable="false">${known ? ART[kind] : PARCEL}</svg>`;
}

// The page shows the brand at 100 CSS px at most: a page-size copy, since an
// image is kept decoded at its full size (the master would hold 6 MB per copy).
export const BRAND_ICON = 'brand/tandrel-icon-256.png';

export function fish(extraClass = '') {
  const cls = extraClass ? `brand-fish ${esc(extraClass)}` : 'brand-fish';
  return `<img class="${cls}" src="${BRAND_ICON}" alt="">`;
}
