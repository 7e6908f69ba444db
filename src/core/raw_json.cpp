/*
 * Carries, edits and filters JSON replies as text, without building a json tree for them. Wrapped
 * text sits in a binary json value told apart by its subtype; functions that take a reply test
 * is_raw first and treat ordinary values in a branch of their own. Scanner checks the grammar and
 * moves a cursor, split_object and split_array use it to cut a text into views, and set_member and
 * filter_by_account splice or copy those pieces. The views borrow the source buffer, so they are
 * good only until it changes.
 */
#include "core/raw_json.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace tandrel::raw_json {
namespace {

// A binary value never comes out of parsing JSON text, so this marker cannot be
// mistaken for a real reply.
constexpr std::uint8_t kSubtype = 0x5a;
// Bounds the recursion between value, object and array, and so the stack. The outermost container
// has depth 0, so 512 nested levels pass and the 513th fails.
constexpr int kMaxDepth = 512;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point of at most 0x10FFFF that is no surrogate, which escape ensures. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A strict single-pass reader over JSON text. It checks the grammar and finds
// value boundaries; strings are decoded only when the caller asks for them.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  // Skips whitespace even when the character does not match, so the cursor may move on a false
  // result.
  bool peek(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // Reads one value and leaves the cursor just behind it; what follows is for the caller to check.
  // After a failure the cursor stands wherever the scan stopped, so callers give up instead of
  // trying again.
  bool value(int depth = 0) {
    skip_ws();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Any other character lands here too, and number refuses it unless it is a minus or a digit.
      default: return number();
    }
  }

