/*
 * Turns logs_config.xml into three log channels. Setup disables the channels and then runs
 * loadAppConfig, which fetches each text through its getter, builds a logger from it and installs
 * it. The getters meet in readText, which calls LoadConfig until a load has succeeded; loadMutex_
 * guards the texts and the loaded flag.
 */
#include "logs/logs.h"

#include "platform/files.h"
#include "platform/xml.h"

namespace logs {
namespace {

// Cuts everything up to the last colon, so a prefixed element such as x:common is matched as
// common.
std::string_view localName(std::string_view n) {
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Deepest element nesting accepted; the file nests two levels.
constexpr int kMaxXmlDepth = 256;

void applyChild(const platform::XmlChildElement& child, LogsConfig& out) {
  std::string_view name = localName(child.name);
  // An element that occurs twice keeps its last text, and an unknown name is passed over without
  // an error.
  if (name == "common") out.CommonConfig = child.text;
  else if (name == "wub") out.WubConfig = child.text;
  else if (name == "jov") out.JovConfig = child.text;
}

}  // namespace

void Channel::install(std::shared_ptr<platform::Logger> l) {
  if (!l) l = platform::disabledLogger();
  {
    std::lock_guard lock(keepMutex_);
    // Ownership is recorded before the pointer is published below, so no writer can reach a logger
    // that nothing keeps alive.
    keepAlive_.push_back(l);
  }
  target_.store(l.get(), std::memory_order_release);
}

tl::expected<void, platform::Error> decodeLogsConfig(std::string_view xml, LogsConfig& out) {
  auto read = platform::forEachRootChild(xml, kMaxXmlDepth,
                                         [&](const platform::XmlChildElement& child) { applyChild(child, out); });
  if (!read) return tl::unexpected(read.error());
  return {};
}

std::string Channels::readText(std::string LogsConfig::*field) {
  bool loaded;
  {
    std::lock_guard lock(loadMutex_);
    loaded = isLoaded_;
  }
  // Called with loadMutex_ released, because LoadConfig takes it too and one thread must not lock
  // a std::mutex twice.
  if (!loaded) LoadConfig();
  std::lock_guard lock(loadMutex_);
  return logsConfig_.*field;
}

void Channels::LoadConfig() {
  std::string path = directory_ + "/logs_config.xml";
  auto content = platform::readFile(path);
  if (!content) {
    platform::stdoutLine("Load logs_config.xml failed, error is: " + content.error().message() + ".");
    return;
  }
  std::lock_guard lock(loadMutex_);
  logsConfig_ = LogsConfig{};
  if (auto ok = decodeLogsConfig(*content, logsConfig_); !ok) {
    platform::stdoutLine("Parse logs_config.xml failed, error is: " + ok.error().message() + ".");
    return;
  }
  platform::stdoutLine("Load logs_config.xml success.");
  isLoaded_ = true;
}

std::string Channels::getCommonLog() { return readText(&LogsConfig::CommonConfig); }
std::string Channels::getJovLog() { return readText(&LogsConfig::JovConfig); }
std::string Channels::getWubLog() { return readText(&LogsConfig::WubConfig); }

void Channels::loadAppConfig() {
  struct Step {
    const char* name;
    std::string (Channels::*text)();
    Channel* slot;
  };
  const Step steps[] = {{"common", &Channels::getCommonLog, &common_},
                        {"jov", &Channels::getJovLog, &jov_},
                        {"wub", &Channels::getWubLog, &wub_}};
  for (const auto& s : steps) {
    auto built = platform::buildLogger(s.name, (this->*s.text)());
    if (!built) {
      platform::stderrLine(built.error().message());
      // If jov fails, common already has its new logger, while jov and wub keep what they had.
      return;
    }
    s.slot->install(*built);
  }
}

void Channels::Setup() {
  common_.install(nullptr);
  jov_.install(nullptr);
  wub_.install(nullptr);
  loadAppConfig();
}

}  // namespace logs
