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

export function mount(container, html) {
  const holder = document.createElement('template');
  holder.innerHTML = html;
  const root = holder.content;
  for (const el of Array.from(root.querySelectorAll('button, select, input, textarea'))) convert(el);
  for (const el of Array.from(root.querySelectorAll('[title]'))) {
    el.setAttribute('data-ui-tooltip', el.getAttribute('title'));
    el.removeAttribute('title');
  }
  container.replaceChildren(root);
}

export function button({ action, label, icon = '', attributes = '', className = '' } = {}) {
  const cls = ('btn ' + (className || '')).trim();
  return `<button type="button" class="${escapeText(cls)}" data-action="${escapeText(action)}"${attributes ? ' ' + attributes : ''}>${icon || ''}${escapeText(label)}</button>`;
}

function outlet(target, id) {
  if (target instanceof Element) return target;
  return document.getElementById(target || id);
}

export function showDialog({ title = '', body = '', footer = '', target } = {}) {
  const box = outlet(target, 'modal');
  if (!box) throw new Error('Missing UI dialog outlet');
  const foot = footer || button({ action: 'close-modal', label: '知道了', className: 'primary' });
  mount(box, `<wa-dialog class="app-dialog" label="${escapeText(title)}"><div class="modal-body">${body}</div><div class="modal-footer" slot="footer">${foot}</div></wa-dialog>`);
  const dialog = box.querySelector('wa-dialog');
  dialog.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== dialog) return;
    if (dialog.isConnected && !dialog.open && box.contains(dialog)) box.replaceChildren();
  });
  dialog.addEventListener('wa-after-show', (ev) => {
    if (ev.target !== dialog) return;
    const field = dialog.querySelector('wa-input, wa-textarea, wa-select, wa-number-input');
    if (!field) return;
    Promise.resolve(field.updateComplete).then(() => {
      if (dialog.isConnected && dialog.open) field.focus();
    });
  }, { once: true });
  // Opened after its first render: a dialog created open never reports being shown.
  Promise.resolve(dialog.updateComplete).then(() => { if (dialog.isConnected) dialog.open = true; });
  return dialog;
}

export function closeDialog(target) {
  const box = outlet(target, 'modal');
  if (box) box.replaceChildren();
}

const toastTimers = new WeakMap();

export function notify(text, { error = false, duration = 5000, target } = {}) {
  const box = outlet(target, 'toast');
  if (!box) return;
  clearTimeout(toastTimers.get(box));
  // Dialogs sit in the top layer: the toast goes there too, shown again so it
  // lands above whatever dialog opened since.
  if (typeof box.showPopover === 'function') {
    if (!box.hasAttribute('popover')) box.setAttribute('popover', 'manual');
    if (box.matches(':popover-open')) box.hidePopover();
    box.showPopover();
  }
  box.setAttribute('role', error ? 'alert' : 'status');
  box.className = error ? 'visible error' : 'visible';
  box.textContent = String(text ?? '');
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
  mount(box, `<wa-drawer class="app-drawer" label="${escapeText(title)}" placement="end" open><div class="drawer-body">${body}</div><div class="drawer-footer" slot="footer">${footer}</div></wa-drawer>`);
  const drawer = box.querySelector('wa-drawer');
  drawer.addEventListener('wa-after-hide', (ev) => {
    if (ev.target !== drawer) return;
    if (!drawer.open && drawer.isConnected) box.replaceChildren();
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
