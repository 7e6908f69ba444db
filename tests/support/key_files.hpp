// Protection key files broken the ways a machine breaks them, and the check
// that a repair kept the broken one beside a new key.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel::testing {

inline constexpr const char* kKeyFile = "data-protection.key";

struct BrokenKey {
  const char* name;
  // Mode bits stop only other users: root reads the file anyway.
  bool fails_for_root;
  std::function<void(const std::filesystem::path& key)> make;
};

inline std::vector<BrokenKey> broken_keys() {
  auto write = [](const std::filesystem::path& key, const std::string& bytes) {
    std::ofstream(key, std::ios::binary) << bytes;
  };
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  return {
      {"empty", true, [=](const auto& key) { write(key, ""); }},
      {"one byte short", true, [=](const auto& key) { write(key, std::string(31, 'k')); }},
      {"garbage", true, [=](const auto& key) { write(key, garbage); }},
      {"a folder in its place", true,
       [](const auto& key) {
         std::filesystem::create_directory(key);
         std::ofstream(key / "inside") << "x";
       }},
      {"a link to nothing", true, [](const auto& key) { std::filesystem::create_symlink("elsewhere", key); }},
      {"a link to an empty file", true,
       [=](const auto& key) {
         write(key.parent_path() / "elsewhere", "");
         std::filesystem::create_symlink("elsewhere", key);
       }},
  };
}

// A snapshot of what lies under a name, to compare after the repair.
inline std::string describe(const std::filesystem::path& p) {
  auto st = std::filesystem::symlink_status(p);
  if (std::filesystem::is_symlink(st)) return "link to " + std::filesystem::read_symlink(p).string();
  if (std::filesystem::is_directory(st)) return "folder";
  std::ifstream in(p, std::ios::binary);
  return "file " + std::string(std::istreambuf_iterator<char>(in), {});
}

// The key folder after a repair: a new 32-byte private key under the name and
// the broken one beside it, unchanged. Answers the name it was kept under.
inline std::optional<std::filesystem::path> expect_set_aside(const std::filesystem::path& folder,
                                                             const std::string& before) {
  struct stat st{};
  const auto key = folder / kKeyFile;
  EXPECT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(std::string(kKeyFile) + ".unusable-", 0) == 0) aside.push_back(e.path());
  EXPECT_EQ(aside.size(), 1u);
  if (aside.size() != 1) return std::nullopt;
  EXPECT_EQ(describe(aside[0]), before);
  return aside[0];
}

}  // namespace tandrel::testing
