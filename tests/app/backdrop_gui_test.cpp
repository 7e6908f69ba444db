// The page behind an open dialog in the real program under Xvfb: blurred (its
// sharp edges gone, its shapes still there), the very page without the dialog
// in it, kept through a resize, and gone with the dialog.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/box_blur.hpp"
#include "support/demo_gui.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;

namespace {

XServer* g_x = x_server();

struct Rect {
  int x, y, w, h;
};

double luma(const Image& img, int x, int y) {
  auto p = img.at(x, y);
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// How sharp a region is: the mean step in brightness to the next pixel each way.
double edges(const Image& img, Rect r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.h - 1; ++y)
    for (int x = r.x; x < r.x + r.w - 1; ++x)
      sum += std::abs(luma(img, x + 1, y) - luma(img, x, y)) + std::abs(luma(img, x, y + 1) - luma(img, x, y));
  return sum / (static_cast<double>(r.w) * r.h);
}

double spread(const Image& img, Rect r) {
  double sum = 0, sq = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const double v = luma(img, x, y);
      sum += v;
      sq += v * v;
    }
  const double n = static_cast<double>(r.w) * r.h;
  return std::sqrt(std::max(0.0, sq / n - (sum / n) * (sum / n)));
}

// The top-left w×h of the screen, blurred as a 4px backdrop blur would.
Image blurred(const Image& img, int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * w + x) * 4 + c] = img.at(x, y)[c];
  box_blur_rgba(px.data(), w, h, w * 4, 4.0);
  Image out{w, h, std::string(static_cast<std::size_t>(w) * h * 3, '\0')};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
    for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = static_cast<char>(px[i * 4 + c]);
  return out;
}

double mean_difference(const Image& a, const Image& b, Rect r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
  return sum / (3.0 * r.w * r.h);
}

// Sharp marks of the test's own over the page: fine stripes and a black square
// on the left, clear of the dialog, and a dark block where the dialog will stand.
constexpr const char* kMarks = R"js(
  const mark = (css) => {
    const d = document.createElement('div');
    d.className = 'gui-mark';
    Object.assign(d.style, { position: 'fixed', zIndex: '800', pointerEvents: 'none' }, css);
    document.body.appendChild(d);
  };
  mark({ left: '20px', top: '160px', width: '200px', height: '160px', background: 'repeating-linear-gradient(90deg, #000 0 2px, #fff 2px 4px)' });
  mark({ left: '20px', top: '360px', width: '200px', height: '200px', background: '#fff' });
  mark({ left: '70px', top: '410px', width: '100px', height: '100px', background: '#000' });
  mark({ left: '420px', top: '260px', width: '210px', height: '180px', background: '#1d2733' });
  return true;)js";

constexpr Rect kStripes{30, 170, 180, 140};

// Counts the frames drawn with no picture behind the dialog until another
// picture has taken the place of the one there now.
constexpr const char* kWatchFrames = R"js(
  const first = document.querySelector('.backdrop-picture');
  const was = first.getAttribute('src');
  window.__frames = { bare: 0, retaken: false };
  const tick = () => {
    const img = document.querySelector('.backdrop-picture.shown');
    if (!img || !img.getAttribute('src')) window.__frames.bare += 1;
    if (img && img !== first && img.getAttribute('src') !== was) { window.__frames.retaken = true; return; }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;)js";
constexpr Rect kSquare{20, 360, 200, 200};

class BackdropGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("backdrop");
    // At the screen's corner with no frame: page and screen coordinates agree.
    s().command("POST", "/window/rect", json{{"x", 0}, {"y", 0}});
    resize(1050, 700);
  }

  Image screen(const std::string& name) {
    frames();
    Image img = grab_screen(g_x->display.name());
    keep_shot(img, name);
    return img;
  }

  // The picture is in, at the page's size, and done fading in.
  bool picture_shown(int width, int height) {
    return eventually([&] {
      return s().run("const i = document.querySelector('.backdrop-picture.shown'); if (!i) return false;"
                     "const r = i.getBoundingClientRect();"
                     "return getComputedStyle(i).opacity === '1' && i.complete && r.left === 0 && r.top === 0"
                     " && r.width === arguments[0] && r.height === arguments[1];",
                     {width, height}) == true;
    });
  }
};

}  // namespace

