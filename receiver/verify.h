#pragma once
// The receiver's checks of one upload: the signature, then the body form.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http.h"
#include "utils/config.h"

namespace receiver {

struct Record {
  std::int64_t collectTime = 0;
  std::int64_t ttl = 0;
  std::string instance;
  std::string metric;
  double value = 0;
  std::string unit;
  std::string type;
};

struct Verdict {
  int status = 201;    // 201, 400 or 401
  std::string reason;  // why it was refused
  std::vector<Record> records;
};

// `req` is the request as received (URL rebuilt from the Host header and
// the request target). `now` bounds the accepted "x-sdk-date" skew.
Verdict checkUpload(const platform::HttpRequest& req, const utils::GeneralConfig& keys, platform::WallTime now,
                    std::chrono::seconds maxSkew);

}  // namespace receiver
