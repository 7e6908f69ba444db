// Where the open list of a select goes: arithmetic over rectangles in the
// page's own pixels (left, top, right, bottom), kept apart from the page so
// that its rules are checked without one.

// Kept clear between the select and its list, and at the edges of the room.
export const GAP = 4;
export const MARGIN = 8;

// The part of the page the user can see: the viewport, less whatever of it
// lies beyond the screen's edges when the window stands partly off the
// screen. `view` holds the window's and the screen's measures as the page
// reads them (innerWidth, outerWidth, screenX, screen.availHeight, ...).
// Measures that would leave next to nothing on show are not believed: the
// viewport is answered instead.
export function visibleRoom(view) {
  const viewport = { left: 0, top: 0, right: view.innerWidth, bottom: view.innerHeight };
  const s = view.screen || {};
  const width = s.availWidth || s.width;
  const height = s.availHeight || s.height;
  if (!(width > 0) || !(height > 0) || !Number.isFinite(view.screenX) || !Number.isFinite(view.screenY)) return viewport;
  // The window's frame: its sides alike, the rest above the page (a title bar).
  const side = Math.max(0, ((view.outerWidth || 0) - view.innerWidth) / 2);
  const top = Math.max(0, (view.outerHeight || 0) - view.innerHeight - side);
  // The page's top left corner, in the screen's available area.
  const x = view.screenX + side - (s.availLeft || 0);
  const y = view.screenY + top - (s.availTop || 0);
  const room = {
    left: Math.max(0, -x),
    top: Math.max(0, -y),
    right: Math.min(view.innerWidth, width - x),
    bottom: Math.min(view.innerHeight, height - y),
  };
  if (room.right - room.left < 100 || room.bottom - room.top < 100) return viewport;
  return room;
}

const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

// The list's place for a select at `anchor`, the list being `natural` large
// (width, height) when nothing cuts it: below the select when it fits in the
// room, else above it, else on the roomier side cut to that side's room (it
// then scrolls). Never past the room's edges, whatever the select's own place.
// Answers { left, top, width, height, above }: height is what the list may
// take at most.
export function placeList(anchor, natural, room, { gap = GAP, margin = MARGIN } = {}) {
  const r = { left: room.left + margin, top: room.top + margin, right: room.right - margin, bottom: room.bottom - margin };
  const below = r.bottom - (anchor.bottom + gap);
  const overhead = anchor.top - gap - r.top;
  let above;
  let height;
  if (natural.height <= below) {
    above = false;
    height = natural.height;
  } else if (natural.height <= overhead) {
    above = true;
    height = natural.height;
  } else {
    above = overhead > below;
    height = Math.max(0, above ? overhead : below);
  }
  height = Math.min(height, r.bottom - r.top);
  const top = clamp(above ? anchor.top - gap - height : anchor.bottom + gap, r.top, r.bottom - height);
  const width = Math.min(Math.max(natural.width, anchor.right - anchor.left), r.right - r.left);
  const left = clamp(anchor.left, r.left, r.right - width);
  return { left, top, width, height, above };
}
