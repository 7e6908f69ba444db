// Read-only views of the page's workspace copy, shared by every page: shops,
// the current scope's records, and the small renderers built on them. Pure
// functions of `state()` and `data()`, so they run under node too.
import { esc, attrs, imageAddress } from './format.js';
import { icon, art } from './icons.js';
import { recordIndex } from './rental-model.js';

const SEARCHED = ['title', 'buyer', 'name', 'id', 'lastText'];
const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,/;

// The shop an operation works on: the explicit one, else the filter's, else
// the only visible shop. {shop}, {none} when no shop is visible, else {ask}.
export function pickShop(visible, filter, explicit) {
  if (explicit) return { shop: explicit };
  if (filter && filter !== 'all') return { shop: filter };
  if (visible.length === 1) return { shop: visible[0].id };
  return visible.length ? { ask: true } : { none: true };
}

export function createWorkspaceView({ state, data, imageHosts }) {
  const lists = (kind) => {
    const d = data();
    return d && Array.isArray(d[kind]) ? d[kind] : [];
  };
  const account = (id) => lists('accounts').find((a) => a && a.id === id);
  const visibleAccounts = () => lists('accounts').filter((a) => a && a.mode === state().mode);

  function list(kind) {
    const scope = state().account;
    const shops = new Map(visibleAccounts().map((a) => [a.id, a]));
    return lists(kind).filter((r) => {
      if (!r) return false;
      const shop = shops.get(r.accountId);
      if (!shop) return false;
      if (scope !== 'all' && r.accountId !== scope) return false;
      if (kind === 'sessions' && Array.isArray(shop.sessionIds) && !shop.sessionIds.includes(r.id)) return false;
      return true;
    });
  }

  // Each record's searched texts, lowered once: a search runs through
  // thousands of orders at every key typed. A snapshot is replaced, never
  // changed in place, so a record's texts stay what they were.
  const searchedTexts = new WeakMap();
  function textsOf(r) {
    let texts = searchedTexts.get(r);
    if (!texts) {
      texts = SEARCHED.filter((k) => r[k] !== undefined && r[k] !== null).map((k) => String(r[k]).toLowerCase());
      searchedTexts.set(r, texts);
    }
    return texts;
  }

  function filtered(kind) {
    const needle = String(state().search || '').toLowerCase();
    if (!needle) return list(kind);
    return list(kind).filter((r) => textsOf(r).some((t) => t.includes(needle)));
  }

  const storeTag = (id) => {
    const shop = account(id);
    return `<span class="store-tag">${icon('store')}${esc(shop ? shop.name : '未知账号')}</span>`;
  };

  // Title and description are escaped: callers may pass record text.
  const empty = (title, description, actionHtml = '') =>
    `<div class="empty">${icon('box')}<h3>${esc(title)}</h3><p>${esc(description)}</p>${actionHtml}</div>`;

  function accountSelect(selected) {
    const options = visibleAccounts()
      .map((a) => `<option${attrs({ value: a.id, selected: a.id === selected })}>${esc(a.name)}</option>`).join('');
    return `<label class="field">选择店铺<select id="form-account">${options}</select></label>`;
  }

  function selectedSession() {
    const [id, accountId] = String(state().session || '').split('|');
    return lists('sessions').find((s) => s && s.id === id && s.accountId === accountId);
  }

  // Looked up once per copy of the workspace, not scanned for each row: the
  // orders page asks for every row's picture at each key typed in its search.
  const itemOf = recordIndex('id');
  const pictureSessionOf = recordIndex('itemId', (s) => !!s.itemImageUrl);

  function productVisual(item) {
    const rec = item || {};
    const key = rec.itemId || rec.id;
    const cached = itemOf(lists('items'), rec.accountId, key);
    const session = pictureSessionOf(lists('sessions'), rec.accountId, key);
    const raw = rec.imageUrl || (cached && cached.imageUrl) || (session && session.itemImageUrl) || '';
    const url = imageAddress(raw, imageHosts);
    const alt = rec.title || '商品图片';
    if (!url) {
      const shop = account(rec.accountId);
      if (shop && shop.mode === 'demo') {
        if (typeof raw === 'string' && DATA_IMAGE.test(raw)) {
          return `<span class="product-media has-image"><img class="product-photo"${attrs({ src: raw, alt })}><span class="product-image-fallback">${icon('bag')}<span>图片加载失败</span></span></span>`;
        }
        return `<span class="product-media">${art(rec.art)}</span>`;
      }
    }
    const photo = url
      ? `<img class="product-photo"${attrs({ src: url, alt, loading: 'lazy', decoding: 'async', referrerpolicy: 'no-referrer' })}>`
      : '';
    return `<span class="product-media${url ? ' has-image' : ''}">${photo}<span class="product-image-fallback">${icon('bag')}<span>${url ? '图片加载失败' : '暂无图片'}</span></span></span>`;
  }

  return { lists, account, visibleAccounts, list, filtered, storeTag, empty, accountSelect, selectedSession, productVisual };
}
