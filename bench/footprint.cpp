// Paint and memory of the real program under Xvfb against a bare WebKitGTK
// window (bench_bare_window: one static page), both started by WebKitWebDriver
// the same way:
//  - session start to the first painted frame: the program's sign-in gate, the
//    bare window's page;
//  - memory as PSS of the program and every process under it (web and network
//    processes): the bare window, the gate, and the demo workspace on the chat
//    page after visiting every page; with the web process's share split by kind
//    of mapping, and the same pages counted as if the program ran alone.
//  - steady use: after the one pass, rounds (200 unless --rounds says) through
//    every page, the booking drawer and the rule dialog, the web process
//    sampled after each: its peak against the one pass and its trend over the
//    last 100 rounds; and while the rounds run, an edit in a field every 50 ms
//    timed to the frame that shows it, during the steps as well as between
//    them (a collection a page change causes runs inside that step), beside
//    the longest stall of the GTK thread; the strict memory releases met on
//    the way, each with the page's stall around it and a key timed just
//    after it, and the growth of each stretch of rounds between two of them;
//  - the same rounds as a user's walk makes them, in a program of its own:
//    every click by the X pointer, Esc and letters by the X keyboard, the
//    booking drawer closed with Esc and 新建规则 with a name typed and
//    dropped; every process's memory in each loop, round by round, and
//    after 20 s idle;
//  - each memory setting of the program (the cache purge, full collections)
//    left off in turn for a minute of use:
//    the longest stall of the GTK thread and of the page, during our own
//    steps and outside them, beside the memory at the end.
// Usage: bench_footprint [RUNS [path of tandrel-test]] [--steps DIR] [--rounds N] [--no-stalls] [--no-walk]
//                        [--loop pages,drawer,dialog] [--census N] [--without PART]... [--linger MS] [--in-page] [--no-probe]
//   --loop runs only the named parts of each round (all three unless given), to
//   pin a growth on one of them with shorter runs.
//   RUNS (default 5) pairs of starts follow a warm-up pair; medians are
//   printed, and the median of the pairs' ratios. With --steps, the web process's
//   memory is also printed after each step of the walk and every process's
//   smaps is copied into DIR/<step>-<name>-<pid>.smaps. With --census, what
//   the page holds is printed every N rounds (and, with --steps, the web
//   process's smaps copied). --without leaves a part of the rounds out, to
//   see what it holds: "picture" or "animation" (see leave_out). --linger
//   keeps the drawer and the dialog open MS ms before closing them. With
//   --in-page the page runs each round itself (one call of the driver a round).
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/processes.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"
#include "bench_util.hpp"
#include "paint.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "tandrel://localhost/index.html";

using bench::die;
using bench::median;
using bench::bare_binary;
using bench::wall_ms;

fs::path fresh_home(const std::string& name) { return bench::fresh_home("footprint", name); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using tandrel::testing::process_name;
// Every process started under this one: never another instance of the program.
std::vector<pid_t> started_processes() { return tandrel::testing::descendant_processes(); }

// PSS in MB of one process, in total and split by mapping kind. Shared
// libraries' share depends on how many other processes map them, so the
// private pages are given too: they compare across runs on a busy machine.
struct Pss {
  double total = 0;
  double own = 0;  // private pages only: what the process alone holds
  // Private pages written to: the heaps, whatever other processes map the
  // same libraries (their clean pages turn private when the others end).
  double dirty = 0;
  // Resident pages, each shared page counted whole in every process that
  // maps it: what a process monitor shows.
  double rss = 0;
  std::map<std::string, double> kinds;
};

Pss pss_of(pid_t pid) {
  Pss r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind = "other";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header: address range, perms, offset, dev, inode[, path].
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 && line.find(':') > 16) {
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, path;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h, path);
      path.erase(0, path.find_first_not_of(' '));
      if (path.empty()) kind = "anonymous (JS heap, malloc arenas, caches)";
      else if (path == "[heap]") kind = "[heap] (malloc)";
      else if (path.find(".so") != std::string::npos) kind = "libraries";
      else if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm", 0) == 0 || path.find("SYSV") != std::string::npos)
        kind = "shared memory (tiles, IPC)";
      else if (path.rfind("[", 0) == 0) kind = "stacks and other";
      else kind = "files (fonts, caches, locale)";
      continue;
    }
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      r.own += std::stod(line.substr(line.find(':') + 1)) / 1024;
    if (line.rfind("Private_Dirty:", 0) == 0) r.dirty += std::stod(line.substr(line.find(':') + 1)) / 1024;
    if (line.rfind("Rss:", 0) == 0) r.rss += std::stod(line.substr(4)) / 1024;
    if (line.rfind("Pss:", 0) == 0) {
      double kb = std::stod(line.substr(4));
      r.total += kb / 1024;
      r.kinds[kind] += kb / 1024;
    }
  }
  return r;
}

// PSS divides a shared page among every process on the machine that maps it,
// so the same program reads lighter while other WebKit programs run (the
// libraries alone moved 50-100 MB between runs here). Counted among the
// program's own processes only, a page's share is what PSS gives with nothing
// else running. Needs the page frame numbers of /proc/PID/pagemap, which only
// a privileged reader sees: without them the figure is left out (negative).
std::vector<std::pair<std::uint64_t, std::uint64_t>> resident_ranges(pid_t pid) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::uint64_t from = 0, to = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
        line.find(':') > 16) {
      from = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      to = std::stoull(line.substr(line.find('-') + 1, line.find(' ') - line.find('-') - 1), nullptr, 16);
    } else if (line.rfind("Rss:", 0) == 0 && std::stod(line.substr(4)) > 0) {
      out.emplace_back(from, to);
    }
  }
  return out;
}

// The frame numbers of a process's resident pages (one entry per mapping of a page).
std::optional<std::vector<std::uint64_t>> resident_frames(pid_t pid) {
  std::vector<std::uint64_t> frames;
  std::ifstream map("/proc/" + std::to_string(pid) + "/pagemap", std::ios::binary);
  if (!map) return std::nullopt;
  const std::uint64_t page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries;
  for (const auto& [from, to] : resident_ranges(pid)) {
    entries.resize((to - from) / page);
    map.seekg(static_cast<std::streamoff>(from / page * 8));
    map.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * 8));
    if (!map) {
      map.clear();
      continue;
    }
    for (std::uint64_t e : entries) {
      if (!(e >> 63 & 1)) continue;  // not present
      const std::uint64_t frame = e & ((1ull << 55) - 1);
      if (frame == 0) return std::nullopt;  // frame numbers hidden from this reader
      frames.push_back(frame);
    }
  }
  return frames;
}

