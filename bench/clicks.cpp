// Click to painted in the real program under Xvfb, on the seeded demo
// workspace: each step from the click until the command has ended and two
// animation frames have been drawn after it (the page's own clock), with the
// bare window's first paint of the same run beside. Every kind of save (in a
// dialog, a drawer, the chat page and its side panel), deletes, page
// switches, the booking drawer, an error toast inside a dialog, an import
// preview of 5,000 rows and a reload to the painted workspace. A step's click
// waits, untimed, until no dialog or drawer is still in its opening animation
// and a dialog's blurred backdrop is in.
// Then typing: a real key's time from its keydown to the second frame after
// it, in the orders search box, in 新建规则's 规则名称 (the dialog) and in the
// booking drawer's 租赁备注 (the drawer), and the longest frame while the
// dialog or the drawer stands open with its field focused and its caret
// blinking; the typing once more with the engine compositing, as the program
// runs by default. The dialog is typed in once its blurred backdrop (a still
// picture the shell takes as it opens) is in, and the time from the click that
// opens it to that picture painted in full is a figure of its own.
// Usage: bench_clicks [RUNS [path of tandrel-test]] [--typing-only]
//   (default 5 runs; medians are printed; --typing-only runs only the typing
//   with compositing, RUNS times, to see how its idle frames spread)
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "paint.hpp"
#include "support/processes.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "workbook.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";

// Clicks `selector` and answers the ms until `ready` holds with no command
// running, plus two frames. `ready` is checked after every change to the page.
std::string timed_click(const std::string& ready) {
  return R"js(
  const [selector, done] = arguments;
  const el = document.querySelector(selector);
  if (!el) { done({ error: 'missing ' + selector }); return; }
  const ready = () => !document.body.classList.contains('busy') && ()js" +
         ready + R"js();
  const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => done({ ms: performance.now() - t0 })));
  const t0 = performance.now();
  el.click();
  if (ready()) { finish(); return; }
  const watch = new MutationObserver(() => { if (ready()) { watch.disconnect(); finish(); } });
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  setTimeout(() => { watch.disconnect(); done({ error: 'never ready after ' + selector }); }, 60000);)js";
}

// True once no open dialog or drawer panel is still animating, and the
// blurred picture behind a dialog is in: a user fills a form or reads a
// question for longer than the picture takes, so a click in a dialog never
// meets it arriving and fading in.
constexpr const char* kSettled =
    "return [...document.querySelectorAll('wa-dialog, wa-drawer')].every((d) =>"
    "  [...(d.shadowRoot?.querySelectorAll('[part~=\"dialog\"]') || [])].every((p) => p.getAnimations().length === 0))"
    " && [...document.querySelectorAll('.backdrop-picture')].every((p) => p.classList.contains('shown')"
    "  && p.getAnimations().length === 0 && getComputedStyle(p).opacity === '1');";

class Bench {
 public:
  explicit Bench(Session& s) : s_(s) {}

