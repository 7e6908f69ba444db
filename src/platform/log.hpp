// The program's log: standard error, which the desktop session's journal keeps
// for a program started from its menu. Texts meant for the developer (a
// library's exception text, say) go here, never to the page.
#pragma once

#include <string_view>

namespace tandrel {

// One line, written whole even when several threads log at once.
void log_error(std::string_view text);

}  // namespace tandrel
