// The page writes plain HTML text; this adapter turns it into the component
// library's controls and owns the one dialog, toast, drawer and tooltip.
// esbuild bundles it with the library into vendor/components.js.
import '@awesome.me/webawesome/dist/components/button/button.js';
import '@awesome.me/webawesome/dist/components/switch/switch.js';
import '@awesome.me/webawesome/dist/components/input/input.js';
import '@awesome.me/webawesome/dist/components/number-input/number-input.js';
import '@awesome.me/webawesome/dist/components/textarea/textarea.js';
import '@awesome.me/webawesome/dist/components/dialog/dialog.js';
import '@awesome.me/webawesome/dist/components/drawer/drawer.js';
import '@awesome.me/webawesome/dist/components/tooltip/tooltip.js';
import '@awesome.me/webawesome/dist/translations/zh-cn.js';
import morphdom from 'morphdom';
import { installSelectLists } from './select-list.js';
import { pictureBehind, dropPicture } from './backdrop-picture.js';

const TOOLTIP_ID = 'shared-ui-tooltip';
const FIELD_TAGS = new Set(['INPUT', 'TEXTAREA']);

function escapeText(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function libraryTag(el) {
  switch (el.tagName) {
    case 'BUTTON': return el.classList.contains('toggle') ? 'wa-switch' : 'wa-button';
    case 'INPUT': return (el.getAttribute('type') || '').toLowerCase() === 'number' ? 'wa-number-input' : 'wa-input';
    default: return 'wa-textarea';
  }
}

// The text of the label's own text nodes, skipping the control and any nested markup.
function labelText(el) {
  const label = el.closest('label');
  if (!label) return '';
  return Array.from(label.childNodes)
    .filter((n) => n.nodeType === Node.TEXT_NODE)
    .map((n) => n.textContent)
    .join('')
    .trim();
}

// Fields whose value the page set: applied once the control is in the page.
const pendingValue = new WeakMap();

// A select stays the platform's own: the library's select is a panel in the
// accessibility tree, with nothing inside that takes the focus, so a screen
// reader can neither find nor work it. Styled as the library's fields (its
// open list is the page's own, select-list.js), named after its label, and
// its chosen option marked, so that a redraw that keeps
// it shows the value the markup means (an unmarked list would be left blank).
function plainSelect(el) {
  el.classList.add('ui-field');
  if (!el.hasAttribute('aria-label')) el.setAttribute('aria-label', labelText(el) || '选择');
  const options = Array.from(el.options);
  if (!options.some((o) => o.hasAttribute('selected'))) {
    const chosen = el.selectedOptions[0] || options.find((o) => !o.disabled);
    if (chosen) chosen.setAttribute('selected', '');
  }
}

// Made in the markup's own inert document: a control is constructed only
// when a redraw puts it in the page, never for a comparison that keeps the
// one already there.
function convert(el) {
  if (el.tagName === 'SELECT') { plainSelect(el); return; }
  const tag = libraryTag(el);
  const control = el.ownerDocument.createElement(tag);
  for (const { name, value } of Array.from(el.attributes)) {
    if (name === 'type' && tag !== 'wa-input') continue;
    control.setAttribute(name, value);
  }
  control.setAttribute('size', 'small');
  if (FIELD_TAGS.has(el.tagName)) {
    control.classList.add('ui-field');
    if (!control.hasAttribute('aria-label') && !control.hasAttribute('label')) {
      control.setAttribute('aria-label', labelText(el) || el.getAttribute('placeholder') || '输入');
    }
  }
  if (tag === 'wa-switch') {
    const on = el.classList.contains('on');
    control.classList.remove('toggle', 'on');
    if (!control.getAttribute('class')) control.removeAttribute('class');
    if (on) control.setAttribute('checked', '');
    if (!control.hasAttribute('aria-label') && !el.textContent.trim()) control.setAttribute('aria-label', '启用或停用规则');
    while (el.firstChild) control.appendChild(el.firstChild);
  } else if (tag === 'wa-textarea') {
    control.setAttribute('value', el.value);
    pendingValue.set(control, el.value);
    control.setAttribute('resize', 'none');
  } else if (tag === 'wa-input' || tag === 'wa-number-input') {
    control.setAttribute('value', el.value);
    pendingValue.set(control, el.value);
  } else {
    control.setAttribute('appearance', 'plain');
    while (el.firstChild) control.appendChild(el.firstChild);
  }
  el.replaceWith(control);
}

// The library's elements a page's markup can hold. Found by name, never by
// walking every element: each element a script touches gets a script object,
// and a part of the page taken away then stays in memory, whole, until the
// engine's next full collection, which may be many page changes away.
const LIBRARY = 'wa-button, wa-switch, wa-input, wa-number-input, wa-select, wa-option, wa-textarea, wa-checkbox, wa-dialog, wa-drawer, wa-tooltip';

// A control just put in the page (and so constructed): its value and names.
function placed(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const each = (el) => {
    if (pendingValue.has(el)) { el.defaultValue = pendingValue.get(el); pendingValue.delete(el); }
    carryNames(el);
  };
  if (isLibrary(node)) each(node);
  for (const el of node.querySelectorAll(LIBRARY)) each(el);
}

// ---- names and states for assistive technology ----
// The focus and the accessibility tree land on the element inside a control's
// shadow root, never on its host, so a name or state the page writes on the
// host reaches no one there. The host keeps them as the page's record; they
// are copied onto the inner element once it is drawn and whenever they change.
const CARRIED = ['aria-label', 'aria-pressed', 'aria-current'];

// The element that takes the focus, as the library names it.
function innerControl(host) {
  return host.button || host.input || null;
}

function copyNames(host) {
  const inner = innerControl(host);
  if (!inner) return;
  for (const name of CARRIED) {
    const value = host.getAttribute(name);
    if (value === null) inner.removeAttribute(name);
    else inner.setAttribute(name, value);
  }
}

function carryNames(host) {
  if (typeof host.updateComplete?.then !== 'function') return;
  watchNames();
  host.updateComplete.then(() => copyNames(host));
}

let nameWatch = null;
function watchNames() {
  if (nameWatch || typeof MutationObserver !== 'function') return;
  nameWatch = new MutationObserver((records) => {
    for (const r of records) if (r.target.updateComplete && r.target.hasUpdated) copyNames(r.target);
  });
  nameWatch.observe(document, { subtree: true, attributes: true, attributeFilter: CARRIED });
}

// ---- drawing only what changed ----
// mount() morphs the container's DOM into the new markup (morphdom): plain
// elements are updated in place, and a library control is kept as long as
// the markup it was drawn from is the same but for the value or switch
// state it shows, which is then set on it; otherwise it is drawn anew, and
// takes the focus if its old self had it. A control re-created costs its
// shadow root, styles and first render, which is what made every action slow.
const drawnFrom = new WeakMap();
const drawnAnew = new WeakMap();
const isLibrary = (el) => el.localName.startsWith('wa-');

const STATEFUL = new Set(['wa-switch', 'wa-input', 'wa-number-input', 'wa-textarea', 'wa-select']);

// The markup a control is drawn from, less the state it shows: a field's value
// or a switch's checked state, a button's disabled state. Those are set live
// (showState), so a field re-rendered with the text being typed in it stays
// the same field, caret and all, and a button that a result only enables or
// disables is not drawn anew.
function markupOf(el) {
  const button = el.localName === 'wa-button';
  if (!button && !STATEFUL.has(el.localName)) return el.outerHTML;
  const copy = el.cloneNode(true);
  if (button) {
    copy.removeAttribute('disabled');
  } else {
    copy.removeAttribute('value');
    copy.removeAttribute('checked');
  }
  return copy.outerHTML;
}

// The button of a running command (marked by the page) stays disabled until
// the command ends, when the page enables it again; a result that disables it
// as well takes it over, so it stays disabled.
function showDisabled(from, to) {
  const off = to.hasAttribute('disabled');
  if (from.hasAttribute('data-busy-off')) {
    if (off) from.removeAttribute('data-busy-off');
    return;
  }
  if (!!from.disabled !== off) from.disabled = off;
}

function remember(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  if (isLibrary(node)) drawnFrom.set(node, markupOf(node));
  for (const el of node.querySelectorAll(LIBRARY)) drawnFrom.set(el, markupOf(el));
}

// A kept control is brought to the state its new markup shows (a value, a
// switch turned) in place; answers false when it cannot be kept.
function showState(from, to) {
  switch (from.localName) {
    case 'wa-switch': {
      const on = to.hasAttribute('checked');
      if (!!from.checked !== on) {
        const before = fieldValue(from);
        from.checked = on;
        followDrawn(from, before);
      }
      return true;
    }
    case 'wa-input': case 'wa-number-input': case 'wa-textarea': case 'wa-select': {
      const value = to.getAttribute('value') ?? '';
      if (String(from.value ?? '') !== value) {
        const before = fieldValue(from);
        from.value = value;
        followDrawn(from, before);
      }
      return true;
    }
    case 'wa-button':
      showDisabled(from, to);
      return true;
    default: return false;
  }
}

// A product photo that failed to load stays hidden, with its frame's mark,
// while the new markup shows the same photo.
function keepFailedImage(from, to) {
  if (from.localName === 'img' && from.hidden && from.getAttribute('src') === to.getAttribute('src')) to.setAttribute('hidden', '');
  if (from.classList.contains('image-failed')) {
    const src = (el) => el.querySelector('img.product-photo')?.getAttribute('src');
    if (src(from) && src(from) === src(to)) to.classList.add('image-failed');
  }
}

// Controls whose shown value the morph sets from the markup.
const FIELDS = 'input, select, textarea, wa-input, wa-select, wa-textarea, wa-number-input, wa-switch, wa-checkbox';

function morphInto(container, fresh) {
  // Nothing there worth keeping (the start's placeholder, an emptied box):
  // the new markup goes in whole, without a comparison.
  if (!container.querySelector('*:not(p, span, br)')) {
    const nodes = Array.from(fresh.childNodes);
    for (const node of nodes) remember(node);
    container.replaceChildren(...nodes);
    for (const node of nodes) placed(node);
    return;
  }
  const swaps = [];
  // Native fields the morph may set, with the value each showed.
  const natives = [];
  const focused = document.activeElement;
  morphdom(container, fresh, {
    childrenOnly: true,
    onBeforeNodeAdded(node) { remember(node); return node; },
    onNodeAdded(node) { placed(node); return node; },
    onBeforeElUpdated(from, to) {
      // A page body for another page is drawn whole, not morphed from the last one.
      if (from.hasAttribute('data-page-body') && from.getAttribute('data-page-body') !== to.getAttribute('data-page-body')) {
        swaps.push([from, to]);
        return false;
      }
      // A platform button of a running command stays disabled too.
      if (from.localName === 'button' && from.hasAttribute('data-busy-off') && !to.hasAttribute('disabled')) {
        to.setAttribute('disabled', '');
        to.setAttribute('data-busy-off', '');
      }
      if (isLibrary(from) || isLibrary(to)) {
        if (from.localName === to.localName && drawnFrom.get(from) === markupOf(to) && showState(from, to)) return false;
        swaps.push([from, to]);
        return false;
      }
      // A part drawn exactly as it stands (most rows after a save) is left
      // alone without a walk through it. Fields are still walked: the
      // morph gives them the value in the markup, whatever was typed.
      if (from.isEqualNode(to) && !from.matches(FIELDS) && !from.querySelector(FIELDS)) return false;
      if (fieldBase.has(from) && from.matches('input, select, textarea')) natives.push([from, fieldValue(from)]);
      keepFailedImage(from, to);
      // Inline styles come only from script (the page's policy allows none in
      // markup), set by a page's layout pass after each redraw: kept, so the
      // redraw neither drops nor re-sets them. Copied through the style
      // object, as the policy refuses the attribute.
      if (from.hasAttribute('style') && !to.hasAttribute('style')) to.style.cssText = from.style.cssText;
      return true;
    },
  });
  for (const [from, to] of swaps) {
    remember(to);
    const hadFocus = focused && (from === focused || from.contains(focused));
    drawnAnew.set(from, to);
    from.replaceWith(to);
    placed(to);
    carryBase(from, to);
    if (hadFocus) focusAgain(to, from === focused ? to : null);
    // A page body taken away is emptied at once: its plain parts, which no
    // script holds, go now instead of at the next full collection.
    if (from.hasAttribute('data-page-body')) from.replaceChildren();
  }
  for (const [field, before] of natives) followDrawn(field, before);
  // A kept element the morph moved (a keyed one) lost the focus on the way.
  const now = document.activeElement;
  if (byKeyboard && focused && focused !== document.body && focused.isConnected && (!now || now === document.body) && !isOff(focused)) focusInView(focused);
  if (focused && focused !== document.body && container.contains(drawnInPlaceOf(focused))) parkIfOff(drawnInPlaceOf(focused));
  unpark();
}

// ---- a control disabled while it works ----
// A control the redraw disables (a file button while its workbook is read, a
// sheet list while the sheet loads) drops the focus: the platform gives it to
// the page's body. Once a redraw enables it again it takes the focus back,
// however it was used (pointer, keys, an assistive tool's action), unless the
// user has gone somewhere else meanwhile.
let parked = null;
const isOff = (el) => ('disabled' in el ? !!el.disabled : el.hasAttribute('disabled'));

function parkIfOff(el) {
  if (el && el.isConnected && isOff(el)) parked = el;
}

// Where the focus lies once the platform took it from a disabled control:
// the body, or the dialog or drawer around it.
function focusDropped(el) {
  const now = document.activeElement;
  return !now || now === document.body || now === el || (now.matches('wa-dialog, wa-drawer') && now.contains(el));
}

function unpark() {
  if (!parked) return;
  const el = drawnInPlaceOf(parked);
  if (!el || !el.isConnected) { parked = null; return; }
  if (isOff(el)) { parked = el; return; }
  parked = null;
  Promise.resolve(el.updateComplete).then(() => {
    if (el.isConnected && !isOff(el) && focusDropped(el)) focusInView(el);
  });
}
document.addEventListener('focusin', (ev) => {
  if (!parked) return;
  const el = ev.composedPath().find((n) => n instanceof Element && n.getRootNode() instanceof Document);
  if (el && el !== document.body && el !== drawnInPlaceOf(parked) && !el.matches('wa-dialog, wa-drawer')) parked = null;
}, true);
// A press anywhere is the user going somewhere: what a control gave up while
// it worked is left where the user put it. Counted, so that a command can
// tell whether the user pressed anything while it ran.
let presses = 0;
document.addEventListener('pointerdown', () => { parked = null; presses += 1; }, true);
export const pressCount = () => presses;

// A field drawn anew in place of another keeps that one's start: the user's
// change there is still a change; an untouched one starts from the new value.
function carryBase(from, to) {
  if (!fieldBase.has(from) || !to.matches(EDIT_FIELDS)) return;
  const base = fieldBase.get(from);
  fieldBase.set(to, base === fieldValue(from) ? fieldValue(to) : base);
}

// A redraw that moves or replaces the focused control gives it the focus
// back only for a keyboard user: a pointer user's focus is left where the
// redraw leaves it. (A control disabled while it works is another matter: above.)
let byKeyboard = false;
document.addEventListener('keydown', () => { byKeyboard = true; }, true);
document.addEventListener('pointerdown', () => { byKeyboard = false; }, true);
export const keyboardInUse = () => byKeyboard;

// Gives the focus back to the control drawn in place of the focused one (or
// to the first control of a part drawn anew) once it has rendered.
function focusAgain(part, control) {
  if (!byKeyboard) return;
  const target = control || part.querySelector('wa-button, wa-switch, wa-input, wa-select, wa-textarea, wa-number-input, button, input, select, textarea, [tabindex="0"]');
  if (!target) return;
  Promise.resolve(target.updateComplete).then(() => {
    if (!target.isConnected) return;
    const now = document.activeElement;
    if (now && now !== document.body && now !== target && !(now.contains && now.contains(target))) return;
    target.focus();
  });
}

// The box `node` is drawn in: a slotted node's slot, and out of a shadow root its host.
function drawnInside(node) {
  if (node.assignedSlot) return node.assignedSlot;
  if (node.parentElement) return node.parentElement;
  const root = node.getRootNode();
  return root instanceof ShadowRoot ? root.host : null;
}

// Whether the user can see `el`: inside the window and inside every box
// around it that scrolls or clips (a dialog's body too), and not under the
// top bar that stays put at the window's top.
function inView(el) {
  const r = el.getBoundingClientRect();
  if (!r.width && !r.height) return false;
  let top = 0;
  let bottom = window.innerHeight;
  let left = 0;
  let right = document.documentElement.clientWidth;
  for (let box = drawnInside(el); box && box !== document.documentElement; box = drawnInside(box)) {
    const { overflowX, overflowY } = getComputedStyle(box);
    if (overflowX === 'visible' && overflowY === 'visible') continue;
    const b = box.getBoundingClientRect();
    top = Math.max(top, b.top); bottom = Math.min(bottom, b.bottom);
    left = Math.max(left, b.left); right = Math.min(right, b.right);
  }
  for (const bar of document.querySelectorAll('.topbar')) {
    const b = bar.getBoundingClientRect();
    if (getComputedStyle(bar).position === 'sticky' && b.bottom > top && !bar.contains(el)) top = Math.max(top, b.bottom);
  }
  return r.top >= top - 1 && r.bottom <= bottom + 1 && r.left >= left - 1 && r.right <= right + 1;
}

// Gives `el` the focus without the jump a focus makes; only a control the
// redraw left out of sight is scrolled to, the shortest way.
export function focusInView(el) {
  el.focus({ preventScroll: true });
  if (document.activeElement === el && !inView(el)) el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// The element now standing where `el` stood, once redraws replaced it.
export function drawnInPlaceOf(el) {
  let now = el;
  while (now && !now.isConnected && drawnAnew.has(now)) now = drawnAnew.get(now);
  return now;
}

export function mount(container, html) {
  const holder = document.createElement('template');
  holder.innerHTML = html;
  const root = holder.content;
  for (const el of Array.from(root.querySelectorAll('button, select, input, textarea'))) if (!el.closest('[data-plain]')) convert(el);
  for (const el of Array.from(root.querySelectorAll('[title]'))) {
    el.setAttribute('data-ui-tooltip', el.getAttribute('title'));
    el.removeAttribute('title');
  }
  const fresh = root.ownerDocument.createElement('div');
  fresh.appendChild(root);
  morphInto(container, fresh);
}

export function button({ action, label, icon = '', attributes = '', className = '' } = {}) {
  const cls = ('btn ' + (className || '')).trim();
  return `<button type="button" class="${escapeText(cls)}" data-action="${escapeText(action)}"${attributes ? ' ' + attributes : ''}>${icon || ''}${escapeText(label)}</button>`;
}

function outlet(target, id) {
  if (target instanceof Element) return target;
  return document.getElementById(target || id);
}

const DIALOG_FIELDS = 'wa-input, wa-textarea, select, wa-number-input';

// The field a dialog opens on: its first one the user can type in or choose from.
function firstField(layer) {
  return Array.from(layer.querySelectorAll(DIALOG_FIELDS))
    .find((f) => !f.disabled && !f.hasAttribute('disabled') && !f.hasAttribute('readonly') && !f.closest('[hidden], .discard-ask')) || null;
}

// ---- where the focus goes when a layer closes ----
// The control the user was last on outside a dialog or drawer: the one that
// opened it. A command disables its button while it runs, which takes the
// focus away without a focus event, so this is what the layer goes back to.
let lastFocus = null;
// In each layer, the control the user was last on outside its footer: where
// 继续编辑 goes back to.
const lastInLayer = new WeakMap();
document.addEventListener('focusin', (ev) => {
  const el = ev.composedPath().find((n) => n instanceof Element && n.getRootNode() instanceof Document);
  if (!el || el === document.body) return;
  lastFocus = el;
  const layer = el.closest('wa-dialog, wa-drawer');
  if (layer && layer !== el && !el.closest('[slot="footer"]')) lastInLayer.set(layer, el);
}, true);
const openers = new WeakMap();

// A layer shown in a box remembers what opened it; one that takes the place
// of another in the same box (a chooser leading to its form) keeps the first one's.
function noteOpener(box) {
  const from = lastFocus && lastFocus.isConnected && !box.contains(lastFocus) ? lastFocus : null;
  if (from) openers.set(box, from);
  else if (!box.querySelector('wa-dialog, wa-drawer')) openers.delete(box);
}

// The dialog last shown in each box, asked where the focus goes when nothing
// opened it.
const shownIn = new WeakMap();

// Back to the opener (or what a redraw put in its place), however the layer
// was closed: the focus went with the layer, and a pointer user's next Tab or
// key would else start from the page's top.
function focusOpener(box) {
  const now = document.activeElement;
  if (now && now !== document.body && now.isConnected && !box.contains(now)) return;
  if (!openers.has(box)) {
    focusWithoutOpener(box);
    return;
  }
  const opener = drawnInPlaceOf(openers.get(box));
  if (!opener || !opener.isConnected || opener.disabled || box.contains(opener)) return;
  const layer = opener.closest('wa-dialog, wa-drawer');
  if (layer && !layer.open) return;
  opener.focus();
}

const focusable = (el) => !!el && el.isConnected && !el.disabled && !el.hasAttribute('disabled')
  && !el.closest('[hidden], [inert]') && el.getClientRects().length > 0;

// A dialog that came up on its own (at start, on a timer) with nothing
// focused has no opener: the focus goes where a keyboard user goes on from,
// as a platform gives it back to the window. The control the dialog is about
// (its `data-focus-return`), else the layer still open under it, else the
// page's main heading.
function focusWithoutOpener(box) {
  const closed = shownIn.get(box);
  shownIn.delete(box);
  const about = closed && closed.getAttribute('data-focus-return');
  let target = null;
  try { target = about ? document.querySelector(about) : null; } catch { target = null; }
  const under = Array.from(document.querySelectorAll('wa-dialog, wa-drawer')).filter((l) => l.open && !box.contains(l)).pop();
  if (under) {
    if (!target || !under.contains(target)) target = lastInLayer.get(under) || null;
    if (target && target.isConnected && under.contains(target)) focusInView(target);
    return;
  }
  if (!focusable(target) || box.contains(target) || target.closest('wa-dialog, wa-drawer')) {
    target = document.querySelector('main h1, #app h1');
    if (!target) return;
    // A heading takes the focus from script only; Tab goes on from it.
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  }
  focusInView(target);
}

export function showDialog({ title = '', body = '', footer = '', target } = {}) {
  const box = outlet(target, 'modal');
  if (!box) throw new Error('Missing UI dialog outlet');
  const foot = footer || button({ action: 'close-modal', label: '知道了', className: 'primary' });
  rescueToast(box);
  noteOpener(box);
  mount(box, `<wa-dialog class="app-dialog" label="${escapeText(title)}"><div class="modal-body">${body}</div><div class="modal-footer" slot="footer">${foot}</div></wa-dialog>`);
  const dialog = box.querySelector('wa-dialog');
  shownIn.set(box, dialog);
  guardEdits(box, dialog);
  pictureBehind(box, dialog);
  // Taken by the library as it opens, before its close button.
  const first = firstField(dialog);
  if (first) first.setAttribute('autofocus', '');
  dialog.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== dialog) return;
    if (dialog.isConnected && !dialog.open && box.contains(dialog)) { rescueToast(box); box.replaceChildren(); dropPicture(); focusOpener(box); }
  });
  dialog.addEventListener('wa-after-show', (ev) => {
    if (ev.target !== dialog) return;
    const field = firstField(dialog);
    if (!field) return;
    Promise.resolve(field.updateComplete).then(() => {
      // A field the user went to while the dialog was still opening keeps the focus.
      const chosen = document.activeElement;
      if (chosen && chosen !== dialog && dialog.contains(chosen) && chosen.matches(DIALOG_FIELDS)) return;
      if (dialog.isConnected && dialog.open) field.focus();
    });
  }, { once: true });
  // Opened after its first render: a dialog created open never reports being shown.
  Promise.resolve(dialog.updateComplete).then(() => { if (dialog.isConnected) dialog.open = true; });
  return dialog;
}

