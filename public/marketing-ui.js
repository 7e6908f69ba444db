// The home-page banner carousel (built-in slides in the demo workspace, the
// maker's banners in the live one), its impressions and links, and the page
// visit events.
const DEMOS = [
  { id: 'demo-rental', title: '设备排期，一眼掌握', subtitle: '设备、租期和关联订单，都在一张排期表里', tone: 'cream', buttonText: '查看排期', page: 'rental', enabled: true },
  { id: 'demo-devices', title: '设备再多，也能井井有条', subtitle: '分组、标签和编号管理，支持 Excel 批量导入', tone: 'mint', buttonText: '管理设备', page: 'devices', enabled: true },
];
const VISIT_PAGES = new Set(['home', 'chat', 'orders', 'items', 'devices', 'rental', 'rules', 'accounts']);
const TICK_MS = 500;
const FETCH_MS = 300000;
// Only these pictures are shown; anything else a banner carries is dropped.
const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]*$/;
const TONE = /^[a-z0-9-]{1,32}$/;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function createMarketingUI({
  api, esc, btn, render, state, mount, attrs,
  connected = () => true, now = () => Date.now(),
}) {
  let banners = [];
  let intervalMs = 5000;
  let selectedId = '';
  let lastTurn = now();
  const seen = new Set();
  let timers = false;

  const page = () => state();
  const demo = () => page().mode === 'demo';

  function available() {
    if (demo()) return DEMOS;
    const t = now();
    return banners.filter((b) => b && typeof b === 'object' && typeof b.id === 'string' && b.id
      && b.enabled !== false
      && (!finite(b.startsAt) || b.startsAt <= t)
      && (!finite(b.endsAt) || b.endsAt > t));
  }

  function current() {
    const list = available();
    if (!list.some((b) => b.id === selectedId)) selectedId = list.length ? list[0].id : '';
    return list.find((b) => b.id === selectedId) || null;
  }

  function slide() {
    const b = current();
    if (!b) return '';
    const list = available();
    const tone = typeof b.tone === 'string' && TONE.test(b.tone) ? b.tone : 'cream';
    const title = typeof b.title === 'string' ? b.title : '';
    const subtitle = typeof b.subtitle === 'string' ? b.subtitle : '';
    const picture = typeof b.imageData === 'string' && DATA_IMAGE.test(b.imageData)
      ? `<img class="home-banner-image"${attrs({ src: b.imageData, alt: '活动配图' })}>` : '';
    const hasLink = (typeof b.href === 'string' && b.href) || (typeof b.page === 'string' && b.page);
    const buttonText = typeof b.buttonText === 'string' && b.buttonText ? b.buttonText : '了解更多';
    const open = hasLink ? btn('marketing-open', buttonText, 'arrow', attrs({ 'data-banner-id': b.id }), 'primary') : '';
    let pager = '';
    if (list.length > 1) {
      const at = list.findIndex((x) => x.id === b.id) + 1;
      pager = `<div class="banner-pagination">${btn('marketing-prev', '‹', '', attrs({ 'aria-label': '上一张 Banner' }))}`
        + `<span class="banner-position" aria-hidden="true">${esc(at)} / ${esc(list.length)}</span>`
        + `${btn('marketing-next', '›', '', attrs({ 'aria-label': '下一张 Banner' }))}</div>`;
    }
    return `<section${attrs({ class: `home-banner tone-${tone}`, 'aria-roledescription': '轮播', 'aria-label': '首页活动' })}>`
      + `<div class="home-banner-copy"><span class="home-banner-tag">${demo() ? '演示轮播' : 'Tandrel · 最新活动'}</span>`
      + `<h2>${esc(title)}</h2>${subtitle ? `<p>${esc(subtitle)}</p>` : ''}</div>`
      + picture
      + `<div class="home-banner-actions">${open}${pager}</div></section>`;
  }

  const slot = () => document.querySelector('[data-marketing-slot]');

  function impression() {
    const b = current();
    if (!b || demo() || document.hidden || page().page !== 'home' || !slot()) return;
    const key = `${b.id}:${b.version}`;
    if (seen.has(key)) return;
    seen.add(key);
    api('app_event', { name: 'banner_impression', targetId: b.id }).catch(() => {});
  }

  function home() {
    lastTurn = now();
    const html = slide();
    return `<div${attrs({ class: 'home-banner-slot', 'data-marketing-slot': true, 'data-current-banner': selectedId })}>${html}</div>`;
  }

  function paint() {
    const el = slot();
    if (el) {
      mount(el, slide());
      el.setAttribute('data-current-banner', selectedId);
      impression();
    }
    lastTurn = now();
  }

  function turn(step) {
    const list = available();
    if (list.length < 2) return;
    const b = current();
    const at = Math.max(0, list.findIndex((x) => b && x.id === b.id));
    selectedId = list[(at + step + list.length) % list.length].id;
    paint();
  }

  function tick() {
    const el = slot();
    if (page().page !== 'home' || document.hidden || !el) { lastTurn = now(); return; }
    const b = current();
    if (el.getAttribute('data-current-banner') !== selectedId) { paint(); return; }
    impression();
    if (!b || el.matches(':hover') || el.contains(document.activeElement)) { lastTurn = now(); return; }
    if (now() - lastTurn >= intervalMs) turn(1);
  }

  function startTimers() {
    if (timers) return;
    timers = true;
    setInterval(tick, TICK_MS);
    setInterval(() => { if (connected()) init(); }, FETCH_MS);
  }

  async function init() {
    if (!connected()) return;
    startTimers();
    let reply;
    try { reply = await api('marketing_banner', {}); } catch { return; }
    const r = reply && typeof reply === 'object' ? reply : {};
    let list = [];
    if (Array.isArray(r.banners)) list = r.banners;
    else if (r.banner && typeof r.banner === 'object') list = [r.banner];
    const changed = JSON.stringify(list) !== JSON.stringify(banners);
    banners = list;
    const seconds = Number(r.intervalSeconds) || 5;
    intervalMs = Math.min(30, Math.max(3, seconds)) * 1000;
    if (changed && page().page === 'home') {
      if (slot()) paint(); else render();
    }
  }

  // Page visits: every click on a navigation target of these pages counts.
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('[data-page]') : null;
    if (!target || !connected()) return;
    const key = target.getAttribute('data-page');
    if (VISIT_PAGES.has(key)) api('app_event', { name: 'page_' + key }).catch(() => {});
  }, true);

  async function action(name, el) {
    if (name === 'marketing-prev') { turn(-1); return true; }
    if (name === 'marketing-next') { turn(1); return true; }
    if (name !== 'marketing-open') return false;
    const id = el ? el.getAttribute('data-banner-id') : '';
    const b = available().find((x) => x.id === id);
    if (!b) return true;
    if (demo() && typeof b.page === 'string' && b.page) {
      page().page = b.page;
      render();
      return true;
    }
    await api('marketing_open', { bannerId: id });
    return true;
  }

  // Another user's banners never stay on screen after an account change.
  function reset() {
    banners = [];
    selectedId = '';
  }

  return { init, start: init, home, action, reset };
}
