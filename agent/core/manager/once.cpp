#include "manager/once.h"

#include <string>

#include "jov/model/upload.h"
#include "platform/log.h"

namespace manager {

void logToStandardError(logs::Channels& channels) {
  // Written at once: the process ends as soon as the bodies are out.
  constexpr std::string_view kConfig = "sinks = stderr; level = info; mode = sync";
  const std::pair<const char*, logs::Channel*> slots[] = {
      {"common", &channels.logger()}, {"jov", &channels.jovLogger()}, {"wub", &channels.wubLogger()}};
  for (const auto& [name, channel] : slots) {
    auto built = platform::buildLogger(name, kConfig);
    // A stderr logger cannot fail to build; were it to, the channel stays
    // silent rather than reach standard output.
    channel->install(built ? *built : nullptr);
  }
}

int runOnce(utils::GeneralConfigFile& generalFile, jov::JovService& metrics,
            const std::function<void(std::string_view body)>& body,
            const std::function<void(std::string_view line)>& problem) {
  auto general = generalFile.loadOnce();
  if (!general) {
    problem("conf.json did not load: " + general.error().message());
    return 1;
  }
  auto samples = metrics.collectOnce();
  if (!samples) {
    problem(samples.error().message());
    return 1;
  }
  int status = 0;
  for (const auto& sample : *samples) {
    auto text = model::uploadBody(model::DefaultCatalogue(), (*general)->InstanceId, *sample, false);
    if (!text) {
      problem("a sample could not be encoded: " + text.error().message());
      status = 1;
      continue;
    }
    // The reporter sends no empty list either.
    if (!*text) continue;
    body(**text);
  }
  return status;
}

}  // namespace manager
