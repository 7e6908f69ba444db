#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tandrel {

void log_error(std::string_view text) {
  std::string line = "tandrel: ";
  line.append(text);
  line.push_back('\n');
  // One write call per line, so lines of several threads never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tandrel
