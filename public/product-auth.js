// The app-account gate, sign-in attempt, onboarding profile, merchant survey
// and account dialog. The page sees only status and profile; tokens stay in
// the back end.
import { followRecord, STALE_RECORD } from './form-follow.js';

const POLL_MS = 2000;
const REFRESH_MS = 60000;
const MAX_TIMER_MS = 2147483647;
const PHONE = /^1[3-9]\d{9}$/;

const QUESTIONS = [
  { key: 'merchantType', heading: '你是哪类商家？', choices: ['数码 / 摄影租赁', '检测仪器租赁', '其他设备租赁', '二手商品商家', '个人卖家', '其他'] },
  { key: 'discoverySource', heading: '从哪里知道Tandrel？', choices: ['朋友推荐', '小红书', '抖音 / 视频号', '搜索引擎', 'Pellow / 社群', '其他'] },
];
const OTHER = '其他';

// Names of the synced record kinds as the user knows them.
const KIND_NAMES = {
  accounts: '店铺', items: '商品', orders: '订单', rentalSettings: '租赁设置', rentalDevices: '租赁设备',
  rentals: '租赁排期', sessions: '会话', messages: '消息', rules: '自动回复规则', drafts: '草稿',
  quickReplies: '快捷回复', customers: '客户', chatSettings: '聊天设置', sessionMeta: '会话标记',
};
const textOf = (v) => (typeof v === 'string' ? v : '');
const BRAND = 'brand/tandrel-icon-256.png';  // the page-size copy, as in icons.js

// The welcome and account dialogs show the brand picture at once: one picture
// element, fetched and decoded when the page starts, is moved into each of
// them. A new element would fetch the file again (the app's files are served
// for revalidation) and leave its place empty meanwhile.
let brandPicture = null;
function preloadBrand() {
  if (brandPicture || typeof Image !== 'function') return;
  brandPicture = new Image(100, 100);
  brandPicture.alt = '';
  brandPicture.className = 'product-login-logo';
  brandPicture.src = BRAND;
  if (typeof brandPicture.decode === 'function') brandPicture.decode().catch(() => {});
}

function placeBrand(dialog) {
  const spot = dialog && typeof dialog.querySelector === 'function' ? dialog.querySelector('.product-login-logo') : null;
  if (spot && brandPicture && spot !== brandPicture) spot.replaceWith(brandPicture);
}

// The welcome and the survey come up on their own after sign-in or at start,
// with nothing focused: closed, they leave the focus on the account button
// that opens them again.
function aboutAccount(dialog) {
  if (dialog && typeof dialog.setAttribute === 'function') dialog.setAttribute('data-focus-return', '.product-account');
}