// MB of the processes' pages, each page shared only among them.
double alone_mb(const std::vector<pid_t>& pids) {
  std::vector<std::vector<std::uint64_t>> all;
  std::unordered_map<std::uint64_t, int> mappers;
  for (pid_t pid : pids) {
    auto frames = resident_frames(pid);
    if (!frames) return -1;
    for (std::uint64_t f : *frames) ++mappers[f];
    all.push_back(std::move(*frames));
  }
  double pages = 0;
  for (const auto& frames : all)
    for (std::uint64_t f : frames) pages += 1.0 / mappers[f];
  return pages * ::sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

struct Footprint {
  double total = 0;
  double own = 0;
  double alone = -1;  // PSS among the program's own processes; negative when unknown
  std::map<std::string, double> by_process;      // comm -> MB
  std::map<std::string, double> web_kinds;       // the web processes, by mapping kind
  std::map<std::string, double> ui_kinds;        // the program's own process, by mapping kind
};

Footprint footprint() {
  Footprint f;
  std::vector<pid_t> counted;
  for (pid_t pid : started_processes()) {
    std::string name = process_name(pid);
    if (name == "WebKitWebDriver" || name == "Xvfb") continue;
    counted.push_back(pid);
    Pss p = pss_of(pid);
    f.total += p.total;
    f.own += p.own;
    f.by_process[name] += p.total;
    if (name.find("WebProces") != std::string::npos)
      for (const auto& [k, v] : p.kinds) f.web_kinds[k] += v;
    else if (name.find("WebKit") == std::string::npos)
      for (const auto& [k, v] : p.kinds) f.ui_kinds[k] += v;
  }
  f.alone = alone_mb(counted);
  return f;
}

// The web processes' share.
double web_mb(const Footprint& f) {
  double web = 0;
  for (const auto& [proc, mb] : f.by_process)
    if (proc.find("WebProces") != std::string::npos) web += mb;
  return web;
}

// Where --steps puts each step's smaps; empty when not asked.
fs::path g_steps_dir;

// After a step of the walk: the web process's memory by kind, and every
// process's smaps for a closer look.
void step(const std::string& name) {
  if (g_steps_dir.empty()) return;
  Footprint f = footprint();
  const double web = web_mb(f);
  std::printf("  step %-22s total %6.1f MB  alone %6.1f MB  web %6.1f MB:", name.c_str(), f.total, f.alone, web);
  for (const auto& [kind, mb] : f.web_kinds) std::printf("  %.12s %.1f", kind.c_str(), mb);
  std::printf("\n");
  std::fflush(stdout);
  for (pid_t pid : started_processes()) {
    std::string proc = process_name(pid);
    if (proc == "WebKitWebDriver" || proc == "Xvfb") continue;
    // Read, not copied: a file under /proc says its size is 0.
    std::ofstream(g_steps_dir / (name + "-" + proc + "-" + std::to_string(pid) + ".smaps"))
        << read_text("/proc/" + std::to_string(pid) + "/smaps");
  }
}

// Lets the engine settle (nothing here can ask it for a collection): a pause,
// then two painted frames.
void settle(Session& s) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  s.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

struct Paint {
  double total = 0;    // session start to the painted frame
  double in_page = 0;  // of which after the page's navigation started
};

Paint paint_once(const Display& display, const std::string& binary, const std::string& url, const char* ready,
                 Footprint* memory, const char* step_name) {
  fs::path home = fresh_home("paint");
  Driver driver;
  driver.start(display.name(), home);
  double t0 = wall_ms();
  double painted = 0, origin = 0;
  {
    Session s(driver.base(), binary, {"main"});
    s.go(url);
    painted = bench::painted_at(s, ready);
    origin = s.run("return performance.timeOrigin;").get<double>();
    if (memory) {
      settle(s);
      *memory = footprint();
      step(step_name);
    }
  }
  driver.stop();
  fs::remove_all(home);
  return {painted - t0, painted - origin};
}

void print_footprint(const char* name, const Footprint& f, const Footprint& bare) {
  std::printf("%-44s %7.1f MB  (%.2fx the bare window); private pages %.1f MB\n", name, f.total,
              f.total / bare.total, f.own);
  if (f.alone > 0 && bare.alone > 0)
    std::printf("    %-40s %7.1f MB  (%.2fx the bare window)\n", "as if alone on the machine", f.alone,
                f.alone / bare.alone);
  for (const auto& [proc, mb] : f.by_process) std::printf("    %-40s %7.1f MB\n", proc.c_str(), mb);
  for (const auto& [kind, mb] : f.web_kinds) std::printf("      web: %-42s %7.1f MB\n", kind.c_str(), mb);
  for (const auto& [kind, mb] : f.ui_kinds) std::printf("      program: %-38s %7.1f MB\n", kind.c_str(), mb);
}

// A script expression's text as a JS string literal, for an error message.
std::string bench_js_text(const std::string& expression) { return json(expression).dump(); }

// ---- steady use ------------------------------------------------------------------

constexpr std::array<const char*, 9> kPages = {"home",  "devices",  "rental", "orders", "items",
                                                 "rules", "accounts", "logs",   "chat"};

// Run after each step (the key timed just after a strict release).
std::function<void(Session&)> g_after_step;

// One step of use in the page: `act` (statements) starts it, then `ready`
// (an expression) is awaited, then two painted frames. Answers an error text,
// empty when the step ended.
std::string use(Session& s, const std::string& act, const std::string& ready) {
  // The step's span in the page's clock, for the input probe (when running).
  const std::string script = "const answer = arguments[0]; const t0 = performance.now(); const probe = window.__benchProbe;"
                             "if (probe) probe.steps.push([t0, Infinity]);"
                             "const done = (e) => { if (probe) probe.steps[probe.steps.length - 1][1] = performance.now();"
                             " answer(e); };"
                             "const ready = () => !document.body.classList.contains('busy') && (" +
                             ready + ");" + act +
                             "; const check = () => ready() ? requestAnimationFrame(() => requestAnimationFrame(() =>"
                             " done(''))) : performance.now() - t0 > 60000 ? done('never ready: ' + " +
                             bench_js_text(ready) + ") : setTimeout(check, 5); check();";
  json r = s.run_async(script);
  if (g_after_step) g_after_step(s);
  return r.is_string() ? r.get<std::string>() : r.dump();
}

std::string page_step(Session& s, const std::string& key) {
  const std::string quoted = json(key).dump();
  return use(s, "document.querySelector('.nav-item[data-page=\"' + " + quoted + " + '\"]').click()",
             "document.querySelector('.nav-item.active')?.getAttribute('data-page') === " + quoted +
                 " && document.getElementById('view').textContent.trim().length > 0");
}

// How long the booking drawer and the rule dialog stay open (--linger): by
// default they are closed as soon as they are shown, still opening.
int g_linger_ms = 0;

void linger() {
  if (g_linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_linger_ms));
}

// The booking drawer of a booking on the board, opened and closed again.
std::string drawer_step(Session& s) {
  if (auto e = use(s, "document.querySelector('.rental-bar')?.click()",
                   "!!document.querySelector('#drawer [data-action=\"rental-save\"]')");
      !e.empty())
    return "booking drawer: " + e;
  linger();
  if (auto e = use(s, "document.querySelector('#drawer [data-action=\"rental-drawer-close\"]').click()",
                   "!document.querySelector('#drawer wa-drawer')");
      !e.empty())
    return "booking drawer close: " + e;
  return {};
}

// The new-rule dialog, opened and closed again.
std::string rule_dialog_step(Session& s) {
  if (auto e = use(s, "document.querySelector('[data-action=\"new-rule\"]').click()",
                   "!!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name')");
      !e.empty())
    return "rule dialog: " + e;
  linger();
  if (auto e = use(s, "document.querySelector('#modal [data-action=\"close-modal\"]').click()",
                   "!document.querySelector('#modal wa-dialog')");
      !e.empty())
    return "rule dialog close: " + e;
  return {};
}

// The parts of a round that run (--loop).
struct Loop {
  bool pages = true, drawer = true, dialog = true;
};
Loop g_loop;

// One round: every page, with the booking drawer on the board and the rule
// dialog on the rules page. Without pages, the board and the rules page stay
// where the drawer and the dialog are opened.
void round_of_use(Session& s) {
  for (const char* key : kPages) {
    const bool rental = std::string(key) == "rental", rules = std::string(key) == "rules";
    const bool here = g_loop.pages || (rental && g_loop.drawer) || (rules && g_loop.dialog);
    const bool there = !g_loop.pages && s.run("return document.querySelector('.nav-item.active')?.getAttribute('data-page')"
                                              " === arguments[0];", json::array({key})) == true;
    if (here && !there)
      if (auto e = page_step(s, key); !e.empty()) die(std::string("page ") + key + ": " + e);
    std::string e;
    if (rental && g_loop.drawer) e = drawer_step(s);
    if (rules && g_loop.dialog) e = rule_dialog_step(s);
    if (!e.empty()) die(e);
  }
}

