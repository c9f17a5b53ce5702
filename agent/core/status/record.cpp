/*
 * Converts a Record to JSON and back, and renders it as lines of text for a person. toJson() and
 * parseRecord() mirror each other, so a key or a value's form must change in both. Parsing goes
 * through Reader, which notes the first fault and carries on with placeholder values;
 * parseRecord() checks for a fault once at the end and then discards the record. factsOf() reduces
 * a record to the inputs of the state rules, and utcText() supplies the times in the text lines.
 */
#include "status/record.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "platform/format.h"
#include "platform/json.h"
#include "platform/json_writer.h"

namespace status {
namespace {

using platform::JsonObjectWriter;
using platform::JsonValue;

// The names parseRecord() accepts come from these two tables. A state or reason missing here could
// still be written by toJson(), but the whole record would then be refused on reading.
constexpr State kStates[] = {State::starting, State::ok, State::degraded, State::failing, State::stopping};
constexpr Reason kReasons[] = {Reason::accepted,     Reason::nameResolution, Reason::connection,  Reason::tls,
                               Reason::timeout,      Reason::transport,      Reason::clientError, Reason::serverError,
                               Reason::clockProblem, Reason::otherStatus};

// Writes null instead of leaving the key out, because Reader::optionalInteger() takes null as none
// but a missing key as a fault.
void optionalTime(JsonObjectWriter& w, std::string_view key, const std::optional<std::int64_t>& t) {
  if (t) w.integer(key, *t);
  else w.null(key);
}

void writeUpload(JsonObjectWriter& w, std::string_view key, const std::optional<UploadEnd>& u) {
  if (!u) {
    w.null(key);
    return;
  }
  w.beginObject(key)
      .integer("time", u->time)
      .integer("collect_time", u->collectTime)
      .boolean("replay", u->replay)
      .integer("status", u->status)
      .string("reason", reasonName(u->reason))
      .string("detail", u->detail)
      .endObject();
}

void writeCounts(JsonObjectWriter& w, std::string_view key, const Counts& c) {
  w.beginObject(key)
      .integer("collected", static_cast<std::int64_t>(c.collected))
      .integer("uploaded", static_cast<std::int64_t>(c.uploaded))
      .integer("failed", static_cast<std::int64_t>(c.failed))
      .integer("spooled", static_cast<std::int64_t>(c.spooled))
      .integer("replayed", static_cast<std::int64_t>(c.replayed))
      .integer("dropped", static_cast<std::int64_t>(c.dropped))
      .endObject();
}

// ---- Reading ----------------------------------------------------------------

const JsonValue* member(const JsonValue& object, std::string_view key) {
  // The first member with the key wins if it occurs twice. The pointer leads into the document,
  // which must outlive it.
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Typed access to the members of a parsed object. A getter that fails records the fault and
// returns a placeholder such as 0 or false, so callers can read on without checking each value,
// but must look at the fault string before they use the result. That string belongs to the caller
// and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string& fault) : fault_(fault) {}

  // A null result means either an allowed null or a fault; the fault string tells them apart. A
  // missing key is a fault even when `nullable` is set.
  const JsonValue* object(const JsonValue& in, std::string_view key, bool nullable) {
    const JsonValue* v = member(in, key);
    if (v && v->kind == JsonValue::Kind::object) return v;
    if (nullable && v && v->kind == JsonValue::Kind::null) return nullptr;
    fail(key, "an object");
    return nullptr;
  }
  std::int64_t integer(const JsonValue& in, std::string_view key) {
    const JsonValue* v = member(in, key);
    std::int64_t n = 0;
    if (v && v->kind == JsonValue::Kind::number) {
      const char* end = v->text.data() + v->text.size();
      auto [ptr, ec] = std::from_chars(v->text.data(), end, n);
      // The whole text must be consumed: for 12.5, from_chars stops at the point and the value is
      // refused. A number beyond 64 bits sets ec and is refused too.
      if (ec == std::errc() && ptr == end) return n;
    }
    fail(key, "an integer");
    return 0;
  }
  std::uint64_t count(const JsonValue& in, std::string_view key) {
    std::int64_t n = integer(in, key);
    // If integer() has already failed, its 0 passes this test and the first fault stands.
    if (n >= 0) return static_cast<std::uint64_t>(n);
    fail(key, "a count");
    return 0;
  }
  std::optional<std::int64_t> optionalInteger(const JsonValue& in, std::string_view key) {
    const JsonValue* v = member(in, key);
    if (v && v->kind == JsonValue::Kind::null) return std::nullopt;
    return integer(in, key);
  }
  std::string text(const JsonValue& in, std::string_view key) {
    const JsonValue* v = member(in, key);
    if (v && v->kind == JsonValue::Kind::string) return v->text;
    fail(key, "a string");
    return {};
  }
  bool boolean(const JsonValue& in, std::string_view key) {
    const JsonValue* v = member(in, key);
    if (v && v->kind == JsonValue::Kind::boolean) return v->boolean;
    fail(key, "true or false");
    return false;
  }
  // One of `values`, by the name `nameOf` gives it.
  template <class E, std::size_t N>
  E named(const JsonValue& in, std::string_view key, const E (&values)[N], std::string_view (*nameOf)(E)) {
    std::string t = text(in, key);
    for (E value : values) {
      if (nameOf(value) == t) return value;
    }
    // Reached for an unknown name, and also when text() failed, in which case the earlier fault is
    // kept. values[0] is just a placeholder.
    fail(key, "a known name");
    return values[0];
  }
  std::optional<UploadEnd> upload(const JsonValue& in, std::string_view key) {
    const JsonValue* u = object(in, key, true);
    if (!u) return std::nullopt;
    // The values are matched to UploadEnd's fields by position, so their order must follow the
    // struct. Braces also evaluate left to right, so the earliest bad member is the one reported.
    return UploadEnd{integer(*u, "time"),
                     integer(*u, "collect_time"),
                     boolean(*u, "replay"),
                     static_cast<long>(integer(*u, "status")),
                     named(*u, "reason", kReasons, reasonName),
                     text(*u, "detail")};
  }
  Counts counts(const JsonValue& in, std::string_view key) {
    const JsonValue* c = object(in, key, false);
    if (!c) return {};
    // All six fields share one type, so reordering Counts without this list would swap figures
    // with no compile error.
    return Counts{count(*c, "collected"), count(*c, "uploaded"), count(*c, "failed"),
                  count(*c, "spooled"),   count(*c, "replayed"), count(*c, "dropped")};
  }

 private:
  void fail(std::string_view key, std::string_view what) {
    // Keeps the first fault only. parseRecord() puts "the record's " in front, which gives, for
    // example: the record's "pid" is not an integer.
    if (fault_.empty()) fault_ = platform::formatRuntime("\"%s\" is not %s", key, what);
  }
  std::string& fault_;
};

std::string ago(std::int64_t now, std::int64_t then) {
  std::int64_t diff = 0;
  // `then` may come from a file and hold any 64-bit value; a plain subtraction that overflows
  // would be undefined behaviour.
  if (__builtin_sub_overflow(now, then, &diff)) return "at an impossible time";
  std::int64_t s = diff / 1000;
  // Division cuts toward zero: 2,500 ms gives "2 s ago", and a time up to 999 ms ahead still reads
  // "0 s ago", which hides small clock differences. At 1,500 ms ahead, s is -1 and the text says
  // "in the future".
  return s >= 0 ? platform::formatRuntime("%d s ago", static_cast<long long>(s)) : std::string("in the future");
}

std::string uploadText(const UploadEnd& u) {
  std::string what = u.status != 0 ? platform::formatRuntime("status %d (%s)", u.status, reasonName(u.reason))
                                   : platform::formatRuntime("no response (%s): %s", reasonName(u.reason), u.detail);
  return what + (u.replay ? ", a spooled sample collected at " : ", the sample collected at ") + utcText(u.collectTime);
}

}  // namespace

// `now` is passed on but does not move the ten-minute window: those counts stand as they were when
// the record was built, however old it is. Accepted replays count as successes, while failed
// replays are not in `failed`. A missing spool and an empty one both give 0.
Facts factsOf(const Record& r, std::int64_t now) {
  Facts f;
  f.now = now;
  f.started = r.startTime;
  f.lastCollection = r.lastCollection;
  f.firstAttempt = r.firstAttempt;
  f.lastSuccess = r.lastSuccess;
  f.latestRunFailed = r.latestRunFailed;
  f.failedRecently = r.lastTenMinutes.failed;
  f.succeededRecently = r.lastTenMinutes.uploaded + r.lastTenMinutes.replayed;
  f.droppedRecently = r.lastTenMinutes.dropped;
  f.spooled = r.spool ? r.spool->entries : 0;
  return f;
}

std::string toJson(const Record& r) {
  JsonObjectWriter w(platform::JsonStringStyle::minimal);
  w.string("version", r.version)
      .integer("pid", r.pid)
      .integer("start_time", r.startTime)
      .integer("write_time", r.writeTime)
      .string("state", stateName(r.state));
  optionalTime(w, "last_collection_time", r.lastCollection);
  optionalTime(w, "first_upload_time", r.firstAttempt);
  writeUpload(w, "last_upload", r.lastUpload);
  optionalTime(w, "last_success_time", r.lastSuccess);
  writeUpload(w, "last_failure", r.lastFailure);
  writeCounts(w, "last_hour", r.lastHour);
  writeCounts(w, "last_10_minutes", r.lastTenMinutes);
  w.boolean("latest_run_failed", r.latestRunFailed);
  if (r.spool) {
    w.beginObject("spool")
        .integer("entries", static_cast<std::int64_t>(r.spool->entries))
        .integer("bytes", static_cast<std::int64_t>(r.spool->bytes));
    optionalTime(w, "oldest_age_seconds", r.spool->oldestAgeSeconds);
    w.endObject();
  } else {
    w.null("spool");
  }
  if (r.proxy) w.string("proxy", *r.proxy);
  else w.null("proxy");
  if (r.lastReload) {
    w.beginObject("last_reload")
        .integer("time", r.lastReload->time)
        .string("result", r.lastReload->ok ? "ok" : "failed")
        .string("detail", r.lastReload->detail)
        .endObject();
  } else {
    w.null("last_reload");
  }
  // This and the handshakes are left out when not set. A null would not do, since parseRecord()
  // takes a key that is present as a promise of a real value.
  if (r.uploadOffsetSeconds) w.integer("upload_offset_seconds", *r.uploadOffsetSeconds);
  if (r.handshakes) {
    w.beginObject("handshakes")
        .integer("full", static_cast<std::int64_t>(r.handshakes->full))
        .integer("resumed", static_cast<std::int64_t>(r.handshakes->resumed))
        .endObject();
  }
  return std::move(w).finish() + "\n";
}

tl::expected<Record, platform::Error> parseRecord(std::string_view text) {
  auto doc = platform::parseFirstJsonValue(text);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->kind != JsonValue::Kind::object) return platform::fail("the record is not a JSON object");
  std::string fault;
  Reader in(fault);
  const JsonValue& d = *doc;
  Record r;
  r.version = in.text(d, "version");
  r.pid = in.integer(d, "pid");
  r.startTime = in.integer(d, "start_time");
  r.writeTime = in.integer(d, "write_time");
  r.state = in.named(d, "state", kStates, stateName);
  r.lastCollection = in.optionalInteger(d, "last_collection_time");
  r.firstAttempt = in.optionalInteger(d, "first_upload_time");
  r.lastUpload = in.upload(d, "last_upload");
  r.lastSuccess = in.optionalInteger(d, "last_success_time");
  r.lastFailure = in.upload(d, "last_failure");
  r.lastHour = in.counts(d, "last_hour");
  r.lastTenMinutes = in.counts(d, "last_10_minutes");
  r.latestRunFailed = in.boolean(d, "latest_run_failed");
  if (const JsonValue* s = in.object(d, "spool", true)) {
    r.spool = SpoolView{in.count(*s, "entries"), in.count(*s, "bytes"), in.optionalInteger(*s, "oldest_age_seconds")};
  }
  // Unlike the spool or the last reload, a missing proxy key is accepted and read as no proxy.
  if (const JsonValue* p = member(d, "proxy"); p && p->kind != JsonValue::Kind::null) r.proxy = in.text(d, "proxy");
  if (const JsonValue* l = in.object(d, "last_reload", true)) {
    // Any text other than "ok" is read as a failed reload.
    r.lastReload = Reload{in.integer(*l, "time"), in.text(*l, "result") == "ok", in.text(*l, "detail")};
  }
  if (member(d, "upload_offset_seconds")) r.uploadOffsetSeconds = in.integer(d, "upload_offset_seconds");
  if (member(d, "handshakes")) {
    if (const JsonValue* h = in.object(d, "handshakes", false)) {
      r.handshakes = Handshakes{in.count(*h, "full"), in.count(*h, "resumed")};
    }
  }
  // Must come before the return: after a fault, some fields of r hold placeholders that look like
  // real zeros.
  if (!fault.empty()) return platform::fail("the record's " + fault);
  return r;
}

