// logs_config.xml and the logger configuration language inside it. An
// input that starts with '<' is a whole logs_config.xml whose channel
// texts are then checked; any other input is one channel's text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "logs/logs.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzText(data, size);
  if (text.empty() || text.front() != '<') {
    (void)platform::checkLoggerConfig(text);
    return 0;
  }
  logs::LogsConfig config;
  (void)logs::decodeLogsConfig(text, config);
  for (const std::string* channel : {&config.CommonConfig, &config.JovConfig, &config.WubConfig}) {
    FUZZ_CHECK(channel->size() <= text.size(), "a channel text longer than the document");
    if (!channel->empty()) (void)platform::checkLoggerConfig(*channel);
  }
  return 0;
}
