// The page behind an open dialog, blurred: a still picture the shell takes and
// blurs once as the dialog opens, shown under the dialog's tint. A live
// backdrop filter is worked out again for every frame where the engine
// composites in software, so each key typed in a dialog lagged. The dialog
// opens at once; the picture fades in when it comes, and without the shell,
// or while the window is being resized, the tint stands alone.

// A resize drops the picture at once and asks again once it has settled.
const RETAKE_MS = 250;

let current = null;
let listening = false;

const shell = () => {
  const bridge = window.__bridge;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
};

// The shell asks the page to set its open layers aside for the moment it
// takes the picture, so the dialog is not in its own backdrop.
function setAside(on) {
  document.documentElement.classList.toggle('backdrop-taking', on);
}

function listen(bridge) {
  if (listening || typeof bridge.listen !== 'function') return;
  listening = true;
  bridge.listen('backdrop-taking', ({ payload }) => setAside(payload === true));
}

function ask(state) {
  const bridge = shell();
  if (!bridge) return;
  listen(bridge);
  const asked = ++state.asked;
  const mine = () => current === state && state.asked === asked;
  let reply;
  try {
    reply = bridge.invoke('backdrop', {});
  } catch {
    return;
  }
  Promise.resolve(reply).then((r) => {
    setAside(false);
    if (!mine() || !r || typeof r.picture !== 'string' || !r.picture.startsWith('data:image/')) return;
    const img = state.img;
    // One CSS pixel of the page to one of the picture, whatever the image rules say.
    img.style.width = `${Number(r.width) || window.innerWidth}px`;
    img.style.height = `${Number(r.height) || window.innerHeight}px`;
    img.src = r.picture;
    img.decode().then(() => { if (mine()) img.classList.add('shown'); }, () => {});
  }, () => {
    // No picture (no shell, or it failed): the tint alone.
    setAside(false);
  });
}

function drop(state) {
  state.img.classList.remove('shown');
  state.img.removeAttribute('src');
}

function onResize() {
  const state = current;
  if (!state) return;
  drop(state);
  state.asked += 1;
  clearTimeout(state.retake);
  state.retake = setTimeout(() => { if (current === state) ask(state); }, RETAKE_MS);
}

// A dialog shown in `box`. One that takes the place of another keeps the
// picture already there: it shows the page, not the dialog before.
export function pictureBehind(box, dialog) {
  if (current) {
    if (current.img.getAttribute('src')) current.img.classList.add('shown');
  } else {
    const img = document.createElement('img');
    img.className = 'backdrop-picture';
    img.alt = '';
    img.setAttribute('aria-hidden', 'true');
    img.decoding = 'async';
    // Just under the dialog's box, so the dialog stays in front of it however it is shown.
    box.before(img);
    current = { img, asked: 0, retake: 0 };
    window.addEventListener('resize', onResize);
    ask(current);
  }
  // Fades out with the tint as the dialog starts to close, unless its
  // closing is held (a question about unsaved edits).
  dialog.addEventListener('wa-hide', (ev) => {
    if (ev.target !== dialog) return;
    queueMicrotask(() => {
      if (!ev.defaultPrevented && current) current.img.classList.remove('shown');
    });
  });
}

// The dialog is gone: so is its picture, and the memory it held.
export function dropPicture() {
  const state = current;
  if (!state) return;
  current = null;
  clearTimeout(state.retake);
  window.removeEventListener('resize', onResize);
  drop(state);
  state.img.remove();
  setAside(false);
}
