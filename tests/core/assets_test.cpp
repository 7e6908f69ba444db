// The embedded front end and the shell configuration built from it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/assets.hpp"
#include "app/shell_config.hpp"

namespace fs = std::filesystem;
using namespace tandrel;

namespace {

// The source directory is fixed at compile time, so these tests need the source tree in place when
// they run.
const fs::path kPublic = fs::path(TANDREL_SOURCE_DIR) / "public";
// The component library bundle, built beside public/ and served with it.
const fs::path kBundle = TANDREL_BUNDLE_DIR;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// then shows up as a mismatch in the comparison.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a script source as a Content-Security-Policy writes it: the base64 of the SHA-256 digest,
// prefixed and in single quotes. The 32 digest bytes become 44 characters. EVP_EncodeBlock also
// writes a closing NUL that its return value leaves out, so n is the length of the text.
std::string csp_hash(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Lists the served path of each regular file under both roots, relative to its own root, with a
// leading slash and forward slashes on any platform. Directory iteration has no fixed order, hence
// the sort.
std::vector<std::string> public_paths() {
  std::vector<std::string> out;
  for (const auto& root : {kPublic, kBundle})
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back("/" + fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Maps a served path back to its file on disk, with public/ winning if both roots have it. The
// leading slash must go first, because joining an absolute path with / would discard the root.
fs::path source_of(const std::string& served) {
  fs::path in_public = kPublic / served.substr(1);
  return fs::exists(in_public) ? in_public : kBundle / served.substr(1);
}

}  // namespace

TEST(EmbeddedFiles, EveryPublicFileRoundTripsByExactPath) {
  auto paths = public_paths();
  ASSERT_FALSE(paths.empty());
  std::set<std::string> embedded;
  for (const auto& f : assets::files()) embedded.insert(std::string(f.path));
  // Comparing whole sets catches both directions: a file on disk that was not embedded, and an
  // embedded entry whose file is gone.
  EXPECT_EQ(embedded, std::set<std::string>(paths.begin(), paths.end()));

  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const auto* f = assets::find(p);
    ASSERT_NE(f, nullptr);
    auto body = assets::contents(*f);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, read_bytes(source_of(p)));
    // The 64 bytes of slack let tiny files through, whose compressed form can be larger than the
    // text: 30 stored bytes for a 10-byte file pass, as 30 is below 74.
    EXPECT_LT(f->size, f->raw_size + 64);  // stored compressed, not raw
  }
}

// Lookup does no case folding, slash cleanup or dot resolution, and "/" does not fall back to the
// index page.
TEST(EmbeddedFiles, LookupIsExact) {
  for (const char* p : {"index.html", "/INDEX.html", "/index.html/", "//index.html", "/./index.html", "/", ""})
    EXPECT_EQ(assets::find(p), nullptr) << p;
}

TEST(EmbeddedFiles, ServedTypesSuitModulesAndStyles) {
  struct Case {
    const char* ext;
    const char* mime_prefix;
  } cases[] = {{".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};
  for (const auto& c : cases) {
    // Without this flag, an extension that matches no embedded file would pass with nothing
    // checked.
    bool seen = false;
    for (const auto& f : assets::files()) {
      if (!std::string_view(f.path).ends_with(c.ext)) continue;
      seen = true;
      EXPECT_TRUE(std::string_view(f.mime).starts_with(c.mime_prefix)) << f.path << " " << f.mime;
    }
    EXPECT_TRUE(seen) << c.ext;
  }
}

TEST(EmbeddedFiles, CorruptBodyIsRefused) {
  const auto* f = assets::find("/index.html");
  ASSERT_NE(f, nullptr);
  // Works on a copy, so the embedded bytes stay intact for the other tests.
  std::vector<unsigned char> broken(f->data, f->data + f->size);
  broken[broken.size() / 2] ^= 0x5a;
  broken.resize(broken.size() / 2);
  // The copied entry keeps the real raw_size while data and size describe the local buffer, which
  // must live until contents has returned.
  assets::EmbeddedFile bad = *f;
  bad.data = broken.data();
  bad.size = broken.size();
  auto r = assets::contents(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "内置文件损坏");
}

TEST(ScriptHashes, OneSortedHashPerServedScript) {
  std::vector<std::string> expected;
  for (const auto& p : public_paths()) {
    if (!p.ends_with(".js")) continue;
    auto served = assets::contents(*assets::find(p));
    ASSERT_TRUE(served.has_value());
    // Hashes the bytes that contents hands out, since a browser checks the script it receives.
    expected.push_back(csp_hash(*served));
  }
  ASSERT_FALSE(expected.empty());
  // The order is that of the finished hash strings, not of the paths they came from.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> got;
  for (auto h : assets::script_hashes()) got.emplace_back(h);
  EXPECT_EQ(got, expected);
  // Two quotes, the 7 characters of "sha256-" and 44 of base64 make 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(ContentSecurityPolicy, GoldenText) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(shell_config::content_security_policy({"img.cdn.example", "pic.cdn.example"}, hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src 'self'; "
            "img-src 'self' data: https://img.cdn.example https://*.img.cdn.example "
            "https://pic.cdn.example https://*.pic.cdn.example; connect-src data: ipc:; "
            "object-src 'none'; base-uri 'none'; frame-src 'none'");
}

TEST(ShellConfig, GeneratedOnOwnThreadWithEmbeddedHashes) {
  Settings s;
  auto c = shell_config::generate_on_own_thread(s);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->product_name, "Tandrel");
  EXPECT_EQ(c->version, "0.1.2");
  EXPECT_EQ(c->identifier, "local.pellow.assistant");

  const auto& w = c->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "tandrel://localhost/index.html");
  EXPECT_EQ(w.title, "Tandrel");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1380, 900, 1050, 700));
  EXPECT_EQ(w.background, "#f5f6f8");
  EXPECT_TRUE(w.bridge);
  EXPECT_FALSE(w.ephemeral);

  // Each item brings its own leading space, so an empty list would leave no stray gap in the
  // expected policy.
  std::string hashes;
  for (auto h : assets::script_hashes()) hashes += " " + std::string(h);
  std::string img;
  for (const auto& d : s.image_cdn_domains) img += " https://" + d + " https://*." + d;
  EXPECT_EQ(c->csp, "default-src 'self'; script-src 'self'" + hashes + "; style-src 'self'; img-src 'self' data:" +
                        img + "; connect-src data: ipc:; object-src 'none'; base-uri 'none'; frame-src 'none'");
  // The page must have an entry, and that entry must be empty. Asserting the count first ends the
  // test before at() could throw.
  ASSERT_EQ(c->page_hashes.count("/index.html"), 1u);
  EXPECT_TRUE(c->page_hashes.at("/index.html").empty());
}