export function createProductAuthUI({
  api, button, modal, closeModal, toast, esc,
  onChange = async () => {}, onRender = () => {}, manageProfile = () => true,
  now = () => Date.now(),
}) {
  let current = { connected: false };
  let initialized = false;
  let revision = 0;
  let pending = false;
  let timer = null;
  let polling = false;
  let callbackPending = false;
  let expiryTimer = null;
  let refreshTimer = null;
  let editing = false;
  let syncInfo = {};
  let surveyDeferred = false;
  let surveyAnswers = { merchantType: '', discoverySource: '' };
  let profileOnScreen = false;
  // The profile form's record: the user as the form last showed it.
  let profileEdit = null;
  let surveyOnScreen = false;

  preloadBrand();
  const manages = () => (typeof manageProfile === 'function' ? manageProfile() : !!manageProfile);
  const user = () => (current && current.user && typeof current.user === 'object' ? current.user : {});
  const connected = () => !!(current && current.connected === true);
  const message = (e) => (e && e.message !== undefined ? String(e.message) : String(e));

  function entryLabel() {
    const name = user().displayName;
    return typeof name === 'string' && name.trim() ? name : '我的账号';
  }

  function entry() {
    return button('product-account', entryLabel(), '', '', 'product-account');
  }

  function stopAttempt() {
    pending = false;
    clearTimeout(timer);
    timer = null;
  }

  function dialogClosed() {
    profileOnScreen = false;
    surveyOnScreen = false;
    closeModal();
  }

  function armExpiry() {
    clearTimeout(expiryTimer);
    expiryTimer = null;
    const at = connected() && current.session ? Number(current.session.expiresAt) : NaN;
    if (!Number.isFinite(at)) return;
    const wait = () => {
      const left = Math.max(0, at - now());
      if (left > MAX_TIMER_MS) {
        expiryTimer = setTimeout(wait, MAX_TIMER_MS);
        return;
      }
      expiryTimer = setTimeout(() => { expiryTimer = null; lock(); }, left);
    };
    wait();
  }

  // The 60-second refresh runs only while signed in and not signing in.
  function armRefresh() {
    clearTimeout(refreshTimer);
    refreshTimer = null;
    if (!connected()) return;
    refreshTimer = setTimeout(() => {
      refreshTimer = null;
      if (!pending) init();
      armRefresh();
    }, REFRESH_MS);
  }

  function relabelEntries() {
    for (const el of document.querySelectorAll('.product-account')) {
      const label = entryLabel();
      if (el.textContent !== label) el.textContent = label;
    }
  }

  async function accept(next, signIn = false) {
    const before = user().id;
    const wasConnected = connected();
    const first = !initialized;
    initialized = true;
    revision += 1;
    current = next && typeof next === 'object' ? next : { connected: false };
    armExpiry();
    armRefresh();
    if (signIn || !connected()) {
      stopAttempt();
      editing = false;
      dialogClosed();
    }
    if (!connected()) onRender();
    relabelEntries();
    // A newer profile (changed on another computer) reaches an open form.
    if (profileOnScreen && profileEdit && connected()) profileEdit.follow(document);
    if (first || user().id !== before || connected() !== wasConnected || signIn) await onChange(current);
    if (signIn) {
      if (manages()) nextStep();
      toast('登录成功');
    }
  }

  function lock() {
    return accept({ connected: false });
  }

  async function init() {
    const seen = revision;
    let reply;
    try {
      reply = await api('app_auth_status');
    } catch (e) {
      if (!initialized) await accept({ connected: false });
      return;
    }
    if (revision !== seen) return;
    await accept(reply);
    const u = user();
    if (connected() && manages() && !editing
      && (!u.onboardingCompleted || (!u.surveyCompleted && !surveyDeferred))) nextStep();
  }

  async function startLogin() {
    const reply = await api('app_auth_start');
    if (reply && reply.connected === true) {
      await accept(reply, true);
      return;
    }
    pending = true;
    clearTimeout(timer);
    onRender();
    schedulePoll();
  }

  function schedulePoll() {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      timer = null;
      if (!pending) return;
      await poll(false);
      if (pending && !timer) schedulePoll();
    }, POLL_MS);
  }

  async function poll(callback = false) {
    if (!pending) return;
    if (polling) {
      if (callback) callbackPending = true;
      return;
    }
    polling = true;
    try {
      const reply = await api('app_auth_poll', { callback: !!callback });
      if (reply && reply.connected === true) {
        await accept(reply, true);
      } else if (reply && (reply.expired || reply.cancelled)) {
        stopAttempt();
        onRender();
        if (reply.expired) toast('二维码已过期，请重新扫码', true);
      }
    } catch {
      // A failed poll is silent; the next tick asks again.
    } finally {
      polling = false;
    }
    if (callbackPending) {
      callbackPending = false;
      await poll(true);
    }
  }

  function screen() {
    const managing = manages();
    const login = managing
      ? button('product-login', pending ? '重新扫码' : '微信扫码登录', '', '', 'primary auth-gate-login')
      : '<p class="auth-gate-elsewhere">请在主窗口重新登录</p>';
    const status = pending ? '请在扫码窗口使用微信确认，成功后自动进入。' : '登录后开始使用，60 天内免重复登录。';
    return '<section class="auth-gate"><div class="auth-gate-card">'
      + `<img class="auth-gate-logo" src="${BRAND}" alt="Tandrel">`
      + '<h1>Tandrel</h1><p class="auth-gate-tagline">让小生意，更轻松</p>'
      + '<p class="auth-gate-description">消息、订单、商品与设备排期<br>一个工作台，打理你的生意</p>'
      + `${login}<p class="auth-gate-status" role="status">${status}</p></div></section>`;
  }

  function nextStep() {
    const u = user();
    if (!u.onboardingCompleted) { openAccount(); return; }
    if (!u.surveyCompleted && !surveyDeferred) {
      surveyAnswers = { merchantType: u.merchantType || '', discoverySource: u.discoverySource || '' };
      openSurvey();
      return;
    }
    editing = false;
    dialogClosed();
  }

  const onboarding = () => connected() && !user().onboardingCompleted;

  // Records the last sync left out (pushed or pulled), as its report lists them.
  function skippedRecords() {
    const report = syncInfo && syncInfo.status && typeof syncInfo.status === 'object' ? syncInfo.status.report : null;
    const list = report && typeof report === 'object' && Array.isArray(report.skipped) ? report.skipped : [];
    return list.filter((r) => r && typeof r === 'object');
  }

  function cloudSection() {
    const skipped = skippedRecords();
    const line = skipped.length
      ? button('product-sync-skipped', `${skipped.length} 条记录未同步`, '', '', 'small')
      : '<span class="product-cloud-ok">记录均已同步</span>';
    return `<div class="product-cloud"><h3>云端同步</h3>${line}</div>`;
  }

  function openSkipped() {
    const skipped = skippedRecords();
    const rows = skipped.map((r) => {
      const kind = textOf(r.kind);
      const name = Object.hasOwn(KIND_NAMES, kind) ? KIND_NAMES[kind] : kind;
      return `<tr><td>${esc(name)}<small>${esc(textOf(r.id))}</small></td><td>${esc(textOf(r.accountId))}</td>`
        + `<td>${esc(textOf(r.error))}</td></tr>`;
    }).join('');
    const body = skipped.length
      ? '<p class="product-note">这些记录本次没有同步到云端，其余记录已照常同步；本机数据均已保留。</p>'
        + `<table class="sync-skipped"><thead><tr><th>类型</th><th>店铺</th><th>原因</th></tr></thead><tbody>${rows}</tbody></table>`
      : '<p class="sync-none">没有未同步的记录</p>';
    modal('未同步的记录', body, button('product-account', '返回我的账号'));
    profileOnScreen = false;
    surveyOnScreen = false;
  }

  function openAccount() {
    if (!connected()) {
      dialogClosed();
      onRender();
      return;
    }
    editing = true;
    const u = user();
    const done = !!u.onboardingCompleted;
    const conflicts = Array.isArray(syncInfo.conflicts) ? syncInfo.conflicts : [];
    const body = '<div class="product-login product-profile">'
      + `<img class="product-login-logo" src="${BRAND}" alt="" width="100" height="100">`
      + `<h2>${esc(u.displayName || 'Tandrel')}</h2>`
      + `<p class="product-subtitle">${done ? '管理你的账号资料' : '第一次见面，完善资料后开始使用'}</p>`
      + '<div class="product-profile-grid">'
      + `<label class="field">昵称<input id="profile-name" maxlength="40" value="${esc(u.displayName || '')}"></label>`
      + `<label class="field">手机号<input id="profile-phone" type="tel" maxlength="11" value="${esc(u.phone || '')}"></label>`
      + '</div>'
      // The error names a field: it shows right under the fields.
      + '<p id="profile-error" class="product-error" role="alert"></p>'
      + (u.phoneVerified === true ? '<p class="product-note">手机号已由登录服务验证</p>' : '')
      + '<div class="product-tools">' + button('product-survey', '商家问卷', '', '', 'small')
      + (conflicts.length ? button('product-sync', '处理同步冲突', '', '', 'small') : '') + '</div>'
      + cloudSection() + '</div>';
    const footer = button('product-logout', '退出登录') + button('product-profile-save', done ? '保存修改' : '完成并进入', '', '', 'primary');
    const dialog = modal(done ? '我的账号' : '欢迎来到Tandrel', body, footer);
    aboutAccount(dialog);
    placeBrand(dialog);
    profileOnScreen = true;
    profileEdit = followRecord({
      record: () => (connected() ? user() : null),
      keys: ['displayName', 'phone'],
      fields: { 'profile-name': (x) => x.displayName || '', 'profile-phone': (x) => x.phone || '' },
    });
    surveyOnScreen = false;
    if (dialog && dialog.addEventListener) {
      // A new user leaves this dialog only by saving or signing out: no close button.
      if (!done) dialog.classList.add('without-close');
      dialog.addEventListener('wa-hide', (ev) => {
        if (ev.target === dialog && onboarding()) ev.preventDefault();
      });
      dialog.addEventListener('wa-after-hide', (ev) => { if (ev.target === dialog) profileOnScreen = false; });
    }
  }

  const fieldValue = (id) => {
    const el = document.getElementById(id);
    return el ? String(el.value ?? '').trim() : '';
  };
  const showError = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };

  async function saveProfile() {
    const displayName = fieldValue('profile-name');
    const phone = fieldValue('profile-phone');
    if (!displayName) { showError('profile-error', '请填写昵称'); return; }
    if (!PHONE.test(phone)) { showError('profile-error', '请填写正确的 11 位手机号'); return; }
    let reply;
    try {
      reply = await api('app_auth_profile', { displayName, phone, ...(profileEdit ? { base: profileEdit.base() } : {}) });
    } catch (e) {
      showError('profile-error', message(e));
      // Refused over a newer profile: the form takes it where nothing was typed.
      if (message(e) === STALE_RECORD) await init();
      return;
    }
    await accept(reply);
    editing = false;
    nextStep();
    toast('账号资料已保存');
  }

  const isChoice = (q, answer) => q.choices.includes(answer);
  const showsFreeText = (q, answer) => answer === OTHER || (answer !== '' && !isChoice(q, answer));

  function openSurvey() {
    editing = true;
    const blocks = QUESTIONS.map((q, i) => {
      const answer = surveyAnswers[q.key] || '';
      const free = showsFreeText(q, answer);
      const choices = q.choices.map((c) => {
        const selected = c === answer || (c === OTHER && free);
        return button('product-survey-choice', c, '',
          `data-question="${esc(q.key)}" data-choice="${esc(c)}" aria-pressed="${selected}"`,
          selected ? 'survey-choice selected' : 'survey-choice');
      }).join('');
      const field = free
        ? `<input id="survey-${esc(q.key)}" maxlength="80" placeholder="请补充说明" aria-label="${esc(q.heading)}（补充说明）" value="${esc(answer === OTHER ? '' : answer)}">`
        : '';
      return `<div class="survey-question"><h3>${i + 1}. ${esc(q.heading)}</h3><div class="survey-choices" role="group" aria-label="${esc(q.heading)}">${choices}</div>${field}</div>`;
    }).join('');
    const body = '<div class="product-survey"><p>两道小问题，帮助我们把Tandrel做得更适合你。</p>'
      + `${blocks}<p id="survey-error" class="product-error" role="alert"></p></div>`;
    const dialog = modal('了解一下你的生意', body,
      button('product-survey-later', '稍后填写') + button('product-survey-save', '提交问卷', '', '', 'primary'));
    aboutAccount(dialog);
    surveyOnScreen = true;
    profileOnScreen = false;
    // Closed with Esc or its close button: as "稍后填写".
    if (dialog && dialog.addEventListener) {
      dialog.addEventListener('wa-after-hide', (ev) => {
        if (ev.target !== dialog) return;
        surveyOnScreen = false;
        surveyDeferred = true;
        editing = false;
      });
    }
  }

  // Free text typed so far, keyed by question; only fields on screen count.
  function freeTexts() {
    const out = {};
    for (const q of QUESTIONS) {
      const el = document.getElementById('survey-' + q.key);
      if (el) out[q.key] = String(el.value ?? '').trim();
    }
    return out;
  }

  function choose(el) {
    const key = el.getAttribute('data-question');
    const choice = el.getAttribute('data-choice');
    const q = QUESTIONS.find((x) => x.key === key);
    if (!q || !q.choices.includes(choice)) return;
    for (const [k, text] of Object.entries(freeTexts())) if (text) surveyAnswers[k] = text;
    surveyAnswers[key] = choice;
    openSurvey();
  }

  async function saveSurvey() {
    const answers = { ...surveyAnswers };
    for (const [k, text] of Object.entries(freeTexts())) answers[k] = text;
    if (!answers.merchantType || !answers.discoverySource) {
      showError('survey-error', '请回答两道问题，选择其他时补充说明');
      return;
    }
    let reply;
    try {
      reply = await api('app_auth_survey', { merchantType: answers.merchantType, discoverySource: answers.discoverySource });
    } catch (e) {
      showError('survey-error', message(e));
      return;
    }
    surveyAnswers = answers;
    await accept(reply);
    editing = false;
    dialogClosed();
    toast('感谢反馈');
  }

  function recordJson(record) {
    return record === null || record === undefined ? 'null' : JSON.stringify(record, null, 2);
  }

  async function openSync() {
    syncInfo = (await api('app_sync_info')) || {};
    const conflicts = Array.isArray(syncInfo.conflicts) ? syncInfo.conflicts : [];
    const body = conflicts.length
      ? conflicts.map((c, i) => {
        const local = c && c.local && typeof c.local === 'object' ? c.local : {};
        const cloud = c && c.cloud && typeof c.cloud === 'object' ? c.cloud : {};
        const title = [local.name, cloud.name, local.title, c && c.id].find((v) => v !== undefined && v !== null && String(v) !== '');
        return `<div class="sync-conflict"><h3>${esc(title ?? '')}</h3><div class="sync-sides">`
          + `<div><b>本机</b><pre>${esc(recordJson(c && c.local))}</pre></div>`
          + `<div><b>云端</b><pre>${esc(recordJson(c && c.cloud))}</pre></div></div>`
          + `<div class="sync-actions">${button('product-sync-local', '保留本机', '', `data-conflict="${i}"`, 'small')}`
          + `${button('product-sync-cloud', '使用云端', '', `data-conflict="${i}"`, 'small primary')}</div></div>`;
      }).join('')
      : '<p class="sync-none">没有待处理的冲突</p>';
    modal('处理同步冲突', body, button('product-account', '返回我的账号'));
    profileOnScreen = false;
    surveyOnScreen = false;
  }

  async function resolve(el, choice) {
    const conflicts = Array.isArray(syncInfo.conflicts) ? syncInfo.conflicts : [];
    const c = conflicts[Number(el.getAttribute('data-conflict'))];
    if (!c) return;
    await api('app_sync_resolve', { kind: c.kind, accountId: c.accountId, id: c.id, choice });
    await openSync();
  }

  async function logout() {
    const reply = await api('app_auth_logout');
    stopAttempt();
    editing = false;
    dialogClosed();
    await accept(reply && typeof reply === 'object' ? reply : { connected: false });
    toast('已退出登录');
  }

  async function action(name, el) {
    switch (name) {
      case 'product-login': await startLogin(); return true;
      case 'product-account':
        await init();
        if (connected()) syncInfo = (await api('app_sync_info')) || {};
        openAccount();
        return true;
      case 'product-profile-save': await saveProfile(); return true;
      case 'product-survey':
        surveyDeferred = false;
        surveyAnswers = { merchantType: user().merchantType || '', discoverySource: user().discoverySource || '' };
        openSurvey();
        return true;
      case 'product-survey-choice': choose(el); return true;
      case 'product-survey-later':
        surveyDeferred = true;
        editing = false;
        dialogClosed();
        return true;
      case 'product-survey-save': await saveSurvey(); return true;
      case 'product-logout': await logout(); return true;
      case 'product-sync': await openSync(); return true;
      case 'product-sync-skipped': openSkipped(); return true;
      case 'product-sync-local': await resolve(el, 'local'); return true;
      case 'product-sync-cloud': await resolve(el, 'cloud'); return true;
      case 'close-modal': return onboarding() && profileOnScreen;
      default: return false;
    }
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !pending && !profileOnScreen && !surveyOnScreen) init();
  });

  return { entry, action, init, screen, lock, connected, poll };
}
