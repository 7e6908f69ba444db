// The composer: its tools, emoji and picture preview, the editor with its
// reply suggestions, the send feedback and the send button, and sending text
// and pictures.
import { mount } from './vendor/components.js';
import { attrs } from './format.js';
import { icon } from './icons.js';
import { quickSuggestions, isOpenOutcome } from './chat-model.js';
import { readAsDataUrl, decodeImage } from './image-file.js';
import { keyOf, messageText, uuid4 } from './chat-state.js';

const IMAGE_LIMIT = 10 * 1024 * 1024;
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const EMOJI = ['😊', '😄', '👍', '🙏', '❤️', '🎉', '🤝', '👌', '😂', '🥰', '[送花]', '[握手]', '[抱拳]', '[微笑]', '[流泪]', '[赞]'];

export function createChatComposer(c) {
  const { ctx, desk, state, composeBuffers, sendAttempts, mediaBuffers } = c;
  const { esc: escape, btn, plainBtn, api, toast } = ctx;
  const editor = () => c.editor();
  let suggestionRows = [];
  // The markup of the composer's parts as last built, and as mounted per node:
  // a refresh swaps only the parts whose markup changed.
  let built = {};
  const mounted = new WeakMap();

  function composerTools() {
    return plainBtn('desk-emoji', '', 'emoji', 'aria-label="表情" title="表情"', 'icon-only')
      + plainBtn('desk-image', '', 'image', 'aria-label="选择图片" title="选择图片"', 'icon-only')
      + plainBtn('desk-capture', '', 'capture', 'aria-label="截图" title="截图"', 'icon-only')
      + '<i class="tool-divider"></i>'
      + plainBtn('desk-quick', '快捷回复', '', '', 'small text')
      + plainBtn('desk-match', '匹配回复', '', '', 'small text')
      + '<span class="composer-tip">支持粘贴、拖入图片</span>';
  }

  function composeExtras(s) {
    // The emoji list and the suggestions float above the composer: opening them
    // moves neither the tool row nor the editor.
    let out = '<div class="compose-pop">';
    if (desk.emoji) out += `<div class="emoji-picker">${EMOJI.map((e) => `<span${attrs({ role: 'button', tabindex: '0', class: 'emoji', 'data-emoji': e })}>${escape(e)}</span>`).join('')}</div>`;
    out += '<div id="reply-suggestions" class="suggestions"></div></div>';
    const media = mediaBuffers.get(keyOf(s));
    if (media) {
      out += `<div class="image-preview"><img${attrs({ src: media.preview, alt: '待发送图片' })}><div><b>${escape(media.name)}</b>`
        + `<p>发送给 ${escape(s.buyer || '当前联系人')} · ${escape(media.width)} × ${escape(media.height)}</p>`
        + `<p${attrs({ class: media.error ? 'send-error' : false })}>${escape(media.error || '确认发送后上传图片')}</p>`
        + `${btn('desk-remove-image', '移除', '', media.pending ? 'disabled' : '', 'small')}`
        + `${btn('desk-send-image', media.pending ? '发送中…' : media.uncertain ? '结果待确认' : '发送图片', '', media.pending || media.uncertain ? 'disabled' : '', 'small primary')}</div></div>`;
    }
    return out;
  }

  function feedback(s) {
    const attempt = sendAttempts.get(keyOf(s));
    if (!attempt || !attempt.error) return '';
    return `<span class="send-error" role="status">${escape(attempt.error)}</span>`
      + (attempt.uncertain ? btn('retry-send', '已核对，重新发送', '', '', 'small') : '');
  }

  function sendLabel(attempt) {
    if (attempt && attempt.pending) return '发送中…';
    if (attempt && attempt.uncertain) return '结果待确认';
    return '发 送';
  }

  // The footer's hint and its buttons are drawn apart: another conversation
  // changes the hint, seldom the buttons.
  function composerHint(s) {
    const demo = (c.shopOf(s.accountId) || {}).mode === 'demo';
    return escape((demo ? '仅在本机演示' : `发送给 ${s.buyer || '当前联系人'}`) + ' · Enter 发送 / Shift + Enter 换行');
  }

  function composerButtons(s) {
    const demo = (c.shopOf(s.accountId) || {}).mode === 'demo';
    const attempt = sendAttempts.get(keyOf(s));
    const disabled = !!(attempt && (attempt.pending || attempt.uncertain)) || !c.editorText(s).trim();
    return plainBtn('save-draft', '保存草稿', '', '', 'small text')
      + plainBtn(demo ? 'send-demo' : 'send-live', sendLabel(attempt), '', `aria-label="发送消息"${disabled ? ' disabled' : ''}`, 'primary send-button');
  }

  function composer(s) {
    if (!c.replyable(s)) {
      built = {};
      return `<div class="readonly-composer">${icon('bell')}<b>此会话仅供查看，不支持回复</b><p>请选择左侧的联系人发送消息。</p></div>`;
    }
    built = parts(s);
    return `<div id="composer-tools" class="composer-tools quick-replies">${built['composer-tools']}</div>`
      + `<div id="compose-extras" class="compose-extras">${built['compose-extras']}</div>`
      + `<textarea${attrs({ id: 'message-input', 'aria-label': '回复内容', placeholder: '输入消息，/ 唤起快捷回复；支持粘贴图片', maxlength: '4000' })}>${escape(c.editorText(s))}</textarea>`
      + `<div id="composer-feedback" class="composer-feedback">${built['composer-feedback']}</div>`
      + `<div id="composer-footer" class="composer-footer"><span id="composer-hint" class="composer-hint">${built['composer-hint']}</span>`
      + `<span id="composer-buttons" class="composer-buttons">${built['composer-buttons']}</span></div>`;
  }

  const parts = (s) => ({
    'composer-tools': composerTools(), 'compose-extras': composeExtras(s), 'composer-feedback': feedback(s),
    'composer-hint': composerHint(s), 'composer-buttons': composerButtons(s),
  });

  // Called once the composer last built is in the document.
  function remember() {
    for (const [id, markup] of Object.entries(built)) {
      const node = c.el(id);
      if (node) mounted.set(node, markup);
    }
  }

  // Updates the composer of the conversation already shown; the editor and
  // its caret survive. `switched`: the editor now serves another conversation.
  function refresh(r, switched = false) {
    const box = c.el('chat-composer');
    if (!box) return;
    const oldEditor = editor();
    const hasNew = r['chat-composer'].includes('id="message-input"');
    if (!oldEditor || !hasNew) { if (c.swap('chat-composer', r['chat-composer'])) remember(); return; }
    const s = r.sel;
    const value = c.editorText(s);
    if (oldEditor.value !== value) oldEditor.value = value;
    for (const [id, markup] of Object.entries(built)) {
      const node = c.el(id);
      if (!node || mounted.get(node) === markup) continue;
      mount(node, markup);
      mounted.set(node, markup);
      // A new suggestion box shows the rows the keys act on.
      if (id === 'compose-extras') drawSuggestions();
    }
    if (switched) { desk.dismissed = false; drawSuggestions(); }
    updateSendControl();
  }

  function updateSendControl() {
    const s = c.selectedConversation();
    const button = document.querySelector('.send-button');
    const ed = editor();
    if (!s || !button || !ed) return;
    const attempt = sendAttempts.get(keyOf(s));
    button.disabled = !!(attempt && (attempt.pending || attempt.uncertain)) || !String(ed.value || '').trim();
  }

  function focusComposer() {
    const ed = editor();
    if (!ed) return;
    Promise.resolve(ed.updateComplete).then(() => { if (ed.isConnected) ed.focus({ preventScroll: true }); });
  }

  // ---- sending ----
  function requireReplyable(text) {
    const s = c.selectedConversation();
    if (!s || !c.replyable(s)) throw new Error(text);
    return s;
  }

  async function sendText(retry) {
    const s = requireReplyable('系统通知不可回复，请选择联系人');
    const key = keyOf(s);
    const ed = editor();
    const text = ed ? String(ed.value ?? '') : c.editorText(s);
    const current = sendAttempts.get(key);
    if (!text.trim() || (current && current.pending)) return;
    if (!retry && current && current.uncertain) throw new Error('请先核对上一条消息的发送结果');
    const requestId = uuid4();
    composeBuffers.set(key, text);
    sendAttempts.set(key, { pending: true, text, requestId, error: '', uncertain: false });
    ctx.render();
    focusComposer();
    try {
      await api('send_text', { accountId: s.accountId, sessionId: s.id, text, requestId });
    } catch (e) {
      const error = messageText(e);
      sendAttempts.set(key, { pending: false, text, requestId, error, uncertain: isOpenOutcome(error) });
      await ctx.reload().catch(() => ctx.render());
      throw e;
    }
    if (!composeBuffers.has(key) || composeBuffers.get(key) === text) composeBuffers.set(key, '');
    sendAttempts.delete(key);
    await ctx.reload();
    if (state().session === key) c.conversation.scrollChatToLatest();
    toast('已发送');
  }

  async function saveOrDemo(kind) {
    const s = c.selectedConversation();
    if (!s) return;
    const ed = editor();
    const text = String(ed ? ed.value ?? '' : c.editorText(s)).trim();
    if (!text) throw new Error('先写一条回复吧');
    await api(kind === 'draft' ? 'draft_save' : 'demo_send', { accountId: s.accountId, sessionId: s.id, text });
    composeBuffers.delete(keyOf(s));
    await ctx.reload();
    toast(kind === 'draft' ? '草稿已保存' : '演示消息已保存到本机');
  }

  async function prepareImage(file) {
    const s = requireReplyable('请选择可回复的联系人');
    const key = keyOf(s);
    const existing = mediaBuffers.get(key);
    if (existing && existing.pending) throw new Error('正在发送图片，请稍候');
    if (!file || file.size > IMAGE_LIMIT || !IMAGE_TYPES.includes(file.type)) throw new Error('请选择 10 MB 以内的 PNG、JPEG、GIF 或 WebP 图片');
    const preview = await readAsDataUrl(file, '图片读取失败');
    const img = await decodeImage(preview, '图片格式无法读取');
    if (!img.naturalWidth || img.naturalWidth > 20000 || img.naturalHeight > 20000) throw new Error('图片尺寸过大');
    mediaBuffers.set(key, {
      name: file.name || '粘贴的图片', preview, width: img.naturalWidth, height: img.naturalHeight,
      base64: preview.slice(preview.indexOf(',') + 1), pending: false, error: '', uncertain: false, uploaded: null,
    });
    if (state().session === key) ctx.render();
  }

  async function sendImage() {
    const s = requireReplyable('请选择可回复的联系人');
    const key = keyOf(s);
    const media = mediaBuffers.get(key);
    if (!media || media.pending || media.uncertain) return;
    media.pending = true;
    media.error = '';
    ctx.render();
    try {
      if ((c.shopOf(s.accountId) || {}).mode === 'demo') {
        await api('demo_image', { accountId: s.accountId, sessionId: s.id, imageUrl: media.preview });
      } else {
        if (!media.uploaded) {
          media.uploaded = await api('upload_image', { accountId: s.accountId, sessionId: s.id, base64: media.base64, width: media.width, height: media.height });
        }
        await api('send_image', { accountId: s.accountId, sessionId: s.id, image: media.uploaded, requestId: uuid4() });
      }
    } catch (e) {
      media.pending = false;
      media.error = messageText(e);
      media.uncertain = isOpenOutcome(media.error);
      ctx.render();
      throw e;
    }
    mediaBuffers.delete(key);
    await ctx.reload();
    if (state().session === key) { c.conversation.scrollChatToLatest(); focusComposer(); }
    toast('图片已发送');
  }

  function pickImage() {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = IMAGE_TYPES.join(',');
    input.hidden = true;
    const done = () => input.remove();
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      done();
      if (file) prepareImage(file).catch((e) => toast(messageText(e), true));
    });
    input.addEventListener('cancel', done);
    document.body.appendChild(input);
    input.click();
  }

  // Paste and drop of pictures into the composer.
  document.addEventListener('paste', (ev) => {
    if (!ev.target || !(ev.target instanceof Element) || !ev.target.closest('#message-input')) return;
    const file = Array.from((ev.clipboardData && ev.clipboardData.items) || [])
      .find((i) => i.kind === 'file' && String(i.type).startsWith('image/'));
    if (!file) return;
    ev.preventDefault();
    prepareImage(file.getAsFile()).catch((e) => toast(messageText(e), true));
  }, true);
  document.addEventListener('dragover', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('#chat-composer') && ev.dataTransfer && Array.from(ev.dataTransfer.types).includes('Files')) ev.preventDefault();
  });
  document.addEventListener('drop', (ev) => {
    if (!(ev.target instanceof Element) || !ev.target.closest('#chat-composer')) return;
    const file = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
    if (!file) return;
    ev.preventDefault();
    prepareImage(file).catch((e) => toast(messageText(e), true));
  });

  // ---- suggestions ----
  function suggestions() {
    const s = c.selectedConversation();
    const ed = editor();
    if (!s || !ed || desk.dismissed) return [];
    const text = String(ed.value || '');
    if (!text.startsWith('/') && (!c.settingsOf(s.accountId).suggest || text.trim().length < 2)) return [];
    return quickSuggestions(c.quickRows(s), text);
  }

  function refreshSuggestions() {
    desk.dismissed = false;
    drawSuggestions();
  }

  function drawSuggestions() {
    suggestionRows = suggestions();
    if (desk.suggestionIndex >= suggestionRows.length) desk.suggestionIndex = Math.max(0, suggestionRows.length - 1);
    const box = c.el('reply-suggestions');
    if (!box) return;
    box.innerHTML = suggestionRows.length
      ? `<div role="listbox" aria-label="快捷回复建议">${suggestionRows.map((r, i) => `<div${attrs({ role: 'option', class: i === desk.suggestionIndex ? 'suggestion active' : 'suggestion', 'aria-selected': i === desk.suggestionIndex ? 'true' : 'false', 'data-suggest': r.text || '' })}><b>${escape(r.name)}</b><small>${escape(r.text)}</small></div>`).join('')}</div><p class="suggestion-hint">↑ ↓ 选择 · Tab 插入 · Esc 关闭</p>`
      : '';
    // The chosen row stays in view as the arrow keys move past the list's end.
    const list = box.querySelector('[role="listbox"]');
    const row = list && list.querySelector('.suggestion.active');
    if (row && row.offsetTop + row.offsetHeight > list.clientHeight) list.scrollTop = row.offsetTop + row.offsetHeight - list.clientHeight;
  }

  // Keys act on the suggestion list only while it shows rows.
  function handleSuggestionKey(ev) {
    const box = c.el('reply-suggestions');
    if (!suggestionRows.length || !box || !box.querySelector('.suggestion') || ev.isComposing || ev.keyCode === 229) return false;
    const ed = editor();
    const slash = ed && String(ed.value || '').startsWith('/');
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      const n = suggestionRows.length;
      desk.suggestionIndex = (desk.suggestionIndex + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
      drawSuggestions();
      ev.preventDefault();
      return true;
    }
    if (ev.key === 'Escape') { desk.dismissed = true; drawSuggestions(); ev.preventDefault(); return true; }
    if (ev.key === 'Tab' || (ev.key === 'Enter' && !ev.shiftKey && slash)) {
      const row = suggestionRows[desk.suggestionIndex];
      desk.dismissed = true;
      insertReply(row ? row.text || '' : '', true);
      drawSuggestions();
      ev.preventDefault();
      return true;
    }
    return false;
  }

  function insertReply(text, replace = true) {
    const ed = editor();
    const s = c.selectedConversation();
    if (!ed || !s) { toast('请选择可回复的联系人', true); return; }
    const input = ed.input || ed.textarea || null;
    if (replace || !input) {
      ed.value = replace ? text : String(ed.value || '') + text;
    } else {
      const start = input.selectionStart ?? ed.value.length;
      const end = input.selectionEnd ?? start;
      ed.value = String(ed.value).slice(0, start) + text + String(ed.value).slice(end);
      Promise.resolve(ed.updateComplete).then(() => input.setSelectionRange(start + text.length, start + text.length));
    }
    composeBuffers.set(keyOf(s), String(ed.value));
    updateSendControl();
    focusComposer();
  }

  return {
    composer, refresh, remember, focusComposer, insertReply, updateSendControl,

    async action(name, target, s) {
      switch (name) {
        case 'send-live': await sendText(false); return true;
        case 'retry-send': await sendText(true); return true;
        case 'send-demo': await saveOrDemo('demo'); return true;
        case 'save-draft': await saveOrDemo('draft'); return true;
        case 'desk-emoji': desk.emoji = !desk.emoji; ctx.render(); return true;
        case 'desk-image': requireReplyable('请选择可回复的联系人'); pickImage(); return true;
        case 'desk-capture': {
          const reply = await api('capture_image', {});
          if (reply && reply.clipboard === true) toast('截图后在输入框粘贴图片（Ctrl+V）');
          return true;
        }
        case 'desk-remove-image': {
          const key = s ? keyOf(s) : '';
          const media = mediaBuffers.get(key);
          if (media && !media.pending) mediaBuffers.delete(key);
          ctx.render();
          return true;
        }
        case 'desk-send-image': await sendImage(); return true;
        default: return false;
      }
    },

    plainClick(target) {
      const emoji = target.closest('[data-emoji]');
      if (emoji) { insertReply(emoji.getAttribute('data-emoji'), false); desk.emoji = false; ctx.render(); return true; }
      const suggest = target.closest('[data-suggest]');
      if (suggest) { insertReply(suggest.getAttribute('data-suggest'), true); desk.dismissed = true; ctx.render(); return true; }
      return false;
    },

    input(ev) {
      const t = ev.target;
      if (t.id !== 'message-input') return false;
      const s = c.selectedConversation();
      if (!s) return true;
      const key = keyOf(s);
      const text = String(t.value ?? '');
      composeBuffers.set(key, text);
      c.windows.armDraftTimer();
      const attempt = sendAttempts.get(key);
      if (attempt && !attempt.pending && attempt.text !== text) {
        sendAttempts.delete(key);
        const fb = c.el('composer-feedback');
        if (fb) { mount(fb, ''); mounted.set(fb, ''); }
        const foot = c.el('composer-buttons');
        const markup = composerButtons(s);
        if (foot) { mount(foot, markup); mounted.set(foot, markup); }
      }
      updateSendControl();
      refreshSuggestions();
      return true;
    },

    // Keys in the editor: the suggestion list first, then Enter sends.
    keydown(ev) {
      const t = ev.target;
      if (!t.closest('#message-input')) return false;
      if (handleSuggestionKey(ev)) return true;
      if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || ev.keyCode === 229 || ev.repeat) return false;
      ev.preventDefault();
      const s = c.selectedConversation();
      const media = s && mediaBuffers.get(keyOf(s));
      const target = media ? document.querySelector('[data-action="desk-send-image"]') : document.querySelector('.send-button');
      if (target && !target.disabled) target.click();
      return true;
    },
  };
}