  // Reads a string literal; decodes it into *out when out is given.
  bool string(std::string* out) {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON allows control characters in a string only in escaped form.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // Finds the whole run of plain ASCII first, so it is appended in one go and not byte by
        // byte.
        std::size_t run = i_;
        while (run < s_.size()) {
          auto d = static_cast<unsigned char>(s_[run]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++run;
        }
        if (out) out->append(s_.data() + i_, run - i_);
        i_ = run;
        continue;
      }
      std::size_t start = i_;
      if (!utf8_sequence()) return false;
      if (out) out->append(s_.data() + start, i_ - start);
    }
    return false;
  }

 private:
  bool object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    if (eat('}')) return true;
    for (;;) {
      if (!string(nullptr)) return false;
      if (!eat(':')) return false;
      if (!value(depth + 1)) return false;
      // A comma must be followed by another key, so {"a":1,} fails when string meets the brace.
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth + 1)) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off word such as "tru" compares
    // unequal without reading past the end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    // A leading zero stands alone: for 01 the scan stops after the 0, and the caller then refuses
    // the 1 because it is no comma, bracket or end.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  bool escape(std::string* out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto hi = hex4();
        if (!hi) return false;
        std::uint32_t cp = *hi;
        // A low surrogate is valid only as the second half of a pair, so meeting one first is an
        // error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          auto lo = hex4();
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
          // Each half gives ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, at most U+10FFFF.
  bool utf8_sequence() {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text fails without
    // being read.
    auto cont = [&](std::size_t k) { return i_ + k < s_.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // C0 and C1 could only begin overlong forms and 80 to BF cannot lead, so these bytes match no
    // branch and fail at the end.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i_ += 2;
      return true;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      // After E0 a second byte below A0 would encode less than U+0800; after ED one above 9F would
      // encode a surrogate.
      if (c == 0xE0 && b(1) < 0xA0) return false;
      if (c == 0xED && b(1) > 0x9F) return false;
      i_ += 3;
      return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      // Likewise F0 needs at least 90 to reach U+10000, and F4 with more than 8F would pass
      // U+10FFFF.
      if (c == 0xF0 && b(1) < 0x90) return false;
      if (c == 0xF4 && b(1) > 0x8F) return false;
      i_ += 4;
      return true;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Both views point into the text given to split_object and must not be used once that text is
// changed or freed. The decoded key lets a name written with escapes compare equal to its plain
// spelling.
struct Member {
  std::string key;           // decoded
  std::string_view key_text;  // as written, quotes included
  std::string_view value;     // as written
};

// The top-level members of an object text, or nullopt when the text is not one
// valid JSON object.
std::optional<std::vector<Member>> split_object(std::string_view s) {
  Scanner sc(s);
  if (!sc.eat('{')) return std::nullopt;
  std::vector<Member> members;
  if (!sc.eat('}')) {
    for (;;) {
      // Whitespace is skipped before the position is taken, so the view starts at the quote
      // itself.
      sc.skip_ws();
      Member m;
      std::size_t k0 = sc.pos();
      if (!sc.string(&m.key)) return std::nullopt;
      m.key_text = s.substr(k0, sc.pos() - k0);
      if (!sc.eat(':')) return std::nullopt;
      sc.skip_ws();
      std::size_t v0 = sc.pos();
      // Starts at depth 1 because the enclosing object, read here and not by Scanner, counts as
      // level 0; the nesting limit thus matches that of valid.
      if (!sc.value(1)) return std::nullopt;
      m.value = s.substr(v0, sc.pos() - v0);
      members.push_back(std::move(m));
      if (sc.eat(',')) continue;
      if (!sc.eat('}')) return std::nullopt;
      break;
    }
  }
  // Only whitespace may follow the closing brace.
  if (!sc.at_end()) return std::nullopt;
  return members;
}

// The elements of an array text, or nullopt when it is not a JSON array.
std::optional<std::vector<std::string_view>> split_array(std::string_view s) {
  Scanner sc(s);
  if (!sc.eat('[')) return std::nullopt;
  std::vector<std::string_view> items;
  if (!sc.eat(']')) {
    for (;;) {
      sc.skip_ws();
      std::size_t v0 = sc.pos();
      if (!sc.value(1)) return std::nullopt;
      items.push_back(s.substr(v0, sc.pos() - v0));
      if (sc.eat(',')) continue;
      if (!sc.eat(']')) return std::nullopt;
      break;
    }
  }
  if (!sc.at_end()) return std::nullopt;
  return items;
}

// json_str of one member of an object text: the decoded string, or empty.
std::string member_string(std::string_view object_text, std::string_view key) {
  // Walks the members without collecting them, since filter_by_account calls this for each object
  // element.
  Scanner sc(object_text);
  if (!sc.eat('{') || sc.eat('}')) return {};
  std::string found;
  for (;;) {
    std::string k;
    if (!sc.string(&k) || !sc.eat(':')) return {};
    if (k == key) {
      std::string v;
      // A later duplicate key wins, as it does when the text is parsed.
      if (sc.peek('"')) {
        if (!sc.string(&v)) return {};
        found = std::move(v);
      } else {
        if (!sc.value(1)) return {};
        // A later value that is no string also overrides: {"id":"a","id":1} gives an empty result.
        found.clear();
      }
    } else if (!sc.value(1)) {
      return {};
    }
    if (sc.eat(',')) continue;
    return sc.eat('}') ? found : std::string{};
  }
}

}  // namespace

json wrap_bytes(std::vector<std::uint8_t> bytes) { return json::binary(std::move(bytes), kSubtype); }

json wrap(std::string text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kSubtype);
}

bool is_raw(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kSubtype;
}