export function closeDialog(target) {
  const box = outlet(target, 'modal');
  if (!box) return;
  rescueToast(box);
  const had = !!box.firstChild;
  box.replaceChildren();
  dropPicture();
  if (had) focusOpener(box);
}

// The user's own way out (a dialog's 取消 or 关闭): edits ask first, as Esc
// and the close button do.
export function dismissDialog(target) {
  const box = outlet(target, 'modal');
  const dialog = box && box.querySelector('wa-dialog');
  if (dialog && dialog.open && !discarding.has(dialog) && edited(dialog)) {
    askBeforeDiscard(dialog);
    return false;
  }
  closeDialog(target);
  return true;
}

// Whether the user changed a field of the layer since it was shown.
export const hasEdits = (layer) => !!layer && edited(layer);

const toastTimers = new WeakMap();

// ---- the toast above dialogs ----
// A toast is always above every dialog and drawer, whichever was shown first.
// While one is open the toast lives inside the frontmost (a node outside an
// open modal is inert: hit-tests and assistive technology skip it) and is
// shown again as a popover, so the top layer holds it above that dialog. It
// returns to the body before its dialog leaves the page.
const LAYER_TAGS = new Set(['WA-DIALOG', 'WA-DRAWER']);
const TOAST_GAP = 12;
const TOAST_BOTTOM = 30;
const CONTROLS = 'wa-button, wa-input, wa-select, wa-textarea, wa-number-input, wa-switch, button, input, select, textarea, a[href], [role="button"], [tabindex]:not([tabindex="-1"])';
let layers = [];
let layerWatch = null;

