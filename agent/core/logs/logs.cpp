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

// A channel as its users hold it: one object for the life of the
// process, writing to whichever logger is installed at the moment.
class ChannelLogger final : public platform::Logger {
 public:
  bool shouldLog(platform::LogLevel level) const override { return target().shouldLog(level); }
  void write(platform::LogLevel level, std::string_view message) override { target().write(level, message); }
  void flush() override { target().flush(); }

  void install(std::shared_ptr<platform::Logger> l) {
    {
      std::lock_guard lock(keepMutex_);
      keepAlive_.push_back(l);
    }
    target_.store(l.get(), std::memory_order_release);
  }

 private:
  platform::Logger& target() const { return *target_.load(std::memory_order_acquire); }

  std::atomic<platform::Logger*> target_{platform::disabledLogger().get()};
  std::mutex keepMutex_;
  // Loggers once installed are never destroyed: another thread may still
  // be writing through one it read a moment ago.
  std::vector<std::shared_ptr<platform::Logger>> keepAlive_;
};

struct Channels {
  ChannelLogger common, jov, wub;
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

platform::Logger& logger() { return channels().common; }
platform::Logger& jovLogger() { return channels().jov; }
platform::Logger& wubLogger() { return channels().wub; }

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
    std::printf("Load logs_config.xml failed, error is: %s.\n", content.error().message().c_str());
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
    ChannelLogger* slot;
  };
  Channels& c = channels();
  const Step steps[] = {{"common", getCommonLog, &c.common}, {"jov", getJovLog, &c.jov}, {"wub", getWubLog, &c.wub}};
  for (const auto& s : steps) {
    auto built = platform::buildLogger(s.name, s.text());
    if (!built) {
      platform::stderrLine(built.error().message());
      return;
    }
    s.slot->install(*built);
  }
}

void Setup() {
  Channels& c = channels();
  c.common.install(platform::disabledLogger());
  c.jov.install(platform::disabledLogger());
  c.wub.install(platform::disabledLogger());
  loadAppConfig();
}

namespace testing {
void setChannels(std::shared_ptr<platform::Logger> common, std::shared_ptr<platform::Logger> jov,
                 std::shared_ptr<platform::Logger> wub) {
  Channels& c = channels();
  c.common.install(common ? common : platform::disabledLogger());
  c.jov.install(jov ? jov : platform::disabledLogger());
  c.wub.install(wub ? wub : platform::disabledLogger());
}
void resetLoadState() {
  std::lock_guard lock(loadMutex);
  logsConfig = LogsConfig{};
  isLoaded = false;
}
}  // namespace testing

}  // namespace logs
