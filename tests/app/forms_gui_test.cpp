// Forms over stored records in the real program under Xvfb, while the record
// is saved elsewhere (written to the store, as another window or a cloud pull
// does): announced, the fields not typed in follow and the save keeps both the
// other change and the typed text; not yet announced when the user saves, the
// save is refused with the message and the other change stays stored.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store.hpp"
#include "support/demo_gui.hpp"
#include "support/screen.hpp"
#include "support/session.hpp"
#include "support/webdriver.hpp"

using namespace tandrel;
using namespace tandrel::gui;
namespace fs = std::filesystem;

namespace {

XServer* g_x = x_server();

const std::string kStale = "记录已被其他窗口修改，请刷新后重试";
// What the test types: ASCII, as the keyboard sends it key by key.
const std::string kTyped = " gui42";

struct Target {
  std::string kind, shop, id;
};

// One form: where it is, how it opens, the field typed in (empty: none), the
// record it edits, the change another writer makes to it, and a field that
// shows that change with the text it must then hold.
struct Form {
  std::string name;
  std::function<void()> open;
  std::string typed_field, typed_member;
  Target record;
  std::function<void(json&)> change;
  // Empty `follow_field`: the form does not follow, and the page behind it
  // shows `follow_want` once it has taken the change in.
  std::string follow_field, follow_want;
  std::string save;
  // The stored record after the save that followed: the other change and the typed text.
  std::function<void(const json&, const std::string& typed)> kept;
};

class FormsGuiTest : public DemoWorkspaceGuiTest {
 protected:
  void SetUp() override {
    if (!g_x->missing.empty()) GTEST_SKIP() << g_x->missing;
    start_demo("forms");
    resize(1440, 900);
  }

  std::string store_path() const { return (home_ / ".local/share/local.pellow.assistant/assistant.sqlite3").string(); }

  template <class F>
  auto with_store(F fn) {
    auto db = open_store(store_path());
    if (!db) throw std::runtime_error(db.error());
    return fn(*db);
  }
  std::optional<json> stored(const Target& t) {
    return with_store([&](Db& db) {
      auto r = find_record(db, t.kind, t.shop, t.id);
      if (!r) throw std::runtime_error(r.error());
      return *r;
    });
  }
  void put(const Target& t, const json& body) {
    with_store([&](Db& db) {
      auto st = put_record(db, t.kind, t.shop, t.id, body);
      if (!st) throw std::runtime_error(st.error());
      return 0;
    });
  }
  // Another writer's change to the stored record.
  void change_elsewhere(const Form& f) {
    json record = stored(f.record).value_or(json{{"id", f.record.id}, {"accountId", f.record.shop}});
    f.change(record);
    put(f.record, record);
  }
  // The announcement the dispatcher sends every window after another window's write.
  void announce() {
    s().run("window.__bridge._emit('workspace-changed', { source: 'chat-other' }); return true;");
  }

  std::string value_of(const std::string& id) {
    return s().run("return String(document.getElementById(arguments[0])?.value ?? '');", {id}).get<std::string>();
  }
  void type_into(const std::string& id) {
    s().run("const el = document.getElementById(arguments[0]); el.focus(); return true;", {id});
    ASSERT_TRUE(eventually([&] {
      return s().run("const el = document.getElementById(arguments[0]); return !!el && el.matches(':focus-within');", {id}) == true;
    })) << id;
    for (char c : kTyped) press(std::string(1, c));
    ASSERT_TRUE(eventually([&] { return value_of(id).find(kTyped) != std::string::npos; })) << id << ": " << value_of(id);
  }
  bool dialog_open() { return s().run("return !!document.querySelector('#modal wa-dialog')?.open;") == true; }
  std::string toast() { return s().run("return document.getElementById('toast')?.textContent ?? '';").get<std::string>(); }

  // The chat page on its first conversation.
  void to_chat() {
    go_to("chat");
    s().run("document.querySelector('.session[data-session]')?.click(); return true;");
  }
  // The selected conversation of the chat page as shop and buyer id.
  std::pair<std::string, std::string> chat_buyer() {
    to_chat();
    std::string key;
    EXPECT_TRUE(eventually([&] {
      key = s().run("return document.querySelector('.inbox')?.getAttribute('data-session') || '';").get<std::string>();
      return !key.empty();
    }));
    const auto bar = key.find('|');
    const std::string session = key.substr(0, bar), shop = key.substr(bar + 1);
    auto record = stored({"sessions", shop, session});
    if (!record) throw std::runtime_error("no stored conversation " + key);
    return {shop, json_str(*record, "buyerId")};
  }

