// The page writes plain HTML text; this adapter turns it into the component
// library's controls and owns the one dialog, toast, drawer and tooltip.
// esbuild bundles it with the library into vendor/components.js.
import '@awesome.me/webawesome/dist/components/button/button.js';
import '@awesome.me/webawesome/dist/components/switch/switch.js';
import '@awesome.me/webawesome/dist/components/input/input.js';
import '@awesome.me/webawesome/dist/components/number-input/number-input.js';
import '@awesome.me/webawesome/dist/components/select/select.js';
import '@awesome.me/webawesome/dist/components/option/option.js';
import '@awesome.me/webawesome/dist/components/textarea/textarea.js';
import '@awesome.me/webawesome/dist/components/dialog/dialog.js';
import '@awesome.me/webawesome/dist/components/drawer/drawer.js';
import '@awesome.me/webawesome/dist/components/tooltip/tooltip.js';
import '@awesome.me/webawesome/dist/translations/zh-cn.js';
import morphdom from 'morphdom';

const TOOLTIP_ID = 'shared-ui-tooltip';
const FIELD_TAGS = new Set(['SELECT', 'INPUT', 'TEXTAREA']);

function escapeText(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function libraryTag(el) {
  switch (el.tagName) {
    case 'BUTTON': return el.classList.contains('toggle') ? 'wa-switch' : 'wa-button';
    case 'INPUT': return (el.getAttribute('type') || '').toLowerCase() === 'number' ? 'wa-number-input' : 'wa-input';
    case 'SELECT': return 'wa-select';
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

function convert(el) {
  const tag = libraryTag(el);
  const control = document.createElement(tag);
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
  } else if (tag === 'wa-select') {
    for (const opt of Array.from(el.options)) {
      const option = document.createElement('wa-option');
      option.setAttribute('value', opt.value);
      option.textContent = opt.textContent;
      if (opt.disabled) option.setAttribute('disabled', '');
      control.appendChild(option);
    }
    control.setAttribute('value', el.value);
    control.defaultValue = el.value;
  } else if (tag === 'wa-textarea') {
    control.setAttribute('value', el.value);
    control.defaultValue = el.value;
    control.setAttribute('resize', 'none');
  } else if (tag === 'wa-input' || tag === 'wa-number-input') {
    control.setAttribute('value', el.value);
    control.defaultValue = el.value;
  } else {
    control.setAttribute('appearance', 'plain');
    while (el.firstChild) control.appendChild(el.firstChild);
  }
  el.replaceWith(control);
}

// ---- drawing only what changed ----
// mount() morphs the container's DOM into the new markup (morphdom): plain
// elements are updated in place, and a library control is kept as long as
// the markup it was drawn from is the same and it still shows what that
// markup says; otherwise it is drawn anew, and takes the focus if its old
// self had it. A control re-created costs its shadow root, styles and first
// render, which is what made every action slow.
const drawnFrom = new WeakMap();
const drawnAnew = new WeakMap();
const isLibrary = (el) => el.localName.startsWith('wa-');

const STATEFUL = new Set(['wa-switch', 'wa-input', 'wa-number-input', 'wa-textarea', 'wa-select']);

// The markup a control is drawn from, less the value or checked state it
// shows: that is compared live (showsSame), so a field re-rendered with the
// text being typed in it stays the same field, caret and all.
function markupOf(el) {
  if (!STATEFUL.has(el.localName)) return el.outerHTML;
  const copy = el.cloneNode(true);
  copy.removeAttribute('value');
  copy.removeAttribute('checked');
  return copy.outerHTML;
}

function remember(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  if (isLibrary(node)) drawnFrom.set(node, markupOf(node));
  for (const el of node.querySelectorAll('*')) if (isLibrary(el)) drawnFrom.set(el, markupOf(el));
}

// The live state a kept control must still share with its new markup.
function showsSame(from, to) {
  switch (from.localName) {
    case 'wa-switch': return !!from.checked === to.hasAttribute('checked');
    case 'wa-input': case 'wa-number-input': case 'wa-textarea': case 'wa-select':
      return String(from.value ?? '') === (to.getAttribute('value') ?? '');
    case 'wa-button':
      // The button of a running command is disabled until the command ends.
      return !!from.disabled === to.hasAttribute('disabled') || document.body.classList.contains('busy');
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

function morphInto(container, fresh) {
  const swaps = [];
  const focused = document.activeElement;
  morphdom(container, fresh, {
    childrenOnly: true,
    onBeforeNodeAdded(node) { remember(node); return node; },
    onBeforeElUpdated(from, to) {
      // A page body for another page is drawn whole, not morphed from the last one.
      if (from.hasAttribute('data-page-body') && from.getAttribute('data-page-body') !== to.getAttribute('data-page-body')) {
        swaps.push([from, to]);
        return false;
      }
      if (isLibrary(from) || isLibrary(to)) {
        if (from.localName === to.localName && drawnFrom.get(from) === markupOf(to) && showsSame(from, to)) return false;
        swaps.push([from, to]);
        return false;
      }
      keepFailedImage(from, to);
      return true;
    },
  });
  for (const [from, to] of swaps) {
    remember(to);
    const hadFocus = focused && (from === focused || from.contains(focused));
    drawnAnew.set(from, to);
    from.replaceWith(to);
    if (hadFocus) focusAgain(to, from === focused ? to : null);
  }
  // A kept element the morph moved (a keyed one) lost the focus on the way.
  const now = document.activeElement;
  if (byKeyboard && focused && focused !== document.body && focused.isConnected && (!now || now === document.body)) focused.focus({ preventScroll: true });
}

// Focus moves back only for a keyboard user: a pointer user's focus is left
// where the redraw leaves it, as it always was.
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

const DIALOG_FIELDS = 'wa-input, wa-textarea, wa-select, wa-number-input';

export function showDialog({ title = '', body = '', footer = '', target } = {}) {
  const box = outlet(target, 'modal');
  if (!box) throw new Error('Missing UI dialog outlet');
  const foot = footer || button({ action: 'close-modal', label: '知道了', className: 'primary' });
  rescueToast(box);
  mount(box, `<wa-dialog class="app-dialog" label="${escapeText(title)}"><div class="modal-body">${body}</div><div class="modal-footer" slot="footer">${foot}</div></wa-dialog>`);
  const dialog = box.querySelector('wa-dialog');
  dialog.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== dialog) return;
    if (dialog.isConnected && !dialog.open && box.contains(dialog)) { rescueToast(box); box.replaceChildren(); }
  });
  dialog.addEventListener('wa-after-show', (ev) => {
    if (ev.target !== dialog) return;
    const field = dialog.querySelector(DIALOG_FIELDS);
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
  box.replaceChildren();
}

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
const SIDE_TOAST_MIN = 200;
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

// The places a toast of its size may take in front of `layer`, best first:
// its usual place, the free bands below, above and beside the dialog, then
// over the dialog where it covers none of its controls.
function placeToast(box, layer) {
  box.style.removeProperty('left');
  box.style.removeProperty('top');
  box.style.removeProperty('bottom');
  box.style.removeProperty('max-width');
  const panel = layer && panelOf(layer);
  if (!panel || !box.textContent) return;
  const p = panel.getBoundingClientRect();
  const vw = document.documentElement.clientWidth;
  const vh = window.innerHeight;
  const controls = [];
  const clip = (r) => ({ left: Math.max(r.left, p.left), right: Math.min(r.right, p.right), top: Math.max(r.top, p.top), bottom: Math.min(r.bottom, p.bottom) });
  const close = layer.shadowRoot.querySelector('[part~="close-button"]');
  for (const el of [...layer.querySelectorAll(CONTROLS), close]) {
    if (!el || el === box || box.contains(el)) continue;
    const r = clip(el.getBoundingClientRect());
    if (r.right > r.left && r.bottom > r.top) controls.push(r);
  }
  const size = (maxWidth) => {
    box.style.maxWidth = maxWidth ? `${Math.floor(maxWidth)}px` : '';
    return [box.offsetWidth, box.offsetHeight];
  };
  const fits = (r) => r.left >= 0 && r.right <= vw && r.top >= 0 && r.bottom <= vh;
  const usualX = parseFloat(getComputedStyle(box).left) || vw / 2;
  const [, h] = size(0);
  const low = vh - TOAST_BOTTOM - h;
  const mid = (p.left + p.right) / 2;
  const closeLeft = close ? close.getBoundingClientRect().left : p.right;
  // [centre x from the toast's width, top from its height, band width (0: the
  // toast's own), where it must lie relative to the dialog]
  const tries = [
    [() => usualX, () => low, 0, (r) => !overlaps(r, p)],
    [() => mid, (th) => Math.max(p.bottom + TOAST_GAP, Math.min(low, vh - th - TOAST_GAP)), 0, (r) => r.top >= p.bottom],
    [() => mid, (th) => p.top - TOAST_GAP - th, 0, (r) => r.bottom <= p.top],
    [() => p.left / 2, (th) => vh - TOAST_BOTTOM - th, p.left - 2 * TOAST_GAP, (r) => r.right <= p.left],
    [() => (p.right + vw) / 2, (th) => vh - TOAST_BOTTOM - th, vw - p.right - 2 * TOAST_GAP, (r) => r.left >= p.right],
    // Over the dialog's heading, left of its close button.
    [(tw) => p.left + TOAST_GAP + tw / 2, () => p.top + TOAST_GAP, closeLeft - p.left - 2 * TOAST_GAP, () => true],
  ];
  for (const [x, y, band, ok] of tries) {
    if (band && band < SIDE_TOAST_MIN) continue;
    const [tw, th] = size(band ? Math.min(650, band) : 0);
    const cx = x(tw);
    const top = y(th);
    const r = rectAt(cx, top, tw, th);
    if (fits(r) && ok(r) && !controls.some((c) => overlaps(r, c))) {
      box.style.left = `${Math.round(cx)}px`;
      box.style.top = `${Math.round(top)}px`;
      box.style.bottom = 'auto';
      return;
    }
  }
  // Nowhere free: the top edge of the window, away from the footer buttons.
  size(0);
  box.style.left = `${Math.round(vw / 2)}px`;
  box.style.top = `${TOAST_GAP}px`;
  box.style.bottom = 'auto';
}

function watchLayer(layer) {
  if (layerWatch) layerWatch.disconnect();
  layerWatch = null;
  const panel = layer && panelOf(layer);
  if (!panel || typeof ResizeObserver !== 'function') return;
  layerWatch = new ResizeObserver(() => { const box = toastBox(); if (box) placeToast(box, frontLayer()); });
  layerWatch.observe(panel);
}

// Puts the toast in front of every open dialog, or home in the body.
function raiseToast() {
  const box = toastBox();
  if (!box) return;
  const layer = frontLayer();
  const host = layer || document.body;
  if (box.parentNode !== host) host.appendChild(box);
  if (box.textContent) showOnTop(box);
  placeToast(box, layer);
  watchLayer(layer);
}

// Called before a container holding a dialog is emptied.
function rescueToast(container) {
  const box = toastBox();
  if (!box || !container.contains(box)) return;
  layers = layers.filter((el) => !container.contains(el));
  document.body.appendChild(box);
  raiseToast();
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
window.addEventListener('resize', () => { const box = toastBox(); if (box && box.parentNode !== document.body) placeToast(box, frontLayer()); });

export function notify(text, { error = false, duration = 5000, target } = {}) {
  const box = outlet(target, 'toast');
  if (!box) return;
  clearTimeout(toastTimers.get(box));
  box.setAttribute('role', error ? 'alert' : 'status');
  box.className = error ? 'visible error' : 'visible';
  box.textContent = String(text ?? '');
  if (box === toastBox()) raiseToast();
  else showOnTop(box);
  toastTimers.set(box, setTimeout(() => { box.className = ''; }, duration));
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
    return open;
  }
  rescueToast(box);
  mount(box, `<wa-drawer class="app-drawer" label="${escapeText(title)}" placement="end" open><div class="drawer-body">${body}</div><div class="drawer-footer" slot="footer">${footer}</div></wa-drawer>`);
  const drawer = box.querySelector('wa-drawer');
  // Created open, it reports no showing: the toast is raised once it is drawn.
  Promise.resolve(drawer.updateComplete).then(() => { if (drawer.isConnected && drawer.open) layerShown(drawer); });
  drawer.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== drawer) return;
    if (!drawer.open && drawer.isConnected) { rescueToast(box); box.replaceChildren(); }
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
  }, 400);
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
}

if (document.body) installTooltip();
else document.addEventListener('DOMContentLoaded', installTooltip, { once: true });