  void time(const std::string& figure, const std::string& selector, const std::string& ready = "true") {
    std::cerr << "  " << figure << "\n";
    // A user acts on a dialog or drawer once it has opened, never during its
    // opening animation: each step starts from a settled screen.
    prepare("open layers settled", kSettled);
    json r = s_.run_async(timed_click(ready), {selector});
    if (!r.is_object() || r.contains("error")) throw std::runtime_error(figure + ": " + r.dump());
    ms_[figure].push_back(r["ms"].get<double>());
    order(figure);
  }
  // Whether the engine's memory check fell inside the figure's last window,
  // and how many areas the web processes' memory map held then (the check
  // reads it all, so its frame grows with the map).
  void mark_memory_check(const std::string& figure, bool checked, std::size_t map_areas) {
    checked_[figure].push_back(checked);
    areas_[figure].push_back(map_areas);
  }
  void add(const std::string& figure, double ms) {
    ms_[figure].push_back(ms);
    order(figure);
  }
  // Runs a preparing script (not timed) until it answers true.
  void prepare(const std::string& what, const std::string& script, json args = json::array()) {
    if (!eventually([&] { return s_.run(script, args) == true; }, std::chrono::seconds(60)))
      throw std::runtime_error("could not prepare: " + what);
  }
  void page(const std::string& key) {
    time("page switch to " + key, ".nav-item[data-page=\"" + key + "\"]",
         "!!document.querySelector('.nav-item.active[data-page=\"" + key +
             "\"]') && document.getElementById('view').textContent.trim().length > 0");
  }
  void print(double bare) const {
    if (bare > 0) std::printf("bare window, first paint (same run):          %7.1f ms\n", bare);
    for (const auto& name : names_) {
      const auto& v = ms_.at(name);
      std::printf("%-46s %7.1f ms median  (max %.1f, %zu runs", name.c_str(), bench::median(v),
                  *std::max_element(v.begin(), v.end()), v.size());
      if (bare > 0) std::printf("; %.2fx the bare window", bench::median(v) / bare);
      std::printf(")\n");
    }
    // Typing in a layer against typing in the page, in the same run.
    const std::string page = "key to painted, orders search (page)";
    for (const char* layer : {"key to painted, dialog", "key to painted, drawer"}) {
      if (!ms_.count(page) || !ms_.count(layer)) continue;
      std::printf("%s minus the page's: %+.1f ms median (target at most +25)\n", layer,
                  bench::median(ms_.at(layer)) - bench::median(ms_.at(page)));
    }
    for (const char* idle : {"longest idle frame, dialog open", "longest idle frame, drawer open"}) {
      if (!ms_.count(idle)) continue;
      const auto& v = ms_.at(idle);
      const auto marks = checked_.count(idle) ? checked_.at(idle) : std::vector<bool>();
      const auto areas = areas_.count(idle) ? areas_.at(idle) : std::vector<std::size_t>();
      // The frame a user meets, the memory checks included, beside the one
      // outside them, and the map the check reads at the longest frame.
      double outside = 0;
      std::size_t longest = 0, checked_runs = 0;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] > v[longest]) longest = i;
        const bool checked = i < marks.size() && marks[i];
        if (checked) ++checked_runs;
        else outside = std::max(outside, v[i]);
      }
      char outside_text[32] = "no run";
      if (checked_runs < v.size()) std::snprintf(outside_text, sizeof outside_text, "%.1f ms", outside);
      std::printf("%s: %.1f ms at most, the engine's memory checks included (%zu of %zu runs held one; target at most"
                  " 50); %s outside them; web memory map %zu areas at the longest; each run:",
                  idle, v[longest], checked_runs, v.size(), outside_text, longest < areas.size() ? areas[longest] : 0);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const bool checked = i < marks.size() && marks[i];
        std::printf(" %.0f%s", v[i], checked ? "*" : "");
        if (i < areas.size()) std::printf("/%zu", areas[i]);
      }
      std::printf("\n  (ms/map areas; * the engine's 30-s memory check fell in that window)\n");
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }

 private:
  void order(const std::string& figure) {
    if (std::find(names_.begin(), names_.end(), figure) == names_.end()) names_.push_back(figure);
  }
  Session& s_;
  std::map<std::string, std::vector<double>> ms_;
  std::map<std::string, std::vector<bool>> checked_;
  std::map<std::string, std::vector<std::size_t>> areas_;
  std::vector<std::string> names_;
};

// Sets a field's value as typing would.
constexpr const char* kFill =
    "const [id, value] = arguments; const f = document.getElementById(id); if (!f) return false;"
    "f.value = value; f.dispatchEvent(new Event('input', { bubbles: true })); return f.value === value;";

constexpr const char* kUnlessBusy = "!document.body.classList.contains('busy')";

