// The open list of every select. The select itself stays the platform's own
// element (a focusable combo box under its name for assistive technology),
// but its list is drawn by the page: the platform's pop-up is styled by no
// sheet and opens below the select whatever the room, past the screen's edge
// for a window standing at the bottom of the screen. This one opens where the
// user can see it whole (below, else above, else cut to the roomier side and
// scrolled) and keeps the focus on the select, which takes the keys: arrows,
// Home/End, Page Up/Down and type-ahead move in the list, Enter or Space
// chooses, Esc closes the list and nothing else, Tab takes the highlighted
// entry and moves on, as the platform's list does.
import { placeList, visibleRoom } from './select-place.js';

const LIST_ID = 'ui-select-list';
const TYPE_AHEAD_MS = 1000;

let list = null;
let owner = null;
let current = -1;
let typed = '';
let typedAt = 0;
let watch = null;

// A select whose list this draws: a closed drop-down, not a list box.
function dropDown(el) {
  return el instanceof HTMLSelectElement && !el.multiple && el.size <= 1;
}

const shownOptions = (select) => Array.from(select.options).filter((o) => !o.hidden);
const choosable = (o) => !o.disabled && !(o.parentElement instanceof HTMLOptGroupElement && o.parentElement.disabled);

function listElement() {
  if (list) return list;
  list = document.createElement('div');
  list.id = LIST_ID;
  list.className = 'select-list';
  list.setAttribute('role', 'listbox');
  list.setAttribute('popover', 'manual');
  // The focus stays on the select: a press in the list neither moves it nor
  // starts a text selection.
  list.addEventListener('mousedown', (ev) => ev.preventDefault());
  list.addEventListener('click', (ev) => {
    const row = ev.target instanceof Element ? ev.target.closest('[role="option"]') : null;
    if (!row || !owner || row.getAttribute('aria-disabled') === 'true') return;
    choose(Number(row.dataset.index));
  });
  return list;
}

function rowAt(index) {
  return list ? list.querySelector(`[data-index="${index}"]`) : null;
}

function fill(select) {
  const el = listElement();
  el.setAttribute('aria-label', select.getAttribute('aria-label') || '选择');
  el.replaceChildren(...shownOptions(select).map((o) => {
    const row = document.createElement('div');
    row.id = `${LIST_ID}-${o.index}`;
    row.className = 'select-option';
    row.setAttribute('role', 'option');
    row.dataset.index = String(o.index);
    row.textContent = o.label;
    row.setAttribute('aria-selected', String(o.index === select.selectedIndex));
    if (!choosable(o)) row.setAttribute('aria-disabled', 'true');
    return row;
  }));
}

// The room the list may take, in the page's pixels.
function room() {
  return visibleRoom({
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    outerWidth: window.outerWidth,
    outerHeight: window.outerHeight,
    screenX: window.screenX,
    screenY: window.screenY,
    screen: window.screen,
  });
}

function place() {
  const anchor = owner.getBoundingClientRect();
  const style = list.style;
  style.maxHeight = 'none';
  style.width = 'auto';
  style.minWidth = `${anchor.width}px`;
  style.left = '0px';
  style.top = '0px';
  const natural = { width: list.offsetWidth, height: list.offsetHeight };
  const at = placeList(anchor, natural, room());
  style.minWidth = '0px';
  style.width = `${at.width}px`;
  style.maxHeight = `${at.height}px`;
  style.left = `${at.left}px`;
  style.top = `${at.top}px`;
  list.classList.toggle('above', at.above);
}

function show(index) {
  const before = rowAt(current);
  if (before) before.classList.remove('current');
  current = index;
  const row = rowAt(index);
  if (!row) {
    owner.removeAttribute('aria-activedescendant');
    return;
  }
  row.classList.add('current');
  owner.setAttribute('aria-activedescendant', row.id);
  // Into view inside the list only: the list stands above the page, and the
  // page behind it does not scroll for it.
  const top = row.offsetTop;
  const bottom = top + row.offsetHeight;
  const pad = parseFloat(getComputedStyle(list).paddingTop) || 0;
  if (top - pad < list.scrollTop) list.scrollTop = top - pad;
  else if (bottom + pad > list.scrollTop + list.clientHeight) list.scrollTop = bottom + pad - list.clientHeight;
}