  void open_dialog(const std::string& selector) {
    click(selector);
    ASSERT_TRUE(layer_shown("#modal wa-dialog")) << selector;
  }

  // The forms of the demo workspace; some need a conversation's shop and buyer.
  std::vector<Form> forms() {
    std::vector<Form> out;
    out.push_back({"rule", [&] { go_to("rules"); open_dialog("[data-action=\"edit-rule\"][data-id=\"rule-shipping\"]"); },
                   "rule-reply", "reply", {"rules", "demo-studio", "rule-shipping"},
                   [](json& r) { r["keywords"] = {"几天到"}; r["priority"] = 42; },
                   "rule-priority", "42", "#modal [data-action=\"save-rule\"]",
                   [](const json& r, const std::string& typed) {
                     EXPECT_EQ(r["keywords"], json({"几天到"}));
                     EXPECT_EQ(r["priority"], 42);
                     EXPECT_EQ(r["reply"], typed);
                   }});
    out.push_back({"shop name", [&] { go_to("accounts"); open_dialog("[data-action=\"rename\"][data-account=\"demo-studio\"]"); },
                   "", "", {"accounts", "demo-studio", "demo-studio"},
                   [](json& r) { r["name"] = "别处改的店名"; },
                   "new-name", "别处改的店名", "#modal [data-action=\"save-name\"]",
                   [](const json& r, const std::string&) { EXPECT_EQ(r["name"], "别处改的店名"); }});
    const auto [shop, buyer] = chat_buyer();
    out.push_back({"customer", [&] {
                     to_chat();
                     click("[data-desk-launch=\"customer\"]");
                     ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('desk-customer-note');") == true; }));
                   },
                   "desk-customer-note", "note", {"customers", shop, buyer},
                   [](json& r) { r["name"] = "老王"; r["tags"] = "租赁"; if (!r.contains("note")) r["note"] = ""; },
                   "desk-customer-name", "老王", "[data-action=\"desk-customer-save\"]",
                   [](const json& r, const std::string& typed) {
                     EXPECT_EQ(r["name"], "老王");
                     EXPECT_EQ(r["tags"], "租赁");
                     EXPECT_EQ(r["note"], typed);
                   }});
    out.push_back({"chat settings", [&] { to_chat(); open_dialog("[data-action=\"desk-settings\"]"); },
                   "", "", {"chatSettings", shop, shop},
                   [](json& r) { r["suggest"] = false; r["sound"] = false; },
                   "setting-suggest", "off", "#modal [data-action=\"desk-settings-save\"]",
                   [](const json& r, const std::string&) { EXPECT_EQ(r["suggest"], false); }});
    return out;
  }
};

}  // namespace

