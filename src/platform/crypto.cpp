#include "crypto.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "log.hpp"

namespace tandrel::crypto {

namespace {

constexpr std::string_view kProtectedPrefix = "v1:";
constexpr std::string_view kKeyFileName = "data-protection.key";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kUnprotectFailed = "本地登录凭据格式异常，请重新登录";
constexpr std::string_view kKeyUnavailable = "无法读取本机数据保护密钥";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string to_hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string default_key_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // Relative values are ignored, as the base-directory rules say.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && home[0] ? home : "/") / ".config";
  }
  return (base / "local.pellow.assistant").string();
}

bool read_exact(int fd, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  unsigned char extra;
  ssize_t r;
  do r = ::read(fd, &extra, 1); while (r < 0 && errno == EINTR);
  return r == 0;  // a key file of another length is not ours
}

bool write_all(int fd, const std::string& data) {
  std::size_t put = 0;
  while (put < data.size()) {
    ssize_t r = ::write(fd, data.data() + put, data.size() - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<std::size_t>(r);
  }
  return true;
}

// What lies under the key file's name.
struct KeyRead {
  std::optional<std::string> key;  // the key, when the file is one
  bool absent = false;             // nothing there
  bool unusable = false;           // something there that can never serve as the key
  bool denied = false;             // a file this user may not read now: left as it is
};

KeyRead read_key(const std::string& path) {
  // Non-blocking, so a pipe under the name cannot hold the open. A link is
  // followed: a link to the key is the key.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    struct stat link{};
    // A link to nothing is no key, and in the way of a new one.
    if (err == ENOENT) return ::lstat(path.c_str(), &link) == 0 ? KeyRead{.unusable = true} : KeyRead{.absent = true};
    // Permissions may be mended: what the key protects is not given up for them.
    if (err == EACCES || err == EPERM) return {.denied = true};
    // A loop of links or a socket never becomes a key; anything else (no
    // descriptors left, an I/O error) may pass.
    if (err == ELOOP || err == ENXIO) return {.unusable = true};
    return {};
  }
  KeyRead r;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    r.unusable = true;
  } else {
    unsigned char buf[kKeyBytes];
    if (read_exact(fd, buf, kKeyBytes)) r.key = std::string(reinterpret_cast<char*>(buf), kKeyBytes);
  }
  ::close(fd);
  return r;
}

Result<std::string> read_key_file(const std::string& path) {
  auto r = read_key(path);
  if (!r.key) return fail(std::string(kKeyUnavailable));
  return std::move(*r.key);
}

// An exclusive lock for the length of one repair, so two processes never
// both set a key aside and one never moves the other's new key. It is a file
// of its own, not the folder: the key folder may be the data folder, whose
// lock the program holds for its whole life.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(::open((dir + "/" + std::string(kKeyFileName) + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int r;
    do r = ::flock(fd_, LOCK_EX); while (r != 0 && errno == EINTR);
    held_ = r == 0;
    if (!held_) error_ = errno;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }
  int error() const { return error_; }  // errno of the failed open or lock

 private:
  int fd_;
  bool held_ = false;
  int error_ = 0;
};

// A name beside the key file that no earlier repair used.
std::string set_aside_name(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".unusable-" + stamp + "-" + to_hex(random_bytes(3));
}

