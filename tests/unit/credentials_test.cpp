// The keys from credential files beside conf.json: which source wins, what
// fails and how it is named, and rotation before the next upload (by the
// files' stamps, or by the service refusing the keys in use). No key ever
// shows in a log line.

#include "utils/credentials.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jov/config/config.h"
#include "jov/service/reporter.h"
#include "support/capture_logger.h"
#include "support/fake_time.h"
#include "support/fake_transport.h"
#include "support/reporter_rig.h"
#include "support/temp_dir.h"
#include "utils/config.h"
#include "utils/signer.h"

namespace {

using testsupport::CapturedChannels;
using testsupport::FakeTime;
using testsupport::TempDir;
using utils::KeySource;

const std::string kConfAccess = "CONFACCESSKEY";
const std::string kConfSecret = "conf-secret-key-0001";
const std::string kFileAccess = "FILEACCESSKEY";
const std::string kFileSecret = "file-secret-key-0002";

std::string confJson(bool withKeys) {
  std::string keys = withKeys ? R"("AccessKey":")" + kConfAccess + R"(","SecretKey":")" + kConfSecret + R"(",)" : "";
  return R"({"InstanceId":"i-1","ProjectId":"p",)" + keys + R"("RegionId":"r"})";
}

struct Rig {
  TempDir dir;
  FakeTime time{testsupport::utcTime(2026, 12, 15, 10, 0, 0)};
  CapturedChannels logs;
  std::string creds = dir.file("creds");
  utils::GeneralConfigFile file{dir.path(), *logs.common, time, creds};

  std::string all() const {
    std::string out;
    for (const auto& t : logs.common->texts()) out += t + "\n";
    return out;
  }
  // The keys in use, and where from.
  std::string access() const { return file.loaded()->AccessKey; }
  std::string secret() const { return std::string(file.loaded()->SecretKey.view()); }
};

// Writes `content` into `path` in place: same inode, and with `keepTime`
// the modification time it had, so that only its bytes tell it changed.
void overwriteInPlace(const std::string& path, const std::string& content, bool keepTime) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  std::fclose(f);
  if (keepTime) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

}  // namespace