const toastBox = () => document.getElementById('toast');
const panelOf = (layer) => layer.shadowRoot?.querySelector('[part~="dialog"]') || null;

function frontLayer() {
  layers = layers.filter((el) => el.isConnected && el.open);
  return layers.length ? layers[layers.length - 1] : null;
}

function showOnTop(box) {
  if (typeof box.showPopover !== 'function') return;
  if (!box.hasAttribute('popover')) box.setAttribute('popover', 'manual');
  if (box.matches(':popover-open')) box.hidePopover();
  box.showPopover();
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const rectAt = (cx, top, w, h) => ({ left: cx - w / 2, right: cx + w / 2, top, bottom: top + h });

// The control a toast is about: the one the user last pressed, or the one
// holding the focus (Enter on a button).
let pressed = null;
document.addEventListener('pointerdown', (ev) => {
  const path = ev.composedPath();
  pressed = path.find((n) => n instanceof Element && n.getRootNode() instanceof Document && n.matches(CONTROLS)) || null;
}, true);

function concernedControl(layer) {
  for (const el of [pressed, document.activeElement]) {
    if (el instanceof Element && el !== layer && layer.contains(el) && el.matches(CONTROLS)) return el;
  }
  return null;
}

// ---- where the toast lies ----
// A toast covers none of the controls in view and takes no pointer input
// (the theme sheet lets the pointer through it). It keeps its usual place
// (30px above the bottom, centred over the content) while that is free. On
// a page it also keeps off text where it can: else the nearest free place
// along the bottom, else the top bar's free middle, else the lowest place
// with no control under it. In front of a dialog or drawer it goes beside
// the control it is about, else outside the panel (its usual place, the
// bands beside, below and above it, narrower if need be), else in the
// heading between the title and the close button, else anywhere in the panel
// clear of its controls. It is always shown whole, never across the panel's
// edge, and wraps only where its full width finds no room.
const TOAST_MIN_WIDTH = 180;
const STEP = 8;
// Room kept between a toast and a control: touching one reads as covering it.
const CONTROL_ROOM = 6;
const grow = (r, by) => ({ left: r.left - by, right: r.right + by, top: r.top - by, bottom: r.bottom + by });

const clipRect = (r, to) => ({ left: Math.max(r.left, to.left), right: Math.min(r.right, to.right), top: Math.max(r.top, to.top), bottom: Math.min(r.bottom, to.bottom) });
const hasArea = (r) => r.right > r.left && r.bottom > r.top;

// The centre x nearest `want` at which a box `w` wide on the band
// [top, top + h] meets none of `rects` and stays within [from, to]; null when
// there is none.
function freeAlong(top, h, w, rects, want, from, to) {
  const lo = from + w / 2;
  const hi = to - w / 2;
  if (lo > hi) return null;
  const blocked = rects.filter((r) => r.top < top + h && top < r.bottom).map((r) => [r.left - w / 2, r.right + w / 2]);
  const free = (x) => x >= lo && x <= hi && !blocked.some(([a, b]) => x > a && x < b);
  let best = null;
  for (const x of [Math.min(Math.max(want, lo), hi), ...blocked.flat()]) {
    if (free(x) && (best === null || Math.abs(x - want) < Math.abs(best - want))) best = x;
  }
  return best;
}

// An open select list stands above the page, its rows being what the user
// is choosing from: a toast keeps off it as off any control.
function openListRects(view) {
  const out = [];
  for (const el of document.querySelectorAll('.select-list[role="listbox"]')) {
    const r = clipRect(el.getBoundingClientRect(), view);
    if (hasArea(r)) out.push(grow(r, CONTROL_ROOM));
  }
  return out;
}

// The visible controls of `root`, each clipped to what shows of it, and any open select list.
function controlRects(root, view, skip) {
  const out = openListRects(view);
  for (const el of root.querySelectorAll(CONTROLS)) {
    if (skip(el)) continue;
    const r = clipRect(el.getBoundingClientRect(), view);
    if (hasArea(r)) out.push(grow(r, CONTROL_ROOM));
  }
  return out;
}

// Whether a line of the page's text lies under `r`: only the parts of the
// page that reach `r` are walked.
function textUnder(root, r) {
  const range = document.createRange();
  const walk = (el) => {
    for (const node of el.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.data.trim()) continue;
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) if (overlaps(line, r)) return true;
      } else if (node.nodeType === Node.ELEMENT_NODE && node.id !== 'toast' && node.id !== TOOLTIP_ID) {
        const b = node.getBoundingClientRect();
        // A box of no size (display: contents) may still hold text.
        if ((b.width === 0 && b.height === 0) || overlaps(b, r)) { if (walk(node)) return true; }
      }
    }
    return false;
  };
  return walk(root);
}

