#pragma once
// For tests of uploads: an HTTP transport that answers from a script and
// keeps every request it was given, and a catalogue of one metric.

#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "jov/model/upload.h"
#include "platform/error.h"
#include "platform/http.h"

namespace testsupport {

// Answers 201 once the script runs out.
class FakeTransport : public platform::HttpTransport {
 public:
  tl::expected<platform::HttpResponse, platform::Error> send(const platform::HttpRequest& req) override {
    if (whileSending) whileSending();
    std::lock_guard lock(mutex);
    sent.push_back(req);
    if (answers.empty()) return platform::HttpResponse{201};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::vector<platform::HttpRequest> sentRequests() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex;
  std::vector<platform::HttpRequest> sent;
  std::deque<tl::expected<platform::HttpResponse, platform::Error>> answers;
  // Runs at the start of every exchange, as other tasks may while an
  // upload is on the wire. Set it before anything sends.
  std::function<void()> whileSending;
};

// Knows "cpu_util" (a float in %) and nothing else.
class StaticCatalogue : public model::MetricCatalogue {
 public:
  std::string_view unitOf(std::string_view n) const override { return n == "cpu_util" ? "%" : ""; }
  std::string_view typeOf(std::string_view n) const override { return n == "cpu_util" ? "float" : ""; }
};

}  // namespace testsupport