// Which keys load, from where, and what the log says, by what conf.json
// and the credential directory hold.
TEST(Credentials, RulesBySource) {
  struct Case {
    const char* name;
    bool confKeys;
    std::optional<std::string> accessFile, secretFile;  // none: no such file
    // Loads with these keys from there; or fails with a reason starting so.
    std::string access, secret;
    KeySource from;
    std::string failure;
    std::string infoLine;  // a line the load must log, "" for none
  };
  const std::string dir = "<creds>";
  const std::vector<Case> cases = {
      {"only_files", false, kFileAccess + "\n", kFileSecret + "\n", kFileAccess, kFileSecret, KeySource::credential, "",
       ""},
      {"only_files_no_newline_and_crlf", false, kFileAccess, kFileSecret + "\r\n", kFileAccess, kFileSecret,
       KeySource::credential, "", ""},
      {"only_conf_json", true, std::nullopt, std::nullopt, kConfAccess, kConfSecret, KeySource::confJson, "", ""},
      {"both_files_win", true, kFileAccess + "\n", kFileSecret + "\n", kFileAccess, kFileSecret, KeySource::credential,
       "", "conf.json holds keys and so does <creds>; the credential files access-key and secret-key are used"},
      {"secret_file_missing", true, kFileAccess, std::nullopt, "", "", KeySource::confJson,
       "credential file <creds>/secret-key is missing (access-key is there; the keys need both)", ""},
      {"access_file_missing", false, std::nullopt, kFileSecret, "", "", KeySource::confJson,
       "credential file <creds>/access-key is missing (secret-key is there; the keys need both)", ""},
      {"access_file_empty", true, "", kFileSecret, "", "", KeySource::confJson,
       "credential file <creds>/access-key is empty", ""},
      {"secret_file_only_a_newline", false, kFileAccess, "\n", "", "", KeySource::confJson,
       "credential file <creds>/secret-key is empty", ""},
      {"secret_with_two_lines", false, kFileAccess, kFileSecret + "\nmore\n", "", "", KeySource::confJson,
       "credential file <creds>/secret-key holds a line break or another control character within the key", ""},
      {"no_key_anywhere", false, std::nullopt, std::nullopt, "", "", KeySource::confJson,
       "No keys to sign uploads with: conf.json has no AccessKey and SecretKey, and <creds> holds no credential "
       "files access-key and secret-key",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.dir.write("conf.json", confJson(c.confKeys));
    rig.dir.write("creds/.keep", "");
    if (c.accessFile) rig.dir.write("creds/access-key", *c.accessFile);
    if (c.secretFile) rig.dir.write("creds/secret-key", *c.secretFile);
    auto named = [&](std::string text) {
      for (auto at = text.find(dir); at != std::string::npos; at = text.find(dir))
        text.replace(at, dir.size(), rig.creds);
      return text;
    };

    auto r = rig.file.read();
    if (c.failure.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ((*r)->AccessKey, c.access);
      EXPECT_EQ((*r)->SecretKey, c.secret);
      EXPECT_EQ((*r)->KeysFrom, c.from);
      EXPECT_EQ((*r)->InstanceId, "i-1");
      if (!c.infoLine.empty()) {
        EXPECT_EQ(rig.logs.common->count(named(c.infoLine)), 1u) << rig.all();
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), named(c.failure));
      // Logged as it is, the file named.
      EXPECT_EQ(rig.logs.common->count(named(c.failure)), 1u) << rig.all();
    }
    const std::string out = rig.all();
    for (const auto& key : {kConfAccess, kConfSecret, kFileAccess, kFileSecret})
      EXPECT_EQ(out.find(key), std::string::npos) << out;
  }
}

