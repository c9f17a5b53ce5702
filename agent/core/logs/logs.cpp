#include "logs/logs.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "logs/testing.h"
#include "platform/files.h"
#include "platform/xml.h"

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

std::string_view localName(std::string_view n) {
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Deepest element nesting accepted; the file nests two levels.
constexpr int kMaxXmlDepth = 256;

void applyChild(const platform::XmlChildElement& child, LogsConfig& out) {
  std::string_view name = localName(child.name);
  if (name == "common") out.CommonConfig = child.text;
  else if (name == "wub") out.WubConfig = child.text;
  else if (name == "jov") out.JovConfig = child.text;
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
  auto read = platform::forEachRootChild(xml, kMaxXmlDepth,
                                         [&](const platform::XmlChildElement& child) { applyChild(child, out); });
  if (!read) return tl::unexpected(read.error());
  return {};
}

void LoadConfig() {
  std::string path = platform::workingDirectory() + "/logs_config.xml";
  auto content = platform::readFile(path);
  if (!content) {
    platform::stdoutLine("Load logs_config.xml failed, error is: " + content.error().message + ".");
    return;
  }
  std::lock_guard lock(loadMutex);
  logsConfig = LogsConfig{};
  if (auto ok = decodeLogsConfig(*content, logsConfig); !ok) {
    platform::stdoutLine("Parse logs_config.xml failed, error is: " + ok.error().message() + ".");
    return;
  }
  platform::stdoutLine("Load logs_config.xml success.");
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
  const Step steps[] = {{"common", getCommonLog, &c.common}, {"jov", getJovLog, &c.jov}, {"wub", getWubLog, &c.wub}};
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
