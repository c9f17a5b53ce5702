// Secret pages: locked, out of core dumps, guarded, wiped; the readers
// that put the secret key there without a copy anywhere else.
#include "platform/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/sanitizer.h"
#include "support/temp_dir.h"
#include "utils/config.h"
#include "utils/json_fields.h"

namespace {

using platform::SecretText;

// The sanitizers turn mlock into a call that does nothing.
constexpr bool kSanitized = platform::kAddressSanitizer || platform::kThreadSanitizer;

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string vmFlagsAt(const void* p) {
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = addr >= lo && addr < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(SecretText, WholePagesLockedAndLeftOutOfDumps) {
  SecretText t("a secret");
  const std::size_t page = platform::pageSize();
  EXPECT_EQ(page, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % page, 0u);
  EXPECT_EQ(t.capacity() % page, 0u);
  std::string flags = vmFlagsAt(t.data());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  if (platform::secretPagesLocked() && !kSanitized) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
  // Grown past a page: the new pages are the same kind.
  t.append(std::string(3 * page, 'x'));
  EXPECT_EQ(t.size(), 3 * page + 8);
  EXPECT_EQ(t.view().substr(0, 8), "a secret");
  EXPECT_NE(vmFlagsAt(t.data() + t.size() - 1).find(" dd"), std::string::npos);
}

TEST(SecretTextDeathTest, GuardPagesStopOverruns) {
  SecretText t("x");
  EXPECT_DEATH(
      {
        volatile const char* p = t.data();
        (void)p[t.capacity()];
      },
      "");
  EXPECT_DEATH(
      {
        volatile const char* p = t.data();
        (void)p[-1];
      },
      "");
}

TEST(SecretTextDeathTest, PagesGivenBackAreWipedAndServeTheNextTextStillGuarded) {
  // Up to 8 are kept: taking 8 first leaves none over from other tests.
  std::vector<SecretText> hold;
  for (int i = 0; i < 8; ++i) hold.push_back(SecretText::withCapacity(1));
  const char* pages = nullptr;
  {
    SecretText t("a secret");
    pages = t.data();
  }
  EXPECT_EQ(platform::keptSecretMappings(), 1u);
  SecretText next = SecretText::withCapacity(1);
  ASSERT_EQ(next.data(), pages);
  EXPECT_EQ(platform::keptSecretMappings(), 0u);
  EXPECT_EQ(std::string(next.data(), next.capacity()), std::string(next.capacity(), '\0'));
  std::string flags = vmFlagsAt(next.data());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  if (platform::secretPagesLocked() && !kSanitized) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
  EXPECT_DEATH(
      {
        volatile const char* p = next.data();
        (void)p[next.capacity()];
      },
      "");
}

TEST(SecretText, CopiesMovesAndWipes) {
  SecretText a("key-1");
  SecretText b = a;
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(b, "key-1");
  SecretText c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(c, "key-1");
  c = c.view().substr(4);  // from its own pages
  EXPECT_EQ(c, "1");
  c.append(c.view());
  EXPECT_EQ(c, "11");
  b.wipe();
  EXPECT_EQ(b.view(), std::string(5, '\0'));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(SecretText().view(), "");
}

TEST(ReadSecretFile, ReadsTheWholeFileIntoSecretPagesUnderTheReadersRules) {
  testsupport::TempDir d;
  std::string big(3 * platform::pageSize() + 17, 's');
  for (const std::string& content : {std::string("{\"SecretKey\":\"k\"}"), std::string(), big}) {
    auto r = platform::readSecretFile(d.write("conf.json", content));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->view(), content);
    if (!r->empty()) {
      EXPECT_NE(vmFlagsAt(r->data()).find(" dd"), std::string::npos);
    }
  }
  auto tooBig = platform::readSecretFile(d.write("big", big), 100);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "read " + d.file("big") + ": larger than 100 bytes");
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
  auto fifo = platform::readSecretFile(d.file("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + d.file("fifo") + ": is a FIFO");
}

struct LiftCase {
  const char* name;
  std::string json;
  std::optional<std::string> lifted;  // the value taken out
};

// The key is taken out of the text, which then reads blanks in its place,
// and the record gets exactly what the plain rules would give it.
TEST(LiftSecretKey, TakesTheValueOutAndDecodesAsThePlainRulesDo) {
  const std::vector<LiftCase> cases = {
      {"plain", R"({"AccessKey":"ak","SecretKey":"s3cr3t"})", "s3cr3t"},
      {"any_case", R"({"secretkey":"a","SECRETKEY":"b"})", "b"},
      {"later_wins_null_keeps", R"({"SecretKey":"first","SecretKey":null})", "first"},
      {"escapes", R"({"SecretKey":"q\"b\\s\/\u00e9\ud83d\ude42\n"})", "q\"b\\s/\xc3\xa9\xf0\x9f\x99\x82\n"},
      {"escaped_key", R"({"Secret\u004bey":"k"})", "k"},
      {"nested_is_not_top_level", R"({"x":{"SecretKey":"inner"},"y":["SecretKey","z"]})", std::nullopt},
      {"utf8", "{\"SecretKey\":\"gr\xc3\xbc\xc3\x9f\"}", "gr\xc3\xbc\xc3\x9f"},
      {"wrong_kind", R"({"SecretKey":5})", std::nullopt},
      {"empty", R"({"SecretKey":""})", ""},
      {"whitespace_everywhere", " \n{ \"SecretKey\" :\t\"k\" , \"a\" : [ 1 , { } ] } trailing", "k"},
  };
  auto plain = utils::JsonFields<utils::GeneralConfig>("GeneralConfig")
                   .text("AccessKey", &utils::GeneralConfig::AccessKey)
                   .secret("SecretKey", &utils::GeneralConfig::SecretKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretText work(c.json);
    auto lifted = platform::liftTopLevelStrings(
        work, [](std::string_view k) { return k.size() == 9 && (k[0] == 's' || k[0] == 'S'); });
    ASSERT_EQ(lifted.has_value(), c.lifted.has_value());
    if (lifted) {
      EXPECT_EQ(lifted->view(), *c.lifted);
      // Nothing of the value is left in the text.
      if (!c.lifted->empty()) {
        EXPECT_EQ(work.view().find(*c.lifted), std::string::npos);
      }
    }
    auto viaLift = utils::decodeGeneralConfig(c.json);
    auto direct = plain.decode(c.json);
    ASSERT_EQ(viaLift.has_value(), direct.has_value());
    if (direct) {
      EXPECT_EQ(viaLift->SecretKey.view(), direct->SecretKey.view());
    }
  }
}

// Faults inside the secret's string fail the decoding as before, without
// the parser ever reading what came before the fault.
TEST(LiftSecretKey, AFaultInsideTheValueStillFailsAndHidesIt) {
  for (const std::string& json :
       {std::string("{\"SecretKey\":\"s3cr3t\x01\"}"), std::string("{\"SecretKey\":\"s3cr3t\\q\"}"),
        std::string("{\"SecretKey\":\"s3cr3t\xff\"}"), std::string("{\"SecretKey\":\"s3cr3t\\ud800\"}"),
        std::string("{\"SecretKey\":\"s3cr3t")}) {
    SecretText work(json);
    (void)platform::liftTopLevelStrings(work, [](std::string_view) { return true; });
    EXPECT_EQ(work.view().find("s3cr3t"), std::string::npos) << json;
    EXPECT_FALSE(utils::decodeGeneralConfig(json)) << json;
    EXPECT_FALSE(platform::parseFirstJsonValue(json)) << json;
  }
}

}  // namespace
