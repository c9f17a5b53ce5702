/*
 * Follows a heartbeat record from its builder through ToJSON to the shared queue and the log.
 * Expected JSON is checked in two ways: parsed back, to look at keys, kinds and values one by one,
 * and as exact bytes, to fix spacing, order and escapes. The last test goes through a whole agent
 * instead of the bare builder, so the record there depends on configuration files written step by
 * step, and the order of those writes matters.
 */
#include "heartbeat/heartbeat.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "jov/config/config.h"
#include "platform/json.h"
#include "support/capture_logger.h"
#include "support/test_agent.h"

namespace {

using heartbeat::HBEntity;
using platform::JsonValue;

// The machine the tests run on, in the record's words. Tests run where they
// are built, so this is also the architecture the agent is built for.
std::string machineArch() {
  struct utsname u;
  if (::uname(&u) != 0) return "uname failed";
  // uname and the record name the same processor differently, for example x86_64 against amd64.
  // Several machine names can share one word: i386 and i686 both give 386.
  static const std::map<std::string, std::string> words = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"i386", "386"},    {"i686", "386"},        {"armv7l", "arm"},
      {"armv6l", "arm"},   {"ppc64le", "ppc64le"}, {"s390x", "s390x"}, {"riscv64", "riscv64"},
  };
  auto it = words.find(u.machine);
  // An unknown machine gives a text that no record holds, so the comparison fails and its message
  // names the machine to add.
  return it == words.end() ? std::string("unlisted machine ") + u.machine : it->second;
}

TEST(HeartBeatStatus, TableOfCodes) {
  // The extremes show that a code is compared at its full 64 bits. The low 32 bits of LLONG_MIN
  // are all zero, so a code cut down to 32 bits would become 0 and read as running.
  const std::vector<std::pair<heartbeat::StatusEnum, std::string>> cases = {
      {0, "running"},  {1, "stopped"},   {2, "upgrading"},       {3, "unknown"},
      {-1, "unknown"}, {100, "unknown"}, {LLONG_MIN, "unknown"}, {LLONG_MAX, "unknown"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(heartbeat::statusText(code), text) << code;
    // The builder has to give the same text as statusText for each code, including those outside
    // the known range.
    EXPECT_EQ(heartbeat::HBEntityBuilder("i", false).build(code, 0, "", "")->Status, text) << code;
  }
}

// Keeps the order in which the parser stored the members, so comparing the result with a list
// checks field order and also finds extra or missing keys.
std::vector<std::string> keys(const JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& [k, m] : v.members) out.push_back(k);
  return out;
}

// Returns a reference into v, so v must outlive the result. A missing key records a failure and
// returns a static empty value, which lets the caller's further checks run without a dangling
// reference.
const JsonValue& member(const JsonValue& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m;
  static const JsonValue none;
  ADD_FAILURE() << "no member " << key;
  return none;
}