// Makes the folder tree; the last component is ours and kept private.
bool make_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a fresh key under a temporary name and links it into place, so a
// concurrent creator never sees half a key and the first one wins.
// `error`, when given, gets the errno of a failed step.
Result<std::string> create_key_file(const std::string& dir, const std::string& path, int* error = nullptr) {
  auto failed = [error](int err) {
    if (error) *error = err;
    return fail(std::string(kKeyUnavailable));
  };
  if (!make_private_dir(dir)) return failed(errno);
  std::string tmp = dir + "/.key-" + to_hex(random_bytes(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  std::string key = random_bytes(kKeyBytes);
  errno = EIO;  // a write that takes nothing sets none
  bool ok = write_all(fd, key) && ::fsync(fd) == 0;
  int write_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failed(write_errno);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (link_errno == EEXIST) return read_key_file(path);
  return failed(link_errno);
}

}  // namespace

std::string md5_hex(std::string_view data) { return to_hex(digest(EVP_md5(), data)); }
std::string sha256_raw(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  static const std::string kInvalid = "Base64 数据格式错误";
  if (text.size() % 4 != 0) return fail(kInvalid);
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    auto pos = kBase64Alphabet.find(text[i]);
    if (pos == std::string_view::npos) return fail(kInvalid);
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits of the last group must be zero: one text, one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(kInvalid);
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

DataProtection::DataProtection(std::string key_dir) : dir_(std::move(key_dir)) {}

DataProtection& DataProtection::user_default() {
  // An empty folder means: resolve the user's folder at each use, so the
  // environment read is the current one.
  static DataProtection instance{std::string()};
  return instance;
}

bool DataProtection::is_protected_form(std::string_view stored) {
  return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix;
}

std::string DataProtection::folder() const { return dir_.empty() ? default_key_dir() : dir_; }

Result<std::string> DataProtection::load_key(bool create) {
  std::string dir = folder();
  std::string path = dir + "/" + std::string(kKeyFileName);
  // A second look after a repair: another repairer may be between moving the
  // old file away and linking its new key in.
  for (int look = 0; look < 2; ++look) {
    auto existing = read_key(path);
    if (existing.key) return std::move(*existing.key);
    if (!create) break;
    // Another creator may have linked its key in since the read: that one wins.
    if (existing.absent) return create_key_file(dir, path);
    if (!existing.unusable || look > 0) break;
    auto repaired = replace_unusable_key();
    if (!repaired) return repaired.failure();
    if (*repaired) log_error("无法使用的数据保护密钥已另存为 " + **repaired + "，已生成新密钥");
  }
  return fail(std::string(kKeyUnavailable));
}

Result<std::optional<std::string>> DataProtection::replace_unusable_key(KeyRepairFault* fault) {
  std::string dir = folder();
  std::string path = dir + "/" + std::string(kKeyFileName);
  auto failed = [fault](KeyRepairFault::Step step, int error, const std::string& at, std::string text) {
    if (fault) *fault = KeyRepairFault{step, error, at, {}};
    return fail(std::move(text));
  };
  const KeyRead found = read_key(path);
  if (found.denied) return failed(KeyRepairFault::Step::kRead, EACCES, path, "没有读取本机数据保护密钥的权限：" + path);
  if (!found.unusable) return std::optional<std::string>{};
  FolderLock lock(dir);
  if (!lock.held())
    return failed(KeyRepairFault::Step::kLock, lock.error(), path + ".lock", std::string(kKeyUnavailable));
  // Judged again under the lock: another process may have repaired it meanwhile.
  if (!read_key(path).unusable) return std::optional<std::string>{};
  std::string aside = set_aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return failed(KeyRepairFault::Step::kSetAside, errno, path, std::string(kKeyUnavailable));
  int error = 0;
  auto made = create_key_file(dir, path, &error);
  if (!made) {
    if (fault) *fault = KeyRepairFault{KeyRepairFault::Step::kCreate, error, path, aside};
    return made.failure();
  }
  return std::optional<std::string>(std::move(aside));
}

Result<std::string> DataProtection::key() { return load_key(true); }

Result<std::string> DataProtection::protect(std::string_view plain) {
  auto k = key();
  if (!k) return k.failure();
  std::string nonce = random_bytes(kNonceBytes);
  std::string cipher(plain.size(), '\0');
  unsigned char tag[kTagBytes];
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(*k), u(nonce)) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                           reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
    total = len;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) return fail("无法保护本地登录凭据");
  return std::string(kProtectedPrefix) +
         base64_encode(nonce + cipher + std::string(reinterpret_cast<char*>(tag), kTagBytes));
}

Result<std::string> DataProtection::unprotect(std::string_view stored) {
  const std::string bad(kUnprotectFailed);
  if (!is_protected_form(stored)) return fail(bad);
  auto raw = base64_decode(stored.substr(kProtectedPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return fail(bad);
  // Reading never makes a key: without one nothing can be unprotected anyway.
  auto k = load_key(false);
  if (!k) return fail(bad);
  const std::string& r = *raw;
  std::size_t clen = r.size() - kNonceBytes - kTagBytes;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(clen, '\0');
  std::string tag = r.substr(kNonceBytes + clen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(*k), u(r)) == 1;
  if (ok && clen > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           u(r) + kNonceBytes, static_cast<int>(clen)) == 1;
    total = len;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
  if (!ok) return fail(bad);
  return plain;
}

}  // namespace tandrel::crypto
