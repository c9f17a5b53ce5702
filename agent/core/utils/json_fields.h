#pragma once
// The reading rules shared by the agent's JSON configuration files:
//  - only the first JSON value of the file is read;
//  - a key selects the field of exactly that name, else the first field
//    whose name matches without regard to letter case; unknown keys are
//    ignored; keys apply in file order, so a later duplicate wins;
//  - fields left out of the description (excluded ones) are never set;
//  - null leaves a text, number or flag as it was, empties a list and
//    takes away a nested object;
//  - a value of the wrong kind, a top-level value other than an object or
//    null, malformed JSON and an empty file are failures;
//  - a file holding only null gives the all-empty record.

#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/secret.h"
#include "platform/text.h"

namespace utils {

template <class R>
class JsonFields {
 public:
  using Setter = std::function<tl::expected<void, platform::Error>(R&, const platform::JsonValue&)>;

  explicit JsonFields(std::string recordName) : recordName_(std::move(recordName)) {}

  JsonFields& text(std::string name, std::string R::*field) {
    return add(name, [field, n = name](R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
      if (v.kind == platform::JsonValue::Kind::null) return {};
      if (v.kind != platform::JsonValue::Kind::string) return wrongKind(n, "a string", v);
      r.*field = v.text;
      return {};
    });
  }

  // A text read into `field` by `parse`; a text `parse` refuses fails the
  // whole record with its reason.
  template <class V>
  JsonFields& parsed(std::string name, V R::*field,
                     std::function<tl::expected<V, platform::Error>(std::string_view)> parse) {
    return add(name,
               [field, parse = std::move(parse), n = name](
                   R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
                 if (v.kind == platform::JsonValue::Kind::null) return {};
                 if (v.kind != platform::JsonValue::Kind::string) return wrongKind(n, "a string", v);
                 auto value = parse(v.text);
                 if (!value) return platform::fail("cannot read field " + n + ": " + value.error().message());
                 r.*field = std::move(*value);
                 return {};
               });
  }

  // A value of any kind read into `field` by `read`; a value `read`
  // refuses fails the whole record with its reason. Null leaves the field
  // as it was.
  template <class V>
  JsonFields& value(std::string name, V R::*field,
                    std::function<tl::expected<V, platform::Error>(const platform::JsonValue&)> read) {
    return add(name,
               [field, read = std::move(read), n = name](
                   R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
                 if (v.kind == platform::JsonValue::Kind::null) return {};
                 auto value = read(v);
                 if (!value) return platform::fail("cannot read field " + n + ": " + value.error().message());
                 r.*field = std::move(*value);
                 return {};
               });
  }

  // A secret's text. The parse tree copy it is taken from is wiped with
  // the tree; a reader that must keep secrets out of the tree altogether
  // lifts them out of the text first (platform::liftTopLevelStrings).
  JsonFields& secret(std::string name, platform::SecretText R::*field) {
    return add(name, [field, n = name](R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
      if (v.kind == platform::JsonValue::Kind::null) return {};
      if (v.kind != platform::JsonValue::Kind::string) return wrongKind(n, "a string", v);
      r.*field = v.text;
      return {};
    });
  }

  JsonFields& flag(std::string name, bool R::*field) {
    return add(name, [field, n = name](R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
      if (v.kind == platform::JsonValue::Kind::null) return {};
      if (v.kind != platform::JsonValue::Kind::boolean) return wrongKind(n, "a boolean", v);
      r.*field = v.boolean;
      return {};
    });
  }

  // A number, checked by `check` (which returns why a value is refused,
  // or an empty text).
  JsonFields& number(std::string name, double R::*field, std::function<std::string(double)> check) {
    return add(name,
               [field, check = std::move(check), n = name](
                   R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
                 if (v.kind == platform::JsonValue::Kind::null) return {};
                 if (v.kind != platform::JsonValue::Kind::number) return wrongKind(n, "a number", v);
                 double value = 0;
                 auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), value);
                 if (ec != std::errc() || end != v.text.data() + v.text.size())
                   return platform::fail("cannot read field " + n + ": " + v.text + " is out of range");
                 if (std::string why = check(value); !why.empty())
                   return platform::fail("cannot read field " + n + ": " + v.text + " " + why);
                 r.*field = value;
                 return {};
               });
  }

  // A nested object read by `inner` into an optional record: the object
  // gives a record that starts from E's defaults; null leaves none.
  template <class E>
  JsonFields& object(std::string name, std::optional<E> R::*field, JsonFields<E> inner) {
    auto in = std::make_shared<JsonFields<E>>(std::move(inner));
    return add(name, [field, in, n = name](R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
      if (v.kind == platform::JsonValue::Kind::null) {
        (r.*field).reset();
        return {};
      }
      if (v.kind != platform::JsonValue::Kind::object) return wrongKind(n, "an object", v);
      E e{};
      if (auto ok = in->apply(e, v); !ok) return platform::fail("cannot read field " + n + ": " + ok.error().message());
      r.*field = std::move(e);
      return {};
    });
  }

  template <class E>
  JsonFields& list(std::string name, std::vector<E> R::*field, JsonFields<E> element) {
    auto elem = std::make_shared<JsonFields<E>>(std::move(element));
    return add(name,
               [field, elem, n = name](R& r, const platform::JsonValue& v) -> tl::expected<void, platform::Error> {
                 if (v.kind == platform::JsonValue::Kind::null) {
                   (r.*field).clear();
                   return {};
                 }
                 if (v.kind != platform::JsonValue::Kind::array) return wrongKind(n, "an array", v);
                 std::vector<E> out;
                 out.reserve(v.items.size());
                 for (const auto& item : v.items) {
                   E e{};
                   if (auto ok = elem->apply(e, item); !ok) return ok;
                   out.push_back(std::move(e));
                 }
                 r.*field = std::move(out);
                 return {};
               });
  }

  // Applies an object (or null) to `rec` by the rules above.
  tl::expected<void, platform::Error> apply(R& rec, const platform::JsonValue& v) const {
    if (v.kind == platform::JsonValue::Kind::null) return {};
    if (v.kind != platform::JsonValue::Kind::object)
      return platform::fail("cannot read " + std::string(platform::kindName(v.kind)) + " as " + recordName_ +
                            ": expected an object");
    for (const auto& [key, value] : v.members) {
      const Field* f = find(key);
      if (!f) continue;
      if (auto ok = f->set(rec, value); !ok) return ok;
    }
    return {};
  }

  // The parse tree is wiped before it is freed: it may hold secrets that
  // must live on only in the record.
  tl::expected<R, platform::Error> decode(std::string_view text) const {
    auto doc = platform::parseFirstJsonValue(text);
    if (!doc) return tl::unexpected(doc.error());
    R rec{};
    auto ok = apply(rec, *doc);
    platform::wipeJson(*doc);
    if (!ok) return tl::unexpected(ok.error());
    return rec;
  }

 private:
  struct Field {
    std::string name;
    Setter set;
  };

  static tl::expected<void, platform::Error> wrongKind(const std::string& field, const char* want,
                                                       const platform::JsonValue& got) {
    return platform::fail("cannot read " + std::string(platform::kindName(got.kind)) + " into field " + field +
                          ": expected " + want);
  }

  const Field* find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.name == key) return &f;
    for (const auto& f : fields_)
      if (platform::equalFoldAscii(f.name, key)) return &f;
    return nullptr;
  }

  JsonFields& add(std::string name, Setter s) {
    fields_.push_back(Field{std::move(name), std::move(s)});
    return *this;
  }

  std::string recordName_;
  std::vector<Field> fields_;
};

}  // namespace utils