void chat_steps(Bench& b, Session& s, int run) {
  b.page("chat");
  // Another conversation each run, so marking it read writes.
  b.prepare("a conversation to open",
            "const rows = [...document.querySelectorAll('.session[data-session]:not(.selected)')];"
            "if (!rows.length) return false; const row = rows[arguments[0] % rows.length];"
            "window.__target = [row.getAttribute('data-session'), row.getAttribute('data-account')];"
            "row.id = 'bench-conversation'; return true;",
            {run});
  b.time("mark a conversation read", "#bench-conversation",
         "!!document.querySelector(`.session.selected[data-session=\"${window.__target[0]}\"]`)");
  b.prepare("composer text", kFill, {"message-input", "稍等，我看一下库存 " + std::to_string(run)});
  b.time("draft save", "[data-action=\"save-draft\"]");
  b.prepare("composer text", kFill, {"message-input", "在的，今天可以发货 " + std::to_string(run)});
  b.prepare("send button", "const x = document.querySelector('.send-button'); return !!x && !x.disabled;");
  b.time("demo send", ".send-button");
  b.prepare("quick replies", "document.querySelector('[data-desk-launch=\"quick\"]').click(); return true;");
  b.prepare("new quick reply",
            "const x = document.querySelector('wa-button[data-action=\"desk-quick-new\"]');"
            "if (!x) return false; x.click(); return !!document.querySelector('wa-dialog.app-dialog')?.open;");
  b.prepare("quick reply text", kFill, {"quick-text", "亲，在的，欢迎下单 " + std::to_string(run)});
  b.prepare("quick reply name", kFill, {"quick-name", "问候 " + std::to_string(run)});
  b.time("quick-reply save", "wa-button[data-action=\"desk-quick-save\"]");
  b.prepare("customer panel",
            "const t = document.querySelector('[data-desk-launch=\"customer\"]');"
            "if (t && t.getAttribute('aria-expanded') !== 'true') t.click(); return !!document.getElementById('desk-customer-note');");
  b.prepare("customer note", kFill, {"desk-customer-note", "偏好顺丰，周末收货 " + std::to_string(run)});
  b.prepare("no toast", "const t = document.getElementById('toast'); if (t) t.className = ''; return true;");
  b.time("customer save", "[data-action=\"desk-customer-save\"]", "!!document.querySelector('#toast.visible:not(.error)')");
  // Chat settings: suggestions turned off (a write), timed, then back on
  // untimed, so the next run types with them as a user does.
  const char* settings_open =
      "if (!document.getElementById('setting-suggest')) document.querySelector('[data-action=\"desk-settings\"]')?.click();"
      "return !!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('setting-suggest');";
  b.prepare("chat settings", settings_open);
  b.prepare("suggestions off", kFill, {"setting-suggest", "off"});
  b.time("chat settings save", "[data-action=\"desk-settings-save\"]", "!document.querySelector('#modal wa-dialog')");
  b.prepare("chat settings", settings_open);
  b.prepare("suggestions on", kFill, {"setting-suggest", "on"});
  b.prepare("suggestions saved",
            "document.querySelector('[data-action=\"desk-settings-save\"]')?.click(); return true;");
  b.prepare("chat settings closed",
            "return !document.querySelector('#modal wa-dialog') && !document.body.classList.contains('busy');");
}

void rule_steps(Bench& b, Session& s, int run) {
  b.page("rules");
  const std::string name = "基准规则 " + std::to_string(run);
  b.prepare("rule form",
            "document.querySelector('[data-action=\"new-rule\"]').click();"
            "return !!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name');");
  b.prepare("rule name", kFill, {"rule-name", name});
  b.prepare("rule keywords", kFill, {"rule-keywords", "包邮，便宜"});
  b.prepare("rule reply", kFill, {"rule-reply", "亲，满两件包邮哦"});
  b.time("rule save", "[data-action=\"save-rule\"]");
  b.prepare("rule to delete",
            "const card = [...document.querySelectorAll('.rule-card')].find((c) => c.querySelector('h3')?.textContent === arguments[0]);"
            "if (!card) return false; card.querySelector('[data-action=\"remove-rule\"]').click();"
            "return !!document.querySelector('[data-action=\"confirm-operation\"]');",
            {name});
  b.time("rule delete", "[data-action=\"confirm-operation\"]");
  // A save the back end refuses (no name): its error toast inside the dialog.
  b.prepare("rule form, empty",
            "document.querySelector('[data-action=\"new-rule\"]').click();"
            "const t = document.getElementById('toast'); if (t) t.className = '';"
            "return !!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name');");
  b.time("error toast inside a dialog", "[data-action=\"save-rule\"]",
         "!!document.querySelector('wa-dialog.app-dialog #toast.visible.error')");
  b.prepare("rule form closed",
            "document.querySelector('#modal [data-action=\"close-modal\"]')?.click();"
            "return !document.querySelector('#modal wa-dialog');");
}

