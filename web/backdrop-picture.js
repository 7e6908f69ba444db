// The page behind an open dialog, blurred: a still picture the shell takes and
// blurs once as the dialog opens, shown under the dialog's tint. A live
// backdrop filter is worked out again for every frame where the engine
// composites in software, so each key typed in a dialog lagged. The dialog
// opens at once; the picture fades in when it comes, and without the shell
// the tint stands alone.

// A resize asks again once it has settled; meanwhile the picture there is
// stretched to the new size, which a blurred page bears well.
const RETAKE_MS = 250;
// The tint's own fade in: a picture that comes meanwhile is whole when the
// tint is (yet never faster than SHORTEST_FADE_MS, which still reads as a
// fade), and one that comes later still does not snap in.
const TINT_MS = 200;
const SHORTEST_FADE_MS = 60;
const LATE_FADE_MS = 120;

let current = null;
let listening = false;

const shell = () => {
  const bridge = window.__bridge;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
};

// The shell asks the page to set its open layers, and whatever is only passing
// over the page (a toast, a tooltip), aside for the moment it takes the
// picture: the picture outlives them.
function setAside(on) {
  document.documentElement.classList.toggle('backdrop-taking', on);
}

function listen(bridge) {
  if (listening || typeof bridge.listen !== 'function') return;
  listening = true;
  bridge.listen('backdrop-taking', ({ payload }) => setAside(payload === true));
}

function pictureElement() {
  const img = document.createElement('img');
  img.className = 'backdrop-picture';
  img.alt = '';
  img.setAttribute('aria-hidden', 'true');
  img.decoding = 'async';
  // The whole view, whatever size the picture was taken at.
  img.style.width = '100vw';
  img.style.height = '100vh';
  return img;
}

// A decoded picture takes the place of what is there: the first one fades
// in, a newer one (after a resize) replaces the old in one frame.
function show(state, next) {
  const old = state.img;
  const first = !old.getAttribute('src');
  if (first) {
    const late = performance.now() - state.opened;
    const fade = late < TINT_MS ? Math.max(SHORTEST_FADE_MS, TINT_MS - late) : LATE_FADE_MS;
    next.style.transitionDuration = `${Math.round(fade)}ms`;
  } else {
    next.style.transition = 'none';
    if (old.classList.contains('shown')) next.classList.add('shown');
  }
  old.replaceWith(next);
  state.img = next;
  if (first && state.showing) {
    // Drawn once unshown, so that the change is faded.
    void getComputedStyle(next).opacity;
    next.classList.add('shown');
  }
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
    const next = pictureElement();
    next.src = r.picture;
    next.decode().then(() => { if (mine()) show(state, next); }, () => {});
  }, () => {
    // No picture (no shell, or it failed): the tint alone.
    setAside(false);
  });
}

function onResize() {
  const state = current;
  if (!state) return;
  // A picture on its way is of the old size: the settled one is asked for.
  state.asked += 1;
  clearTimeout(state.retake);
  state.retake = setTimeout(() => { if (current === state) ask(state); }, RETAKE_MS);
}

// A dialog shown in `box`. One that takes the place of another keeps the
// picture already there: it shows the page, not the dialog before.
export function pictureBehind(box, dialog) {
  if (current) {
    current.showing = true;
    if (current.img.getAttribute('src')) current.img.classList.add('shown');
  } else {
    const img = pictureElement();
    // Just under the dialog's box, so the dialog stays in front of it however it is shown.
    box.before(img);
    current = { img, asked: 0, retake: 0, opened: performance.now(), showing: true };
    window.addEventListener('resize', onResize);
    ask(current);
  }
  // Fades out with the tint as the dialog starts to close, unless its
  // closing is held (a question about unsaved edits).
  dialog.addEventListener('wa-hide', (ev) => {
    if (ev.target !== dialog) return;
    queueMicrotask(() => {
      if (!ev.defaultPrevented && current) {
        current.showing = false;
        current.img.style.removeProperty('transition');
        current.img.classList.remove('shown');
      }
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
  state.img.classList.remove('shown');
  state.img.removeAttribute('src');
  state.img.remove();
  setAside(false);
}
