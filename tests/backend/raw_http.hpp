// A plain loopback socket for the backend tests that must control exactly
// which bytes reach the server and when: a head without its body, a body cut
// short, a connection held open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::testing {

class RawConnection {
 public:
  // A bound that only ends a hung test; a correct server answers far sooner.
  // `from`: the loopback address to send from (127.0.0.0/8), for limits that
  // hold per address.
  explicit RawConnection(std::uint16_t port, int receive_limit_s = 60, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{receive_limit_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `answers` whole answers (head and Content-Length body) are
  // in, or the server closes, or the receive limit passes; answers all bytes.
  std::string read_answers(int answers = 1) {
    char buf[65536];
    while (whole_answers() < answers) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Reads until `marker` has arrived (or the server closes); whether it did.
  bool read_until(std::string_view marker) {
    char buf[65536];
    while (got_.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status of the first answer (interim ones skipped), 0 for none.
  int status() {
    read_answers(1);
    const auto at = first_answer();
    if (at == std::string::npos) return 0;
    return std::atoi(got_.substr(at + 9, 3).c_str());
  }
  // The body of the first answer.
  std::string body() {
    read_answers(1);
    const auto at = first_answer();
    if (at == std::string::npos) return "";
    const auto end = got_.find("\r\n\r\n", at);
    return got_.substr(end + 4, content_length(std::string_view(got_).substr(at, end - at)));
  }
  // Whether the server has ended the connection (reads what is left first).
  bool closed_by_server() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::size_t content_length(std::string_view head) {
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      const auto at = head.find(name);
      if (at != std::string_view::npos) return std::strtoul(std::string(head.substr(at + name.size())).c_str(), nullptr, 10);
    }
    return 0;
  }
  // Where each whole answer begins, interim ones (100 Continue) left out.
  std::vector<std::size_t> answer_starts() const {
    std::vector<std::size_t> out;
    std::size_t at = 0;
    for (;;) {
      if (got_.compare(at, 9, "HTTP/1.1 ") != 0) return out;
      const auto end = got_.find("\r\n\r\n", at);
      if (end == std::string::npos) return out;
      const std::size_t next = end + 4 + content_length(std::string_view(got_).substr(at, end - at));
      if (next > got_.size()) return out;
      if (got_.compare(at + 9, 1, "1") != 0) out.push_back(at);
      at = next;
    }
  }
  int whole_answers() const { return static_cast<int>(answer_starts().size()); }
  std::size_t first_answer() const {
    const auto starts = answer_starts();
    return starts.empty() ? std::string::npos : starts.front();
  }

  int fd_ = -1;
  std::string got_;
};

}  // namespace tandrel::testing