void device_steps(Bench& b, Session& s, int run) {
  b.page("devices");
  b.prepare("device form",
            "const e = document.querySelectorAll('[data-action=\"rental-device\"]')[arguments[0]];"
            "if (!e) return false; e.click(); return !!document.querySelector('[data-action=\"rental-device-save\"]');",
            {run});
  b.time("device save", "[data-action=\"rental-device-save\"]");
}

void account_steps(Bench& b, Session& s, int run) {
  b.page("accounts");
  b.prepare("rename form",
            "if (!document.getElementById('new-name')) document.querySelector('[data-action=\"rename\"]')?.click();"
            "return !!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('new-name');");
  const std::string name = "演示小店 " + std::to_string(run);
  b.prepare("shop name", kFill, {"new-name", name});
  b.time("shop rename", "[data-action=\"save-name\"]",
         "!document.querySelector('#modal wa-dialog') && document.getElementById('view').textContent.includes('" + name + "')");
}

void rental_steps(Bench& b, Session& s, int run) {
  b.page("rental");
  // A booking that can still be cancelled, another one each run.
  b.prepare("a booking",
            "const bars = [...document.querySelectorAll('.rental-bar:not(.finished)')];"
            "if (!bars.length) return false; bars[arguments[0] % bars.length].id = 'bench-booking'; return true;",
            {run * 7});
  b.time("booking drawer open", "#bench-booking", "!!document.querySelector('#drawer [data-action=\"rental-save\"]')");
  b.time("booking save", "#drawer [data-action=\"rental-save\"]");
  b.prepare("cancellable booking",
            "if (document.querySelector('#drawer [data-action=\"rental-cancel\"]')) return true;"
            "const bars = [...document.querySelectorAll('.rental-bar:not(.finished)')];"
            "for (const bar of bars) { bar.click(); if (document.querySelector('#drawer [data-action=\"rental-cancel\"]')) return true; }"
            "return false;");
  b.prepare("cancel confirmation",
            "document.querySelector('#drawer [data-action=\"rental-cancel\"]').click();"
            "return !!document.querySelector('[data-action=\"confirm-operation\"]');");
  b.time("booking cancel", "[data-action=\"confirm-operation\"]");
  // Closed for good before the next step: a close that asks is answered, and
  // the drawer is gone, not still sliding out over the page.
  b.prepare("drawer closed",
            "const drawer = document.querySelector('#drawer wa-drawer');"
            "if (!drawer?.open) return true;"
            "const drop = document.querySelector('#drawer [data-discard=\"drop\"]');"
            "if (drop) drop.click(); else document.querySelector('#drawer [data-action=\"rental-drawer-close\"]')?.click();"
            "return false;");
  b.prepare("open layers settled", kSettled);
}

// Each key's time from its keydown (the page's first sight of it) to the
// second frame after it, when the frame showing it has been painted.
constexpr const char* kKeyProbe = R"js(
  if (!window.__keyProbe) {
    window.__keyProbe = [];
    window.addEventListener('keydown', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => window.__keyProbe.push(performance.now() - t0)));
    }, true);
  }
  window.__keyProbe.length = 0;
  const f = document.getElementById(arguments[0]);
  if (!f) return false;
  f.focus();
  const now = document.activeElement;
  return now === f || (!!now && f.contains(now));)js";

// The longest time between two frames over three seconds (several caret
// blinks), with nothing else going on.
constexpr const char* kIdleFrames = R"js(
  const done = arguments[0];
  const end = performance.now() + 3000;
  let last = 0, worst = 0;
  const tick = () => {
    const t = performance.now();
    if (last) worst = Math.max(worst, t - last);
    last = t;
    if (t < end) requestAnimationFrame(tick); else done(worst);
  };
  requestAnimationFrame(tick);)js";

