// Paging of long lists: one page of rows and the bar that moves between pages.
import { esc, attrs } from './format.js';

export function paginate(rows, requested = 1, size = 25) {
  const all = Array.isArray(rows) ? rows : [];
  const pages = Math.max(1, Math.ceil(all.length / size));
  let page = Math.trunc(Number(requested));
  if (!page || Number.isNaN(page)) page = 1;
  page = Math.min(Math.max(page, 1), pages);
  const start = (page - 1) * size;
  const slice = all.slice(start, start + size);
  return {
    rows: slice,
    page,
    pages,
    total: all.length,
    from: slice.length ? start + 1 : 0,
    to: start + slice.length,
  };
}

// `btn` is the page's button builder: btn(command, label, icon, attributes, classes).
// The bar for another total is a new element, not the old one with new text:
// a bar stuck to the window's foot kept its old paint when a search shortened
// the list and moved it, while its text alone changed.
export function pageControls(p, prefix, btn, noun = '条') {
  return `<div class="list-pagination"${attrs({ id: `${prefix}-bar-${p.total}` })} data-plain><span>共 ${esc(p.total)} ${esc(noun)} · 当前 ${esc(p.from)}–${esc(p.to)}</span>`
    + '<div class="pagination-controls">'
    + btn(`${prefix}-prev`, '上一页', '', p.page <= 1 ? 'disabled' : '', 'small')
    + `<span class="pagination-page">${esc(p.page)} / ${esc(p.pages)}</span>`
    + btn(`${prefix}-next`, '下一页', '', p.page >= p.pages ? 'disabled' : '', 'small')
    + '</div></div>';
}