// At start a broken credential directory is waited for as conf.json is:
// the same reason and retry lines every 5 s until it is mended.
TEST(Credentials, StartWaitsUntilTheFilesAreUsable) {
  Rig rig;
  rig.dir.write("conf.json", confJson(false));
  rig.dir.write("creds/access-key", kFileAccess);
  std::thread loader([&] { rig.file.load(); });
  while (rig.time.sleeps().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rig.dir.write("creds/secret-key", kFileSecret);
  loader.join();
  EXPECT_EQ(rig.secret(), kFileSecret);
  const std::string reason =
      "credential file " + rig.creds + "/secret-key is missing (access-key is there; the keys need both)";
  EXPECT_GE(rig.logs.common->count(reason), 2u) << rig.all();
  EXPECT_EQ(rig.logs.common->count("Init common config file error is " + reason), rig.time.sleeps().size());
  for (auto s : rig.time.sleeps()) EXPECT_EQ(s, std::chrono::seconds(5));
}

// A running agent follows the files before each upload: a changed stamp
// (new inode, size or time) brings the new keys; an unchanged one costs no
// read; a 401/403 has them read whatever the stamps; a file that breaks
// leaves the keys in use.
TEST(Credentials, RotationWithoutRestart) {
  Rig rig;
  rig.dir.write("conf.json", confJson(true));
  rig.dir.write("creds/access-key", kFileAccess + "\n");
  rig.dir.write("creds/secret-key", kFileSecret + "\n");
  rig.file.load();
  ASSERT_EQ(rig.secret(), kFileSecret);
  auto loaded = rig.file.loaded();

  // Nothing changed: the same record.
  rig.file.followCredentials();
  EXPECT_EQ(rig.file.loaded(), loaded);

  // A new file renamed over the old one, as a mounted Secret rotates.
  rig.dir.write("creds/secret-key.new", "file-secret-key-0003\n");
  ASSERT_EQ(std::rename(rig.dir.file("creds/secret-key.new").c_str(), rig.dir.file("creds/secret-key").c_str()), 0);
  rig.file.followCredentials();
  EXPECT_EQ(rig.secret(), "file-secret-key-0003");
  EXPECT_EQ(rig.access(), kFileAccess);
  EXPECT_EQ(rig.file.loaded()->InstanceId, "i-1");  // the rest of conf.json stays
  EXPECT_EQ(
      rig.logs.common->count("New keys from the credential files in " + rig.creds + "; they sign from the next upload"),
      1u)
      << rig.all();

  // Changed in place to the same size with its old time: the stamps cannot
  // tell, so the keys stay ...
  overwriteInPlace(rig.dir.file("creds/secret-key"), "file-secret-key-0004\n", true);
  rig.file.followCredentials();
  EXPECT_EQ(rig.secret(), "file-secret-key-0003");
  // ... until the service refuses them: then the files are read again.
  rig.file.keysRefused();
  rig.file.followCredentials();
  EXPECT_EQ(rig.secret(), "file-secret-key-0004");
  EXPECT_EQ(rig.logs.common->count("New keys from the credential files in " + rig.creds +
                                   " after the service refused the keys in use; they sign from the next upload"),
            1u)
      << rig.all();
  // A refusal with nothing new changes nothing and says nothing.
  const auto lines = rig.logs.common->texts().size();
  rig.file.keysRefused();
  rig.file.followCredentials();
  EXPECT_EQ(rig.secret(), "file-secret-key-0004");
  EXPECT_EQ(rig.logs.common->texts().size(), lines);

  // Emptied: an error naming the file, once; the keys in use stay.
  rig.dir.write("creds/access-key", "");
  rig.file.followCredentials();
  rig.file.followCredentials();
  EXPECT_EQ(rig.access(), kFileAccess);
  EXPECT_EQ(rig.logs.common->count("Reading the credential files failed; the keys in use stay: credential file " +
                                   rig.creds + "/access-key is empty"),
            1u)
      << rig.all();
  // Both gone: the keys in use stay, conf.json's are not taken back.
  std::remove(rig.dir.file("creds/access-key").c_str());
  std::remove(rig.dir.file("creds/secret-key").c_str());
  rig.file.followCredentials();
  EXPECT_EQ(rig.access(), kFileAccess);
  EXPECT_EQ(rig.secret(), "file-secret-key-0004");

  const std::string out = rig.all();
  for (const auto& key : {kConfAccess, kConfSecret, kFileAccess, kFileSecret, std::string("file-secret-key-0003"),
                          std::string("file-secret-key-0004")})
    EXPECT_EQ(out.find(key), std::string::npos) << out;
}

// Without a credential directory nothing is looked at, and conf.json
// without both keys does not load.
TEST(Credentials, WithoutADirectoryConfJsonMustHoldBothKeys) {
  TempDir dir;
  FakeTime time;
  CapturedChannels logs;
  utils::GeneralConfigFile file(dir.path(), *logs.common, time, "");
  dir.write("conf.json", R"({"InstanceId":"i-1","AccessKey":"AK"})");
  auto r = file.read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "No keys to sign uploads with: conf.json has no SecretKey, and $CREDENTIALS_DIRECTORY is not set (systemd "
            "sets it for a unit with LoadCredential= or LoadCredentialEncrypted=)");
  dir.write("conf.json", R"({"InstanceId":"i-1","AccessKey":"AK","SecretKey":"SK"})");
  r = file.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->KeysFrom, KeySource::confJson);
}