TEST(ShellConfig, PageApiOnlyForAppWindows) {
  auto c = shell_config::generate(Settings{});
  ASSERT_TRUE(c.has_value());
  // "main" has to match whole and in case, so "mainx" and "Main" are refused. Chat windows match
  // by the prefix "chat-", even with nothing after it, but only at the start of the label, which
  // rules out "xchat-1".
  struct Case {
    const char* label;
    bool granted;
  } cases[] = {{"main", true},          {"chat-0123abcd", true}, {"chat-", true},
               {"login", false},        {"product-login", false}, {"official-live-1", false},
               {"mainx", false},        {"Main", false},          {"xchat-1", false}};
  for (const auto& k : cases) EXPECT_EQ(shell_config::grants_page_api(c->capability, k.label), k.granted) << k.label;
}

TEST(ShellConfig, AppUrl) {
  // The scheme matches in any case, but the host must be exactly localhost in lower case, so a
  // longer name that merely begins with it is refused. A port is accepted, and so are characters
  // such as | and ^ in the path. "tandrel:localhost" fails because it has no // and thus no host.
  struct Case {
    const char* url;
    bool app;
  } cases[] = {{"tandrel://localhost/index.html", true},
               {"tandrel://localhost", true},
               {"TANDREL://localhost/x?y#z", true},
               {"tandrel://localhost/a|b^c{d}", true},
               {"tandrel://LOCALHOST/", false},
               {"tandrel://localhost:8080/", true},
               {"tandrel://localhost.evil.example/", false},
               {"tandrel://other/", false},
               {"http://localhost/", false},
               {"https://www.pellow.example/", false},
               {"tandrel:localhost/index.html", false},
               {"about:blank", false},
               {"", false},
               {"not a url", false}};
  for (const auto& k : cases) EXPECT_EQ(shell_config::is_app_url(k.url), k.app) << k.url;
}
