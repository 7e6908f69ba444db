// A key pressed through the X server itself (the XTEST extension), as the
// user's keyboard sends it. The driver's keys go straight to the web view and
// so miss what the desktop does first: a pop-up the engine opens (a date
// field's calendar) holds a grab and takes the keys before the page sees them.
// The X libraries are loaded when first used, so the tests need no link to them.
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

namespace tandrel::gui {

// Presses and lets go of `keysym` (0xff1b is Escape) on `display`; answers a
// reason when it could not.
inline std::optional<std::string> x_key(const std::string& display, unsigned long keysym) {
  static void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
  static void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) return "libX11 or libXtst is not installed";
  using OpenFn = void* (*)(const char*);
  using CodeFn = unsigned char (*)(void*, unsigned long);
  using FakeFn = int (*)(void*, unsigned, int, unsigned long);
  using DisplayFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto code = reinterpret_cast<CodeFn>(dlsym(x11, "XKeysymToKeycode"));
  auto sync = reinterpret_cast<DisplayFn>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<DisplayFn>(dlsym(x11, "XCloseDisplay"));
  auto fake = reinterpret_cast<FakeFn>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (!open || !code || !sync || !close || !fake) return "the X libraries lack XTEST";
  void* d = open(display.c_str());
  if (!d) return "cannot open display " + display;
  const unsigned keycode = code(d, keysym);
  std::optional<std::string> failed;
  if (!keycode || !fake(d, keycode, 1, 0) || !fake(d, keycode, 0, 0)) failed = "the X server took no key";
  sync(d);
  close(d);
  return failed;
}

}  // namespace tandrel::gui
