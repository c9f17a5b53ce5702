// `-check` over a temporary directory, a fake clock and a scripted
// transport: the lines it prints, its exit status, and that it never
// shows a secret.

#include "manager/check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jov/service/offset.h"
#include "platform/time.h"
#include "support/fake_time.h"
#include "support/temp_dir.h"
#include "support/test_agent.h"

namespace {

using namespace std::chrono_literals;

// Both texts are distinctive enough that finding either one in the printed output can only mean it
// leaked.
const std::string kSecret = "very-secret-key-0123";
const std::string kProxyPassword = "proxy-pass-4567";

// 2026-12-15 10:00:00 UTC, and that moment as an HTTP date.
const platform::WallTime kNow =
    platform::WallTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15).time_since_epoch() + 10h);
// Has to name the same second as kNow, since it is the default answer's date and stands for a
// service whose clock agrees with this host's.
const std::string kNowDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// The defaults describe a healthy service. A 404 still counts as reached: the passing test leaves
// this status as it is and expects the connection line to say ok.
struct Answer {
  bool reached = true;
  long status = 404;
  std::string date = kNowDate;
  std::chrono::milliseconds takes{200};
};

// Answers once, taking `takes` of the fake clock; records what it was asked.
struct Probe {
  // The fixture owns this object and the transport only refers to it, so the recordings can still
  // be read after the check has destroyed its transport.
  Answer answer;
  std::vector<platform::HttpRequest> requests;
  std::vector<platform::HttpClientOptions> options;
};

class ScriptedTransport : public platform::HttpTransport {
 public:
  // Keeps references only, so the probe and the clock must outlive the transport; both are members
  // of the fixture.
  ScriptedTransport(Probe& probe, testsupport::FakeTime& time) : probe_(probe), time_(time) {}
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    probe_.requests.push_back(req);
    // The clock moves before either outcome is returned, so a caller that reads it around send
    // sees a round trip of `takes`, also for a failed connection.
    time_.advance(probe_.answer.takes);
    // The message is built from the requested URL, which lets a test see the full upload address
    // in the printed failure.
    if (!probe_.answer.reached) return platform::fail("GET " + req.url.text + ": Failed to connect");
    return platform::HttpResponse{probe_.answer.status, probe_.answer.date};
  }

 private:
  Probe& probe_;
  testsupport::FakeTime& time_;
};

// GoogleTest builds a new fixture for each test, so files, clock and recordings never carry over
// from one test to another. Within a test they do carry over from one run to the next.
class CheckTest : public ::testing::Test {
 protected:
  // Writes a complete configuration that passes. A test then overwrites or removes only the file
  // it is about, so a failure can be put down to that file.
  CheckTest() {
    dir.write("logs_config.xml",
              "<logs><common>sinks = file; path = logs/agent.log</common>"
              "<jov>sinks = file; path = logs/agent.log</jov>"
              "<wub>sinks = file; path = logs/agent.log</wub></logs>");
    // The secret sits in the default conf.json, so ordinary runs handle it too.
    dir.write("conf.json", R"({"InstanceId":"i-1","ProjectId":"p-1","AccessKey":"AK-1","SecretKey":")" + kSecret +
                               R"(","RegionId":"r-1"})");
    dir.write("conf_jov.json", R"({"Endpoint":"https://monitor.example:8443/"})");
    dir.write("conf_wub.json", R"({"Enable":false})");
  }

  // Only the printed lines are cleared here. The probe's recordings and the fake clock keep their
  // state, so a test with several runs sets the clock back itself where the time matters.
  int run() {
    lines.clear();
    manager::Outside outside{dir.path(),
                             dir.file("proc"),
                             dir.file("sys"),
                             time,
                             statfs,
                             1,
                             [this](const platform::HttpClientOptions& o) {
                               // A proxy is given when the client is made, not with each request,
                               // so the factory is the place to record it.
                               probe.options.push_back(o);
                               return std::make_unique<ScriptedTransport>(probe, time);
                             },
                             "",
                             {"0123abcd", "check-host"}};
    // Each view is copied into a string, so the lines stay valid after the callback has returned.
    return manager::runCheck(outside, dir.file(".tmp"), [this](std::string_view l) { lines.emplace_back(l); });
  }
  // Every line gets a closing newline. Searching for a text with a newline at its ends therefore
  // matches whole lines rather than parts of them.
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  testsupport::TempDir dir;
  testsupport::FakeTime time{kNow};
  testsupport::NoStatfs statfs;
  Probe probe;
  std::vector<std::string> lines;
};

