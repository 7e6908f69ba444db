// The community page "vevu": the post list with categories, search and
// paging, the discussion drawer with comments, and writing, editing and
// deleting one's own posts and comments. Works only in the live workspace.
const CATEGORIES = [['experience', '经营经验'], ['equipment', '设备交流'], ['help', '问题求助'], ['chat', '茶馆闲聊']];
const NICKNAME_KEY = 'community-nickname';
const EXCERPT_CHARS = 150;
// The maker's community service, as the connect card names it.
const SERVICE_HOST = 'api.tandrel.example';

const STAMP = new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });

export function stamp(ms) {
  const n = Number(ms);
  if (ms === null || ms === undefined || ms === '' || !Number.isFinite(n)) return '';
  const d = new Date(n);
  return Number.isNaN(d.getTime()) ? '' : STAMP.format(d);
}

// The first 150 code points and "…" when the body is longer.
export function excerpt(body) {
  const points = Array.from(typeof body === 'string' ? body : '');
  return points.length > EXCERPT_CHARS ? points.slice(0, EXCERPT_CHARS).join('') + '…' : points.join('');
}

function newId() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const b = globalThis.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const message = (e) => (e && e.message !== undefined ? String(e.message) : String(e));
const categoryName = (key) => (CATEGORIES.find(([k]) => k === key) || [null, typeof key === 'string' ? key : ''])[1];
const text = (v) => (typeof v === 'string' ? v : '');

function initial() {
  return {
    loaded: false, loading: false, connected: false, error: '', posts: [], category: '', query: '',
    cursor: null, hasMore: false, current: null, comments: [], commentCursor: 0, commentMore: false,
    editing: null, replyId: '', generation: 0,
  };
}