// The same round run by the page itself, with one call of the driver for the
// whole round instead of one per step: to tell what the rounds cost the
// program from what the automation around them does (--in-page).
constexpr const char* kRoundInPage = R"js(
const answer = arguments[0];
const pages = ['home', 'devices', 'rental', 'orders', 'items', 'rules', 'accounts', 'logs', 'chat'];
const q = (sel) => document.querySelector(sel);
const step = (act, ready) => new Promise((resolve, reject) => {
  const t0 = performance.now();
  act();
  const check = () => !document.body.classList.contains('busy') && ready()
    ? requestAnimationFrame(() => requestAnimationFrame(resolve))
    : performance.now() - t0 > 60000 ? reject(new Error('never ready: ' + ready)) : setTimeout(check, 5);
  check();
});
(async () => {
  for (const key of pages) {
    await step(() => q('.nav-item[data-page="' + key + '"]').click(),
               () => q('.nav-item.active')?.getAttribute('data-page') === key && document.getElementById('view').textContent.trim().length > 0);
    if (key === 'rental') {
      await step(() => q('.rental-bar')?.click(), () => !!q('#drawer [data-action="rental-save"]'));
      await step(() => q('#drawer [data-action="rental-drawer-close"]').click(), () => !q('#drawer wa-drawer'));
    }
    if (key === 'rules') {
      await step(() => q('[data-action="new-rule"]').click(), () => !!q('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name'));
      await step(() => q('#modal [data-action="close-modal"]').click(), () => !q('#modal wa-dialog'));
    }
  }
})().then(() => answer(''), (e) => answer(String(e && e.message || e)));
)js";

bool g_in_page = false;
// Whether the input probe runs during the rounds (--no-probe leaves it out:
// its edit every 50 ms is a frame painted 20 times a second).
bool g_probe = true;

void round_in_page(Session& s) {
  json r = s.run_async(kRoundInPage);
  if (!r.is_string() || !r.get<std::string>().empty()) die("round in the page: " + r.dump());
}

// The web processes' PSS in MB and their private pages, read alone: a sample
// every round. PSS moves as other programs sharing the libraries start and
// end; the private pages do not.
Pss web_pss_now() {
  Pss sum;
  for (pid_t pid : tandrel::testing::web_processes()) {
    const Pss p = pss_of(pid);
    sum.total += p.total;
    sum.own += p.own;
    sum.dirty += p.dirty;
  }
  return sum;
}

using bench::MapSize;
using bench::web_map_now;

// MB a round: the least-squares slope of the last `tail` samples.
double slope(const std::vector<double>& v, std::size_t tail) {
  tail = std::min(tail, v.size());
  if (tail < 2) return 0;
  const std::size_t first = v.size() - tail;
  double mx = 0, my = 0;
  for (std::size_t i = first; i < v.size(); ++i) mx += static_cast<double>(i), my += v[i];
  mx /= static_cast<double>(tail);
  my /= static_cast<double>(tail);
  double num = 0, den = 0;
  for (std::size_t i = first; i < v.size(); ++i) {
    num += (static_cast<double>(i) - mx) * (v[i] - my);
    den += (static_cast<double>(i) - mx) * (static_cast<double>(i) - mx);
  }
  return num / den;
}

// ---- census ---------------------------------------------------------------------

// What the page holds, counted from inside it, to name what grows over the
// rounds: nodes in the document and its shadow trees, animations, listeners
// on window/document/body added since the census started less those removed,
// and the dialogs, drawers, pages and pictures taken out of the document
// against those the collector has since let go.
constexpr const char* kCensusStart = R"js(
if (!window.__benchCensus) {
  const c = { listeners: new Map(), removed: new Map(), gone: new Map() };
  window.__benchCensus = c;
  const kind = (t) => t === window ? 'window' : t === document ? 'document' : t === document.body ? 'body' : null;
  const add = EventTarget.prototype.addEventListener, remove = EventTarget.prototype.removeEventListener;
  const bump = (t, type, by) => { const k = kind(t); if (k) c.listeners.set(k + ':' + type, (c.listeners.get(k + ':' + type) || 0) + by); };
  EventTarget.prototype.addEventListener = function (type, ...rest) { bump(this, type, 1); return add.call(this, type, ...rest); };
  EventTarget.prototype.removeEventListener = function (type, ...rest) { bump(this, type, -1); return remove.call(this, type, ...rest); };
  const registry = new FinalizationRegistry((what) => c.gone.set(what, (c.gone.get(what) || 0) + 1));
  const what = (n) => n.nodeType !== 1 ? null : n.matches('wa-dialog, wa-drawer, img.backdrop-picture') ? n.localName + (n.className ? '.' + String(n.className).split(' ')[0] : '')
    : n.parentNode === null && n.querySelector?.('wa-dialog, wa-drawer') ? 'layer subtree' : null;
  new MutationObserver((records) => {
    for (const r of records) {
      const page = r.target.id === 'view';
      for (const n of r.removedNodes) {
        const k = page && n.nodeType === 1 ? 'page root' : what(n);
        if (!k) continue;
        c.removed.set(k, (c.removed.get(k) || 0) + 1);
        registry.register(n, k);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}
return true;)js";

constexpr const char* kCensusRead = R"js(
const c = window.__benchCensus;
let nodes = 0, shadows = 0;
const walk = (root) => { for (const el of root.querySelectorAll('*')) { nodes++; if (el.shadowRoot) { shadows++; walk(el.shadowRoot); } } };
walk(document);
const out = { nodes, shadows, animations: document.getAnimations().length, timing: performance.getEntries().length };
for (const [k, v] of c.listeners) if (v) out['+' + k] = v;
for (const [k, v] of c.removed) out['out ' + k] = v + ' (' + (c.gone.get(k) || 0) + ' let go)';
return out;)js";

// For attribution, a part of the rounds' work left out from inside the page:
// "picture" (the blurred picture behind a dialog: the shell's answer is
// refused, so the tint stands alone), "picture-shown" (the picture is taken
// but not shown) or "animation" (the dialog panel's
// opening and closing animation).
std::string leave_out(Session& s, const std::string& part) {
  if (part == "picture")
    s.run("const plain = JSON.stringify; JSON.stringify = function (v, ...rest) {"
          " if (v && v.command === 'backdrop') throw new Error('left out'); return plain.call(this, v, ...rest); };"
          " return true;");
  else if (part == "picture-shown")  // taken by the shell, but never shown
    s.run("const parse = JSON.parse; JSON.parse = function (...args) { const v = parse.apply(this, args);"
          " if (v && typeof v.picture === 'string') v.picture = ''; return v; }; return true;");
  else if (part == "animation")
    s.run("const style = document.createElement('style');"
          " style.textContent = 'wa-dialog.app-dialog::part(dialog) { animation: none; }';"
          " document.head.appendChild(style); return true;");
  else
    return "unknown part to leave out: " + part;
  return {};
}

// Every `every` rounds: the census to stderr and, with --steps, the web
// process's smaps as round-N-<pid>.smaps.
void census(Session& s, int round, int every) {
  if (every <= 0) return;
  if (round == 0) s.run(kCensusStart);
  if (round % every) return;
  std::fprintf(stderr, "  census round %d: %s\n", round, s.run(kCensusRead).dump().c_str());
  if (g_steps_dir.empty()) return;
  for (pid_t pid : tandrel::testing::web_processes())
    std::ofstream(g_steps_dir / ("round-" + std::to_string(round) + "-" + std::to_string(pid) + ".smaps"))
        << read_text("/proc/" + std::to_string(pid) + "/smaps");
}

// ---- stalls -----------------------------------------------------------------------

// A tick every 5 ms in the page; each gap of 10 ms or more is kept with the
// wall-clock time it ended.
constexpr const char* kPageHeartbeat = R"js(
if (!window.__benchGaps) {
  const gaps = [];
  window.__benchGaps = gaps;
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last >= 10) gaps.push([performance.timeOrigin + now, now - last]);
    last = now;
    setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
}
return true;)js";

