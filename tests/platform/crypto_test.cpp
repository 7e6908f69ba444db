#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/key_files.hpp"
#include "support/temp_dir.hpp"

#include "platform/crypto.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(Crypto, Digests) {
  EXPECT_EQ(crypto::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(crypto::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256_raw("abc").size(), 32u);
}

TEST(Crypto, Base64KnownVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x3f", 4), "//4APw=="}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(crypto::base64_encode(plain), encoded);
    auto back = crypto::base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Crypto, Base64DecodeIsStrict) {
  for (const char* bad : {"Zg=", "Zg", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zh==",
                          "Zm9=", "Zm=v"}) {
    auto r = crypto::base64_decode(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) EXPECT_FALSE(r.error().empty());
  }
}

TEST(Crypto, UuidV4Format) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = crypto::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DataProtection, RoundTripAndKeyFilePermissions) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "cfg" / "local.pellow.assistant";
  crypto::DataProtection dp(dir.string());
  const std::string plain = R"({"_m_h5_tk":"tok_1","cookie2":"c2","unb":"42"})";
  auto sealed = dp.protect(plain);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(crypto::DataProtection::is_protected_form(*sealed));
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed->find("tok_1"), std::string::npos);
  auto raw = crypto::base64_decode(sealed->substr(3));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + plain.size() + 16);

  // A second object over the same folder uses the same key.
  auto opened = crypto::DataProtection(dir.string()).unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, plain);
  // Fresh nonces: the same text never seals the same way twice.
  EXPECT_NE(*dp.protect(plain), *sealed);
  auto empty = dp.protect("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*dp.unprotect(*empty), "");

  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "data-protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Only the key file is left behind, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(DataProtection, RefusesWhatItCannotOpen) {
  TempDir tmp;
  crypto::DataProtection mine((fs::path(tmp.path()) / "a").string());
  crypto::DataProtection other((fs::path(tmp.path()) / "b").string());
  auto sealed = mine.protect("secret");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const std::string bad = "本地登录凭据格式异常，请重新登录";
  for (const std::string& stored :
       {tampered, std::string("v1:"), std::string("v1:!!!!"), std::string("{\"a\":\"b\"}"), std::string("v2:AAAA"),
        sealed->substr(0, sealed->size() - 4)}) {
    auto r = mine.unprotect(stored);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error(), bad);
  }
  // Under another key (another user's folder) the value does not open...
  auto foreign = other.unprotect(*sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), bad);
  // ...and reading never made a key there.
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "b" / "data-protection.key"));
}

TEST(DataProtection, ConcurrentFirstUseMakesOneKey) {
  TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "k").string();
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = crypto::DataProtection(dir).protect("v" + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  for (auto& t : threads) t.join();
  crypto::DataProtection dp(dir);
  for (int i = 0; i < 8; ++i) {
    auto r = dp.unprotect(sealed[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, "v" + std::to_string(i));
  }
}

TEST(DataProtection, DefaultFolderFollowsXdgConfigHome) {
  TempDir tmp;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  auto sealed = crypto::DataProtection::user_default().protect("x");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "local.pellow.assistant" / "data-protection.key"));
  EXPECT_EQ(*crypto::DataProtection((fs::path(tmp.path()) / "local.pellow.assistant").string()).unprotect(*sealed), "x");
}

// A key file that can never serve is kept beside itself and replaced, so a
// protect succeeds at once; what the old file protected stays unreadable.
TEST(DataProtection, UnusableKeyFileIsSetAsideAndReplaced) {
  for (const auto& broken : testing::broken_keys()) {
    SCOPED_TRACE(broken.name);
    if (!broken.fails_for_root && ::geteuid() == 0) continue;
    TempDir tmp;
    fs::path dir = fs::path(tmp.path()) / "k";
    crypto::DataProtection dp(dir.string());
    auto old_sealed = dp.protect("before");
    ASSERT_TRUE(old_sealed);
    fs::remove(dir / "data-protection.key");
    broken.make(dir / "data-protection.key");
    const std::string before = testing::describe(dir / "data-protection.key");

    // Reading alone never repairs.
    EXPECT_EQ(dp.unprotect(*old_sealed).error(), "本地登录凭据格式异常，请重新登录");
    EXPECT_EQ(testing::describe(dir / "data-protection.key"), before);

    auto sealed = dp.protect("after");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*dp.unprotect(*sealed), "after");
    EXPECT_EQ(dp.unprotect(*old_sealed).error(), "本地登录凭据格式异常，请重新登录");
    testing::expect_set_aside(dir, before);
  }
}

TEST(DataProtection, RepairAnswersWhatItSetAside) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "k";
  crypto::DataProtection dp(dir.string());
  // No key yet: nothing to repair, and nothing made.
  auto none = dp.replace_unusable_key();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(dir));

  auto sealed = dp.protect("x");
  ASSERT_TRUE(sealed);
  auto usable = dp.replace_unusable_key();
  ASSERT_TRUE(usable);
  EXPECT_FALSE(*usable);
  EXPECT_EQ(*dp.unprotect(*sealed), "x");

  std::ofstream(dir / "data-protection.key", std::ios::trunc);
  auto repaired = dp.replace_unusable_key();
  ASSERT_TRUE(repaired) << repaired.error();
  ASSERT_TRUE(*repaired);
  auto kept = testing::expect_set_aside(dir, "file ");
  ASSERT_TRUE(kept);
  EXPECT_EQ(**repaired, kept->string());
  auto again = dp.replace_unusable_key();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Many users of one broken key at once set it aside once and agree on the new key.
TEST(DataProtection, ConcurrentRepairSetsAsideOnce) {
  TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "k";
  fs::create_directories(dir);
  std::ofstream(dir / "data-protection.key") << "";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Half repair first as the start-up does; half find the key broken on use.
      crypto::DataProtection dp(dir.string());
      if (i % 2 == 0 && !dp.replace_unusable_key()) return;
      auto r = dp.protect("v" + std::to_string(i));
      if (r) sealed[i] = *r;
    });
  for (auto& t : threads) t.join();
  testing::expect_set_aside(dir, "file ");
  crypto::DataProtection dp(dir.string());
  for (int i = 0; i < 8; ++i) {
    auto r = dp.unprotect(sealed[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, "v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tandrel