TEST_F(BackdropGuiTest, TheDialogStandsOverThePageBlurredOnceWithoutItself) {
  go_to("rules");
  ASSERT_EQ(s().run(kMarks), true);
  const Image plain = screen("backdrop-without-dialog-1050x700");

  open_new_rule();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(picture_shown(1050, 700)) << "no picture behind the dialog";
  const Image open = screen("backdrop-dialog-1050x700");
  json panel = s().run(
      "const r = document.querySelector('wa-dialog.app-dialog').shadowRoot.querySelector('dialog').getBoundingClientRect();"
      "return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];");
  const Rect dialog{panel[0], panel[1], panel[2], panel[3]};
  ASSERT_GT(dialog.w, 300) << panel.dump();
  ASSERT_GT(dialog.x, kStripes.x + kStripes.w) << "the dialog covers the marks it is checked beside";
  EXPECT_EQ(s().run("return !!document.activeElement && !!document.activeElement.closest('wa-dialog.app-dialog');"), true)
      << "the focus left the dialog while its backdrop was taken";

  // Blurred: the fine stripes are all but gone, the black square is still there.
  const double sharp = edges(plain, kStripes);
  EXPECT_GT(sharp, 40) << "the page's stripes are not sharp to begin with";
  EXPECT_LT(edges(open, kStripes), sharp / 10) << "the page behind the dialog is not blurred";
  EXPECT_GT(spread(open, kSquare), 20) << "the page behind the dialog is a flat tint";
  EXPECT_LT(spread(open, kSquare), spread(plain, kSquare)) << "the tint does not set the page back";

  // The picture alone (the dialog and its tint made clear by a sheet of the
  // test's own) is the page as it stood before, blurred: the dialog is not in it.
  s().run("const sheet = new CSSStyleSheet();"
          "sheet.replaceSync('wa-dialog.app-dialog::part(dialog), wa-dialog.app-dialog::part(dialog)::backdrop { opacity: 0 !important; }');"
          "document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]; window.__clear = sheet; return true;");
  const Image alone = screen("backdrop-picture-alone-1050x700");
  s().run("document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== window.__clear); return true;");
  const Image expected = blurred(plain, 1050, 700);
  EXPECT_LT(mean_difference(alone, expected, {0, 0, 1050, 700}), 6);
  EXPECT_LT(mean_difference(alone, expected, dialog), 6) << "the dialog is in its own backdrop";
  EXPECT_GT(mean_difference(alone, plain, kStripes), 40) << "the picture is the sharp page";

  // A resize keeps the picture there, stretched, in every frame until the one
  // of the new size has come; then that one is shown.
  s().run(kWatchFrames);
  resize(1200, 760);
  const Image stretched = screen("backdrop-dialog-resizing-1200x760");
  EXPECT_LT(edges(stretched, kStripes), sharp / 10) << "the page shows sharp while the window is resized";
  ASSERT_TRUE(eventually([&] { return s().run("return window.__frames.retaken;") == true; })) << "no picture of the resized page";
  EXPECT_EQ(s().run("return window.__frames.bare;"), 0) << "frames drawn with no picture behind the dialog";
  EXPECT_TRUE(picture_shown(1200, 760)) << "no picture of the resized page";
  screen("backdrop-dialog-resized-1200x760");
  EXPECT_EQ(s().run("return document.querySelectorAll('.backdrop-picture').length;"), 1);

  // Closed: the picture goes with the dialog, and the page is sharp again.
  click("#modal [data-action=\"close-modal\"]");
  ASSERT_TRUE(eventually([&] {
    return s().run("return !document.querySelector('#modal wa-dialog') && !document.querySelector('.backdrop-picture');") == true;
  })) << "the picture outlived its dialog";
  resize(1050, 700);
  const Image after = screen("backdrop-closed-1050x700");
  EXPECT_GT(edges(after, kStripes), sharp * 0.8);
  EXPECT_EQ(watched(), json::array());
}