constexpr const char* kBackspace = "\xEE\x80\x83";

// Types `count` keys into the field `id`, "a" and Backspace in turn (so the
// field ends as it began), one at a time as a user types, each through the
// driver's keyboard.
void type_into(Bench& b, Session& s, const std::string& figure, const std::string& id, int count) {
  std::cerr << "  " << figure << "\n";
  b.prepare(id + " focused", kKeyProbe, {id});
  const std::string start = s.run("return document.getElementById(arguments[0]).value;", {id}).get<std::string>();
  for (int i = 0; i < count; ++i) {
    const std::string key = i % 2 == 0 ? "a" : kBackspace;
    const json keys = {{"type", "key"}, {"id", "keyboard"},
                       {"actions", json::array({json{{"type", "keyDown"}, {"value", key}}, json{{"type", "keyUp"}, {"value", key}}})}};
    s.command("POST", "/actions", json{{"actions", json::array({keys})}});
    s.command("DELETE", "/actions", std::nullopt);
    const std::string want = i % 2 == 0 ? start + "a" : start;
    b.prepare(figure + ", key shown",
              "return window.__keyProbe.length > arguments[1] && document.getElementById(arguments[0]).value === arguments[2];",
              {id, i, want});
  }
  for (const auto& ms : s.run("return window.__keyProbe;")) b.add(figure, ms.get<double>());
}

// Every 30 s the engine checks its web process's memory on the page's own
// thread by reading the process's whole memory map from /proc (about 2 MB of
// text here), a frame of 40-70 ms whatever the page shows. The bytes the web
// processes read tell a window that held such a check from one that did not;
// between checks they read a few KB a second.
constexpr std::uint64_t kMemoryCheckBytes = 1 << 20;

std::uint64_t web_bytes_read() {
  std::uint64_t sum = 0;
  for (pid_t pid : tandrel::testing::web_processes()) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") sum += value;
  }
  return sum;
}

void idle_frames(Bench& b, Session& s, const std::string& figure, const std::string& id) {
  std::cerr << "  " << figure << "\n";
  b.prepare(id + " focused", kKeyProbe, {id});
  const std::uint64_t read_before = web_bytes_read();
  b.add(figure, s.run_async(kIdleFrames).get<double>());
  b.mark_memory_check(figure, web_bytes_read() - read_before > kMemoryCheckBytes, bench::web_map_now().areas);
}

// Opens a layer (`open` answers true once it stands open with its field),
// types into its field, watches it idle, then closes it (`close` answers true
// once it is gone).
void layer_typing(Bench& b, Session& s, const std::string& what, const std::string& open, const std::string& field,
                  const std::string& close) {
  b.prepare(what, open);
  b.prepare("open layers settled", kSettled);
  type_into(b, s, "key to painted, " + what, field, 20);
  idle_frames(b, s, "longest idle frame, " + what + " open", field);
  b.prepare(what + " closed", close);
}

// Opens 新建规则 and answers the ms from the click until its blurred backdrop
// has faded in and two frames are drawn after, and until the picture was in
// the page (decoded, starting to fade in with the tint).
constexpr const char* kBackdropShown = R"js(
  const done = arguments[0];
  const t0 = performance.now();
  let arrived = 0;
  document.querySelector('[data-action="new-rule"]').click();
  const check = () => {
    if (!arrived && document.querySelector('.backdrop-picture[src]')) arrived = performance.now() - t0;
    const pic = document.querySelector('.backdrop-picture.shown');
    if (pic && getComputedStyle(pic).opacity === '1')
      requestAnimationFrame(() => requestAnimationFrame(() => done({ ms: performance.now() - t0, arrived })));
    else if (performance.now() - t0 > 60000) done({ error: 'no backdrop picture' });
    else requestAnimationFrame(check);
  };
  check();)js";