TEST_F(CheckTest, GoodFilesAndAReachableServicePass) {
  EXPECT_EQ(run(), 0) << all();
  // An ASSERT, because the indexing below would run past the end of a shorter vector. More lines
  // than these are allowed.
  ASSERT_GE(lines.size(), 11u) << all();
  EXPECT_EQ(lines[0], "logs_config.xml: ok");
  EXPECT_EQ(lines[1], "conf.json: ok");
  EXPECT_EQ(lines[2], "conf_jov.json: ok");
  EXPECT_EQ(lines[3], "conf_wub.json: ok");
  EXPECT_EQ(lines[4], "Host roots: proc " + dir.file("proc") + ", sysfs " + dir.file("sys") + ", file systems /");
  // The project id comes from conf.json and the rest from the endpoint, whose trailing slash must
  // not be doubled in the joined address.
  EXPECT_EQ(lines[5], "Upload address: https://monitor.example:8443/V1.0/p-1/metric-data");
  EXPECT_EQ(lines[6], "Access key: from conf.json");
  EXPECT_EQ(lines[7], "Secret key: from conf.json");
  EXPECT_EQ(lines[8], "Upload offset: off");
  EXPECT_NE(lines[9].find("Connection: ok"), std::string::npos) << lines[9];
  EXPECT_NE(lines[9].find("TLS certificate verified"), std::string::npos) << lines[9];
  // rfind with position 0 can only match at the start, so comparing its result with 0 is a test
  // for a prefix. The tests below use the same idiom.
  EXPECT_EQ(lines[10].rfind("Clock: ok (", 0), 0u) << lines[10];
  // Nothing is uploaded: one GET without a body, over no proxy.
  ASSERT_EQ(probe.requests.size(), 1u);
  EXPECT_EQ(probe.requests[0].method, "GET");
  EXPECT_FALSE(probe.requests[0].body.has_value());
  EXPECT_FALSE(probe.options.at(0).proxy.has_value());
  // No log file was made.
  EXPECT_TRUE(dir.read("logs/agent.log").empty());
}