TEST_F(BackdropGuiTest, ADialogInADetachedChatWindowStandsOverThatWindowsOwnPage) {
  go_to("chat");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('.inbox #message-input');") == true; }));
  const std::string main = open_chat_window("return !!document.querySelector('[data-action=\"desk-settings\"]');");
  if (HasFailure()) return;
  s().run(kWatchErrors);
  s().run("document.querySelector('[data-action=\"desk-settings\"]').click(); return true;");
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  json size = s().run("return [window.innerWidth, window.innerHeight];");
  ASSERT_TRUE(picture_shown(size[0], size[1])) << "no picture behind the chat window's dialog";
  screen("backdrop-chat-window-dialog");
  // The picture is this window's page: its conversation list, not the main
  // window's; at the window's own pixels, so no later frame has to scale it.
  EXPECT_EQ(s().run("const i = document.querySelector('.backdrop-picture');"
                    "return i.naturalWidth === window.innerWidth && i.naturalHeight === window.innerHeight;"),
            true);
  s().run("document.querySelector('#modal [data-action=\"close-modal\"]').click(); return true;");
  EXPECT_TRUE(eventually([&] { return s().run("return !document.querySelector('.backdrop-picture');") == true; }));
  EXPECT_EQ(watched(), json::array());
  s().switch_to(main);
  EXPECT_EQ(s().run("return document.querySelectorAll('.backdrop-picture').length;"), 0);
}

// A toast and a tooltip on screen as the dialog opens are only passing: the
// picture, which stays as long as the dialog, is the page without them.
TEST_F(BackdropGuiTest, AToastAndATooltipShownAsTheDialogOpensAreNotInItsPicture) {
  go_to("rules");
  ASSERT_EQ(s().run(kMarks), true);
  const Image plain = screen("backdrop-passing-without-1050x700");
  // Both on screen as the shell starts taking the picture, and noted as they stand.
  json passing = s().run_async(R"js(
    const done = arguments[0];
    const tip = document.getElementById('shared-ui-tooltip');
    const body = () => tip.shadowRoot?.querySelector('[part~="body"]');
    const box = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
    window.__bridge.listen('backdrop-taking', async ({ payload }) => {
      if (payload !== true || window.__passing) return;
      // The dialog's focus took the tooltip away as it opened: one shown on
      // a field of the dialog stands there as the picture is taken.
      showTip();
      await tip.updateComplete;
      const t = document.getElementById('toast');
      window.__passing = t.classList.contains('visible') && tip.open && body()?.getClientRects().length
        ? [box(t.getBoundingClientRect()), box(body().getBoundingClientRect())]
        : `not shown: toast ${t.className}, tooltip ${tip.open} ${body()?.getClientRects().length}`;
    });
    const showTip = () => {
      tip.textContent = '回复规则：按关键词自动回复买家';
      tip.anchor = document.querySelector('.nav-item[data-page="rules"]');
      tip.open = true;
    };
    import('./vendor/components.js').then(async (ui) => {
      ui.notify('登录成功，欢迎回来：今天有 3 笔订单待发货');
      showTip();
      await tip.updateComplete;
      document.querySelector('[data-action="new-rule"]').click();
      const wait = () => (window.__passing ? done(window.__passing) : setTimeout(wait, 10));
      wait();
    });)js");
  ASSERT_TRUE(passing.is_array()) << "the toast or the tooltip was not shown as the picture was taken: " << passing.dump();
  ASSERT_TRUE(layer_shown("#modal wa-dialog"));
  ASSERT_TRUE(picture_shown(1050, 700)) << "no picture behind the dialog";
  screen("backdrop-passing-dialog-1050x700");

  // The picture alone: the dialog, its tint, the toast and the tooltip made clear.
  s().run("const sheet = new CSSStyleSheet();"
          "sheet.replaceSync('wa-dialog.app-dialog::part(dialog), wa-dialog.app-dialog::part(dialog)::backdrop, #toast,"
          " #shared-ui-tooltip::part(body) { opacity: 0 !important; transition: none !important; }');"
          "document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]; return true;");
  const Image alone = screen("backdrop-passing-picture-alone-1050x700");
  const Image expected = blurred(plain, 1050, 700);
  for (const auto& [what, at] : {std::pair{"toast", passing[0]}, std::pair{"tooltip", passing[1]}}) {
    // What of it lies in the window (a toast may still be sliding in).
    const int x = std::max(0, at[0].get<int>()), y = std::max(0, at[1].get<int>());
    const Rect r{x, y, std::min(at[2].get<int>(), 1050 - x), std::min(at[3].get<int>(), 700 - y)};
    ASSERT_GT(r.w, 20) << what << " " << at.dump();
    ASSERT_GT(r.h, 10) << what << " " << at.dump();
    EXPECT_LT(mean_difference(alone, expected, r), 6) << "the " << what << " is in the picture behind the dialog";
  }
  EXPECT_EQ(watched(), json::array());
}
