#include "logs/logs.h"

#include <pugixml.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace logs {
namespace {

struct Channels {
  std::atomic<platform::Logger*> common{platform::disabledLogger().get()};
  std::atomic<platform::Logger*> jov{platform::disabledLogger().get()};
  std::atomic<platform::Logger*> wub{platform::disabledLogger().get()};
  std::mutex keepMutex;
  // Loggers once installed are never destroyed: another thread may still
  // hold a reference obtained from an accessor.
  std::vector<std::shared_ptr<platform::Logger>> keepAlive;

  void install(std::atomic<platform::Logger*>& slot, std::shared_ptr<platform::Logger> l) {
    {
      std::lock_guard lock(keepMutex);
      keepAlive.push_back(l);
    }
    slot.store(l.get(), std::memory_order_release);
  }
};

Channels& channels() {
  static auto* c = new Channels;
  return *c;
}

// Module state: the decoded file and whether it has loaded.
LogsConfig logsConfig;
bool isLoaded = false;
std::mutex loadMutex;

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Deepest element nesting accepted; the file nests two levels.
constexpr int kMaxXmlDepth = 256;

// Offset just past the end tag of the first root element, or npos when
// the input ends first. Only tags, comments, CDATA, processing
// instructions and declarations are recognised; the real decoding is left
// to the XML library. When an element opens deeper than kMaxXmlDepth,
// `tooDeepAt` is set to the offset of its tag and npos is returned.
std::size_t endOfFirstRoot(std::string_view s, std::size_t& tooDeepAt) {
  tooDeepAt = std::string_view::npos;
  int depth = 0;
  bool seenRoot = false;
  std::size_t i = 0;
  auto skipPast = [&](std::string_view token) {
    auto p = s.find(token, i);
    i = p == std::string_view::npos ? s.size() : p + token.size();
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      i += 4;
      skipPast("-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i += 9;
      skipPast("]]>");
    } else if (s.compare(i, 2, "<?") == 0) {
      i += 2;
      skipPast("?>");
    } else if (s.compare(i, 2, "<!") == 0) {
      // DOCTYPE, possibly with an internal subset in brackets.
      int brackets = 0;
      for (i += 2; i < s.size(); ++i) {
        if (s[i] == '[') ++brackets;
        else if (s[i] == ']') --brackets;
        else if (s[i] == '>' && brackets <= 0) break;
      }
      ++i;
    } else {
      bool closing = i + 1 < s.size() && s[i + 1] == '/';
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= s.size()) return std::string_view::npos;
      bool selfClosing = !closing && s[j - 1] == '/';
      if (closing) {
        --depth;
      } else if (!selfClosing && ++depth > kMaxXmlDepth) {
        tooDeepAt = i;
        return std::string_view::npos;
      }
      if (!closing) seenRoot = true;
      i = j + 1;
      if (seenRoot && depth <= 0) return i;
    }
  }
  return std::string_view::npos;
}

std::string ownText(const pugi::xml_node& n) {
  std::string text;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  return text;
}

void applyChild(const pugi::xml_node& child, LogsConfig& out) {
  if (child.type() != pugi::node_element) return;
  std::string_view name = localName(child.name());
  if (name == "common") out.CommonConfig = ownText(child);
  else if (name == "wub") out.WubConfig = ownText(child);
  else if (name == "jov") out.JovConfig = ownText(child);
}

std::string readText(std::string LogsConfig::*field) {
  bool loaded;
  {
    std::lock_guard lock(loadMutex);
    loaded = isLoaded;
  }
  if (!loaded) LoadConfig();
  std::lock_guard lock(loadMutex);
  return logsConfig.*field;
}

}  // namespace

platform::Logger& logger() { return *channels().common.load(std::memory_order_acquire); }
platform::Logger& jovLogger() { return *channels().jov.load(std::memory_order_acquire); }
platform::Logger& wubLogger() { return *channels().wub.load(std::memory_order_acquire); }

tl::expected<void, platform::Error> decodeLogsConfig(std::string_view xml, LogsConfig& out) {
  std::size_t tooDeepAt;
  std::size_t end = endOfFirstRoot(xml, tooDeepAt);
  bool tooDeep = tooDeepAt != std::string_view::npos;
  // Too deep: only the part before the offending tag is decoded, which
  // fails as cut short and keeps what was complete before it.
  if (tooDeep) end = tooDeepAt;
  std::string_view doc = end == std::string_view::npos ? xml : xml.substr(0, end);
  pugi::xml_document d;
  unsigned opts = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = d.load_buffer(doc.data(), doc.size(), opts, pugi::encoding_utf8);
  pugi::xml_node root = d.document_element();
  if (!r || tooDeep) {
    // Keep what was complete before the failure: every child of the root
    // that already has a following sibling.
    if (root) {
      for (auto c = root.first_child(); c && c.next_sibling(); c = c.next_sibling()) applyChild(c, out);
    }
    if (tooDeep)
      return platform::fail("elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels at offset " +
                            std::to_string(tooDeepAt));
    return platform::fail(std::string(r.description()) + " at offset " + std::to_string(r.offset));
  }
  if (!root) return platform::fail(std::string("no root element found"));
  for (auto c = root.first_child(); c; c = c.next_sibling()) applyChild(c, out);
  return {};
}

void LoadConfig() {
  std::string path = platform::workingDirectory() + "/logs_config.xml";
  auto content = platform::readFile(path);
  if (!content) {
    std::printf("Load logs_config.xml failed, error is: %s.\n", content.error().message.c_str());
    std::fflush(stdout);
    return;
  }
  std::lock_guard lock(loadMutex);
  logsConfig = LogsConfig{};
  if (auto ok = decodeLogsConfig(*content, logsConfig); !ok) {
    std::printf("Parse logs_config.xml failed, error is: %s.\n", ok.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("Load logs_config.xml success.\n");
  std::fflush(stdout);
  isLoaded = true;
}

std::string getCommonLog() { return readText(&LogsConfig::CommonConfig); }
std::string getJovLog() { return readText(&LogsConfig::JovConfig); }
std::string getWubLog() { return readText(&LogsConfig::WubConfig); }

void loadAppConfig() {
  struct Step {
    const char* name;
    std::string (*text)();
    std::atomic<platform::Logger*>* slot;
  };
  Channels& c = channels();
  const Step steps[] = {{"common", getCommonLog, &c.common},
                        {"jov", getJovLog, &c.jov},
                        {"wub", getWubLog, &c.wub}};
  for (const auto& s : steps) {
    auto built = platform::buildLogger(s.name, s.text());
    if (!built) {
      platform::stderrLine(built.error().message());
      return;
    }
    c.install(*s.slot, *built);
  }
}

void Setup() {
  Channels& c = channels();
  c.install(c.common, platform::disabledLogger());
  c.install(c.jov, platform::disabledLogger());
  c.install(c.wub, platform::disabledLogger());
  loadAppConfig();
}

namespace testing {
void setChannels(std::shared_ptr<platform::Logger> common, std::shared_ptr<platform::Logger> jov,
                 std::shared_ptr<platform::Logger> wub) {
  Channels& c = channels();
  c.install(c.common, common ? common : platform::disabledLogger());
  c.install(c.jov, jov ? jov : platform::disabledLogger());
  c.install(c.wub, wub ? wub : platform::disabledLogger());
}
void resetLoadState() {
  std::lock_guard lock(loadMutex);
  logsConfig = LogsConfig{};
  isLoaded = false;
}
}  // namespace testing

}  // namespace logs