// The lines of the page's text that reach the band [top, bottom]: only the
// parts of the page that reach it are walked.
function linesAcross(root, top, bottom) {
  const out = [];
  const range = document.createRange();
  const band = { left: -Infinity, right: Infinity, top, bottom };
  const walk = (el) => {
    for (const node of el.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.data.trim()) continue;
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) if (overlaps(line, band)) out.push(line);
      } else if (node.nodeType === Node.ELEMENT_NODE && node.id !== 'toast' && node.id !== TOOLTIP_ID) {
        const r = node.getBoundingClientRect();
        // A box of no size (display: contents) may still hold text.
        if ((r.width === 0 && r.height === 0) || overlaps(r, band)) walk(node);
      }
    }
  };
  walk(root);
  return out;
}

// The lines of text `layer` shows, each clipped to what shows of it: the
// body's scroll hides some, the footer and the heading none. Only the parts
// that reach what shows are walked: a drawer's long list, scrolled past,
// cost a measure of every line of it at each toast.
function layerLines(layer, body, panel) {
  const out = [];
  const range = document.createRange();
  const walk = (el, within) => {
    for (const node of el.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.data.trim()) continue;
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          const r = clipRect(line, within);
          if (hasArea(r)) out.push(r);
        }
      } else if (node.nodeType === Node.ELEMENT_NODE && node.id !== 'toast' && node.id !== TOOLTIP_ID) {
        const inner = node.hasAttribute('slot') ? panel : within;
        const b = node.getBoundingClientRect();
        // A box of no size (display: contents) may still hold text.
        if ((b.width === 0 && b.height === 0) || hasArea(clipRect(b, inner))) walk(node, inner);
      }
    }
  };
  walk(layer, body);
  return out;
}