TEST(HeartBeatJson, KeysInFieldOrderNested) {
  auto e = heartbeat::HBEntityBuilder("inst-1", true).build(heartbeat::StatusStopped, 1700000000000, "", "");
  std::string text = heartbeat::ToJSON(*e);
  auto doc = platform::parseFirstJsonValue(text);
  ASSERT_TRUE(doc) << text;
  ASSERT_EQ(doc->kind, JsonValue::Kind::object);
  EXPECT_EQ(keys(*doc), (std::vector<std::string>{"instance_id", "status", "time", "meta_data"}));
  EXPECT_EQ(member(*doc, "instance_id").text, "inst-1");
  EXPECT_EQ(member(*doc, "status").text, "stopped");
  EXPECT_EQ(member(*doc, "status").kind, JsonValue::Kind::string);
  EXPECT_EQ(member(*doc, "time").kind, JsonValue::Kind::number);
  // The digits are compared as text, so a time written with an exponent or a fraction would fail
  // even if its value were equal.
  EXPECT_EQ(member(*doc, "time").text, "1700000000000");

  const JsonValue& meta = member(*doc, "meta_data");
  ASSERT_EQ(meta.kind, JsonValue::Kind::object);
  EXPECT_EQ(keys(meta), (std::vector<std::string>{"version", "os_name", "os_arch", "WUB", "JOV"}));
  EXPECT_EQ(member(meta, "version").text, "1.0.0");
  EXPECT_EQ(member(meta, "os_name").text, "linux");
  EXPECT_EQ(member(meta, "os_arch").text, machineArch());
  for (const char* service : {"WUB", "JOV"}) {
    const JsonValue& s = member(meta, service);
    ASSERT_EQ(s.kind, JsonValue::Kind::object) << service;
    EXPECT_EQ(keys(s), (std::vector<std::string>{"enable", "detail"})) << service;
    EXPECT_EQ(member(s, "enable").kind, JsonValue::Kind::boolean) << service;
    EXPECT_EQ(member(s, "detail").kind, JsonValue::Kind::string) << service;
    EXPECT_EQ(member(s, "detail").text, "") << service;
  }
  // The builder's flag reaches only the WUB entry; JOV stays off although that flag is true.
  EXPECT_TRUE(member(member(meta, "WUB"), "enable").boolean);
  EXPECT_FALSE(member(member(meta, "JOV"), "enable").boolean);
  // The parsed checks above would accept added spaces; this one fixes the bytes.
  EXPECT_EQ(text, R"({"instance_id":"inst-1","status":"stopped","time":1700000000000,"meta_data":{"version":"1.0.0",)"
                  R"("os_name":"linux","os_arch":")" +
                      machineArch() + R"(","WUB":{"enable":true,"detail":""},"JOV":{"enable":false,"detail":""}}})");
}

TEST(HeartBeatJson, TextsAreEscapedAndDetailsKept) {
  // The id holds a quote, a backslash and a newline, which must come back unchanged after writing
  // and parsing. The details add a control byte and a byte that is not valid UTF-8.
  auto e = heartbeat::HBEntityBuilder("a\"b\\c\nd", false).build(heartbeat::StatusRunning, -5000, "w\x01", "j\xff");
  std::string text = heartbeat::ToJSON(*e);
  auto doc = platform::parseFirstJsonValue(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(member(*doc, "instance_id").text, "a\"b\\c\nd");
  EXPECT_EQ(member(*doc, "time").text, "-5000");
  const JsonValue& meta = member(*doc, "meta_data");
  EXPECT_EQ(member(member(meta, "WUB"), "detail").text, "w\x01");
  // An invalid byte is replaced, never thrown on.
  EXPECT_NE(member(member(meta, "JOV"), "detail").text.find('j'), std::string::npos);
}

// The record's exact bytes for texts a JSON writer may treat differently:
// markup characters and line separators stay as they are, the short
// escapes are used where JSON has them, and each broken UTF-8 sequence
// becomes one raw U+FFFD.
TEST(HeartBeatJson, ExactBytesOfOddTexts) {
  // The number of replacements follows how far a sequence was valid. C0 can never start one, so C0
  // AF gives two. ED A0 80 encodes a surrogate and fails at its second byte, giving three. E2 82
  // at the end is a valid start cut short and gives one. In E2 28 A1 the bracket survives between
  // two replacements. The byte 7F is not escaped. The literal with the zero byte needs its length
  // 4, and "a\xff" is split from "b" because b would count as a hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\xe2\x80\xa8|\xe2\x80\xa9"},
      {"\b\f\n\r\t\"\\/", "\\b\\f\\n\\r\\t\\\"\\\\/"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\xe2\x28\xa1", "\xef\xbf\xbd(\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"end\xe2\x82", "end\xef\xbf\xbd"},
      {"\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac"},
  };
  for (const auto& [in, out] : cases) {
    auto e = heartbeat::HBEntityBuilder(in, false).build(heartbeat::StatusRunning, 0, "", "");
    std::string text = heartbeat::ToJSON(*e);
    // Cutting before the status key leaves only the id, so the comparison does not depend on the
    // rest of the record.
    EXPECT_EQ(text.substr(0, text.find(",\"status\"")), "{\"instance_id\":\"" + out + "\"") << in;
  }
  // Times are written as whole 64-bit integers. LLONG_MAX is 9223372036854775807, which a double
  // cannot hold exactly, so a detour through floating point would change the digits.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{LLONG_MIN}, std::int64_t{LLONG_MAX}}) {
    std::string text = heartbeat::ToJSON(*heartbeat::HBEntityBuilder("", false).build(0, t, "", ""));
    EXPECT_NE(text.find(",\"time\":" + std::to_string(t) + ",\"meta_data\":"), std::string::npos) << text;
  }
}