// Through the reporter task: each upload is signed with the keys of that
// moment. A rotated file signs the very next upload; a file changed in
// place unnoticed signs the upload after the one the service refused.
TEST(Credentials, EachUploadIsSignedWithTheKeysOfTheMoment) {
  Rig rig;
  rig.dir.write("conf.json", confJson(false));
  rig.dir.write("conf_jov.json", testsupport::jovJson("http://127.0.0.1:9"));
  rig.dir.write("creds/access-key", "AK-ONE\n");
  rig.dir.write("creds/secret-key", "secret-one\n");
  rig.file.load();
  jov::config::JovConfigFile jov(rig.dir.path(), *rig.logs.jov, rig.time);
  jov.load();
  testsupport::FakeTransport transport;
  testsupport::StaticCatalogue catalogue;
  service::Reporter reporter(rig.file, jov, testsupport::clientsThrough(transport), rig.time, catalogue, *rig.logs.jov);
  model::SampleQueue queue{10};
  auto upload = [&](std::int64_t t, long status) {
    transport.answers.emplace_back(platform::HttpResponse{status});
    queue.post(testsupport::sampleAt(t));
    reporter.step(queue);
  };
  // Whether request `i` carries a valid signature by these keys.
  auto signedWith = [&](std::size_t i, const std::string& access, const std::string& secret) {
    const platform::HttpRequest req = transport.sentRequests().at(i);
    platform::HttpRequest copy;
    copy.method = req.method;
    copy.url = req.url;
    copy.body = req.body;
    for (const auto& e : req.header.entries()) {
      if (e.name == "Authorization") continue;
      for (const auto& v : e.values) copy.header.add(e.name, v);
    }
    utils::GeneralConfig keys;
    keys.AccessKey = access;
    keys.SecretKey = secret;
    keys.RegionId = "r";
    auto auth = utils::NewSigner("JOV", keys).GetAuthorization(&copy);
    return auth && *auth == req.header.get("Authorization");
  };

  upload(60000, 201);
  EXPECT_TRUE(signedWith(0, "AK-ONE", "secret-one"));

  rig.dir.write("creds/access-key.new", "AK-TWO\n");
  rig.dir.write("creds/secret-key.new", "secret-two\n");
  ASSERT_EQ(std::rename(rig.dir.file("creds/access-key.new").c_str(), rig.dir.file("creds/access-key").c_str()), 0);
  ASSERT_EQ(std::rename(rig.dir.file("creds/secret-key.new").c_str(), rig.dir.file("creds/secret-key").c_str()), 0);
  upload(120000, 201);
  EXPECT_TRUE(signedWith(1, "AK-TWO", "secret-two"));

  overwriteInPlace(rig.dir.file("creds/secret-key"), "secret-thr\n", true);
  upload(180000, 401);
  EXPECT_TRUE(signedWith(2, "AK-TWO", "secret-two"));
  upload(240000, 201);
  EXPECT_TRUE(signedWith(3, "AK-TWO", "secret-thr"));
  ASSERT_EQ(transport.sentRequests().size(), 4u);
}

// Rotation followed before uploads while hangups reload conf.json: every
// reader sees one whole record, and the last rotation is the one in use.
TEST(Credentials, FollowingAndReloadingAtOnceKeepOneWholeRecord) {
  Rig rig;
  rig.dir.write("conf.json", confJson(false));
  rig.dir.write("creds/access-key", kFileAccess);
  rig.dir.write("creds/secret-key", "rotated-000");
  rig.file.load();
  constexpr int kRotations = 100;
  std::thread rotating([&] {
    for (int i = 1; i <= kRotations; ++i) {
      char secret[16];
      std::snprintf(secret, sizeof secret, "rotated-%03d", i);
      rig.dir.write("creds/secret-key", secret);
      rig.file.followCredentials();
    }
  });
  std::thread reloading([&] {
    for (int i = 0; i < kRotations; ++i) ASSERT_TRUE(rig.file.reload().has_value());
  });
  for (int i = 0; i < 1000; ++i) {
    auto record = rig.file.loaded();
    ASSERT_EQ(record->AccessKey, kFileAccess);
    ASSERT_EQ(record->SecretKey.view().substr(0, 8), "rotated-");
    ASSERT_EQ(record->InstanceId, "i-1");
  }
  rotating.join();
  reloading.join();
  rig.file.followCredentials();
  EXPECT_EQ(rig.secret(), "rotated-100");
}
