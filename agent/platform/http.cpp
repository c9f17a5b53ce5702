#include "platform/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/escape.h"
#include "platform/text.h"

namespace platform {
namespace {

bool safeHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The response body is not used; a little is read so that the connection
// can be reused, a large one is cut short.
constexpr std::size_t kMaxDiscardedBody = std::size_t{64} * 1024;

using Steady = std::chrono::steady_clock;

struct Exchange {
  std::chrono::milliseconds bodyBudget{0};
  long status = 0;  // of the final response, once its status line is in
  Steady::time_point statusAt;
  std::size_t discarded = 0;
};

bool pastBudget(const Exchange& ex) { return ex.status > 0 && Steady::now() - ex.statusAt > ex.bodyBudget; }

// "HTTP/1.1 201 Created" -> 201; 0 for anything else.
long statusOf(std::string_view line) {
  if (line.rfind("HTTP/", 0) != 0) return 0;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  long code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = statusOf(std::string_view(data, size * n));
  // 1xx answers are interim; the status that counts comes after them.
  if (code >= 200) {
    ex->status = code;
    ex->statusAt = Steady::now();
  }
  return size * n;
}

size_t discardBody(char*, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->discarded += size * n;
  if (ex->discarded > kMaxDiscardedBody || pastBudget(*ex)) return 0;
  return size * n;
}

// Called while bytes flow and about once a second while none do: a body
// that trickles in, or never comes, is given up once its budget is spent.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return pastBudget(*static_cast<Exchange*>(user)) ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlClient final : public HttpTransport {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
    // Read once: the trust store does not change under a running client.
    caFile_ = envOrEmpty("SSL_CERT_FILE");
    caDir_ = envOrEmpty("SSL_CERT_DIR");
  }
  ~CurlClient() override {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  tl::expected<HttpResponse, Error> send(const HttpRequest& req) override {
    if (!handle_) return fail(std::string("cannot create HTTP client"));
    CURL* h = handle_;
    std::string where = req.method + " " + req.url.text + ": ";
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(where + "unsupported protocol scheme " + quoteText(req.url.scheme));
    }
    if (req.url.host.empty()) return fail(where + "no Host in request URL");

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();
        headers.reset(next);
      }
      return next != nullptr;
    };
    for (const auto& e : req.header.entries()) {
      if (!safeHeaderText(e.name) || e.name.find(':') != std::string::npos || e.name.empty()) {
        return fail(where + "invalid header name " + quoteText(e.name));
      }
      for (const auto& v : e.values) {
        if (!safeHeaderText(v)) return fail(where + "invalid header value for " + quoteText(e.name));
        // "Name;" is curl's way of sending a header with an empty value.
        if (!append(v.empty() ? e.name + ";" : e.name + ": " + v)) return fail(where + "out of memory");
      }
    }
    // No "Expect: 100-continue" pause before the body.
    if (!append("Expect:")) return fail(where + "out of memory");

    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.bodyBudget = options_.bodyBudget;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.text.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy name turns proxies off, environment variables included.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                     req.method == (req.body ? "POST" : "GET") ? nullptr : req.method.c_str());

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Nothing may point at this call's buffers once it returns.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);

    if (rc == CURLE_OK) return HttpResponse{status};
    // The service has said what it made of the upload; a body cut short,
    // too slow or broken off does not change that. Curl closes such a
    // connection rather than reuse it.
    if (ex.status > 0) return HttpResponse{ex.status};
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(where + detail);
  }

 private:
  HttpClientOptions options_;
  CURL* handle_ = nullptr;
  std::string caFile_;
  std::string caDir_;
};

}  // namespace

void HeaderMap::set(std::string_view name, std::string value) {
  if (Entry* e = lookup(name)) {
    e->values.assign(1, value);
    return;
  }
  entries_.push_back(Entry{std::string(name), {std::move(value)}});
}

void HeaderMap::add(std::string_view name, std::string value) {
  if (Entry* e = lookup(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{std::string(name), {std::move(value)}});
}

const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (equalFoldAscii(e.name, name)) return &e.values;
  }
  return nullptr;
}

std::string HeaderMap::get(std::string_view name) const {
  const auto* v = find(name);
  return v && !v->empty() ? v->front() : std::string();
}

HeaderMap::Entry* HeaderMap::lookup(std::string_view name) {
  for (auto& e : entries_) {
    if (equalFoldAscii(e.name, name)) return &e;
  }
  return nullptr;
}

tl::expected<HttpRequest, Error> newRequest(std::string method, std::string_view url, std::optional<std::string> body) {
  auto u = parseUrl(url);
  if (!u) return tl::unexpected(u.error());
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

std::unique_ptr<HttpTransport> newHttpClient(HttpClientOptions options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace platform