// The toast's size at its own width (up to its 650px), or wrapped to `width`.
function sizeAt(box, width) {
  box.style.width = width ? `${Math.floor(width)}px` : 'max-content';
  return { w: box.offsetWidth, h: box.offsetHeight };
}

function setAt(box, cx, top) {
  box.style.left = `${Math.round(cx)}px`;
  box.style.top = `${Math.round(top)}px`;
  box.style.bottom = 'auto';
}

// How the last place was chosen, so that a later look keeps it while it is
// as good as it was.
let placedClear = null;

function placeToast(box, layer) {
  for (const name of ['left', 'top', 'bottom', 'max-width']) box.style.removeProperty(name);
  placedClear = null;
  if (!box.textContent) return;
  const panel = layer && panelOf(layer);
  if (panel) placeInLayer(box, layer, panel);
  else placeOnPage(box);
}

function view() {
  return { left: 0, top: 0, right: document.documentElement.clientWidth, bottom: window.innerHeight };
}

// The usual place's centre x and the content area it is centred over.
function usualPlace(box, v) {
  const x = parseFloat(getComputedStyle(box).left) || v.right / 2;
  return { x, from: Math.max(0, 2 * x - v.right), to: v.right };
}

const notOurs = (box) => (el) => el === box || box.contains(el) || el.id === TOOLTIP_ID || el.closest('[inert], #modal, #drawer');

function placeOnPage(box) {
  const v = view();
  const { w: tw, h: th } = sizeAt(box);
  const usual = usualPlace(box, v);
  const app = document.getElementById('app') || document.body;
  const controls = controlRects(document, v, notOurs(box));
  const low = v.bottom - TOAST_BOTTOM - th;
  const bar = document.querySelector('.topbar');
  const b = bar && bar.getBoundingClientRect();
  const bands = [low];
  if (b && b.height >= th && b.bottom > 0) bands.push(b.top + (b.height - th) / 2);
  const from = usual.from + TOAST_GAP;
  const to = usual.to - TOAST_GAP;
  // On each band the place nearest the usual one clear of controls and of
  // text: the band's lines are gathered once, not walked again for each place tried.
  for (const top of bands) {
    const x = freeAlong(top, th, tw, [...controls, ...linesAcross(app, top, top + th)], usual.x, from, to);
    if (x !== null) { setAt(box, x, top); placedClear = 'text'; return; }
  }
  // No place clear of text too: the lowest with no control under it.
  for (let top = low; top >= TOAST_GAP; top -= STEP) {
    const x = freeAlong(top, th, tw, controls, usual.x, from, to);
    if (x !== null) { setAt(box, x, top); placedClear = 'controls'; return; }
  }
  setAt(box, usual.x, low);
}