TEST_F(FormsGuiTest, AnOpenFormFollowsAChangeMadeElsewhereAndItsSaveKeepsBoth) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    f.open();
    if (HasFatalFailure()) return;
    if (!f.typed_field.empty()) type_into(f.typed_field);
    const std::string typed = f.typed_field.empty() ? "" : value_of(f.typed_field);
    // The typing is done: the focus leaves the field, as when the user looks away.
    s().run("document.activeElement?.blur(); return true;");
    change_elsewhere(f);
    announce();
    ASSERT_TRUE(eventually([&] { return value_of(f.follow_field) == f.follow_want; })) << value_of(f.follow_field);
    if (!f.typed_field.empty()) EXPECT_EQ(value_of(f.typed_field), typed) << "the typed text was replaced";
    shot("form-follows-" + f.record.kind);
    click(f.save);
    ASSERT_TRUE(eventually([&] { return !dialog_open() && s().run("return !document.body.classList.contains('busy');") == true; }))
        << toast();
    ASSERT_TRUE(eventually([&] {
      auto r = stored(f.record);
      return r && (f.typed_member.empty() || json_str(*r, f.typed_member) == typed);
    })) << toast() << " " << stored(f.record).value_or(json()).dump();
    f.kept(*stored(f.record), typed);
  }
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FormsGuiTest, ASaveOverAChangeNotYetShownIsRefusedAndTheChangeStays) {
  std::vector<Form> all = forms();
  // The device dialog refuses on the record's version.
  go_to("devices");
  const json device = s().run("const b = document.querySelector('[data-action=\"rental-device\"]');"
                              "return b ? [b.getAttribute('data-account'), b.getAttribute('data-id')] : null;");
  ASSERT_TRUE(device.is_array()) << "the devices page lists no device";
  all.push_back({"device", [&] { go_to("devices"); open_dialog("[data-action=\"rental-device\"]"); }, "rental-device-note", "note",
                 {"rentalDevices", device[0].get<std::string>(), device[1].get<std::string>()},
                 [](json& r) { r["name"] = "别处改的设备名"; r["version"] = r.value("version", 0) + 1; }, "", "别处改的设备名",
                 "#modal [data-action=\"rental-device-save\"]", nullptr});
  for (const Form& f : all) {
    SCOPED_TRACE(f.name);
    f.open();
    if (HasFatalFailure()) return;
    if (!f.typed_field.empty()) type_into(f.typed_field);
    change_elsewhere(f);
    const json changed = *stored(f.record);
    if (!f.follow_field.empty()) ASSERT_NE(value_of(f.follow_field), f.follow_want) << "the change was shown before the save";
    s().run("document.getElementById('toast').textContent = ''; return true;");
    click(f.save);
    // Answered either way: a refusal's text, or a save that went through (its dialog closes).
    ASSERT_TRUE(eventually([&] { return !toast().empty() || (f.record.kind != "customers" && !dialog_open()); }));
    ASSERT_EQ(toast(), kStale);
    if (f.record.kind != "customers") EXPECT_TRUE(dialog_open()) << "the refused form was closed";
    if (!f.typed_field.empty()) EXPECT_NE(value_of(f.typed_field).find(kTyped), std::string::npos) << "the typed text was lost";
    shot("form-refused-" + f.record.kind);
    EXPECT_EQ(*stored(f.record), changed) << "the other change was written over";
    // Announced, the change is shown. The next form's own change must not be
    // read in by this announcement's reload, which runs once the page is idle.
    announce();
    ASSERT_TRUE(eventually([&] {
      if (!f.follow_field.empty()) return value_of(f.follow_field) == f.follow_want;
      return s().run("return document.getElementById('view').textContent.includes(arguments[0]);", {f.follow_want}) == true;
    })) << "the announced change was never shown";
    // Out of the dialog; text typed there is dropped when asked.
    if (dialog_open()) {
      press("\xEE\x80\x8C");
      if (!f.typed_field.empty()) {
        ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector('#modal [data-discard=\"drop\"]');") == true; }));
        click("#modal [data-discard=\"drop\"]");
      }
      ASSERT_TRUE(eventually([&] { return !dialog_open(); }));
    }
    frames();
  }
}

namespace {

const std::string kDeleted = "记录已被其他窗口删除";

// The forms that stay open after a save: the customer fields, and 标记已处理.
class FormsAfterSaveGuiTest : public FormsGuiTest {
 protected:
  bool busy() { return s().run("return document.body.classList.contains('busy');") == true; }
  // The press, and its command's end (the page takes commands one at a time).
  void save_with(const std::string& selector) {
    click(selector);
    ASSERT_TRUE(eventually([&] { return !busy(); })) << selector;
  }
  std::vector<json> stored_all(const std::string& kind) {
    return with_store([&](Db& db) {
      auto r = list_records(db, kind);
      if (!r) throw std::runtime_error(r.error());
      return *r;
    });
  }
  void remove(const Target& t) {
    with_store([&](Db& db) {
      auto st = delete_record(db, t.kind, t.shop, t.id);
      if (!st) throw std::runtime_error(st.error());
      return 0;
    });
  }
  // The error toasts the page showed since the last call: a toast stays for
  // seconds, and a later one may replace it before the test looks.
  json errors_shown() {
    return s().run("const seen = window.__errorToasts || []; window.__errorToasts = []; return seen;");
  }
  void watch_error_toasts() {
    s().run(
        "window.__errorToasts = []; window.__errorShown = '';"
        "new MutationObserver(() => { const t = document.getElementById('toast');"
        "  const now = t && t.classList.contains('error') && t.classList.contains('visible') ? t.textContent : '';"
        "  if (now && now !== window.__errorShown) window.__errorToasts.push(now);"
        "  window.__errorShown = now; })"
        ".observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });"
        "return true;");
  }
};

}  // namespace