TEST_F(CheckTest, EachBrokenFileIsNamedWithItsReasonAndFails) {
  struct Case {
    std::string file, content, expected;
  };
  // The expected texts are prefixes; some stop before the parser's own detail, which is not
  // pinned. The contents fail in different ways: a number where a string belongs, truncated JSON,
  // valid JSON that is not an object, and a sink name that is not known.
  const std::vector<Case> cases = {
      {"conf.json", R"({"RegionId": 5})", "conf.json: Parsing general configuration file error: "},
      {"conf_jov.json", "{", "conf_jov.json: Parsing jov configuration file error: "},
      {"conf_wub.json", "[1]", "conf_wub.json: "},
      {"logs_config.xml", "<logs><common>sinks = nowhere</common></logs>", "logs_config.xml: the common channel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The good content is kept and written back at the end of the loop, so each case runs with
    // exactly one broken file.
    std::string good = dir.read(c.file);
    dir.write(c.file, c.content);
    EXPECT_NE(run(), 0);
    bool named = false;
    for (const auto& l : lines) named = named || l.rfind(c.expected, 0) == 0;
    EXPECT_TRUE(named) << all();
    dir.write(c.file, good);
  }
}

TEST_F(CheckTest, MissingConfJsonLeavesTheAddressUnknownAndTriesNoConnection) {
  // The upload address contains the project id, which only this file supplies. Without it there is
  // no address to try, hence the empty request list below.
  std::remove(dir.file("conf.json").c_str());
  EXPECT_NE(run(), 0);
  EXPECT_NE(all().find("conf.json: Loading general configuration file error: "), std::string::npos) << all();
  EXPECT_NE(all().find("Upload address: unknown"), std::string::npos) << all();
  EXPECT_TRUE(probe.requests.empty());
}

// The spool's directory is judged as the agent's start judges it, and a
// directory it would not take is left as it was.
TEST_F(CheckTest, TheSpoolDirectoryIsJudgedAndLeftAsItWas) {
  struct Case {
    std::string dir;  // "": none named, the temporary directory's
    mode_t mode;      // 0: missing
    int status;
    std::string line;
  };
  // A missing directory is reported as ok, and so is one open to its owner alone. The last case is
  // writable by everyone, and its sticky bit does not make it acceptable.
  const Case cases[] = {
      {"", 0, 0, "Spool: ok (" + dir.file(".tmp/spool") + ")"},
      {"spool-a", 0, 0, "Spool: ok (" + dir.file("spool-a") + ")"},
      {"spool-b", 0700, 0, "Spool: ok (" + dir.file("spool-b") + ")"},
      {"spool-c", 01777, 1, "Spool: off: open " + dir.file("spool-c") + ": others may write to it (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string path = dir.file(c.dir.empty() ? ".tmp/spool" : c.dir);
    if (c.mode != 0) {
      // The process's umask trims the mode of a newly created directory, so the exact bits, sticky
      // bit included, are set by a separate chmod.
      std::filesystem::create_directory(path);
      ::chmod(path.c_str(), c.mode);
    }
    // The default case still has a Spool object, only without a Dir in it.
    const std::string spool = c.dir.empty() ? "{}" : R"({"Dir":")" + c.dir + R"("})";
    dir.write("conf_jov.json", R"({"Endpoint":"https://monitor.example:8443/","Spool":)" + spool + "}");
    time.set(kNow);
    EXPECT_EQ(run(), c.status) << all();
    std::string said;
    for (const auto& l : lines)
      if (l.rfind("Spool: ", 0) == 0) said = l;
    EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
    struct stat st {};
    if (c.mode == 0) {
      // The path must still be absent after a run that reported it as ok: the judgement may not
      // create the directory.
      EXPECT_NE(::stat(path.c_str(), &st), 0) << "the check makes nothing";
    } else {
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type and keeps the permission, sticky and set-id bits, so a check
      // that tightened the mode would be caught.
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
}

TEST_F(CheckTest, AnUnreachableEndpointFails) {
  probe.answer.reached = false;
  EXPECT_NE(run(), 0);
  EXPECT_NE(all().find("Connection: failed: GET https://monitor.example:8443/V1.0/p-1/metric-data: Failed to connect"),
            std::string::npos)
      << all();
}

TEST_F(CheckTest, ClockOffsetsAreJudgedAgainstTheServicesWindow) {
  struct Case {
    std::string date;
    int status;
    std::string line;
  };
  // The 10:14:59 case follows the arithmetic pinned in the ClockOffset test. With a 200 ms round
  // trip the service's middle is 10:14:59.5 and ours 10:00:00.1, an offset of 899.4 s with an
  // uncertainty of 0.6 s. The true difference may thus reach 900 s, and a warning is expected.
  const std::vector<Case> cases = {
      {"Tue, 15 Dec 2026 10:00:05 GMT", 0, "Clock: ok ("},
      {"Tue, 15 Dec 2026 10:03:00 GMT", 0, "Clock: ok, but this host's clock is "},
      {"Tue, 15 Dec 2026 09:50:00 GMT", 0, "Clock: ok, but this host's clock is "},
      // Past the window either way: the service would refuse every upload.
      {"Tue, 15 Dec 2026 10:16:00 GMT", 1, "Clock: warning: this host's clock is "},
      {"Tue, 15 Dec 2026 09:44:00 GMT", 1, "Clock: warning: this host's clock is "},
      // Just inside the window, but not by more than the reading's error.
      {"Tue, 15 Dec 2026 10:14:59 GMT", 1, "Clock: warning: "},
      // No usable Date: the clock is not judged.
      {"", 0, "Clock: not checked: "},
      {"yesterday", 0, "Clock: not checked: "},
      // The older forms a server may still send are read like the first.
      {"Tuesday, 15-Dec-26 10:00:05 GMT", 0, "Clock: ok ("},
      {"Tue Dec 15 10:16:00 2026", 1, "Clock: warning: this host's clock is "},
      // A year no clock of today's can be in: failed, not left unjudged.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 1,
       "Clock: warning: the service's Date header: HTTP date in the year 9999, out of range; the service or this "
       "host has its clock far off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // Every run moves the clock on by 200 ms. Without this reset the tenth case would start 1.8 s
    // late, enough to upset the cases near the limit.
    time.set(kNow);
    probe.answer.date = c.date;
    EXPECT_EQ(run(), c.status) << all();
    ASSERT_FALSE(lines.empty());
    // The clock's verdict is the last line printed, whatever its outcome.
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
  }
}

TEST_F(CheckTest, TheServiceAheadOrBehindIsSaidTheRightWayRound) {
  probe.answer.date = "Tue, 15 Dec 2026 10:05:00 GMT";  // the service is ahead: our clock is behind
  run();
  // The line speaks of this host's clock, so a service that is ahead must read as "behind".
  // Swapping the two would send an operator to correct the clock in the wrong direction.
  EXPECT_NE(lines.back().find("behind the service's"), std::string::npos) << lines.back();
  time.set(kNow);
  probe.answer.date = "Tue, 15 Dec 2026 09:55:00 GMT";
  run();
  EXPECT_NE(lines.back().find("ahead of the service's"), std::string::npos) << lines.back();
}

TEST_F(CheckTest, TheUploadOffsetInUseIsPrinted) {
  // The expected value comes from the service's own function, fed with the host identity that
  // run() passes in and the access key from conf.json. The check has to use the same three inputs
  // to print the same seconds.
  const std::string autoLine =
      "Upload offset: " + std::to_string(service::autoUploadOffset("0123abcd", "check-host", "AK-1").count()) +
      " s (auto)";
  // The first member is pasted into the file as raw JSON, so the words carry their own quotes
  // while 12 stays a number.
  const std::pair<const char*, std::string> cases[] = {
      {R"("auto")", autoLine}, {"12", "Upload offset: 12 s (fixed)"}, {R"("off")", "Upload offset: off"}};
  for (const auto& [value, line] : cases) {
    dir.write("conf_jov.json",
              std::string(R"({"Endpoint":"https://monitor.example:8443/","UploadOffset":)") + value + "}");
    EXPECT_EQ(run(), 0) << all();
    EXPECT_NE(all().find(line + "\n"), std::string::npos) << all();
  }
}

TEST_F(CheckTest, AProxyIsUsedAndShownWithoutItsPassword) {
  dir.write("conf_jov.json", R"({"Endpoint":"https://monitor.example","Proxy":"http://user:)" + kProxyPassword +
                                 R"(@proxy.example:3128"})");
  EXPECT_EQ(run(), 0) << all();
  ASSERT_EQ(probe.options.size(), 1u);
  ASSERT_TRUE(probe.options[0].proxy.has_value());
  // The address handed to the client has the user and password taken out of it, and the printed
  // line shows the same short form.
  EXPECT_EQ(probe.options[0].proxy->address, "http://proxy.example:3128");
  EXPECT_NE(all().find("Proxy: http://proxy.example:3128"), std::string::npos) << all();
  EXPECT_NE(all().find("through the proxy"), std::string::npos) << all();
}

TEST_F(CheckTest, NoSecretIsEverPrinted) {
  dir.write("conf_jov.json", R"({"Endpoint":"https://monitor.example","Proxy":"http://user:)" + kProxyPassword +
                                 R"(@proxy.example:3128"})");
  // Every path: passing, refused connection, skewed clock, a broken file
  // beside the secret.
  run();
  probe.answer.reached = false;
  // run() clears the lines, so the output of the first run is saved before the second begins;
  // later outputs are appended to it.
  std::string out = all();
  run();
  out += all();
  // The secret stands in the same file as the faulty RegionId, so an error message that quoted the
  // file's content would be caught.
  dir.write("conf.json", R"({"SecretKey":")" + kSecret + R"(", "RegionId": 7})");
  run();
  out += all();
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_EQ(out.find(kProxyPassword), std::string::npos) << out;
}

// The keys' source as the agent would take it, under systemd's
// $CREDENTIALS_DIRECTORY: named for each key, never shown.
TEST_F(CheckTest, SaysWhereEachKeyComesFromButNeverTheKey) {
  const std::string accessKey = "AK-FROM-CREDENTIAL";
  dir.write("creds/access-key", accessKey + "\n");
  // The new value begins with kSecret, so the search for kSecret at the end also finds this one if
  // it is printed.
  dir.write("creds/secret-key", kSecret + "-rotated\n");
  // This conf.json has no keys, which leaves the credential files as their only source.
  dir.write("conf.json", R"({"InstanceId":"i-1","ProjectId":"p-1","RegionId":"r-1"})");
  ::setenv("CREDENTIALS_DIRECTORY", dir.file("creds").c_str(), 1);
  // The environment belongs to the whole process. Status and output are therefore saved and the
  // variable removed before anything is asserted, and the second run below goes without it.
  int withFiles = run();
  std::string out = all();
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(withFiles, 0) << out;
  // The newlines at both ends demand a line that holds the source and nothing more, so a key
  // printed after the path would fail here.
  EXPECT_NE(out.find("\nAccess key: from the credential file " + dir.file("creds/access-key") + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nSecret key: from the credential file " + dir.file("creds/secret-key") + "\n"),
            std::string::npos)
      << out;

  // Without the credentials the same conf.json has no keys: it fails, saying so.
  EXPECT_NE(run(), 0);
  EXPECT_NE(all().find("conf.json: No keys to sign uploads with: conf.json has no AccessKey and SecretKey"),
            std::string::npos)
      << all();
  out += all();
  EXPECT_EQ(out.find(accessKey), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
}

TEST(ClockOffset, CentresOnTheRoundTripAndTheDatesSecond) {
  using std::chrono::milliseconds;
  platform::WallTime t0 = kNow;
  // The server's second 10:00:00 covers [10:00:00, 10:00:01): its middle
  // against the middle of our 1 s round trip.
  auto c = manager::clockOffset(kNow, t0, t0 + 1s);
  // The offset is the middle of the service's second minus the middle of the exchange, 0.5 s - 0.5
  // s = 0. The uncertainty is half a second for the date's resolution plus half the round trip,
  // 0.5 s + 0.5 s.
  EXPECT_EQ(c.offset, milliseconds(0));
  EXPECT_EQ(c.uncertainty, milliseconds(1000));
  c = manager::clockOffset(kNow + 60s, t0, t0);
  // With no round trip the middle of ours is t0 itself: 60 s + 0.5 s - 0 s, and only the date's
  // half second remains uncertain.
  EXPECT_EQ(c.offset, milliseconds(60500));
  EXPECT_EQ(c.uncertainty, milliseconds(500));
  // Our clock stepped back during the exchange: no negative round trip.
  c = manager::clockOffset(kNow, t0, t0 - 5s);
  // Half of -5 s would make the uncertainty -2 s; counting the round trip as zero leaves the 500
  // ms.
  EXPECT_EQ(c.uncertainty, milliseconds(500));
}

TEST(ParseHttpDate, ReadsTheThreeFormsAndRefusesAnythingElse) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    // The current year is passed in rather than read from a clock, so the two-digit cases give the
    // same result whenever the test runs.
    int thisYear;
    std::int64_t epochSeconds;
  };
  // Read in 2026, 76 becomes 2076, exactly 50 years ahead, while 77 would be 51 ahead and becomes
  // 1977. Read in 2099, 00 becomes 2100, so the century is not simply copied from the current
  // year.
  const Case good[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 2026, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 2026, 784111777},
      {"Sun Nov  6 08:49:37 1994", 2026, 784111777},
      {"Tue Dec 15 10:00:00 2026", 2026, 1797328800},
      {"Tuesday, 15-Dec-26 10:00:00 GMT", 2026, 1797328800},
      // Two digits are read as the year within 50 years of this one.
      {"Wednesday, 01-Jan-76 00:00:00 GMT", 2026, 3345062400},
      {"Saturday, 01-Jan-77 00:00:00 GMT", 2026, 220924800},
      {"Friday, 01-Jan-00 00:00:00 GMT", 2099, 4102444800},
  };
  for (const auto& c : good) {
    auto d = platform::parseHttpDate(c.text, c.thisYear);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    auto t = platform::instantOf(*d);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(std::chrono::duration_cast<seconds>(t->time_since_epoch()).count(), c.epochSeconds) << c.text;
  }
  // Ties the two constants together: the clock tests above rely on kNowDate and kNow being the
  // same instant.
  EXPECT_EQ(*platform::instantOf(*platform::parseHttpDate(kNowDate, 2026)), kNow);
  // Near misses of the accepted forms: one form's weekday joined to another's date, a stray
  // trailing space, a wrong zone, or a day or time that does not exist. The parser itself refuses
  // 31 Feb and 24:00:00 rather than rolling them over.
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-1994 08:49:37 GMT", "Sun Nov 06 08:49:37 1994 ",
        "Sun Nov  6 08:49:37 94", "Sunday, 06 Nov 1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT",
        "Sonntag, 06-Nov-94 08:49:37 GMT", "Sunday, 06-Nov-9x 08:49:37 GMT", "Sun Xyz  6 08:49:37 1994",
        "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT", "Abc, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:61:37 GMT", "Sun Feb 30 08:49:37 1994"}) {
    EXPECT_FALSE(platform::parseHttpDate(bad, 2026).has_value()) << bad;
  }
  // Read, but outside what the clock can hold (a fuzzer found the overflow).
  for (const char* far : {"Sun, 06 Nov 0994 08:49:37 GMT", "Sun, 06 Nov 9999 08:49:37 GMT",
                          "Sun, 06 Nov 0000 08:49:37 GMT", "Sun Nov  6 08:49:37 2201"}) {
    // Parsing has to succeed here, because the range is judged by instantOf and not by the parser.
    // The year 2100 converts in the list above and 2201 does not, so the upper limit lies between
    // them.
    auto d = platform::parseHttpDate(far, 2026);
    ASSERT_TRUE(d.has_value()) << far;
    EXPECT_FALSE(platform::instantOf(*d).has_value()) << far;
  }
}

}  // namespace