function placeInLayer(box, layer, panel) {
  const p = panel.getBoundingClientRect();
  const v = view();
  // A field scrolled out of the dialog's body is not there to be covered.
  const scroller = layer.shadowRoot.querySelector('[part~="body"]');
  const body = scroller ? clipRect(scroller.getBoundingClientRect(), p) : p;
  const close = layer.shadowRoot.querySelector('[part~="close-button"]');
  const controls = [];
  for (const el of [...layer.querySelectorAll(CONTROLS), close]) {
    if (!el || el === box || box.contains(el)) continue;
    const inBody = el !== close && !el.closest('[slot]');
    const r = clipRect(el.getBoundingClientRect(), inBody ? body : p);
    if (hasArea(r)) controls.push(grow(r, CONTROL_ROOM));
  }
  controls.push(...openListRects(v));
  const head = layer.shadowRoot.querySelector('[part~="header"]');
  const title = layer.shadowRoot.querySelector('[part~="title"]');
  // The title is drawn in the layer's own tree, apart from its other text.
  const words = [];
  if (title) {
    const range = document.createRange();
    range.selectNodeContents(title);
    words.push(...range.getClientRects());
  }
  // Over the panel the toast keeps off its text as well where it can: a
  // line it lies on cannot be read.
  const lines = [...words, ...layerLines(layer, body, p)];
  let keepOffText = true;
  const blocks = () => (keepOffText ? [...controls, ...lines] : controls);
  let { w: tw, h: th } = sizeAt(box);
  const fits = (r) => r.left >= 0 && r.right <= v.right && r.top >= 0 && r.bottom <= v.bottom;
  const clear = (r) => fits(r) && !controls.some((c) => overlaps(r, c));
  const readable = (r) => !keepOffText || !lines.some((l) => overlaps(l, r));
  const inPanel = (r) => r.left >= p.left + TOAST_GAP && r.right <= p.right - TOAST_GAP && r.top >= p.top && r.bottom <= p.bottom;
  const outside = (r) => !overlaps(r, p);
  const clampX = (cx) => Math.min(Math.max(cx, p.left + TOAST_GAP + tw / 2), p.right - TOAST_GAP - tw / 2);
  const take = (cx, top, ok) => {
    const r = rectAt(cx, top, tw, th);
    if (!clear(r) || !ok(r) || !readable(r)) return false;
    setAt(box, cx, top);
    placedClear = keepOffText ? 'text' : 'controls';
    return true;
  };
  const usualX = usualPlace(box, v).x;
  const low = () => v.bottom - TOAST_BOTTOM - th;
  const mid = (p.left + p.right) / 2;
  const control = concernedControl(layer);
  const sides = [[TOAST_GAP, p.left - TOAST_GAP], [p.right + TOAST_GAP, v.right - TOAST_GAP]];
  const place = () => {
    if (control) {
      const c = control.getBoundingClientRect();
      const rowMid = (c.top + c.bottom) / 2;
      // Left of the control and of its row's other controls, on its row.
      const rowLeft = Math.min(c.left, ...controls.filter((r) => r.top < c.bottom && c.top < r.bottom && r.right <= c.right).map((r) => r.left));
      if (take(rowLeft - TOAST_GAP - tw / 2, rowMid - th / 2, inPanel)) return true;
      if (take(clampX((c.left + c.right) / 2), c.top - TOAST_GAP - th, inPanel)) return true;
      if (take(clampX((c.left + c.right) / 2), c.bottom + TOAST_GAP, inPanel)) return true;
    }
    // Outside the panel: its usual place, beside the panel at the bottom, below and above it.
    const beside = () => sides.some(([from, to]) => {
      const x = freeAlong(low(), th, tw, [p], usualX, from, to);
      return x !== null && take(x, low(), outside);
    });
    if (take(usualX, low(), outside) || beside()
      || take(mid, Math.max(p.bottom + TOAST_GAP, Math.min(low(), v.bottom - th - TOAST_GAP)), outside)
      || take(mid, p.top - TOAST_GAP - th, outside)) return true;
    // In the heading, between the title and the close button.
    if (head && th <= head.getBoundingClientRect().height) {
      const h = head.getBoundingClientRect();
      const top = h.top + (h.height - th) / 2;
      const x = freeAlong(top, th, tw, [...words, ...controls], p.right, p.left + TOAST_GAP, p.right - TOAST_GAP);
      if (x !== null && take(x, top, inPanel)) return true;
    }
    // Beside the panel, wrapped to the room there.
    for (const [from, to] of sides) {
      if (to - from < TOAST_MIN_WIDTH || to - from >= tw) continue;
      ({ w: tw, h: th } = sizeAt(box, to - from));
      const x = freeAlong(low(), th, tw, [p], usualX, from, to);
      if (x !== null && take(x, low(), outside)) return true;
      ({ w: tw, h: th } = sizeAt(box));
    }
    // Anywhere in the panel clear of its controls, lowest first.
    const blocked = blocks();
    for (let top = p.bottom - th - TOAST_GAP; top >= p.top; top -= STEP) {
      const x = freeAlong(top, th, tw, blocked, mid, p.left + TOAST_GAP, p.right - TOAST_GAP);
      if (x !== null && take(x, top, inPanel)) return true;
    }
    return false;
  };
  if (place()) return;
  // No place clear of text: the same places, clear of controls only.
  keepOffText = false;
  if (place()) return;
  // Nowhere free: the top edge of the window, away from the footer buttons.
  setAt(box, v.right / 2, TOAST_GAP);
}

// Whether the toast's place is still as clear as when it was chosen.
function stillClear(box, layer) {
  if (!placedClear || !box.isConnected) return false;
  const r = box.getBoundingClientRect();
  const v = view();
  if (r.left < 0 || r.top < 0 || r.right > v.right || r.bottom > v.bottom) return false;
  const panel = layer && panelOf(layer);
  const root = panel ? layer : document;
  const skip = panel ? (el) => el === box || box.contains(el) : notOurs(box);
  const controls = controlRects(root, v, skip);
  if (panel) {
    const close = layer.shadowRoot.querySelector('[part~="close-button"]');
    if (close) controls.push(close.getBoundingClientRect());
  }
  if (controls.some((c) => overlaps(r, c))) return false;
  return placedClear !== 'text' || !textUnder(panel ? layer : document.getElementById('app') || document.body, r);
}

function watchLayer(layer) {
  if (layerWatch) layerWatch.disconnect();
  layerWatch = null;
  const panel = layer && panelOf(layer);
  if (!panel || typeof ResizeObserver !== 'function') return;
  layerWatch = new ResizeObserver(() => { const box = toastBox(); if (shown(box)) placeToast(box, frontLayer()); });
  layerWatch.observe(panel);
}

// Puts the toast in front of every open dialog, or home in the body; placed
// at once, or `later`, in the next frame.
function raiseToast(later = false) {
  const box = toastBox();
  if (!box) return;
  const layer = frontLayer();
  const host = layer || document.body;
  if (box.parentNode !== host) host.appendChild(box);
  // In front of a dialog it shows at once in its final place: placed before
  // it is drawn, without the fade and slide it has on a page.
  if (layer) stillFor(box);
  // One gone already has no place to keep: each dialog closed or shown
  // placed the last toast again, long gone, and had the page laid out for it.
  if (shown(box) && later) placeSoon();
  else if (shown(box)) {
    placeWanted = false;
    placeToast(box, layer);
  }
  if (box.textContent) showOnTop(box);
  watchLayer(layer);
}

const shown = (box) => !!box && !!box.textContent && box.classList.contains('visible');

function stillFor(box) {
  box.style.transition = 'none';
  requestAnimationFrame(() => requestAnimationFrame(() => box.style.removeProperty('transition')));
}

