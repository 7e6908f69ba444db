#include "rental/desktop_actions.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/crypto.hpp"

namespace tandrel::rental {

namespace {

// The area-screenshot tools that put their picture on the clipboard, in the
// order they are tried; each runs without a shell.
const std::vector<std::vector<std::string>>& clip_tools() {
  static const std::vector<std::vector<std::string>> kTools = {
      {"gnome-screenshot", "--area", "--clipboard"},
      {"spectacle", "--region", "--background", "--copy-image"},
      {"flameshot", "gui"},
  };
  return kTools;
}

// A path as page text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::string& path) {
  return json::parse(json(path).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

bool write_device_import_template(int fd) {
  auto bytes = device_template_bytes();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ActionResult save_device_template(const Result<std::string>& folder) {
  if (!folder) return fail("无法找到下载文件夹");
  // A fresh account often has no Downloads folder yet: make it, as the
  // desktop's own user-dirs tool would (0755 under the usual umask). A path
  // taken by a file stays as it is, and the file below then cannot be made.
  std::error_code made;
  std::filesystem::create_directories(*folder, made);
  const std::string path =
      (std::filesystem::path(*folder) / ("设备导入模板-" + crypto::uuid_v4() + ".xlsx")).string();
  // A fresh name every time, and never onto an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("无法保存模板到下载文件夹");
  bool written = write_device_import_template(fd);
  // A failed close may mean the bytes never reached the disk.
  if (::close(fd) != 0) written = false;
  if (!written) {
    // A half-written workbook would only fail later in the spreadsheet program.
    ::unlink(path.c_str());
    return fail("模板保存失败");
  }
  return json{{"path", path_text(path)}};
}

ActionResult launch_screen_clip(Shell& shell) {
  for (const auto& argv : clip_tools()) {
    if (shell.spawn_program(argv)) return json{{"clipboard", true}};
  }
  return fail("无法启动截图，请使用系统截图工具截图后粘贴");
}

}  // namespace tandrel::rental