TEST(HeartBeatQueue, OneSharedQueueOfCapacityOne) {
  auto& q = heartbeat::GetchHeartBeat();
  EXPECT_EQ(&q, &heartbeat::GetchHeartBeat());
  EXPECT_EQ(q.capacity(), 1u);
  auto e = heartbeat::HBEntityBuilder("", false).build(1, 0, "", "");
  ASSERT_TRUE(q.tryPost(e));
  // A full queue refuses the second post at once instead of waiting or replacing the first.
  EXPECT_FALSE(q.tryPost(e));
  EXPECT_EQ(q.take(), e);
}

TEST(HeartBeatReport, WritesTheJsonAtInfo) {
  testsupport::CaptureLogger log;
  auto e = heartbeat::HBEntityBuilder("i", false).build(2, 3000, "", "");
  heartbeat::reportHeartBeat(*e, log);
  // Comparing the whole list also proves that nothing else was logged.
  EXPECT_EQ(log.lines(), (std::vector<testsupport::LogLine>{{platform::LogLevel::info, heartbeat::ToJSON(*e)}}));
}

// A configuration loads once per agent, so the whole story is told in one
// test: log shipping unavailable first, then available.
TEST(NewHBEntity, FollowsTheConfiguration) {
  testsupport::TestAgent t;
  testsupport::TempDir& dir = t.dir;
  testsupport::CapturedChannels& channels = t.logs;
  dir.write("conf.json", R"({"InstanceId":"host-42","AccessKey":"ak","SecretKey":"sk"})");
  dir.write("conf_jov.json", R"({"Endpoint":"http://127.0.0.1:1"})");

  // The metrics service switched on by an update never shows in the record.
  t.agent.jovConfig().get()->Enable.store(true);

  // conf_wub.json does not exist yet. The record is still built, with log shipping off, and the
  // reason goes to the wub channel as two lines.
  auto without = t.agent.newHeartBeat(heartbeat::StatusUpgrading, 1000, "", "");
  EXPECT_EQ(without->InstanceId, "host-42");
  EXPECT_EQ(without->Status, "upgrading");
  EXPECT_EQ(without->TimeStamp, 1000);
  EXPECT_FALSE(without->MetaData.WUB.Enable);
  EXPECT_FALSE(without->MetaData.JOV.Enable);
  EXPECT_EQ(without->MetaData.WUB.Detail, "");
  EXPECT_EQ(without->MetaData.JOV.Detail, "");
  auto wubLines = channels.wub->texts();
  ASSERT_EQ(wubLines.size(), 2u);
  EXPECT_EQ(wubLines[0].rfind("Open wub configuration file error: ", 0), 0u);
  EXPECT_EQ(wubLines[1], "No config file found, please check if conf.json is missing.");

  dir.write("conf_wub.json", R"({"Enable":false,"Groups":[]})");
  // The earlier failure was not kept: building another record tries the file again. WUB then shows
  // as on although the file says "Enable":false, so the flag tells that the configuration loaded
  // and not what its Enable field holds.
  auto with = t.agent.newHeartBeat(heartbeat::StatusStopped, 2000, "wd", "jd");
  EXPECT_EQ(with->Status, "stopped");
  EXPECT_TRUE(with->MetaData.WUB.Enable);
  EXPECT_FALSE(with->MetaData.JOV.Enable);
  EXPECT_EQ(with->MetaData.WUB.Detail, "wd");
  EXPECT_EQ(with->MetaData.JOV.Detail, "jd");
  EXPECT_EQ(with->MetaData.Version, "1.0.0");
  EXPECT_EQ(with->MetaData.OSName, "linux");
  EXPECT_EQ(with->MetaData.OSArch, machineArch());
}

}  // namespace