// The input probe: a field of the bench's own in the window's corner, outside
// the page's view (no redraw takes it away). Every 50 ms it gets a character,
// and each edit is timed from the moment it was due to the frame that shows
// it: what a key typed then waits for. Each sample says whether one of our
// steps ran meanwhile (`use` marks them). Samples are taken out every round,
// so the probe holds no growing list in the page it weighs.
constexpr const char* kInputProbe = R"js(
if (!window.__benchProbe) {
  const probe = { samples: [], steps: [] };
  window.__benchProbe = probe;
  const field = document.createElement('input');
  field.setAttribute('aria-hidden', 'true');
  field.tabIndex = -1;
  Object.assign(field.style, { position: 'fixed', left: '0', bottom: '0', width: '48px', zIndex: '2147483647', pointerEvents: 'none' });
  document.body.appendChild(field);
  const during = (from, to) => probe.steps.some(([a, b]) => from < b && to > a);
  let due = performance.now() + 50;
  const edit = () => {
    field.value = field.value.length >= 6 ? 'x' : field.value + 'x';
    requestAnimationFrame(() => {
      const shown = performance.now();
      probe.samples.push([shown - due, during(due, shown)]);
      if (probe.steps.length > 8) probe.steps.splice(0, probe.steps.length - 8);
      due = shown + 50;
      setTimeout(edit, Math.max(0, due - performance.now()));
    });
  };
  setTimeout(edit, 50);
}
return true;)js";

struct Probe {
  double ms = 0;
  bool in_step = false;
};

// The probe's samples since the last call.
void take_samples(Session& s, std::vector<Probe>& into) {
  for (const auto& p : s.run("return window.__benchProbe ? window.__benchProbe.samples.splice(0) : [];"))
    into.push_back({p[0].get<double>(), p[1].get<bool>()});
}

struct Gap {
  double end_ms = 0;  // wall clock
  double ms = 0;
};

struct Busy {
  double from = 0, to = 0;  // wall clock, around a step of our own
};

// The longest gap between `from` and `to`, and the longest that overlaps
// none of our own steps (a stall nothing the user did asked for). The first
// is the one a user feels: a collection a page change causes runs during it.
struct Longest {
  double all = 0, quiet = 0;
};
Longest longest_gaps(const std::vector<Gap>& gaps, const std::vector<Busy>& busy, double from, double to) {
  Longest r;
  for (const Gap& g : gaps) {
    const double start = g.end_ms - g.ms;
    if (start < from || g.end_ms > to) continue;
    r.all = std::max(r.all, g.ms);
    const bool ours = std::any_of(busy.begin(), busy.end(), [&](const Busy& b) {
      return start < b.to && g.end_ms > b.from;
    });
    if (!ours) r.quiet = std::max(r.quiet, g.ms);
  }
  return r;
}

std::vector<Gap> main_thread_gaps(const fs::path& file) {
  std::vector<Gap> out;
  std::ifstream in(file);
  Gap g;
  while (in >> g.end_ms >> g.ms) out.push_back(g);
  return out;
}

struct StallRun {
  std::string name;
  Longest main, web;
  double ui_mb = 0, web_mb = 0, total_mb = 0;
};

// A minute of use in the demo workspace: a page every 2.5 s, with `without`
// (TANDREL_BENCH_WITHOUT) left off.
StallRun minute_of_use(const Display& display, const std::string& program, const std::string& name,
                       const std::string& without) {
  fs::path home = fresh_home("stalls");
  fs::path db = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db.parent_path());
  tandrel::testing::seed_signed_in_session(db.string());
  const fs::path beat = home / "main-thread-gaps.txt";
  ::setenv("TANDREL_BENCH_HEARTBEAT", beat.c_str(), 1);
  if (without.empty()) ::unsetenv("TANDREL_BENCH_WITHOUT");
  else ::setenv("TANDREL_BENCH_WITHOUT", without.c_str(), 1);
  StallRun r;
  r.name = name;
  Driver driver;
  driver.start(display.name(), home);
  ::unsetenv("TANDREL_BENCH_HEARTBEAT");
  ::unsetenv("TANDREL_BENCH_WITHOUT");
  {
    Session s(driver.base(), program, {"main"});
    bench::open_demo_workspace(s);
    s.run(kPageHeartbeat);
    std::vector<Busy> busy;
    const double from = wall_ms();
    for (std::size_t i = 0; wall_ms() - from < 60'000; ++i) {
      Busy b;
      b.from = wall_ms();
      if (auto e = page_step(s, kPages[i % kPages.size()]); !e.empty()) die(e);
      b.to = wall_ms();
      busy.push_back(b);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    const double to = wall_ms();
    std::vector<Gap> web;
    for (const auto& g : s.run("return window.__benchGaps.splice(0);"))
      web.push_back({g[0].get<double>(), g[1].get<double>()});
    r.web = longest_gaps(web, busy, from, to);
    r.main = longest_gaps(main_thread_gaps(beat), busy, from, to);
    Footprint f = footprint();
    r.web_mb = web_mb(f);
    r.total_mb = f.total;
    for (const auto& [proc, mb] : f.by_process)
      if (proc.find("WebKit") == std::string::npos) r.ui_mb += mb;
  }
  driver.stop();
  fs::remove_all(home);
  return r;
}


// ---- strict memory releases ---------------------------------------------------------

// The engine's memory check (every 30 s) releases memory strictly once the web
// process's own written pages reach the strict share of its limit: 128 MB of
// the 256-MB limit the program sets. A strict release also drops compiled
// code and the font and glyph caches, which the next steps then build again.
constexpr double kStrictMb = 128;
// A fall this large within kDropWindowMs is a release (or a collection's
// pages given back); below the strict level it is at most a conservative one.
constexpr double kDropMb = 8;
constexpr double kDropWindowMs = 1500;

// The web processes' anonymous resident pages, from statm: cheap enough to
// read ten times a second, unlike smaps. Off from the engine's own measure
// (written private pages) by the written file pages, which the rounds'
// smaps reads calibrate.
double web_anon_mb(const std::vector<pid_t>& web) {
  static const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  double mb = 0;
  for (pid_t pid : web) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    double size = 0, resident = 0, shared = 0;
    if (in >> size >> resident >> shared) mb += (resident - shared) * page_mb;
  }
  return mb;
}

struct Release {
  double at = 0;          // wall ms of the last sample before the fall
  double before_mb = 0;   // the engine's measure then (estimated)
  double after_mb = 0;    // the lowest within the window after
  bool strict = false;
  double stall_ms = 0;    // the page thread's longest gap around it
  double key_ms = -1;     // key to painted just after it; negative when none was timed
  int round = 0;          // the round it fell in (1-based)
};