void typing_steps(Bench& b, Session& s) {
  b.page("orders");
  type_into(b, s, "key to painted, orders search (page)", "search", 20);
  b.page("rules");
  std::cerr << "  dialog backdrop\n";
  b.prepare("open layers settled", kSettled);
  json shown = s.run_async(kBackdropShown);
  if (!shown.is_object() || !shown.contains("ms")) throw std::runtime_error("dialog backdrop: " + shown.dump());
  b.add("dialog opened to its blurred backdrop shown", shown["ms"].get<double>());
  b.add("dialog opened to its backdrop picture in", shown["arrived"].get<double>());
  layer_typing(b, s, "dialog",
               "if (!document.querySelector('#modal wa-dialog')) document.querySelector('[data-action=\"new-rule\"]').click();"
               "return !!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name');",
               "rule-name",
               "document.querySelector('#modal [data-action=\"close-modal\"]')?.click();"
               "return !document.querySelector('#modal wa-dialog');");
  b.page("rental");
  layer_typing(b, s, "drawer",
               "if (!document.querySelector('#drawer wa-drawer')?.open) document.querySelector('.rental-bar:not(.finished)')?.click();"
               "return !!document.querySelector('#drawer wa-drawer')?.open && !!document.getElementById('rental-note');",
               "rental-note",
               "const c = document.querySelector('#drawer [data-action=\"rental-drawer-close\"]'); if (c) c.click();"
               "return !document.querySelector('#drawer wa-drawer')?.open;");
}

// A click as the user makes it, through the driver's pointer.
void driver_click(Session& s, const std::string& selector) {
  json found = s.command("POST", "/element", json{{"using", "css selector"}, {"value", selector}});
  if (!found.is_object() || found.empty()) throw std::runtime_error("no element " + selector);
  s.command("POST", "/element/" + found.begin()->get<std::string>() + "/click");
}

// Sets the shop filter (a value starting with `prefix`, or "all").
constexpr const char* kShopFilter =
    "const f = document.getElementById('account-filter'); if (!f) return false;"
    "const o = arguments[0] === 'all' ? f.querySelector('option[value=\"all\"]')"
    "  : f.querySelector(`option[value^=\"${arguments[0]}\"]`);"
    "if (!o) return false; f.value = o.getAttribute('value');"
    "f.dispatchEvent(new Event('change', { bubbles: true })); return true;";

void import_step(Bench& b, Session& s, const fs::path& workbook) {
  // One rental shop in view, so the import asks for no shop.
  b.prepare("a rental shop in view", kShopFilter, {"demo-rental-"});
  b.prepare("devices page",
            "document.querySelector('.nav-item[data-page=\"devices\"]').click();"
            "return !!document.querySelector('[data-action=\"rental-excel-open\"]');");
  // The file button's click counts as the user's only when made through the
  // driver; the engine then asks for a chooser, which the driver answers with
  // the file given to the input.
  s.run(
      "const click = HTMLInputElement.prototype.click;"
      "if (!window.__benchPatched) { window.__benchPatched = true;"
      "HTMLInputElement.prototype.click = function () {"
      "  if (this.type !== 'file') return click.call(this);"
      "  this.addEventListener('cancel', () => { window.__chooserAsked = true; });"
      "  this.addEventListener('change', () => { window.__picked = performance.now(); }, { capture: true });"
      "  click.call(this); this.id = 'bench-file-input'; this.hidden = true; document.body.appendChild(this); }; }"
      "window.__chooserAsked = false; window.__picked = 0; document.getElementById('bench-file-input')?.remove();"
      "return true;");
  driver_click(s, "[data-action=\"rental-excel-open\"]");
  b.prepare("import dialog", "return !!document.getElementById('device-import-root');");
  driver_click(s, "[data-action=\"rental-excel-file\"]");
  b.prepare("file chooser", "return window.__chooserAsked === true;");
  json found = s.command("POST", "/element", json{{"using", "css selector"}, {"value", "#bench-file-input"}});
  s.command("POST", "/element/" + found.begin()->get<std::string>() + "/value", json{{"text", workbook.string()}});
  std::cerr << "  import preview\n";
  json r = s.run_async(
      "const done = arguments[0];"
      "const ready = () => { const c = document.querySelector('[data-action=\"rental-excel-commit\"]');"
      "  return window.__picked && !!document.querySelector('.import-counts') && !!c && !c.disabled; };"
      "const check = () => ready() ? requestAnimationFrame(() => requestAnimationFrame(() =>"
      "  done({ ms: performance.now() - window.__picked }))) : setTimeout(check, 2);"
      "check();");
  if (!r.is_object() || !r.contains("ms")) throw std::runtime_error("import preview: " + r.dump());
  b.add("import preview of 5,000 rows", r["ms"].get<double>());
  s.run("document.querySelector('#device-import-root')?.closest('wa-dialog')"
        "?.querySelector('[data-action=\"close-modal\"]')?.click(); return true;");
  // A read workbook is an edit: the close asks, and the preview is let go.
  b.prepare("import dialog closed",
            "const drop = document.querySelector('#modal [data-discard=\"drop\"]');"
            "if (drop) drop.click();"
            "else if (document.getElementById('device-import-root')) document.querySelector('[data-action=\"close-modal\"]')?.click();"
            "return !document.getElementById('device-import-root');");
  b.prepare("every shop in view", kShopFilter, {"all"});
}