TEST_F(FormsAfterSaveGuiTest, TwoQuickSavesOfTheCustomerFieldsAndOfMarkDoneAreBothStored) {
  const auto [shop, buyer] = chat_buyer();
  const std::string key = s().run("return document.querySelector('.inbox')?.getAttribute('data-session') || '';").get<std::string>();
  const std::string session = key.substr(0, key.find('|'));
  click("[data-desk-launch=\"customer\"]");
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.getElementById('desk-customer-note');") == true; }));
  watch_error_toasts();

  const Target customer{"customers", shop, buyer};
  type_into("desk-customer-note");
  save_with("[data-action=\"desk-customer-save\"]");
  const std::string first = value_of("desk-customer-note");
  ASSERT_TRUE(eventually([&] { auto r = stored(customer); return r && json_str(*r, "note") == first; })) << toast();
  // Straight on: more text, and the second save.
  type_into("desk-customer-note");
  save_with("[data-action=\"desk-customer-save\"]");
  const std::string second = value_of("desk-customer-note");
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually([&] { auto r = stored(customer); return r && json_str(*r, "note") == second; }))
      << toast() << " " << stored(customer).value_or(json()).dump();

  const Target meta{"sessionMeta", shop, session};
  const bool was = stored(meta).value_or(json::object()).value("done", false);
  save_with("[data-action=\"desk-done\"]");
  save_with("[data-action=\"desk-done\"]");
  ASSERT_TRUE(eventually([&] { auto r = stored(meta); return r && r->value("done", !was) == was; }))
      << stored(meta).value_or(json()).dump();
  EXPECT_EQ(errors_shown(), json::array()) << "a save was refused";
  shot("forms-two-quick-saves");
  EXPECT_EQ(watched(), json::array());
}

TEST_F(FormsAfterSaveGuiTest, AQuickReplyDeletedElsewhereKeepsTheTypedTextAndSavesItAsNew) {
  const auto [shop, buyer] = chat_buyer();
  const Target reply{"quickReplies", shop, "gui-reply"};
  put(reply, json{{"id", reply.id}, {"accountId", shop}, {"name", "发货时间"}, {"text", "今天下午发货"}, {"group", ""}, {"shortcut", ""}});
  announce();
  click("[data-desk-launch=\"quick\"]");
  const std::string edit = "[data-action=\"desk-quick-edit\"][data-id=\"gui-reply\"]";
  ASSERT_TRUE(eventually([&] { return s().run("return !!document.querySelector(arguments[0]);", {edit}) == true; }));
  open_dialog(edit);
  if (HasFatalFailure()) return;
  // Another window deletes the reply while it is being edited here.
  remove(reply);
  type_into("quick-text");
  const std::string typed = value_of("quick-text");
  watch_error_toasts();
  save_with("#modal [data-action=\"desk-quick-save\"]");
  EXPECT_EQ(errors_shown(), json::array({kDeleted}));
  ASSERT_TRUE(dialog_open()) << "the typed text went with the dialog";
  EXPECT_EQ(value_of("quick-text"), typed);
  EXPECT_EQ(s().run("return document.querySelector('#modal wa-dialog').label;"), "另存为新回复");
  shot("forms-deleted-quick-reply");
  EXPECT_FALSE(stored(reply)) << "the deleted reply was brought back";

  save_with("#modal [data-action=\"desk-quick-save\"]");
  ASSERT_TRUE(eventually([&] { return !dialog_open(); })) << toast();
  EXPECT_EQ(errors_shown(), json::array());
  EXPECT_FALSE(stored(reply));
  std::vector<json> kept;
  for (const json& r : stored_all("quickReplies"))
    if (json_str(r, "accountId") == shop && json_str(r, "text") == typed) kept.push_back(r);
  ASSERT_EQ(kept.size(), 1u) << "the typed text was not stored as a new reply";
  EXPECT_EQ(json_str(kept[0], "name"), "发货时间");
  EXPECT_NE(json_str(kept[0], "id"), reply.id);
  shot("forms-deleted-quick-reply-saved");
  EXPECT_EQ(watched(), json::array());
}
