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
//    the longest stall of the GTK thread;
//  - each memory setting of the program (the cache purge, full collections)
//    left off in turn for a minute of use:
//    the longest stall of the GTK thread and of the page, during our own
//    steps and outside them, beside the memory at the end.
// Usage: bench_footprint [RUNS [path of tandrel-test]] [--steps DIR] [--rounds N] [--no-stalls]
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
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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

// The web processes' memory map: how many areas it holds and the ms its smaps
// takes to read. The engine reads that whole file on the page's thread at its
// memory check every 30 s, a frame that lasts about as long; its allocator
// splits the map at every page it gives back or takes again.
struct MapSize {
  std::size_t areas = 0;
  double read_ms = 0;
};

MapSize web_map_now() {
  MapSize sum;
  for (pid_t pid : tandrel::testing::web_processes()) {
    const double t0 = wall_ms();
    const std::string smaps = read_text("/proc/" + std::to_string(pid) + "/smaps");
    sum.read_ms += wall_ms() - t0;
    // One "VmFlags:" line closes each area.
    for (std::size_t at = 0; (at = smaps.find("\nVmFlags:", at)) != std::string::npos; ++at) ++sum.areas;
  }
  return sum;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int rounds = 200;
  bool stalls = true;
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
      for (int r = 0; r < rounds; ++r) {
        if (g_in_page) round_in_page(s);
        else round_of_use(s);
        census(s, r + 1, census_every);
        take_samples(s, probes);
        const Pss web = web_pss_now();
        steady.push_back(web.total);
        steady_own.push_back(web.dirty);
        std::fprintf(stderr, "  round %2d  web %6.1f MB, private written %6.1f MB\n", r + 1, web.total, web.dirty);
      }
      gtk_in_rounds = longest_gaps(main_thread_gaps(beat), {}, from, wall_ms());
      map_at_end = web_map_now();
    }
    driver.stop();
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
  return 0;
}