// Samples the web process ten times a second on a thread of its own while the
// rounds run, and finds each fall of its memory.
class ReleaseWatch {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      std::vector<pid_t> web;
      for (int n = 0; !stop_; ++n) {
        // Finding the web processes walks all of /proc: not at every sample.
        if (n % 20 == 0) web = tandrel::testing::web_processes();
        const double t = bench::wall_ms(), mb = web_anon_mb(web);
        {
          std::lock_guard g(mutex_);
          samples_.push_back({t, mb});
          find_fall();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~ReleaseWatch() { stop(); }
  // The engine's measure (written private pages) read now from smaps, to set
  // the estimate's offset.
  void calibrate(double dirty_mb) {
    const double anon = web_anon_mb(tandrel::testing::web_processes());
    std::lock_guard g(mutex_);
    offset_ = dirty_mb - anon;
  }
  void set_round(int round) {
    std::lock_guard g(mutex_);
    round_ = round;
  }
  // True once for each strict release found since the last call.
  bool take_pending() { return pending_.exchange(false); }
  void set_key_ms(double ms) {
    std::lock_guard g(mutex_);
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it)
      if (it->strict) {
        if (it->key_ms < 0) it->key_ms = ms;
        break;
      }
  }
  double last_release_at() {
    std::lock_guard g(mutex_);
    return releases_.empty() ? 0 : releases_.back().at;
  }
  std::vector<Release> releases() {
    std::lock_guard g(mutex_);
    return releases_;
  }

 private:
  struct Sample {
    double t, mb;
  };
  // Called with each new sample: a fall of kDropMb from the highest of the
  // last kDropWindowMs, once per fall.
  void find_fall() {
    const Sample& now = samples_.back();
    if (!releases_.empty() && now.t - releases_.back().at < 5000) {
      // Still the same fall: follow it to its lowest.
      Release& r = releases_.back();
      if (now.t - r.at <= kDropWindowMs + 2000) r.after_mb = std::min(r.after_mb, now.mb + offset_);
      return;
    }
    const Sample* high = nullptr;
    for (auto it = samples_.rbegin(); it != samples_.rend() && now.t - it->t <= kDropWindowMs; ++it)
      if (!high || it->mb > high->mb) high = &*it;
    if (!high || high->mb - now.mb < kDropMb) return;
    Release r;
    r.at = high->t;
    r.before_mb = high->mb + offset_;
    r.after_mb = now.mb + offset_;
    r.strict = r.before_mb >= kStrictMb;
    r.round = round_;
    releases_.push_back(r);
    if (r.strict) pending_ = true;
  }

  std::thread thread_;
  std::atomic<bool> stop_{false}, pending_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::vector<Release> releases_;
  double offset_ = 0;
  int round_ = 0;
};

// A key typed through the driver's keyboard into a plain field of the bench's
// own in the page, timed from its keydown to the second frame after it. The
// same field on every page, so the figures compare whatever the round shows.
constexpr const char* kKeyField = R"js(
let f = document.getElementById('bench-key-field');
if (!f) {
  f = document.createElement('input');
  f.id = 'bench-key-field';
  f.setAttribute('aria-hidden', 'true');
  f.tabIndex = -1;
  Object.assign(f.style, { position: 'fixed', left: '52px', bottom: '0', width: '48px', zIndex: '2147483647' });
  document.body.appendChild(f);
  f.addEventListener('keydown', () => {
    const t0 = performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__benchKey = performance.now() - t0; }));
  });
}
window.__benchKey = -1;
f.value = '';
f.focus();
return document.activeElement === f;)js";

double key_to_painted(Session& s) {
  if (!eventually([&] { return s.run(kKeyField) == true; }, std::chrono::seconds(30))) return -1;
  const json keys = {{"type", "key"}, {"id", "keyboard"},
                     {"actions", json::array({json{{"type", "keyDown"}, {"value", "a"}}, json{{"type", "keyUp"}, {"value", "a"}}})}};
  s.command("POST", "/actions", json{{"actions", json::array({keys})}});
  s.command("DELETE", "/actions", std::nullopt);
  double ms = -1;
  eventually([&] {
    ms = s.run("return window.__benchKey;").get<double>();
    return ms >= 0;
  }, std::chrono::seconds(30));
  s.run("const f = document.getElementById('bench-key-field'); if (f) f.blur(); return true;");
  return ms;
}

// The least-squares slope (MB a round) of v[first..last).
double slope_of(const std::vector<double>& v, std::size_t first, std::size_t last) {
  if (last > v.size() || last < first + 2) return 0;
  const std::vector<double> part(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(last));
  return slope(part, part.size());
}

// How many strict releases the rounds met and what each cost: the page
// thread's longest stall around it (the check's own read of the memory map
// included), the key just after it against keys well away from one, and the
// growth of each stretch of rounds between two releases (the series itself
// is clamped by them, so its overall trend hides the growth).
void print_releases(const std::vector<Release>& all, const std::vector<Gap>& gaps, const std::vector<double>& keys_elsewhere,
                    const std::vector<double>& round_ends, const std::vector<double>& pss, const std::vector<double>& written) {
  std::vector<Release> strict;
  std::size_t smaller = 0;
  for (Release r : all) {
    if (!r.strict) {
      ++smaller;
      continue;
    }
    for (const Gap& g : gaps) {
      const double start = g.end_ms - g.ms;
      if (start < r.at + kDropWindowMs + 500 && g.end_ms > r.at - 500) r.stall_ms = std::max(r.stall_ms, g.ms);
    }
    strict.push_back(r);
  }
  // The same window's longest gap at each round's end clear of any release:
  // the rounds' own steps keep the page busy too.
  const double window = kDropWindowMs + 1000;
  std::vector<double> elsewhere;
  for (double end : round_ends) {
    // Clear of every release's own window (and of the fall that follows it).
    const bool near = std::any_of(all.begin(), all.end(), [&](const Release& r) {
      return end > r.at - 500 && end - window < r.at + kDropWindowMs + 2000;
    });
    if (near) continue;
    double longest = 0;
    for (const Gap& g : gaps)
      if (g.end_ms - g.ms < end && g.end_ms > end - window) longest = std::max(longest, g.ms);
    elsewhere.push_back(longest);
  }
  std::printf("  strict memory releases during the rounds: %zu (a fall of %.0f MB or more within %.1f s from %.0f MB or more of\n"
              "  the web process's written pages, read ten times a second); %zu falls from below that level (conservative\n"
              "  releases, collections). The page thread's longest stall in a %.1f-s window clear of them: %s\n",
              strict.size(), kDropMb, kDropWindowMs / 1000, kStrictMb, smaller, window / 1000,
              elsewhere.empty() ? "no such window"
                                : (std::to_string(static_cast<int>(median(elsewhere) + 0.5)) + " ms median, " +
                                   std::to_string(static_cast<int>(*std::max_element(elsewhere.begin(), elsewhere.end()) + 0.5)) +
                                   " ms at most over " + std::to_string(elsewhere.size()) + " windows")
                                      .c_str());
  std::vector<double> keys_after;
  for (const Release& r : strict) {
    std::printf("    round %3d: %6.1f -> %6.1f MB; page thread's longest stall around it %6.1f ms; key to painted just after ",
                r.round, r.before_mb, r.after_mb, r.stall_ms);
    if (r.key_ms >= 0) {
      std::printf("%.1f ms\n", r.key_ms);
      keys_after.push_back(r.key_ms);
    } else {
      std::printf("not timed\n");
    }
  }
  auto summary = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("none timed");
    char text[96];
    std::snprintf(text, sizeof text, "median %.1f ms, longest %.1f ms (%zu keys)", median(v),
                  *std::max_element(v.begin(), v.end()), v.size());
    return std::string(text);
  };
  std::printf("  key to painted (a plain field of the bench's in the page): just after a strict release %s;"
              " 10 s or more away from one %s\n",
              summary(keys_after).c_str(), summary(keys_elsewhere).c_str());
  // The rounds split at each strict release: a stretch's slope is the growth
  // the next release will have to take back.
  std::vector<std::size_t> cuts = {0};
  for (const Release& r : strict) {
    const auto end = std::lower_bound(round_ends.begin(), round_ends.end(), r.at);
    const std::size_t at = static_cast<std::size_t>(end - round_ends.begin());
    if (at > cuts.back()) cuts.push_back(at);
  }
  cuts.push_back(written.size());
  std::printf("  growth between strict releases (least-squares slope of each stretch of rounds, PSS / written pages):");
  std::vector<double> slopes;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t from = cuts[i], to = cuts[i + 1];
    if (to < from + 3) continue;
    const double w = slope_of(written, from, to);
    slopes.push_back(w);
    std::printf("  rounds %zu-%zu %+.2f / %+.2f", from + 1, to, slope_of(pss, from, to), w);
  }
  if (slopes.empty()) std::printf("  no stretch of 3 rounds or more");
  else std::printf("; median %+.2f MB a round of written pages", median(slopes));
  std::printf("\n");
}

// ---- the walk's loop: real X pointer and keys -------------------------------------

