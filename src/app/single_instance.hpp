// One desktop program per data folder. The first start holds a lock on the
// folder for its life and listens on a unix socket named after the folder; a
// later start on the same folder asks it to present its main window and ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tandrel::single_instance {

// The folder's running program: holds the lock and the listening socket.
class Holder {
 public:
  Holder(int folder_fd, int listen_fd) : folder_fd_(folder_fd), listen_fd_(listen_fd) {}
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Readable when a later start is waiting; -1 when nobody could be heard
  // (the socket could not be made: the lock still holds).
  int listen_fd() const { return listen_fd_; }
  // A waiting connection of this user, non-blocking, or -1.
  int accept_request() const;
  // Once the program is ending: a later start then waits for the lock
  // instead of asking a window that will not come.
  void stop_listening();

 private:
  int folder_fd_;
  int listen_fd_;
};

struct Claim {
  std::unique_ptr<Holder> holder;  // set: this process is the folder's program
  bool forwarded = false;          // the folder's program was asked to present its window
};

// Takes the folder's lock (making the folder when it is missing), or asks the
// program that holds it to present its main window, passing the desktop's
// start-up id (may be empty). A folder that cannot be made or opened claims
// nothing (the start-up then names the folder's problem). A holder that does
// not listen (still starting, or ending) is waited for; fails, with the text
// for the user, when the folder stays held by one that never answers.
Result<Claim> claim_folder(const std::string& folder, const std::string& startup_id);

// The request line a later start sends, and its reading: none when the text
// is not a whole request.
std::string present_request(std::string_view startup_id);
std::optional<std::string> parse_present_request(std::string_view line);
// The answer the holder writes once it has presented its window.
inline constexpr std::string_view kPresented = "presented\n";

}  // namespace tandrel::single_instance
