#pragma once
// `-once`: one collection now, without waiting for second 0, and each
// sample's upload body exactly as it would be posted, one JSON array a
// line. Nothing is uploaded and no endpoint is needed; only conf.json is
// read (for the instance id the records carry).

#include <functional>
#include <string_view>

#include "jov/jov.h"
#include "logs/logs.h"
#include "utils/config.h"

namespace manager {

// Points the three channels at standard error, so that standard output
// carries nothing but what the caller prints.
void logToStandardError(logs::Channels& channels);

// Loads conf.json once (no retry), runs one collection and hands every
// body to `body`; reasons for failing go to `problem`. Returns the exit
// status: 0 when every sample was collected and printed.
int runOnce(utils::GeneralConfigFile& general, jov::JovService& metrics,
            const std::function<void(std::string_view body)>& body,
            const std::function<void(std::string_view line)>& problem);

}  // namespace manager