// The view borrows the value's buffer, so the value must outlive it and stay unedited.
std::string_view text(const json& value) {
  if (!is_raw(value)) return {};
  const auto& b = value.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string to_text(const json& reply) {
  if (is_raw(reply)) return std::string(text(reply));
  return jsonutil::canonical(reply);
}

Result<json> to_value(const json& reply) {
  if (is_raw(reply)) return jsonutil::parse(text(reply));
  return reply;
}

void set_member(json& reply, std::string_view key, const json& value) {
  if (!is_raw(reply)) {
    if (reply.is_object()) reply[std::string(key)] = value;
    return;
  }
  // Edited in place: the buffer of a large reply is neither copied nor
  // reallocated when it was built with room to spare.
  auto& bytes = reply.get_binary();
  std::string_view src(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto members = split_object(src);
  if (!members) return;
  // Turns a view back into an index, because splice needs a position in `bytes`. This works only
  // before the first splice, which may move the buffer under `src` and the members; each path
  // therefore splices once and ends.
  auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - src.data()); };
  std::string value_text = jsonutil::canonical(value);
  auto splice = [&](std::size_t at, std::size_t erase, std::string_view insert) {
    auto pos = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    // erase returns the position behind the removed bytes, which is where the new text belongs.
    if (erase) pos = bytes.erase(pos, pos + static_cast<std::ptrdiff_t>(erase));
    bytes.insert(pos, insert.begin(), insert.end());
  };
  for (const auto& m : *members) {
    if (m.key == key) {
      splice(offset(m.value), m.value.size(), value_text);
      return;
    }
  }
  std::string member;
  append_string(member, key);
  member.push_back(':');
  member += value_text;
  // Goes in before the first larger key, which keeps an ascending object ascending. Setting b to 2
  // in {"a":1,"c":3} inserts "b":2, at offset 7 and gives {"a":1,"b":2,"c":3}.
  for (const auto& m : *members) {
    if (std::string_view(m.key) > key) {
      member.push_back(',');
      splice(offset(m.key_text), 0, member);
      return;
    }
  }
  // Reached when no key is larger or the object is empty. split_object has accepted the text, so
  // the last brace is the object's own.
  std::size_t close = src.rfind('}');
  if (!members->empty()) member.insert(member.begin(), ',');
  splice(close, 0, member);
}

json filter_by_account(const json& reply, std::string_view account_id) {
  if (!is_raw(reply)) {
    if (!reply.is_object()) return reply;
    json out = reply;
    for (auto& [key, list] : out.items()) {
      if (!list.is_array()) continue;
      const char* field = key == "accounts" ? "id" : "accountId";
      json kept = json::array();
      // Elements can be moved out because `out` is already a copy of the reply.
      for (auto& element : list) {
        if (element.is_object() && json_str(element, field) == account_id) kept.push_back(std::move(element));
      }
      list = std::move(kept);
    }
    return out;
  }
  std::string_view src = text(reply);
  auto members = split_object(src);
  if (!members) return reply;
  // Untouched pages cost nothing, so room for the whole source is cheap.
  std::vector<std::uint8_t> out;
  // The result only leaves out elements and spacing, so it never outgrows the source and this
  // buffer is not reallocated.
  out.reserve(src.size());
  auto put = [&](std::string_view part) { out.insert(out.end(), part.begin(), part.end()); };
  out.push_back('{');
  bool first_member = true;
  for (const auto& m : *members) {
    if (!first_member) out.push_back(',');
    first_member = false;
    put(m.key_text);
    out.push_back(':');
    // No result means the value is not an array, and its text is then copied as written.
    auto items = split_array(m.value);
    if (!items) {
      put(m.value);
      continue;
    }
    std::string_view field = m.key == "accounts" ? "id" : "accountId";
    out.push_back('[');
    bool first_item = true;
    for (auto element : *items) {
      if (element.empty() || element.front() != '{') continue;
      if (member_string(element, field) != account_id) continue;
      // The comma depends on elements kept, not seen, so dropping the first element leaves no
      // stray comma.
      if (!first_item) out.push_back(',');
      first_item = false;
      put(element);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return wrap_bytes(std::move(out));
}

bool valid(std::string_view s) {
  Scanner sc(s);
  // value stops after one value, so at_end is what refuses a text such as 1 2.
  return sc.value() && sc.at_end();
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Without the unsigned type, UTF-8 bytes from 0x80 up could be negative, pass the c < 0x20
    // test and be escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          // Control characters need just two more hex digits: byte 1F gives 1 and f, after the
          // fixed 00.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace tandrel::raw_json
