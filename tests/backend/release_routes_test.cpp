// The update feed and the download page over real HTTP, and the publish
// command that fills them.
#include <fstream>

#include "backend/maker_commands.hpp"
#include "backend_fixture.hpp"
#include "core/config.hpp"

namespace tandrel::testing {
namespace {

class ReleaseRoutes : public BackendTest {
 protected:
  Result<std::string> publish(std::vector<std::string> args) {
    backend::BackendOptions options;
    options.data_dir = server_.data_dir();
    args.insert(args.begin(), "publish");
    return backend::run_maker_command(options, args);
  }
};

// Until a release is published the feed describes the version the server was
// built with, which is the program's own: a new user hears that the program is
// up to date, and no platform is offered for download.
TEST_F(ReleaseRoutes, NothingPublishedYetDescribesThisBuild) {
  auto feed = client_.get("/downloads/latest.json");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.json_body(), (json{{"version", std::string(kAppVersion)}, {"notes", ""}, {"platforms", json::object()}}));
  auto page = client_.get("/downloads");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("暂无可下载的版本"), std::string::npos);
}

TEST_F(ReleaseRoutes, PublishedReleaseFeedsTheCheckAndThePage) {
  const std::string notes_file = server_.data_dir() + "/notes.txt";
  std::ofstream(notes_file) << "修复 <b>若干</b> 问题\n第二行";
  auto done = publish({"0.1.3", notes_file, "linux-x64=https://Downloads.Example.com:443/t-0.1.3.tar.gz",
                       "windows-x64=https://downloads.example.com/t.exe"});
  ASSERT_TRUE(done) << done.error();

  auto feed = client_.get("/downloads/latest.json");  // no token needed
  ASSERT_EQ(feed.status, 200);
  json f = feed.json_body();
  EXPECT_EQ(f["version"], "0.1.3");
  EXPECT_EQ(f["notes"], "修复 <b>若干</b> 问题\n第二行");
  EXPECT_EQ(f["platforms"]["linux-x64"]["url"], "https://downloads.example.com/t-0.1.3.tar.gz");
  EXPECT_TRUE(f["platforms"]["windows-x64"].is_object());

  auto page = client_.get("/downloads");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("修复 &lt;b&gt;若干&lt;/b&gt; 问题"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>若干"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"https://downloads.example.com/t-0.1.3.tar.gz\""), std::string::npos);
}

TEST_F(ReleaseRoutes, PublishRefusesWhatTheFeedCouldNotCarry) {
  const std::vector<std::vector<std::string>> bad = {
      {"v0.1.3", "-", "linux-x64=https://d.example.com/a"},
      {"0.1", "-", "linux-x64=https://d.example.com/a"},
      {"0.1.3", "-", "linux-x64=http://d.example.com/a"},
      {"0.1.3", "-", "Linux X64=https://d.example.com/a"},
      {"0.1.3", "-", "linux-x64"},
      {"0.1.3", "/no/such/notes/file", "linux-x64=https://d.example.com/a"},
      {"0.1.3", "-"},
  };
  for (const auto& args : bad) EXPECT_FALSE(publish(args)) << args[0] << " " << args.back();
  EXPECT_EQ(client_.get("/downloads/latest.json").json_body()["version"], std::string(kAppVersion));
}

}  // namespace
}  // namespace tandrel::testing