// Called before a container holding a dialog is emptied.
function rescueToast(container) {
  const box = toastBox();
  if (!box || !container.contains(box)) return;
  layers = layers.filter((el) => !container.contains(el));
  document.body.appendChild(box);
  // Placed in the frame that shows the page without the dialog: a save
  // closes its dialog and then shows its own toast, which takes a place of its own.
  raiseToast(true);
}

function layerShown(layer) {
  layers = layers.filter((el) => el !== layer);
  layers.push(layer);
  raiseToast();
}

document.addEventListener('wa-show', (ev) => {
  const layer = ev.target;
  if (!(layer instanceof Element) || !LAYER_TAGS.has(layer.tagName)) return;
  // The library calls showModal right after this event: raise the toast after it.
  queueMicrotask(() => { if (!ev.defaultPrevented && layer.open) layerShown(layer); });
});
document.addEventListener('wa-after-show', (ev) => {
  if (ev.target instanceof Element && LAYER_TAGS.has(ev.target.tagName)) raiseToast();
});
document.addEventListener('wa-after-hide', (ev) => {
  const layer = ev.target;
  if (!(layer instanceof Element) || !LAYER_TAGS.has(layer.tagName)) return;
  layers = layers.filter((el) => el !== layer);
  raiseToast();
});
window.addEventListener('resize', () => { const box = toastBox(); if (shown(box)) placeToast(box, frontLayer()); });

// While a toast shows, a redraw or a scroll that brings a control (or, on a
// page, text) under it moves it to a free place again.
let placeCheck = 0;
let placeWanted = false;
function checkPlace() {
  if (placeCheck) return;
  placeCheck = requestAnimationFrame(() => {
    placeCheck = 0;
    const wanted = placeWanted;
    placeWanted = false;
    const box = toastBox();
    // Gone: nothing to watch until the next one.
    if (!shown(box)) { watchWhileShown(false); return; }
    const layer = frontLayer();
    if (wanted || !stillClear(box, layer)) placeToast(box, layer);
  });
}
function placeSoon() {
  placeWanted = true;
  checkPlace();
}
let shownWatch = null;
function watchWhileShown(on) {
  if (!on) {
    shownWatch?.disconnect();
    document.removeEventListener('scroll', checkPlace, true);
    return;
  }
  if (!shownWatch) shownWatch = new MutationObserver(checkPlace);
  shownWatch.observe(document.body, { childList: true, subtree: true });
  document.addEventListener('scroll', checkPlace, { capture: true, passive: true });
}

export function notify(text, { error = false, duration = 5000, target } = {}) {
  const box = outlet(target, 'toast');
  if (!box) return;
  clearTimeout(toastTimers.get(box));
  box.setAttribute('role', error ? 'alert' : 'status');
  box.className = error ? 'visible error' : 'visible';
  box.textContent = String(text ?? '');
  if (box === toastBox()) {
    raiseToast();
    watchWhileShown(true);
  } else showOnTop(box);
  toastTimers.set(box, setTimeout(() => { box.className = ''; }, duration));
}

// ---- unsaved edits ----
// A dialog or drawer that differs from what it opened with asks before a close
// throws that away: Esc, its close button and a drawer's own close command all
// come through the library's cancelable hide. The page's close after a save
// (closeDialog, or the drawer shown anew) does not ask. An edit is a field's
// value, or a state the page holds for the layer (trackEdits), that is not
// what it was when the layer opened: a change taken back is none.
// Native fields count too: a long list of choices is drawn with the platform's own.
// A field marked data-filter only narrows what a dialog shows: no edit.
const EDIT_FIELDS = 'wa-input, wa-textarea, wa-select, wa-number-input, wa-switch, input, select, textarea';
const guardedBoxes = new WeakSet();
const discarding = new WeakSet();
// Each field's value when its layer opened, or, for one drawn later, when the
// user first came to it. A value the page draws into a field the user left as
// it was (a sheet it read, the record as stored now) becomes its new start.
const fieldBase = new WeakMap();
// The state each layer holds outside its fields: how to read it, and what it was.
const layerStates = new WeakMap();

// Compares `read`() (any JSON value) with what it answered when the layer
// opened, so leaving the layer asks about a change there too.
export function trackEdits(layer, read) {
  if (!layer || !LAYER_TAGS.has(layer.tagName) || typeof read !== 'function') return;
  layerStates.set(layer, { read, base: JSON.stringify(read() ?? null) });
}

const CHECKED = new Set(['checkbox', 'radio']);
const fieldValue = (el) => (el.tagName === 'WA-SWITCH' || (el.tagName === 'INPUT' && CHECKED.has(el.type))
  ? String(Boolean(el.checked)) : JSON.stringify(el.value ?? ''));

const guardedField = (el) => el.matches(EDIT_FIELDS) && !el.closest('.discard-ask, [data-filter]');

function fieldOf(ev) {
  for (const node of ev.composedPath()) {
    if (node instanceof Element && node.getRootNode() instanceof Document && node.matches(EDIT_FIELDS)) {
      return guardedField(node) ? node : null;
    }
  }
  return null;
}
for (const type of ['focusin', 'pointerdown']) {
  document.addEventListener(type, (ev) => {
    const field = fieldOf(ev);
    if (field && !fieldBase.has(field)) fieldBase.set(field, fieldValue(field));
  }, true);
}
for (const type of ['input', 'change']) {
  document.addEventListener(type, (ev) => {
    const field = fieldOf(ev);
    // A switch drawn after the layer opened, turned from its label: it was the other way before.
    if (field && !fieldBase.has(field) && field.tagName === 'INPUT' && field.type === 'checkbox') fieldBase.set(field, String(!field.checked));
  }, true);
}

// A redraw is about to set a field's value: `before` is what it showed. A field
// the user had not changed takes the drawn value as its start.
function followDrawn(field, before) {
  if (fieldBase.has(field) && fieldBase.get(field) === before) fieldBase.set(field, fieldValue(field));
}

// Redraws a layer from the records as stored now (`redraw` may set values
// itself): each field the user had left as it was takes what it shows then as
// its start, so a record that changed elsewhere is no edit of the user's.
export function redrawFollowing(layer, redraw) {
  const clean = [...layer.querySelectorAll(EDIT_FIELDS)].filter((f) => fieldBase.has(f) && fieldBase.get(f) === fieldValue(f));
  try {
    redraw();
  } finally {
    for (const f of clean) if (f.isConnected) fieldBase.set(f, fieldValue(f));
  }
}

// Noted once the page has filled the fields it shows (it does so right after
// the layer is mounted).
function rememberFields(layer) {
  Promise.resolve(layer.updateComplete).then(() => setTimeout(() => {
    for (const field of layer.querySelectorAll(EDIT_FIELDS)) {
      // Text the user typed in the dialog before this one, carried over: still an edit.
      if (field.hasAttribute('data-carried') && fieldValue(field) !== '""') fieldBase.set(field, '""');
      else fieldBase.set(field, fieldValue(field));
    }
    const held = layerStates.get(layer);
    if (held) held.base = JSON.stringify(held.read() ?? null);
  }, 0));
}

function edited(layer) {
  const held = layerStates.get(layer);
  if (held && JSON.stringify(held.read() ?? null) !== held.base) return true;
  return [...layer.querySelectorAll(EDIT_FIELDS)].some((field) => fieldBase.has(field)
    && fieldBase.get(field) !== fieldValue(field) && guardedField(field));
}

