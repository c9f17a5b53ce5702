#include "platform/json.h"

#include <nlohmann/json.hpp>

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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    error_ = std::string(what.substr(0, what.find("; last read:")));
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
