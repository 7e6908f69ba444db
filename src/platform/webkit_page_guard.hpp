// What the shell and the guard it loads into the web processes of outside
// windows agree on.
#pragma once

namespace tandrel::page_guard {

// The module's file, alone in its folder: the engine loads every module it finds there.
inline constexpr char kModuleFile[] = "libtandrel-page-guard.so";
// A refused request of the top page is sent here instead: no network serves
// this scheme, so the load fails at once and the page stays where it was.
inline constexpr char kRefusedAddress[] = "tandrel-refused:";
// The window asks its page this before it loads anything; only a guard that
// holds the window's rule answers it, with that rule. A module that could not
// load leaves the question unhandled.
inline constexpr char kHello[] = "tandrel-page-guard";
// The rule as it travels to the web process and back: its list of domains.
inline constexpr char kRuleType[] = "as";

}  // namespace tandrel::page_guard