// The pointer and keys through the X server itself (XTEST), as a user's
// mouse and keyboard send them: hover and the desktop's own handling come
// with them, which a script's click() leaves out.
class XInput {
 public:
  explicit XInput(const std::string& display) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11 || !xtst) die("the walk needs libX11 and libXtst");
    open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    code_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(dlsym(x11, "XKeysymToKeycode"));
    flush_ = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    key_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(xtst, "XTestFakeKeyEvent"));
    button_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(xtst, "XTestFakeButtonEvent"));
    motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(dlsym(xtst, "XTestFakeMotionEvent"));
    if (!open_ || !code_ || !flush_ || !close_ || !key_ || !button_ || !motion_) die("the X libraries lack XTEST");
    d_ = open_(display.c_str());
    if (!d_) die("cannot open display " + display);
  }
  ~XInput() {
    if (d_) close_(d_);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;
  void move(int x, int y) {
    motion_(d_, -1, x, y, 0);
    flush_(d_);
  }
  void click(int x, int y) {
    move(x, y);
    button_(d_, 1, 1, 0);
    button_(d_, 1, 0, 0);
    flush_(d_);
  }
  void key(unsigned long keysym) {
    const unsigned code = code_(d_, keysym);
    key_(d_, code, 1, 0);
    key_(d_, code, 0, 0);
    flush_(d_);
  }

 private:
  void* d_ = nullptr;
  void* (*open_)(const char*) = nullptr;
  unsigned char (*code_)(void*, unsigned long) = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*key_)(void*, unsigned, int, unsigned long) = nullptr;
  int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
  int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
};

// Where the page's client area lies on the screen: the X pointer is moved
// and the page says where it saw it.
struct Origin {
  int x = 0, y = 0;
};

