// Compiled as a file of agent/core: each case includes one third-party
// package's header and must be refused by the core include path. With
// -DCONTROL it includes only platform and core headers (and tl/expected,
// which core may use) and must compile, so the refusals come from the
// include path and not from anything else in this file.
#include <tl/expected.hpp>

#include "heartbeat/heartbeat.h"
#include "platform/crypto.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/xml.h"
#include "utils/signer.h"

#if defined(CASE_SPDLOG)
#include <spdlog/spdlog.h>
#elif defined(CASE_FMT)
#include <fmt/format.h>
#elif defined(CASE_CURL)
#include <curl/curl.h>
#elif defined(CASE_OPENSSL)
#include <openssl/evp.h>
#elif defined(CASE_NLOHMANN)
#include "nlohmann/json.hpp"
#elif defined(CASE_PUGIXML)
#include <pugixml.hpp>
#elif !defined(CONTROL)
#error "pick a case"
#endif

int main() {
  tl::expected<int, platform::Error> ok = 0;
  return *ok;
}