void reload_step(Bench& b, Session& s) {
  std::cerr << "  reload\n";
  const double t0 = bench::wall_ms();
  s.go(kIndex);
  const double painted = bench::painted_at(
      s, "!!document.querySelector('.sidebar') && " + std::string(kUnlessBusy) +
             " && document.getElementById('view').textContent.trim().length > 0");
  b.add("reload to the painted workspace", painted - t0);
  // A start opens the user's own workspace; the next run works in the demo one.
  b.prepare("demo workspace",
            "const d = document.querySelector('.mode-switch [data-mode=\"demo\"]'); if (d && !document.querySelector('.mode-banner')) d.click();"
            "return !!document.querySelector('.mode-banner');");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool typing_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--typing-only") typing_only = true;
    else args.push_back(argv[i]);
  }
  const int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
  const std::string program =
      args.size() > 1 ? args[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "tandrel-test").string();
  if (!find_program("Xvfb") || !find_program("WebKitWebDriver")) bench::die("needs Xvfb and WebKitWebDriver");
  fs::path home = bench::fresh_home("clicks", "workspace");
  try {
    const fs::path data = home / ".local/share/local.pellow.assistant";
    fs::create_directories(data);
    tandrel::testing::seed_signed_in_session((data / "assistant.sqlite3").string());
    bench::five_thousand_rows(home);
    Display display;
    display.start();
    std::vector<double> bare;
    for (int i = 0; i < 3 && !typing_only; ++i) bare.push_back(bench::bare_window_paint_ms(display));
    if (!typing_only) {
      Driver driver;
      driver.start(display.name(), home);
      {
        Session s(driver.base(), program, {"main"});
        // A loaded machine may need longer than the driver's 30 s for one step.
        s.command("POST", "/timeouts", json{{"script", 120000}});
        bench::open_demo_workspace(s);
        Bench b(s);
        for (int run = 0; run < runs; ++run) {
          chat_steps(b, s, run);
          rule_steps(b, s, run);
          device_steps(b, s, run);
          rental_steps(b, s, run);
          account_steps(b, s, run);
          import_step(b, s, home / "5000.xlsx");
          typing_steps(b, s);
          b.page("home");
          reload_step(b, s);
        }
        b.print(bench::median(bare));
      }
      driver.stop();
    }
    // Typing again with the engine compositing, as the program does by default
    // (here in software, with no GPU): where a blur behind a layer costs most.
    std::printf("\nwith compositing (the engine's default; in software here):\n");
    Driver composited;
    composited.start(display.name(), home, {}, true);
    {
      Session s(composited.base(), program, {"main"});
      s.command("POST", "/timeouts", json{{"script", 120000}});
      bench::open_demo_workspace(s);
      Bench b(s);
      for (int run = 0; run < runs; ++run) typing_steps(b, s);
      b.print(0);
    }
    composited.stop();
    display.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_clicks: " << e.what() << "\n";
    fs::remove_all(home);
    return 1;
  }
  fs::remove_all(home);
  return 0;
}
