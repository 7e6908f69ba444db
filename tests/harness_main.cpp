// tandrel-harness --data DIR --settings FILE [--downloads DIR]
//
// Runs the real start-up hook on the test shell and speaks JSON lines on the
// standard streams, one object per line:
//   in   {"id":ID,"window":"main","url":U,"command":"request","args":{...}}
//   out  {"id":ID,"ok":true,"value":V} | {"id":ID,"ok":false,"error":TEXT}
//   out  {"event":NAME,"window":LABEL,"payload":P}
//   out  {"shell":OP,"label":LABEL,...}
//   in   {"control":NAME,"window":LABEL,...[,"id":ID]}  answered by
//        ("cookies" sets the window's cookie store, and with "polls" the
//        answers of its next cookie reads, each a list or null for a failure)
//   out  {"control":NAME,"window":LABEL,...[,"id":ID]}
//   out  {"notice":TEXT}  a start-up notice, right after the first line
// The first line out is {"ready":true} or {"setup_error":TEXT} (exit status 1).
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"
#include "app/dispatch.hpp"
#include "fakes/test_shell.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "support/offline.hpp"

using namespace tandrel;
using fakes::TestShell;

namespace {

constexpr const char* kDefaultUrl = "tandrel://localhost/index.html";

std::mutex g_out_mutex;
// Shell and event lines that come before the first line wait for it.
bool g_first_written = false;
std::vector<std::string> g_held;

// Calls taken but not answered yet; the end of input waits for them.
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;

void pending_add(int delta) {
  std::lock_guard g(g_pending_mutex);
  g_pending += delta;
  g_pending_cv.notify_all();
}

void put_locked(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string line_text(const json& line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_text(const std::string& line) {
  std::lock_guard g(g_out_mutex);
  if (!g_first_written) {
    g_held.push_back(line);
    return;
  }
  put_locked(line);
}

void write_line(const json& line) { write_text(line_text(line)); }

// {"ready":true} or {"setup_error":...}: always the first line out.
void write_first(const json& line) {
  std::lock_guard g(g_out_mutex);
  put_locked(line_text(line));
  g_first_written = true;
  for (const auto& held : g_held) put_locked(held);
  g_held.clear();
}

[[noreturn]] void finish(int status) {
  {
    std::lock_guard g(g_out_mutex);
    std::fflush(stdout);
  }
  // In-flight tasks may be parked on the network or the main loop; the
  // store survives an abrupt end (WAL), so leave without unwinding them.
  std::_Exit(status);
}

[[noreturn]] void setup_error(const std::string& text) {
  write_first({{"setup_error", text}});
  finish(1);
}

json ack(const json& in, json out) {
  if (in.contains("id")) out["id"] = in["id"];
  return out;
}

void handle_call(App& app, TestShell& shell, const json& in) {
  json id = in.contains("id") ? in["id"] : json(nullptr);
  std::string label = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
  std::optional<std::string> given_url;
  if (in.contains("url") && in["url"].is_string()) given_url = in["url"].get<std::string>();
  std::string command = in.contains("command") && in["command"].is_string() ? in["command"].get<std::string>() : "";

  Invoke call;
  call.label = label;
  call.command = command;
  // The bridge delivers an empty object when the page gives no arguments.
  call.args = in.contains("args") ? in["args"] : json::object();
  // A given url wins; a label the shell has no window for shows the default page.
  // Read here, on the main thread, as the desktop bridge does when a call arrives.
  if (given_url) {
    call.url = std::move(given_url);
  } else if (auto url = shell.current_url(label)) {
    call.url = std::move(url);
  } else {
    call.url = std::string(kDefaultUrl);
  }
  std::string id_text = id.dump();
  call.reply = [&shell, id_text](Result<std::string> r) {
    // Replies leave from the main thread, as in the desktop shell.
    shell.post_main([id_text, r = std::move(r)] {
      pending_add(-1);
      if (r) {
        write_text("{\"id\":" + id_text + ",\"ok\":true,\"value\":" + *r + "}");
      } else {
        write_text("{\"id\":" + id_text + ",\"ok\":false,\"error\":" +
                   json(r.error()).dump(-1, ' ', false, json::error_handler_t::replace) + "}");
      }
    });
  };
  pending_add(1);
  if (!handle_invoke(app, std::move(call))) {
    pending_add(-1);
    write_line({{"id", id}, {"ok", false}, {"error", unknown_command_text(command)}});
  }
}

void handle_control(TestShell& shell, const json& in) {
  std::string name = in["control"].is_string() ? in["control"].get<std::string>() : "";
  std::string label = in.contains("window") && in["window"].is_string() ? in["window"].get<std::string>() : "main";
  std::string url = in.contains("url") && in["url"].is_string() ? in["url"].get<std::string>() : "";

  if (name == "quit") finish(0);
  if (name == "navigate") {
    bool allowed = shell.user_navigate(label, url);
    write_line(ack(in, {{"control", name}, {"window", label}, {"url", url}, {"allowed", allowed}}));
  } else if (name == "load-finished") {
    bool ok = shell.load_finished(label, url);
    write_line(ack(in, {{"control", name}, {"window", label}, {"ok", ok}}));
  } else if (name == "close") {
    bool closed = shell.user_close(label);
    write_line(ack(in, {{"control", name}, {"window", label}, {"ok", closed}}));
  } else if (name == "destroy") {
    bool ok = shell.user_destroy(label);
    write_line(ack(in, {{"control", name}, {"window", label}, {"ok", ok}}));
  } else if (name == "cookies") {
    std::vector<Cookie> cookies;
    bool valid = in.contains("cookies") && in["cookies"].is_array();
    if (valid) {
      for (const auto& c : in["cookies"]) {
        auto cookie = TestShell::cookie_from_json(c);
        if (!cookie) {
          valid = false;
          break;
        }
        cookies.push_back(std::move(*cookie));
      }
    }
    // "polls": scripted answers for the next reads, each a cookie list or null (a failed read).
    std::vector<std::optional<std::vector<Cookie>>> polls;
    if (valid && in.contains("polls")) {
      valid = in["polls"].is_array();
      for (const auto& poll : valid ? in["polls"] : json::array()) {
        if (poll.is_null()) {
          polls.emplace_back(std::nullopt);
          continue;
        }
        std::vector<Cookie> list;
        valid = poll.is_array();
        for (const auto& c : valid ? poll : json::array()) {
          auto cookie = TestShell::cookie_from_json(c);
          if (!cookie) {
            valid = false;
            break;
          }
          list.push_back(std::move(*cookie));
        }
        if (!valid) break;
        polls.emplace_back(std::move(list));
      }
    }
    bool ok = valid && shell.set_cookie_store(label, std::move(cookies)) &&
              shell.queue_cookie_reads(label, std::move(polls));
    write_line(ack(in, {{"control", name}, {"window", label}, {"ok", ok}}));
  } else if (name == "launcher") {
    bool succeed = in.value("ok", true);
    shell.set_launch_result(succeed);
    write_line(ack(in, {{"control", name}, {"ok", succeed}}));
  } else if (name == "clock") {
    // A bad offset leaves the clock where it was.
    if (!in.contains("offsetMs") || !in["offsetMs"].is_number_integer()) {
      write_line(ack(in, {{"control", name}, {"error", "offsetMs must be an integer"}}));
      return;
    }
    std::int64_t offset = in["offsetMs"].get<std::int64_t>();
    set_clock_offset_ms(offset);
    write_line(ack(in, {{"control", name}, {"offsetMs", offset}}));
  } else if (name == "new-window") {
    auto allowed = shell.new_window_request(label, url);
    json out = {{"control", name}, {"window", label}, {"url", url}, {"allowed", allowed.value_or(false)}};
    if (!allowed) out["ok"] = false;
    write_line(ack(in, std::move(out)));
  } else if (name == "hold-close") {
    bool ok = shell.set_holds_close(label, in.value("hold", true));
    write_line(ack(in, {{"control", name}, {"window", label}, {"ok", ok}}));
  } else {
    write_line(ack(in, {{"control", name}, {"error", "unknown control"}}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: a write past a file-size limit fails with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  std::string data_dir, settings_file, downloads_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* target = arg == "--data" ? &data_dir
                          : arg == "--settings" ? &settings_file
                          : arg == "--downloads" ? &downloads_dir
                                                 : nullptr;
    if (!target || i + 1 >= argc) setup_error("usage: tandrel-harness --data DIR --settings FILE [--downloads DIR]");
    *target = argv[++i];
  }
  if (data_dir.empty()) setup_error("usage: tandrel-harness --data DIR --settings FILE [--downloads DIR]");

  json overrides = json::object();
  if (!settings_file.empty()) {
    std::ifstream in(settings_file, std::ios::binary);
    if (!in) setup_error("cannot read the settings file " + settings_file);
    std::stringstream text;
    text << in.rdbuf();
    overrides = json::parse(text.str(), nullptr, false);
    if (overrides.is_discarded()) setup_error("the settings file is not JSON");
  }
  auto settings = settings_from_json(overrides, tandrel::testing::offline_settings());
  if (!settings) setup_error(settings.error());
  if (downloads_dir.empty()) downloads_dir = (std::filesystem::path(data_dir) / "Downloads").string();

  auto config = shell_config::generate(*settings);
  if (!config) setup_error(config.error());

  static TestShell shell(data_dir, downloads_dir);
  static Runtime runtime;
  static App app(shell, *settings, runtime);
  shell.set_observer(write_line);
  // The shell creates the main window before it runs the hook.
  shell.add_window(config->main_window);
  // As in the desktop shell: the main window stays on the app origin and opens no windows.
  shell.set_navigation_filter(config->main_window.label,
                              [](const std::string& url) { return shell_config::is_app_url(url); });
  shell.set_new_window_handler(config->main_window.label, [](const std::string&) { return false; });

  Status started = shell.run_main([] { return setup_app(app); });
  if (!started) setup_error(started.error());
  std::error_code ec;
  std::filesystem::create_directories(downloads_dir, ec);
  write_first({{"ready", true}});
  // What the desktop program shows in a window once it has started.
  if (auto* notices = app.try_state<StartNotices>())
    for (const auto& text : notices->texts) write_line({{"notice", text}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = jsonutil::parse_request(line);
    json in = parsed ? std::move(*parsed) : json();
    if (!in.is_object()) {
      write_line({{"error", "not a JSON object line"}});
      continue;
    }
    // Calls and controls run on the main thread in the order they came.
    shell.post_main([in = std::move(in)] {
      try {
        if (in.contains("control")) {
          handle_control(shell, in);
        } else {
          handle_call(app, shell, in);
        }
      } catch (const json::exception& e) {
        // A member of the wrong type: say so in the line's own answer form and keep serving.
        json out = {{"error", e.what()}};
        if (in.contains("control")) {
          out["control"] = in["control"];
        } else {
          out["ok"] = false;
        }
        write_line(ack(in, std::move(out)));
      }
    });
  }
  // End of input: let queued lines run and taken calls answer, then leave.
  shell.run_main([] {});
  {
    std::unique_lock g(g_pending_mutex);
    g_pending_cv.wait(g, [] { return g_pending == 0; });
  }
  shell.run_main([] {});
  finish(0);
}