// The layer a select lies in: its list goes there, as a page behind an open
// modal layer takes no pointer, and stands above it as a popover.
function hostOf(select) {
  const layer = select.closest('wa-dialog, wa-drawer');
  return layer && layer.open ? layer : document.body;
}

export function openList(select) {
  if (!dropDown(select) || select.disabled || !select.isConnected) return;
  if (owner && owner !== select) closeList();
  owner = select;
  typed = '';
  fill(select);
  const host = hostOf(select);
  if (list.parentNode !== host) host.appendChild(list);
  if (typeof list.showPopover === 'function' && !list.matches(':popover-open')) list.showPopover();
  place();
  current = -1;
  const chosen = select.selectedIndex;
  show(chosen >= 0 && choosable(select.options[chosen]) ? chosen : step(-1, 1));
  select.setAttribute('aria-expanded', 'true');
  select.setAttribute('aria-controls', LIST_ID);
  watchOwner();
}

export function closeList() {
  if (!owner) return;
  const select = owner;
  owner = null;
  current = -1;
  if (watch) watch.disconnect();
  watch = null;
  select.removeAttribute('aria-expanded');
  select.removeAttribute('aria-controls');
  select.removeAttribute('aria-activedescendant');
  if (list.matches(':popover-open')) list.hidePopover();
  list.remove();
  list.replaceChildren();
}

export const listOpen = () => !!owner;

function choose(index) {
  const select = owner;
  closeList();
  if (!select || index < 0 || index >= select.options.length || !choosable(select.options[index])) return;
  if (select.selectedIndex === index) return;
  select.selectedIndex = index;
  select.dispatchEvent(new Event('input', { bubbles: true }));
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

// The next choosable option from `from` in direction `dir` (1 or -1), or `from`.
function step(from, dir, count = 1) {
  const options = shownOptions(owner).filter(choosable).map((o) => o.index);
  if (!options.length) return -1;
  let at = from;
  for (let i = 0; i < count; i += 1) {
    const next = dir > 0 ? options.find((n) => n > at) : options.slice().reverse().find((n) => n < at);
    if (next === undefined) break;
    at = next;
  }
  return options.includes(at) ? at : options[dir > 0 ? 0 : options.length - 1];
}

// Rows the list shows at once, for Page Up and Page Down.
function pageRows() {
  const row = rowAt(current) || list.querySelector('[role="option"]');
  return Math.max(1, Math.floor(list.clientHeight / Math.max(1, row ? row.offsetHeight : 1)) - 1);
}

// Type-ahead: letters typed within a second of each other name the option to
// go to; one letter pressed again and again goes round the options it begins.
function typeAhead(key, now) {
  typed = now - typedAt > TYPE_AHEAD_MS ? key : typed + key;
  typedAt = now;
  const want = typed.toLowerCase();
  const again = [...want].every((c) => c === want[0]);
  const text = again ? want[0] : want;
  // A longer name may still be the current option's; a letter moves on.
  const from = again ? 1 : 0;
  const options = shownOptions(owner).filter(choosable);
  const at = options.findIndex((o) => o.index === current);
  const ring = at < 0 ? options : options.slice(at + from).concat(options.slice(0, at + from));
  const found = ring.find((o) => o.label.trim().toLowerCase().startsWith(text));
  if (found) show(found.index);
}

// A key the list took reaches no other listener, the page's own on the
// document included.
const handled = (ev) => {
  ev.preventDefault();
  ev.stopImmediatePropagation();
};

function onKeyOpen(ev) {
  const key = ev.key;
  if (ev.isComposing || ev.keyCode === 229) return;
  switch (key) {
    case 'Escape': handled(ev); closeList(); return;
    case 'Enter': handled(ev); choose(current); return;
    // Not handled: the focus moves on from the select with its new value.
    case 'Tab': choose(current); return;
    case 'ArrowDown': case 'ArrowUp':
      handled(ev);
      if (ev.altKey) choose(current);
      else show(step(current, key === 'ArrowDown' ? 1 : -1));
      return;
    case 'F4': handled(ev); choose(current); return;
    case 'Home': handled(ev); show(step(-1, 1)); return;
    case 'End': handled(ev); show(step(owner.options.length, -1)); return;
    case 'PageDown': handled(ev); show(step(current, 1, pageRows())); return;
    case 'PageUp': handled(ev); show(step(current, -1, pageRows())); return;
    default: break;
  }
  if (ev.ctrlKey || ev.metaKey || ev.altKey || key.length !== 1) return;
  const now = Date.now();
  handled(ev);
  // Space chooses, unless it is part of a name being typed.
  if (key === ' ' && (!typed || now - typedAt > TYPE_AHEAD_MS)) {
    choose(current);
    return;
  }
  typeAhead(key, now);
}

// Keys on a closed select: those that open the platform's pop-up open this
// list instead (Space, Alt+Down/Up, F4). Arrows and letters keep changing the
// value in place, as the platform's closed select does.
function onKeyClosed(ev) {
  if (ev.isComposing || ev.ctrlKey || ev.metaKey) return;
  const key = ev.key;
  const opens = (key === ' ' && !ev.altKey) || key === 'F4' || (ev.altKey && (key === 'ArrowDown' || key === 'ArrowUp'));
  if (!opens) return;
  handled(ev);
  openList(ev.target);
}

function selectOf(ev) {
  return ev.target instanceof HTMLSelectElement && dropDown(ev.target) ? ev.target : null;
}

// Whatever takes the select away, disables or changes it while its list is
// open: the list follows or closes. Changes to the list itself are its own.
function watchOwner() {
  if (typeof MutationObserver !== 'function') return;
  watch = new MutationObserver((records) => {
    if (!owner) return;
    if (!owner.isConnected || owner.disabled || !owner.getClientRects().length || hostOf(owner) !== list.parentNode) {
      closeList();
      return;
    }
    if (!records.some((r) => owner.contains(r.target))) return;
    const keep = current;
    fill(owner);
    place();
    show(keep >= 0 && keep < owner.options.length && choosable(owner.options[keep]) ? keep : step(-1, 1));
  });
  watch.observe(owner, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'label', 'selected'] });
  // Taken out with its part of the page, or its layer closed.
  watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['open'] });
}

