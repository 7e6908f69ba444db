#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace tandrel::single_instance {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRequestWord = "present";
// How long a later start waits for a holder that does not listen (one still
// starting, or one ending, which lets go of the folder once its store is
// closed) before it gives up; and how long it waits for the holder's answer
// (a holder busy starting up answers late: the request waits in its queue
// meanwhile).
constexpr auto kHolderWait = 30s;
constexpr auto kAttemptPause = 100ms;
constexpr int kAnswerWaitMs = 5000;
constexpr std::size_t kMaxStartupId = 512;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// An abstract socket name, so no file is left behind and a read-only folder
// works: the user and the folder's identity (a folder reached by two paths is
// one folder; a folder made again is another).
sockaddr_un socket_address(const struct stat& folder, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "local.pellow.assistant/" + std::to_string(::getuid()) + "/" +
                     std::to_string(static_cast<unsigned long long>(folder.st_dev)) + "/" +
                     std::to_string(static_cast<unsigned long long>(folder.st_ino));
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// The peer runs as this user: another user's process never steers our window
// and never receives our request.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

int listen_on(const struct stat& folder) {
  socklen_t len = 0;
  sockaddr_un a = socket_address(folder, &len);
  // A holder that just ended may keep the name a moment after its lock went.
  for (int i = 0; i < 20; ++i) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return -1;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s.fd, 8) == 0) return s.release();
    if (errno != EADDRINUSE) return -1;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Asked { kAnswered, kNoHolder, kHolderLeft };

// Sends the request to the folder's holder. A holder that takes the request
// but is too busy to answer in time counts as answered: it presents its
// window when it reaches the request.
Asked ask_holder(const struct stat& folder, const std::string& startup_id) {
  socklen_t len = 0;
  sockaddr_un a = socket_address(folder, &len);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Asked::kNoHolder;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return Asked::kNoHolder;
  if (!same_user(s.fd)) return Asked::kNoHolder;
  if (!write_all(s.fd, present_request(startup_id))) return Asked::kHolderLeft;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  while (answer.size() < kPresented.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Asked::kAnswered;
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Asked::kAnswered;
    char buf[64];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Closed without an answer: the holder is ending.
    if (n <= 0) return Asked::kHolderLeft;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return Asked::kAnswered;
}

}  // namespace

Holder::~Holder() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void Holder::stop_listening() {
  if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
}

int Holder::accept_request() const {
  if (listen_fd_ < 0) return -1;
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (same_user(c)) return c;
    ::close(c);
  }
}

std::string present_request(std::string_view startup_id) {
  std::string line(kRequestWord);
  // The id is one line of visible text; anything else is not passed on.
  bool plain = startup_id.size() <= kMaxStartupId;
  for (unsigned char c : startup_id) plain = plain && c > 0x20 && c < 0x7F;
  if (plain && !startup_id.empty()) line += " " + std::string(startup_id);
  return line + "\n";
}

std::optional<std::string> parse_present_request(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (!line.starts_with(kRequestWord)) return std::nullopt;
  line.remove_prefix(kRequestWord.size());
  if (line.empty()) return std::string();
  if (line.front() != ' ') return std::nullopt;
  line.remove_prefix(1);
  if (line.empty() || line.size() > kMaxStartupId) return std::nullopt;
  for (unsigned char c : line)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  return std::string(line);
}

Result<Claim> claim_folder(const std::string& folder, const std::string& startup_id) {
  std::error_code ec;
  std::filesystem::path p(folder);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // A new data folder is private from the start, as the start-up makes it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Claim{};
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) return Claim{};

  const auto give_up_at = std::chrono::steady_clock::now() + kHolderWait;
  while (std::chrono::steady_clock::now() < give_up_at) {
    if (::flock(dir.fd, LOCK_EX | LOCK_NB) == 0) {
      Claim claim;
      int listening = listen_on(st);
      claim.holder = std::make_unique<Holder>(dir.release(), listening);
      return claim;
    }
    // A file system without locks: run as before.
    if (errno != EWOULDBLOCK && errno != EINTR) return Claim{};
    Asked asked = ask_holder(st, startup_id);
    if (asked == Asked::kAnswered) return Claim{nullptr, true};
    // A holder still starting listens soon; one that is ending lets go of the lock.
    std::this_thread::sleep_for(kAttemptPause);
  }
  return fail("另一个 Tandrel 正在使用此数据文件夹，但一直没有回应。请先关闭它，稍后再打开 Tandrel。");
}

}  // namespace tandrel::single_instance
