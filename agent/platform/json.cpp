#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

#include "platform/escape.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace platform {
namespace {

// Builds JsonValue from parser events; nlohmann's own DOM would merge
// duplicate keys and lose their order.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool b) {
    JsonValue v;
    v.kind = JsonValue::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) { return number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) { return number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& s) { return number(s); }
  // Strings and keys are copied, then the parser's own buffer is zeroed:
  // the tree is wiped by its owner, the parser's buffer only here.
  bool string(string_t& s) {
    JsonValue v;
    v.kind = JsonValue::Kind::string;
    v.text = s;
    wipe(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return openContainer(JsonValue::Kind::object); }
  bool key(string_t& k) {
    keys_.push_back(k);
    wipe(k);
    return true;
  }
  bool end_object() { return closeContainer(); }
  bool start_array(std::size_t) { return openContainer(JsonValue::Kind::array); }
  bool end_array() { return closeContainer(); }
  // The parser ends its reason with the token it was reading ("; last
  // read: '...'"): a string cut short by the fault, often a secret key's
  // value. The reason goes to a log line, so that part is left out; line
  // and column still say where the fault is.
  // The fault is put down to the key whose value was being read, if any,
  // so that a refused setting is named: a number too large for a double
  // ("MaxMB": 1e999) fails here, before any field's own check sees it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    what = what.substr(0, what.find("; last read:"));
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow)
      what = what.substr(what.find("] ") == std::string_view::npos ? 0 : what.find("] ") + 2);
    const std::string field = pendingKeys();
    if (field.empty()) error_ = std::string(what);
    else if (ex.id == kNumberOverflow) error_ = "cannot read field " + field + ": " + std::string(what);
    else error_ = "in field " + field + ": " + std::string(what);
    return false;
  }

  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  JsonValue& root() { return root_; }

 private:
  // Refuses a container that would nest deeper than the limit; the parser
  // stops at once, before the tree grows any deeper.
  bool openContainer(JsonValue::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    JsonValue v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  // The keys whose values are being read, outermost first ("Spool.MaxMB"),
  // each cut to a readable length.
  std::string pendingKeys() const {
    constexpr std::size_t kShown = 64;
    std::string out;
    for (const auto& k : keys_) {
      if (!out.empty()) out += '.';
      out += escapeLogText(k, kShown);
    }
    return out;
  }
  bool number(std::string s) {
    JsonValue v;
    v.kind = JsonValue::Kind::number;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool closeContainer() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::object) {
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

tl::expected<JsonValue, Error> parseFirstJsonValue(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (!ok || !b.done()) return fail(b.error().empty() ? std::string("unexpected end of JSON input") : b.error());
  return std::move(b.root());
}

void wipeJson(JsonValue& root) {
  // A work list, not recursion: the walk must not depend on the stack.
  std::vector<JsonValue*> todo{&root};
  while (!todo.empty()) {
    JsonValue* v = todo.back();
    todo.pop_back();
    wipe(v->text);
    for (auto& item : v->items) todo.push_back(&item);
    for (auto& m : v->members) {
      wipe(m.key);
      todo.push_back(&m.value);
    }
  }
}

namespace {

// A forward-only scanner of JSON text for liftTopLevelStrings. It accepts
// what the parser accepts inside strings (no raw control characters, valid
// UTF-8, the JSON escapes, surrogates only in pairs) and gives up at
// anything else.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void skipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skipSpace();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at(char c) {
    skipSpace();
    return i_ < t_.size() && t_[i_] == c;
  }
  std::size_t pos() const { return i_; }

  // A string at the current position, decoded by `out(bytes)`; false when
  // it is not a well-formed string. On success [begin, end) spans its
  // content between the quotes.
  template <class Out>
  bool string(Out&& out, std::size_t& begin, std::size_t& end) {
    if (!take('"')) return false;
    begin = i_;
    while (i_ < t_.size()) {
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        end = i_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      std::size_t n = utf8SequenceLength(t_.substr(i_));
      if (n == 0) return false;
      out(t_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  // Skips one value of any kind; false at a fault.
  bool skipValue(int depth = 0) {
    if (depth > static_cast<int>(kMaxJsonDepth)) return false;
    skipSpace();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    std::size_t b = 0, e = 0;
    if (c == '"') return string([](std::string_view) {}, b, e);
    if (c == '{' || c == '[') {
      ++i_;
      char close = c == '{' ? '}' : ']';
      if (take(close)) return true;
      do {
        if (c == '{' && (!string([](std::string_view) {}, b, e) || !take(':'))) return false;
        if (!skipValue(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    // A number or a literal: up to the next delimiter; the parse checks it.
    std::size_t start = i_;
    while (i_ < t_.size() && std::string_view(",]} \t\n\r").find(t_[i_]) == std::string_view::npos) ++i_;
    return i_ > start;
  }

 private:
  template <class Out>
  bool escape(Out&& out) {
    if (i_ + 1 >= t_.size()) return false;
    char e = t_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': out("\""); return true;
      case '\\': out("\\"); return true;
      case '/': out("/"); return true;
      case 'b': out("\b"); return true;
      case 'f': out("\f"); return true;
      case 'n': out("\n"); return true;
      case 'r': out("\r"); return true;
      case 't': out("\t"); return true;
      case 'u': break;
      default: return false;
    }
    auto hex4 = [&](std::uint32_t& v) {
      if (i_ + 4 > t_.size()) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        int d = hexDigitValue(t_[i_ + static_cast<std::size_t>(k)]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t lo = 0;
      if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    char buf[4];
    std::size_t n = 0;
    if (cp < 0x80) {
      buf[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out(std::string_view(buf, n));
    secureZero(buf, sizeof buf);
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<SecretText> liftTopLevelStrings(SecretText& text, const std::function<bool(std::string_view)>& pick) {
  std::optional<SecretText> found;
  Scanner s(text.view());
  if (!s.take('{')) return found;
  if (s.take('}')) return found;
  do {
    std::string key;
    std::size_t b = 0, e = 0;
    if (!s.string([&](std::string_view bytes) { key.append(bytes); }, b, e) || !s.take(':')) return found;
    if (pick(key) && s.at('"')) {
      SecretText value = SecretText::withCapacity(text.size());
      if (!s.string([&](std::string_view bytes) { value.append(bytes); }, b, e)) {
        // A fault inside it: the parse fails on this string all the same,
        // and must not see what came before the fault either.
        std::memset(text.data() + b, ' ', text.size() - b);
        return found;
      }
      std::memset(text.data() + b, ' ', e - b);
      found = std::move(value);
    } else if (!s.skipValue()) {
      return found;
    }
  } while (s.take(','));
  return found;
}

const char* kindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::null: return "null";
    case JsonValue::Kind::boolean: return "a boolean";
    case JsonValue::Kind::number: return "a number";
    case JsonValue::Kind::string: return "a string";
    case JsonValue::Kind::array: return "an array";
    case JsonValue::Kind::object: return "an object";
  }
  return "?";
}

}  // namespace platform