let installed = false;

// Listens on the document in the capture phase, so that a key the open list
// takes reaches no page or layer listener (Esc closes the list, not the
// dialog or drawer it stands in; Enter chooses, it does not confirm).
export function installSelectLists() {
  if (installed) return;
  installed = true;
  document.addEventListener('mousedown', (ev) => {
    const select = selectOf(ev);
    if (!select || ev.button !== 0) return;
    // The platform's pop-up opens on this press: this list opens instead.
    ev.preventDefault();
    if (select.disabled) return;
    if (owner === select) { closeList(); return; }
    if (document.activeElement !== select) select.focus({ preventScroll: true });
    openList(select);
  }, true);
  document.addEventListener('pointerdown', (ev) => {
    if (!owner) return;
    const path = ev.composedPath();
    if (!path.includes(list) && !path.includes(owner)) closeList();
  }, true);
  document.addEventListener('keydown', (ev) => {
    const select = selectOf(ev);
    if (!select) return;
    if (owner === select) onKeyOpen(ev);
    else onKeyClosed(ev);
  }, true);
  // Enter that no one took: it would open the platform's pop-up; this list opens.
  window.addEventListener('keydown', (ev) => {
    const select = selectOf(ev);
    if (!select || ev.defaultPrevented || ev.key !== 'Enter' || ev.isComposing || owner === select) return;
    if (ev.shiftKey || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    ev.preventDefault();
    openList(select);
  });
  // The desktop shell's word that the platform's pop-up was asked for (an
  // assistive tool's press, which no key or pointer event shows the page):
  // the list of the focused select, or of the one at that place, opens instead.
  window.addEventListener('bridge:select-list-requested', (ev) => {
    const at = ev.detail || {};
    const focused = document.activeElement instanceof HTMLSelectElement && dropDown(document.activeElement) ? document.activeElement : null;
    const hit = Number.isFinite(at.x) && Number.isFinite(at.y) ? document.elementFromPoint(at.x, at.y) : null;
    const under = hit instanceof Element ? hit.closest('select') : null;
    const select = under && dropDown(under) ? under : focused;
    if (!select || select.disabled || owner === select) return;
    if (document.activeElement !== select) select.focus({ preventScroll: true });
    openList(select);
  });
  document.addEventListener('focusout', (ev) => { if (owner && ev.target === owner) closeList(); }, true);
  // A scroll moves the select from under its list; the list's own does not.
  document.addEventListener('scroll', (ev) => { if (owner && ev.target !== list) closeList(); }, true);
  window.addEventListener('resize', closeList);
  window.addEventListener('blur', closeList);
}