export function createCommunityUI(ctx) {
  const { esc, attrs, btn, modal, closeModal, api, toast, confirm, render, showDrawer, closeDrawer } = ctx;
  const storage = ctx.storage;
  let s = initial();

  const pageState = () => ctx.state();
  const active = () => pageState().page === 'community' && pageState().mode === 'live';
  const field = (id) => {
    const el = document.getElementById(id);
    return el && el.value !== undefined && el.value !== null ? String(el.value) : '';
  };
  const nickname = () => storage.get(NICKNAME_KEY) || '';

  function repaint() {
    if (!active()) return;
    if (typeof ctx.renderView === 'function') ctx.renderView(); else render();
  }

  async function load(append = false, status = false) {
    s.generation += 1;
    const ticket = s.generation;
    s.loading = true;
    s.error = '';
    repaint();
    try {
      if (status) {
        const reply = await api('community_status', {});
        if (ticket !== s.generation) return;
        s.connected = !!(reply && reply.connected === true);
        s.loaded = true;
        // The feed shows its loading state while the list is fetched.
        if (s.connected) repaint();
      }
      if (s.connected) {
        const payload = { category: s.category, q: s.query };
        if (append && s.cursor !== null && s.cursor !== undefined) payload.before = s.cursor;
        const reply = await api('community_list', payload);
        if (ticket !== s.generation) return;
        const posts = reply && Array.isArray(reply.posts) ? reply.posts.filter((p) => p && typeof p === 'object') : [];
        s.posts = append ? s.posts.concat(posts) : posts;
        s.cursor = reply && reply.nextCursor !== undefined ? reply.nextCursor : null;
        s.hasMore = !!(reply && reply.hasMore === true);
      }
    } catch (e) {
      if (ticket !== s.generation) return;
      s.error = message(e);
    }
    if (ticket !== s.generation) return;
    s.loading = false;
    s.loaded = true;
    repaint();
  }

  function demoPage() {
    return `<section class="community"><div class="card community-intro"><small class="community-kicker">vevu</small>`
      + '<h2>和做租赁的人，聊聊生意。</h2><p>经营经验、设备交流、问题求助与日常闲聊。切换到我的账号后，连接社区账号即可加入。</p>'
      + '<p class="community-note">演示空间不会读取或发布云端社区内容。</p>'
      + `<div class="community-intro-actions">${btn('switch-live', '进入我的账号', 'arrow', '', 'primary')}</div></div></section>`;
  }

  function postCard(p) {
    const id = text(p.id);
    const meta = [text(p.authorName), stamp(p.createdAt)].filter(Boolean).join(' · ');
    return `<article class="community-post"><div class="community-meta"><span class="badge amber">${esc(categoryName(p.category))}</span>`
      + `<span>${esc(meta)}</span>${p.mine === true ? '<em class="community-mine">我的帖子</em>' : ''}</div>`
      + btn('community-open', text(p.title), '', attrs({ 'data-id': id }), 'community-post-title')
      + `<p class="community-excerpt">${esc(excerpt(p.body))}</p>`
      + `<div class="community-post-foot"><span>${esc(Number(p.commentCount) || 0)} 条评论</span>`
      + `${btn('community-open', '查看讨论', 'arrow', attrs({ 'data-id': id }), 'small')}</div></article>`;
  }

  function livePage() {
    if (!s.loaded && !s.loading) setTimeout(() => { if (!s.loaded && !s.loading) load(false, true); }, 0);
    const actions = s.connected
      ? btn('community-compose', '写帖子', 'plus', '', 'primary') + btn('community-disconnect', '断开社区')
      : btn('community-connect', '连接社区账号', 'link', '', 'primary');
    let html = '<section class="community"><div class="card community-intro"><small class="community-kicker">vevu · 云端社区</small>'
      + '<h2>聊设备，也聊经营。</h2><p>经验分享、设备交流、互相解惑。社区内容跨店铺共享。</p>'
      + `<div class="community-intro-actions">${actions}</div></div>`;
    if (!s.connected) {
      html += '<div class="card community-empty"><h3>使用Pellow助手社区账号</h3>'
        + '<p>社区与Pellow登录独立，连接你在新服务中的账号后，可查看和参与讨论。</p>'
        + `<small>服务：${esc(SERVICE_HOST)}</small></div>`;
    } else {
      const categories = [['', '全部话题'], ...CATEGORIES].map(([key, name]) =>
        btn('community-category', name, '', attrs({ 'data-category': key }), key === s.category ? 'selected' : '')).join('');
      html += `<div class="community-tools"><div class="community-categories">${categories}</div>`
        + `<input${attrs({ id: 'community-search', value: s.query, placeholder: '搜索话题或内容', 'aria-label': '搜索社区' })}>`
        + btn('community-search', '搜索', 'search') + btn('community-refresh', '刷新', 'refresh') + '</div>';
    }
    if (s.error) {
      html += `<div class="community-error" role="alert"><span>${esc(s.error)}</span>${btn('community-retry', '重试')}</div>`;
    }
    if (s.connected) {
      const body = s.posts.length
        ? s.posts.map(postCard).join('')
        : (s.loading ? '<div class="community-none"><h3>正在加载话题…</h3><p>请稍候</p></div>'
          : '<div class="community-none"><h3>还没有符合条件的话题</h3><p>写下你的第一篇分享，或换个分类看看。</p></div>');
      const more = s.hasMore ? btn('community-more', s.loading ? '加载中…' : '加载更多', '', s.loading ? 'disabled' : '') : '';
      html += `<div${attrs({ class: 'card community-feed', 'aria-busy': s.loading ? 'true' : false })}>${body}${more}</div>`;
    }
    html += '<p class="community-footnote">发帖与评论会发布到社区。订单、买家资料和Pellow登录凭据不会自动带入帖子。</p></section>';
    return html;
  }

  function page() {
    return pageState().mode === 'live' ? livePage() : demoPage();
  }

  function drawer() {
    const p = s.current || {};
    const meta = [text(p.authorName), stamp(p.createdAt)].filter(Boolean).join(' · ');
    const comments = s.comments.length
      ? s.comments.map((c) => `<div class="community-comment"><div class="community-meta"><b>${esc(text(c.authorName))}</b>`
        + `<span>${esc(stamp(c.createdAt))}</span>`
        + `${c.mine === true ? btn('community-comment-remove', '删除', '', attrs({ 'data-id': text(c.id) }), 'small') : ''}</div>`
        + `<p>${esc(text(c.body))}</p></div>`).join('')
      : '<p class="community-none">还没有评论，说说你的想法。</p>';
    const body = `<div class="community-meta"><span class="badge amber">${esc(categoryName(p.category))}</span><span>${esc(meta)}</span></div>`
      + `<h2 class="community-detail-title">${esc(text(p.title))}</h2><div class="community-body">${esc(text(p.body))}</div>`
      + `<section class="community-comments"><h3>评论 · ${esc(Number(p.commentCount) || 0)}</h3>${comments}`
      + (s.commentMore ? btn('community-comments-more', '更多评论') : '') + '</section>'
      + `<div class="community-reply"><label class="field">社区昵称<input${attrs({ id: 'community-reply-author', maxlength: 40, value: nickname() })}></label>`
      + `<label class="field">参与讨论<textarea${attrs({ id: 'community-reply', rows: 3, maxlength: 2000, placeholder: '写下你的回复…' })}></textarea></label>`
      + '<p id="community-reply-error" class="form-error" role="alert"></p>'
      + `${btn('community-comment', '发布评论', '', '', 'primary')}</div>`;
    const footer = btn('community-close', '关闭')
      + (p.mine === true ? btn('community-edit', '编辑帖子') + btn('community-remove', '删除帖子', '', '', 'danger') : '');
    showDrawer({ title: '茶馆讨论', body, footer });
  }

  async function open(id) {
    const [post, comments] = await Promise.all([
      api('community_post', { id }),
      api('community_comments', { postId: id }),
    ]);
    if (!active()) return;
    s.current = post && post.post && typeof post.post === 'object' ? post.post : null;
    s.comments = comments && Array.isArray(comments.comments) ? comments.comments.filter((c) => c && typeof c === 'object') : [];
    s.commentCursor = comments && comments.nextCursor !== undefined ? comments.nextCursor : 0;
    s.commentMore = !!(comments && comments.hasMore === true);
    s.replyId = newId();
    drawer();
  }

  function compose(existing) {
    closeDrawer();
    s.editing = existing ? { ...existing, existing: true } : { id: newId(), existing: false };
    const e = s.editing;
    const keys = CATEGORIES.map(([k]) => k);
    const selected = keys.includes(e.category) ? e.category : keys[0];
    const options = CATEGORIES.map(([k, n]) => `<option${attrs({ value: k, selected: k === selected })}>${esc(n)}</option>`).join('');
    const body = `<label class="field">分类<select id="community-category">${options}</select></label>`
      + `<label class="field">标题<input${attrs({ id: 'community-title', maxlength: 100, value: text(e.title), placeholder: '用一句话说说你的话题' })}></label>`
      + (e.existing ? '' : `<label class="field">社区昵称<input${attrs({ id: 'community-author', maxlength: 40, value: nickname() })}></label>`)
      + `<label class="field">正文<textarea${attrs({ id: 'community-body', rows: 9, maxlength: 10000, placeholder: '分享经验、提出问题，或聊聊设备…' })}>${esc(text(e.body))}</textarea></label>`
      + '<p class="form-note">保存后社区内所有已登录用户可见。</p><p id="community-form-error" class="form-error" role="alert"></p>';
    modal(e.existing ? '编辑帖子' : '写一篇帖子', body,
      btn('close-modal', '取消') + btn('community-save', e.existing ? '保存修改' : '发布帖子', '', '', 'primary'));
  }

  async function save() {
    const e = s.editing;
    if (!e) return;
    const payload = { id: e.id, title: field('community-title').trim(), body: field('community-body').trim(), category: field('community-category') };
    if (!payload.title || !payload.body) throw new Error('请填写标题和正文');
    let reply;
    if (e.existing) {
      // An edit always updates: without the version we cannot tell the
      // service which copy it replaces.
      if (e.version === undefined || e.version === null) throw new Error('内容已变化，请刷新后重试');
      payload.expectedVersion = e.version;
      reply = await api('community_update', payload);
    } else {
      const author = field('community-author').trim();
      if (!author) throw new Error('请填写社区昵称');
      storage.set(NICKNAME_KEY, author);
      payload.authorName = author;
      reply = await api('community_create', payload);
    }
    closeModal();
    await load();
    const id = reply && reply.post && typeof reply.post.id === 'string' ? reply.post.id : payload.id;
    await open(id);
    toast(e.existing ? '帖子已更新' : '帖子已发布');
  }

  async function comment() {
    const body = field('community-reply').trim();
    const author = field('community-reply-author').trim();
    if (!body || !author) throw new Error('请填写昵称和评论');
    const post = s.current || {};
    await api('community_comment', { id: s.replyId, postId: post.id, body, authorName: author });
    storage.set(NICKNAME_KEY, author);
    await open(post.id);
    toast('评论已发布');
  }

  async function moreComments() {
    const kept = field('community-reply');
    const keptAuthor = field('community-reply-author');
    const post = s.current || {};
    const reply = await api('community_comments', { postId: post.id, after: s.commentCursor });
    const more = reply && Array.isArray(reply.comments) ? reply.comments.filter((c) => c && typeof c === 'object') : [];
    s.comments = s.comments.concat(more);
    s.commentCursor = reply && reply.nextCursor !== undefined ? reply.nextCursor : s.commentCursor;
    s.commentMore = !!(reply && reply.hasMore === true);
    drawer();
    const area = document.getElementById('community-reply');
    const nick = document.getElementById('community-reply-author');
    if (area) area.value = kept;
    if (nick) nick.value = keptAuthor;
  }

  async function connectSave() {
    const author = field('community-author').trim();
    if (!author) throw new Error('请填写社区昵称');
    await api('community_connect', { token: field('community-token') });
    storage.set(NICKNAME_KEY, author);
    s.connected = true;
    s.loaded = true;
    closeModal();
    await load();
  }

  function connectDialog() {
    const body = '<p class="form-note">连接Pellow助手的新服务。当前使用服务签发的会话凭据，Pellow Cookie 无法用于社区登录。</p>'
      + `<label class="field">社区会话凭据<input${attrs({ id: 'community-token', type: 'password', autocomplete: 'off', placeholder: '粘贴服务签发的会话凭据' })}></label>`
      + `<label class="field">社区昵称<input${attrs({ id: 'community-author', maxlength: 40, value: nickname(), placeholder: '希望大家怎么称呼你' })}></label>`
      + '<p id="community-form-error" class="form-error" role="alert"></p>';
    modal('连接社区账号', body, btn('close-modal', '取消') + btn('community-connect-save', '连接', '', '', 'primary'));
  }

  function disconnect() {
    confirm('断开社区账号', '仅清除本机社区会话。已发布的帖子和评论仍保留在社区。', async () => {
      await api('community_disconnect', {});
      s.generation += 1;
      s.connected = false;
      s.loading = false;
      s.posts = [];
      s.error = '';
      s.current = null;
      closeDrawer();
      repaint();
    });
  }

  function removePost() {
    const post = s.current || {};
    confirm('删除帖子', '删除后其他用户无法继续查看或评论此帖。', async () => {
      await api('community_remove', { id: post.id, expectedVersion: post.version });
      closeDrawer();
      s.current = null;
      await load();
      toast('帖子已删除');
    });
  }

  function removeComment(id) {
    const post = s.current || {};
    confirm('删除评论', '这条评论将从讨论中移除。', async () => {
      await api('community_comment_remove', { id, postId: post.id });
      await open(post.id);
      toast('评论已删除');
    });
  }

  async function run(name, el) {
    switch (name) {
      case 'community-connect': connectDialog(); return;
      case 'community-connect-save': await connectSave(); return;
      case 'community-disconnect': disconnect(); return;
      case 'community-compose': compose(null); return;
      case 'community-edit': compose(s.current); return;
      case 'community-save': await save(); return;
      case 'community-refresh':
      case 'community-retry': await load(false, true); return;
      case 'community-category': s.category = (el && el.getAttribute('data-category')) || ''; await load(); return;
      case 'community-search': s.query = field('community-search').trim(); await load(); return;
      case 'community-more': if (!s.loading) await load(true); return;
      case 'community-open': await open((el && el.getAttribute('data-id')) || ''); return;
      case 'community-remove': removePost(); return;
      case 'community-comment': await comment(); return;
      case 'community-comments-more': await moreComments(); return;
      case 'community-comment-remove': removeComment((el && el.getAttribute('data-id')) || ''); return;
      default: throw new Error('此功能暂未开放');
    }
  }

  async function action(name, el) {
    if (typeof name !== 'string' || !name.startsWith('community-')) return false;
    if (name === 'community-close') { closeDrawer(); return true; }
    if (!active()) throw new Error('请在我的账号空间使用社区');
    try {
      await run(name, el);
    } catch (e) {
      const line = document.querySelector('#modal #community-form-error') || document.getElementById('community-reply-error');
      if (line) {
        line.textContent = message(e);
        line.classList.add('community-error');
      }
      throw e;
    }
    return true;
  }

  // A new app-account user starts from the status check again.
  function reset() { s = initial(); }

  return { page, action, reset, pages: { community: page } };
}