Origin find_origin(Session& s, XInput& x) {
  s.run("if (!('__benchPointer' in window)) addEventListener('mousemove', (e) => {"
        " window.__benchPointer = [e.clientX, e.clientY]; }, true);"
        " window.__benchPointer = null; return true;");
  for (int i = 0; i < 20; ++i) {
    x.move(300 + i, 300 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    json p = s.run("return window.__benchPointer;");
    if (p.is_array()) return {300 + i - static_cast<int>(p[0].get<double>()), 300 + i - static_cast<int>(p[1].get<double>())};
  }
  die("the page never saw the X pointer");
}

// The centre of the first match of `selector` that lies in view, in the
// page's client area; nothing when there is none.
std::optional<std::pair<int, int>> centre(Session& s, const std::string& selector) {
  json r = s.run("for (const el of document.querySelectorAll(arguments[0])) {"
                 "  const b = el.getBoundingClientRect();"
                 "  const x = b.left + b.width / 2, y = b.top + b.height / 2;"
                 "  if (b.width > 0 && b.height > 0 && x >= 0 && y >= 0 && x < innerWidth && y < innerHeight)"
                 "    return [Math.round(x), Math.round(y)];"
                 "} return null;",
                 json::array({selector}));
  if (!r.is_array()) return std::nullopt;
  return std::make_pair(r[0].get<int>(), r[1].get<int>());
}

constexpr unsigned long kEscape = 0xff1b;

// One step of the walk: the X pointer clicks `selector` (or, with no
// selector, the X keyboard presses `keysym`), then `ready` is awaited as in
// `use`. Answers an error text, empty when the step ended.
std::string walk_step(Session& s, XInput& x, const Origin& o, const std::string& selector, const std::string& ready,
                      unsigned long keysym = 0) {
  if (!selector.empty()) {
    std::optional<std::pair<int, int>> at;
    if (!eventually([&] { return (at = centre(s, selector)).has_value(); }, std::chrono::seconds(60)))
      return "nothing in view to click: " + selector;
    x.click(o.x + at->first, o.y + at->second);
  } else {
    x.key(keysym);
  }
  return use(s, "", ready);
}

// The walk's round: every page through its navigation entry, the booking
// drawer on the board (closed with Esc) and 新建规则 on the rules page (a few
// letters typed into its name, closed with Esc), all by the X pointer and keys.
std::string walk_round(Session& s, XInput& x, const Origin& o) {
  for (const char* key : kPages) {
    const std::string quoted = json(key).dump();
    if (auto e = walk_step(s, x, o, std::string(".nav-item[data-page=\"") + key + "\"]",
                           "document.querySelector('.nav-item.active')?.getAttribute('data-page') === " + quoted +
                               " && document.getElementById('view').textContent.trim().length > 0");
        !e.empty())
      return std::string("page ") + key + ": " + e;
    if (std::string(key) == "rental") {
      if (auto e = walk_step(s, x, o, ".rental-bar", "!!document.querySelector('#drawer wa-drawer')?.open"); !e.empty())
        return "booking drawer: " + e;
      if (auto e = walk_step(s, x, o, "", "!document.querySelector('#drawer wa-drawer')?.open", kEscape); !e.empty())
        return "booking drawer, Esc: " + e;
    }
    if (std::string(key) == "rules") {
      if (auto e = walk_step(s, x, o, "[data-action=\"new-rule\"]",
                             "!!document.querySelector('wa-dialog.app-dialog')?.open && !!document.getElementById('rule-name')");
          !e.empty())
        return "新建规则: " + e;
      if (auto e = walk_step(s, x, o, "#rule-name", "!!document.getElementById('rule-name')?.matches(':focus-within')");
          !e.empty())
        return "新建规则, its name: " + e;
      for (unsigned long letter : {0x61ul, 0x62ul, 0x63ul}) x.key(letter);
      if (!eventually([&] { return s.run("return document.getElementById('rule-name')?.value === 'abc';") == true; },
                      std::chrono::seconds(60)))
        return "新建规则: the typed name never showed";
      // Esc over a typed name asks first; the user answers 放弃修改.
      if (auto e = walk_step(s, x, o, "", "!!document.querySelector('#modal .discard-ask')", kEscape); !e.empty())
        return "新建规则, Esc: " + e;
      if (auto e = walk_step(s, x, o, "#modal [data-discard=\"drop\"]", "!document.querySelector('#modal wa-dialog')?.open");
          !e.empty())
        return "新建规则, 放弃修改: " + e;
    }
  }
  return {};
}

// Every process of the program (its own, the web and network processes) by
// name: PSS and private pages written to, in MB.
std::map<std::string, Pss> processes_now() {
  std::map<std::string, Pss> out;
  for (pid_t pid : started_processes()) {
    const std::string name = process_name(pid);
    if (name == "WebKitWebDriver" || name == "Xvfb") continue;
    const Pss p = pss_of(pid);
    out[name].total += p.total;
    out[name].dirty += p.dirty;
    out[name].rss += p.rss;
  }
  return out;
}

// One loop's memory over its rounds, every process on its own line.
struct LoopRun {
  std::string name;
  std::map<std::string, std::vector<double>> pss, dirty;  // by process, a sample a round
  std::map<std::string, Pss> idle;                        // after 20 s without use
  std::vector<double> total, total_rss;
};

void sample_loop(LoopRun& run) {
  double total = 0, rss = 0;
  for (const auto& [name, mb] : processes_now()) {
    run.pss[name].push_back(mb.total);
    run.dirty[name].push_back(mb.dirty);
    total += mb.total;
    rss += mb.rss;
  }
  run.total.push_back(total);
  run.total_rss.push_back(rss);
}

void print_loop(const LoopRun& run) {
  const std::size_t n = run.total.size();
  if (n == 0) return;
  // The later half, past the first rounds' filling of caches: rounds 100-200 of 200.
  const std::size_t from = n / 2;
  std::printf("  %s, %zu rounds: PSS in MB after round 1, %zu and %zu; its slope over rounds %zu-%zu (MB a round);"
              " the same for the private pages written to; PSS after 20 s idle\n",
              run.name.c_str(), n, from + 1, n, from + 1, n);
  auto line = [&](const std::string& name, const std::vector<double>& v, const std::vector<double>* dirty, double idle) {
    if (v.size() < n) return;
    std::printf("    %-18s %7.1f %7.1f %7.1f %+6.2f", name.c_str(), v.front(), v[from], v.back(), slope_of(v, from, n));
    if (dirty && dirty->size() >= n)
      std::printf("   written %6.1f %6.1f %6.1f %+6.2f", dirty->front(), (*dirty)[from], dirty->back(),
                  slope_of(*dirty, from, n));
    if (idle >= 0) std::printf("   idle %7.1f", idle);
    std::printf("\n");
  };
  double idle_total = 0, idle_rss = 0;
  for (const auto& [name, mb] : run.idle) idle_total += mb.total, idle_rss += mb.rss;
  for (const auto& [name, v] : run.pss)
    line(name, v, &run.dirty.at(name), run.idle.count(name) ? run.idle.at(name).total : -1);
  line("all together", run.total, nullptr, run.idle.empty() ? -1 : idle_total);
  // As a process monitor adds them up, shared pages once in every process.
  line("all, resident (RSS)", run.total_rss, nullptr, run.idle.empty() ? -1 : idle_rss);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int rounds = 200;
  bool stalls = true;
  bool walk = true;
  int census_every = 0;
  std::vector<std::string> left_out;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--steps" && i + 1 < argc) {
      g_steps_dir = argv[++i];
      fs::create_directories(g_steps_dir);
    } else if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--loop" && i + 1 < argc) {
      const std::string parts = std::string(",") + argv[++i] + ",";
      g_loop = {parts.find(",pages,") != std::string::npos, parts.find(",drawer,") != std::string::npos,
                parts.find(",dialog,") != std::string::npos};
      if (!g_loop.pages && !g_loop.drawer && !g_loop.dialog) die("--loop takes pages, drawer and dialog, comma-separated");
    } else if (std::string(argv[i]) == "--census" && i + 1 < argc) {
      census_every = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--no-probe") {
      g_probe = false;
    } else if (std::string(argv[i]) == "--in-page") {
      g_in_page = true;
    } else if (std::string(argv[i]) == "--linger" && i + 1 < argc) {
      g_linger_ms = std::max(0, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--without" && i + 1 < argc) {
      left_out.emplace_back(argv[++i]);
    } else if (std::string(argv[i]) == "--no-stalls") {
      stalls = false;
    } else if (std::string(argv[i]) == "--no-walk") {
      walk = false;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (g_in_page && !(g_loop.pages && g_loop.drawer && g_loop.dialog)) die("--in-page runs whole rounds: no --loop with it");
  const int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 5;
  const std::string program = args.size() > 1 ? args[1] : TANDREL_TEST_BINARY;
  if (!find_program("Xvfb") || !find_program("WebKitWebDriver")) die("needs Xvfb and WebKitWebDriver");
  Display display;
  display.start();

  const std::string bare_url = bench::bare_page_url();

  // Start-up time moves by hundreds of ms with the machine's load, so the two
  // windows start in pairs, one right after the other, taking turns at going
  // first; each pair gives a ratio under much the same load, and the median of
  // those is the figure. A first pair only warms the caches (and is where the
  // memory at the gate is read): a first start after a build pays for reading
  // the program from disk.
  std::vector<double> bare_paint, gate_paint, ratios, bare_page, gate_page;
  Footprint bare_mem, gate_mem;
  const char* gate_ready = "document.querySelector('[data-action=\"product-login\"]')";
  const char* bare_ready = "document.readyState === 'complete'";
  for (int i = -1; i < runs; ++i) {
    const bool warm_up = i < 0;
    Paint bare, gate;
    if (i % 2 == 0) {
      bare = paint_once(display, bare_binary(), bare_url, bare_ready, warm_up ? &bare_mem : nullptr, "bare");
      gate = paint_once(display, program, kIndex, gate_ready, warm_up ? &gate_mem : nullptr, "gate");
    } else {
      gate = paint_once(display, program, kIndex, gate_ready, warm_up ? &gate_mem : nullptr, "gate");
      bare = paint_once(display, bare_binary(), bare_url, bare_ready, warm_up ? &bare_mem : nullptr, "bare");
    }
    if (warm_up) continue;
    bare_paint.push_back(bare.total);
    gate_paint.push_back(gate.total);
    ratios.push_back(gate.total / bare.total);
    bare_page.push_back(bare.in_page);
    gate_page.push_back(gate.in_page);
  }

  // The demo workspace on the chat page after every page.
  fs::path home = fresh_home("workspace");
  fs::path db = home / ".local/share/local.pellow.assistant/assistant.sqlite3";
  fs::create_directories(db.parent_path());
  tandrel::testing::seed_signed_in_session(db.string());
  Footprint work_mem;
  std::vector<double> steady;      // the web processes after each round of steady use
  std::vector<double> steady_own;  // and their private pages written to
  double web_own_one_pass = 0;
  MapSize map_one_pass, map_at_end;
  std::vector<Probe> probes;       // the input probe during the rounds
  ReleaseWatch watch;              // the strict memory releases during the rounds
  std::vector<Gap> page_gaps;      // the page thread's gaps during the rounds
  std::vector<double> keys_elsewhere;  // key to painted well away from a release
  std::vector<double> round_ends;  // wall ms at the end of each round
  LoopRun script_loop;
  script_loop.name = "this bench's loop (script clicks)";
  Longest gtk_in_rounds;
  const fs::path beat = home / "main-thread-gaps.txt";
  {
    Driver driver;
    ::setenv("TANDREL_BENCH_HEARTBEAT", beat.c_str(), 1);
    driver.start(display.name(), home);
    ::unsetenv("TANDREL_BENCH_HEARTBEAT");
    {
      Session s(driver.base(), program, {"main"});
      s.go(kIndex);
      if (!eventually([&] { return s.run("return !!document.querySelector('.sidebar')") == true; },
                      std::chrono::seconds(60)))
        die("the workspace never opened");
      s.run("document.querySelector('.mode-switch [data-mode=\"demo\"]').click(); return true;");
      if (!eventually([&] { return s.run("return !!document.querySelector('.mode-banner')") == true; }))
        die("the demo workspace never opened");
      for (const char* key :
           {"home", "devices", "rental", "orders", "items", "rules", "accounts", "logs", "chat"}) {
        s.run("document.querySelector('.nav-item[data-page=\"' + arguments[0] + '\"]').click(); return true;",
              json::array({key}));
        if (!eventually([&] {
              return s.run("const a = document.querySelector('.nav-item.active');"
                           "return !!a && a.getAttribute('data-page') === arguments[0]"
                           " && document.getElementById('view').textContent.trim().length > 0;",
                           json::array({key})) == true;
            }))
          die(std::string("page ") + key + " never showed");
        settle(s);
        step(key);
      }
      work_mem = footprint();
      web_own_one_pass = web_pss_now().dirty;
      map_one_pass = web_map_now();
      // Steady use, in the same window: the rounds start where the one pass ended.
      if (g_probe) s.run(kInputProbe);
      const double from = wall_ms();
      for (const std::string& part : left_out)
        if (auto e = leave_out(s, part); !e.empty()) die(e);
      census(s, 0, census_every);
      s.run(kPageHeartbeat);
      watch.calibrate(web_own_one_pass);
      watch.start();
      // The key just after each strict release the watch finds, and now and
      // then well away from one, to compare.
      g_after_step = [&](Session& session) {
        if (!watch.take_pending()) return;
        const double ms = key_to_painted(session);
        watch.set_key_ms(ms);
      };
      // Keys before any release, beside those the rounds time later.
      for (int k = 0; k < 3; ++k) keys_elsewhere.push_back(key_to_painted(s));
      for (int r = 0; r < rounds; ++r) {
        watch.set_round(r + 1);
        if (g_in_page) round_in_page(s);
        else round_of_use(s);
        if (g_after_step) g_after_step(s);
        census(s, r + 1, census_every);
        take_samples(s, probes);
        for (const auto& g : s.run("return window.__benchGaps.splice(0);"))
          page_gaps.push_back({g[0].get<double>(), g[1].get<double>()});
        if ((r + 1) % 10 == 0 && wall_ms() - watch.last_release_at() > 10'000) keys_elsewhere.push_back(key_to_painted(s));
        const Pss web = web_pss_now();
        watch.calibrate(web.dirty);
        steady.push_back(web.total);
        steady_own.push_back(web.dirty);
        round_ends.push_back(wall_ms());
        sample_loop(script_loop);
        std::fprintf(stderr, "  round %2d  web %6.1f MB, private written %6.1f MB\n", r + 1, web.total, web.dirty);
      }
      g_after_step = nullptr;
      watch.stop();
      gtk_in_rounds = longest_gaps(main_thread_gaps(beat), {}, from, wall_ms());
      map_at_end = web_map_now();
      std::this_thread::sleep_for(std::chrono::seconds(20));
      script_loop.idle = processes_now();
    }
    driver.stop();
  }
  // The walk's loop in a program of its own, by the X pointer and keys.
  LoopRun walk_loop;
  walk_loop.name = "the walk's loop (X pointer and keys)";
  if (walk) {
    fs::path walk_home = fresh_home("walk");
    fs::path walk_db = walk_home / ".local/share/local.pellow.assistant/assistant.sqlite3";
    fs::create_directories(walk_db.parent_path());
    tandrel::testing::seed_signed_in_session(walk_db.string());
    Driver driver;
    driver.start(display.name(), walk_home);
    {
      Session s(driver.base(), program, {"main"});
      bench::open_demo_workspace(s);
      XInput x(display.name());
      const Origin origin = find_origin(s, x);
      for (int r = 0; r < rounds; ++r) {
        if (auto e = walk_round(s, x, origin); !e.empty()) die("the walk, round " + std::to_string(r + 1) + ": " + e);
        sample_loop(walk_loop);
        std::fprintf(stderr, "  walk round %2d  all %6.1f MB\n", r + 1, walk_loop.total.back());
      }
      std::this_thread::sleep_for(std::chrono::seconds(20));
      walk_loop.idle = processes_now();
    }
    driver.stop();
    fs::remove_all(walk_home);
  }
  // Each memory setting left off in turn, beside all of them on.
  std::vector<StallRun> stall_runs;
  if (stalls) {
    for (const auto& [name, without] : std::vector<std::pair<std::string, std::string>>{
             {"all settings on", ""},
             {"without the cache purge (memory pressure)", "pressure"},
             {"without full collections (generational script heap)", "full-collections"}}) {
      std::fprintf(stderr, "  a minute of use, %s\n", name.c_str());
      stall_runs.push_back(minute_of_use(display, program, name, without));
    }
  }
  fs::remove_all(home);
  fs::remove(bare_url.substr(7));
  display.stop();

  const double bare_ms = median(bare_paint), gate_ms = median(gate_paint);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("first paint, %d runs after a warm-up (median)\n", runs);
  std::printf("  bare window:           %7.1f ms  (%.1f-%.1f)\n", bare_ms,
              *std::min_element(bare_paint.begin(), bare_paint.end()),
              *std::max_element(bare_paint.begin(), bare_paint.end()));
  std::printf("  program's gate:        %7.1f ms  (%.1f-%.1f)\n", gate_ms,
              *std::min_element(gate_paint.begin(), gate_paint.end()),
              *std::max_element(gate_paint.begin(), gate_paint.end()));
  std::printf("  gate / bare window, median of the pairs: %.2fx  (%.2f-%.2fx)\n", median(ratios), *low, *high);
  // The part after the navigation started moves far less with the load than
  // the processes' start: where the page's own changes show.
  std::printf("  of which in the page (navigation start to the frame): bare window %.1f ms, gate %.1f ms\n",
              median(bare_page), median(gate_page));
  std::printf("memory, PSS of the program and its processes\n");
  print_footprint("bare window", bare_mem, bare_mem);
  print_footprint("program, gate", gate_mem, bare_mem);
  print_footprint("program, demo workspace, chat after every page", work_mem, bare_mem);

  const double one_pass = web_mb(work_mem);
  const auto peak = std::max_element(steady.begin(), steady.end());
  std::printf("steady use: %d rounds of%s%s%s\n", rounds, g_loop.pages ? " every page," : "",
              g_loop.drawer ? " the booking drawer," : "", g_loop.dialog ? " the rule dialog" : "");
  std::printf("  web process after one pass:            %7.1f MB\n", one_pass);
  std::printf("  web process, peak over the rounds:     %7.1f MB  (round %d; first %.1f, last %.1f)\n", *peak,
              static_cast<int>(peak - steady.begin()) + 1, steady.front(), steady.back());
  std::printf("  peak - one pass:                       %7.1f MB  (target <= 128 MB)\n", *peak - one_pass);
  const auto peak_own = std::max_element(steady_own.begin(), steady_own.end());
  std::printf("  private pages written to: one pass %.1f MB, peak %.1f MB (round %d), peak - one pass %.1f MB\n", web_own_one_pass,
              *peak_own, static_cast<int>(peak_own - steady_own.begin()) + 1, *peak_own - web_own_one_pass);
  std::printf("  by round (PSS / private written):");
  for (std::size_t i = 9; i < steady.size(); i += 10) std::printf("  %zu: %.0f / %.0f", i + 1, steady[i], steady_own[i]);
  std::printf("\n");
  // The trend: the least-squares slope over the last 100 rounds (the later
  // half of a shorter run), past the first rounds' filling of caches.
  const std::size_t tail = std::min<std::size_t>(100, std::max<std::size_t>(steady.size() / 2, 1));
  std::printf("  trend over the last %zu rounds:         %+7.2f MB a round (target <= 0.2); private written %+.2f MB a round\n",
              tail, slope(steady, tail), slope(steady_own, tail));
  if (!probes.empty()) {
    std::vector<double> all, in_steps, between;
    for (const Probe& p : probes) {
      all.push_back(p.ms);
      (p.in_step ? in_steps : between).push_back(p.ms);
    }
    std::sort(all.begin(), all.end());
    const auto over = [&](double ms) { return all.end() - std::lower_bound(all.begin(), all.end(), ms); };
    const auto longest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("  input probe (an edit every 50 ms, due to painted), %zu edits, %zu during our steps:\n", all.size(),
                in_steps.size());
    std::printf("    median %.1f ms, p99 %.1f ms, longest %.1f ms (during steps %.1f, between %.1f); %td over 50 ms,"
                " %td over 100 ms\n",
                all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)], all.back(), longest(in_steps),
                longest(between), over(50), over(100));
  }
  std::printf("  GTK thread, longest stall during the rounds: %.1f ms\n", gtk_in_rounds.all);
  std::printf("  web process memory map (read by the engine's 30-s memory check): %zu areas after one pass, read in %.1f ms;"
              " %zu at the end, %.1f ms\n",
              map_one_pass.areas, map_one_pass.read_ms, map_at_end.areas, map_at_end.read_ms);
  print_releases(watch.releases(), page_gaps, keys_elsewhere, round_ends, steady, steady_own);
  std::printf("memory in long use, every process of the program, each loop in a program of its own\n");
  print_loop(script_loop);
  if (walk) print_loop(walk_loop);

  if (!stall_runs.empty()) {
    std::printf("memory settings, a minute of use (a page every 2.5 s): the longest stall, counting those during\n"
                "our own steps (in brackets: outside them), and PSS at the end of the minute\n");
    std::printf("  %-46s %15s %15s %9s %9s %9s\n", "", "GTK ms", "web ms", "program", "web", "total");
    for (const StallRun& r : stall_runs)
      std::printf("  %-46s %6.1f (%6.1f) %6.1f (%6.1f) %9.1f %9.1f %9.1f\n", r.name.c_str(), r.main.all, r.main.quiet,
                  r.web.all, r.web.quiet, r.ui_mb, r.web_mb, r.total_mb);
    const StallRun& on = stall_runs.front();
    for (std::size_t i = 1; i < stall_runs.size(); ++i) {
      const StallRun& off = stall_runs[i];
      std::printf("  %s: gains %.1f MB (program %.1f, web %.1f); longest stall with it %.1f / %.1f ms (GTK / web),"
                  " without it %.1f / %.1f ms\n",
                  off.name.substr(std::string("without ").size()).c_str(), off.total_mb - on.total_mb,
                  off.ui_mb - on.ui_mb, off.web_mb - on.web_mb, on.main.all, on.web.all, off.main.all, off.web.all);
    }
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