function dropAsk(layer) {
  for (const ask of layer.querySelectorAll('.discard-ask')) ask.remove();
}

function keepEditing(layer) {
  dropAsk(layer);
  const was = lastInLayer.get(layer);
  const field = was && was.isConnected && layer.contains(was) && !was.disabled ? was : firstField(layer) || layer.querySelector(EDIT_FIELDS);
  if (field) field.focus();
}

function askBeforeDiscard(layer) {
  const footer = layer.querySelector('[slot="footer"]');
  if (!footer) return;
  let ask = footer.querySelector('.discard-ask');
  if (!ask) {
    ask = document.createElement('div');
    ask.className = 'discard-ask';
    ask.setAttribute('role', 'alert');
    mount(ask, '<span class="discard-ask-text">修改尚未保存，确定放弃吗？</span>'
      + button({ action: '', label: '继续编辑', attributes: 'data-discard="keep"', className: 'small' })
      + button({ action: '', label: '放弃修改', attributes: 'data-discard="drop"', className: 'small discard-drop' }));
    for (const b of ask.querySelectorAll('[data-action=""]')) b.removeAttribute('data-action');
    ask.addEventListener('click', (ev) => {
      const choice = ev.target instanceof Element ? ev.target.closest('[data-discard]') : null;
      if (!choice) return;
      ev.stopPropagation();
      if (choice.getAttribute('data-discard') === 'drop') {
        discarding.add(layer);
        layer.open = false;
        return;
      }
      keepEditing(layer);
    });
    footer.prepend(ask);
  }
  const keep = ask.querySelector('[data-discard="keep"]');
  Promise.resolve(keep.updateComplete).then(() => keep.focus());
}

// Listens at the layer's outlet, so the page's own listeners on the layer
// (one that keeps a dialog open, say) have had their say first.
function guardEdits(box, layer) {
  rememberFields(layer);
  if (guardedBoxes.has(box)) return;
  guardedBoxes.add(box);
  box.addEventListener('wa-hide', (ev) => {
    const target = ev.target;
    if (!(target instanceof Element) || !LAYER_TAGS.has(target.tagName) || target.parentElement !== box) return;
    if (ev.defaultPrevented || discarding.has(target)) return;
    if (target.querySelector('.discard-ask')) {
      // Asked already: a second Esc means "keep editing".
      ev.preventDefault();
      keepEditing(target);
      return;
    }
    if (!edited(target)) return;
    ev.preventDefault();
    askBeforeDiscard(target);
  });
}

export function showDrawer({ title = '', body = '', footer = '' } = {}) {
  let box = document.getElementById('drawer');
  if (!box) {
    box = document.createElement('div');
    box.id = 'drawer';
    document.body.appendChild(box);
  }
  const open = box.querySelector('wa-drawer');
  if (open && open.open) {
    open.label = String(title ?? '');
    mount(open.querySelector('.drawer-body'), body);
    mount(open.querySelector('.drawer-footer'), footer);
    // Shown anew (after a save, say): its fields start clean again.
    rememberFields(open);
    return open;
  }
  rescueToast(box);
  noteOpener(box);
  mount(box, `<wa-drawer class="app-drawer" label="${escapeText(title)}" placement="end" open><div class="drawer-body">${body}</div><div class="drawer-footer" slot="footer">${footer}</div></wa-drawer>`);
  const drawer = box.querySelector('wa-drawer');
  guardEdits(box, drawer);
  // Created open, it reports no showing: the toast is raised once it is drawn.
  Promise.resolve(drawer.updateComplete).then(() => { if (drawer.isConnected && drawer.open) layerShown(drawer); });
  drawer.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== drawer) return;
    if (!drawer.open && drawer.isConnected) { rescueToast(box); box.replaceChildren(); focusOpener(box); }
  });
  return drawer;
}

export function closeDrawer() {
  const drawer = document.querySelector('#drawer wa-drawer');
  if (drawer) drawer.open = false;
}

// The shared tooltip: one element, shown after the pointer rests 400 ms.
const tooltip = document.createElement('wa-tooltip');
tooltip.id = TOOLTIP_ID;
tooltip.className = 'app-tooltip';
tooltip.setAttribute('trigger', 'manual');
tooltip.setAttribute('placement', 'bottom');
tooltip.setAttribute('without-arrow', '');
let anchor = null;
let showTimer = null;
// While one is shown: a redraw that takes its control away, or hides it,
// takes the tooltip too (anchored to nothing it would stand at the corner).
const anchorWatch = typeof MutationObserver === 'function'
  ? new MutationObserver(() => { if (anchor && tooltip.open && !anchor.getClientRects().length) hideTooltip(); })
  : null;

function describedBy(el, add) {
  const ids = (el.getAttribute('aria-describedby') || '').split(/\s+/).filter((id) => id && id !== TOOLTIP_ID);
  if (add) ids.push(TOOLTIP_ID);
  if (ids.length) el.setAttribute('aria-describedby', ids.join(' '));
  else el.removeAttribute('aria-describedby');
}

function hideTooltip() {
  clearTimeout(showTimer);
  showTimer = null;
  tooltip.open = false;
  if (anchorWatch) anchorWatch.disconnect();
  if (anchor) describedBy(anchor, false);
  anchor = null;
}

function tooltipTarget(node) {
  const el = node instanceof Element ? node.closest('[data-ui-tooltip]') : null;
  if (!el || el.closest('[disabled]')) return null;
  return el;
}

function onEnter(ev) {
  const el = tooltipTarget(ev.target);
  if (!el || el === anchor) return;
  hideTooltip();
  anchor = el;
  showTimer = setTimeout(() => {
    showTimer = null;
    if (anchor !== el || !el.isConnected) return;
    tooltip.textContent = el.getAttribute('data-ui-tooltip');
    tooltip.anchor = el;
    describedBy(el, true);
    tooltip.open = true;
    if (anchorWatch) anchorWatch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden', 'class', 'style'] });
  }, 400);
}

// Typing in the control: the tooltip would cover what the text narrows to.
function onTyping(ev) {
  if (anchor && ev.target instanceof Node && anchor.contains(ev.target)) hideTooltip();
}

function onLeave(ev) {
  if (!anchor) return;
  const to = ev.relatedTarget;
  if (to instanceof Node && anchor.contains(to)) return;
  if (ev.type === 'mouseout' && !anchor.contains(ev.target)) return;
  hideTooltip();
}

function installTooltip() {
  document.body.appendChild(tooltip);
  document.addEventListener('mouseover', onEnter);
  document.addEventListener('focusin', onEnter);
  document.addEventListener('mouseout', onLeave);
  document.addEventListener('focusout', hideTooltip);
  document.addEventListener('pointerdown', hideTooltip, true);
  document.addEventListener('scroll', hideTooltip, true);
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') hideTooltip(); });
  document.addEventListener('input', onTyping, true);
  document.addEventListener('compositionstart', onTyping, true);
}

if (document.body) installTooltip();
else document.addEventListener('DOMContentLoaded', installTooltip, { once: true });

// Every select's open list is the page's own (select-list.js); installed after
// the keyboard tracking above, which sees every key first.
installSelectLists();