// `now` sets the ages of the last success and failure only. The spool's age and the hour's counts
// are shown as of the record's writing.
std::vector<std::string> summary(const Record& r, std::int64_t now) {
  std::vector<std::string> out;
  out.push_back(platform::formatRuntime("agent %s, process %d, up since %s", r.version, static_cast<long long>(r.pid),
                                        utcText(r.startTime)));
  out.push_back(r.lastSuccess ? "last success: " + utcText(*r.lastSuccess) + " (" + ago(now, *r.lastSuccess) + ")"
                              : std::string("last success: none yet"));
  out.push_back(r.lastFailure ? "last failure: " + utcText(r.lastFailure->time) + " (" + ago(now, r.lastFailure->time) +
                                    "): " + uploadText(*r.lastFailure)
                              : std::string("last failure: none"));
  if (!r.spool) {
    out.emplace_back("spool: off");
  } else {
    std::string oldest =
        r.spool->oldestAgeSeconds
            ? platform::formatRuntime(", oldest %d s", static_cast<long long>(*r.spool->oldestAgeSeconds))
            : std::string();
    out.push_back(platform::formatRuntime("spool: %d entries, %d bytes%s", r.spool->entries, r.spool->bytes, oldest));
  }
  const Counts& h = r.lastHour;
  out.push_back(
      platform::formatRuntime("last hour: %d collected, %d uploaded, %d failed, %d spooled, %d replayed, %d dropped",
                              h.collected, h.uploaded, h.failed, h.spooled, h.replayed, h.dropped));
  if (r.proxy) out.push_back("proxy: " + *r.proxy);
  if (r.uploadOffsetSeconds) {
    out.push_back(platform::formatRuntime("upload offset: second %d of the minute",
                                          static_cast<long long>(*r.uploadOffsetSeconds)));
  }
  if (r.handshakes) {
    out.push_back(
        platform::formatRuntime("TLS handshakes: %d full, %d resumed", r.handshakes->full, r.handshakes->resumed));
  }
  if (r.lastReload) {
    out.push_back("last reload: " + utcText(r.lastReload->time) + ": " + (r.lastReload->ok ? "ok" : "failed") +
                  (r.lastReload->detail.empty() ? "" : " (" + r.lastReload->detail + ")"));
  }
  return out;
}

std::string utcText(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so threads do not share a buffer as with gmtime. It
  // returns null when the year does not fit an int, which a damaged record could cause.
  if (!::gmtime_r(&t, &tm)) return "(a time out of range)";
  // A four-digit year makes 23 characters. The longest year an int allows, with its sign, makes
  // 30, so the text and its end mark still fit.
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

}  // namespace status
