// What the shell and the guard it loads into the web processes of outside
// windows agree on.
#pragma once

namespace tandrel::page_guard {

// The module's file, alone in its folder: the engine loads every module it finds there.
inline constexpr char kModuleFile[] = "libtandrel-page-guard.so";
// A refused request of the top page is sent here instead: no network serves
// this scheme, so the load fails at once and the page stays where it was.
inline constexpr char kRefusedAddress[] = "tandrel-refused:";

}  // namespace tandrel::page_guard
