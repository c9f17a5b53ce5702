#include "platform/http.h"

#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/escape.h"
#include "platform/library.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/wipe.h"

namespace platform {
namespace {

// libcurl is loaded at run time rather than linked: its thirty-odd
// libraries are then mapped once main() has set its signal dispositions,
// not by the program loader before main(), while a hangup still ends the
// process.
constexpr const char* kCurlSoname = "libcurl.so.4";

// Every libcurl function the agent calls, without the "curl_" prefix (a
// member may not be named curl_easy_setopt: curl's header may define
// that as a macro). rpm/curl-floor.txt lists the same functions; the
// ABI floor check holds the two lists together.
// clang-format off
#define AGENT_CURL_FUNCTIONS(X) \
  X(easy_cleanup)               \
  X(easy_getinfo)               \
  X(easy_init)                  \
  X(easy_perform)               \
  X(easy_reset)                 \
  X(easy_setopt)                \
  X(easy_strerror)              \
  X(free)                       \
  X(global_init_mem)            \
  X(slist_append)               \
  X(slist_free_all)             \
  X(url)                        \
  X(url_cleanup)                \
  X(url_get)                    \
  X(url_set)
// clang-format on

// The functions, typed as curl's header declares them (easy_setopt and
// easy_getinfo stay variadic). Either every pointer is set and `error` is
// empty, or none is and `error` says why.
struct CurlApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name, no expression
#define AGENT_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  AGENT_CURL_FUNCTIONS(AGENT_CURL_POINTER)
#undef AGENT_CURL_POINTER
  std::string error;
  bool ok() const { return error.empty(); }
};

// Opens `soname` and resolves every function, afresh on each call.
CurlApi loadCurl(const char* soname) {
  auto lib = RuntimeLibrary::open(soname, "the HTTP library");
  if (!lib) return CurlApi{.error = lib.error()};
  CurlApi api;
  std::string missing;
#define AGENT_CURL_RESOLVE(name) lib->resolve(api.name, "curl_" #name, missing);
  AGENT_CURL_FUNCTIONS(AGENT_CURL_RESOLVE)
#undef AGENT_CURL_RESOLVE
  if (!missing.empty()) return CurlApi{.error = missing};
  // Never closed once complete: the pointers live as long as the process.
  lib->keep();
  return api;
}

// The process's table, loaded by the first call from any thread and never
// changed afterwards.
const CurlApi& curlApi() {
  static const CurlApi loaded = loadCurl(kCurlSoname);
  return loaded;
}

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

std::atomic<std::uint64_t> fullHandshakes{0};
std::atomic<std::uint64_t> resumedHandshakes{0};

struct Exchange {
  CURL* handle = nullptr;
  bool tlsChecked = false;  // the connection's TLS state has been looked at
  bool tls = false;         // the exchange went over TLS
  bool resumed = false;     // that TLS session was resumed
  std::chrono::milliseconds bodyBudget{0};
  long status = 0;              // of the final response, once its status line is in
  bool basicChallenge = false;  // that response asks for Basic credentials
  Steady::time_point statusAt;
  std::size_t discarded = 0;
  std::string date;  // "Date" of the response whose headers are coming in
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

// The value of a "Date:" header line (any letter case), or none.
std::optional<std::string_view> dateValue(std::string_view line) {
  constexpr std::string_view name = "Date:";
  if (line.size() < name.size() || !equalFoldAscii(line.substr(0, name.size()), name)) return std::nullopt;
  return trimAsciiSpace(line.substr(name.size()));
}

// Only http and https, whatever a URL or a proxy's answer names.
// CURLOPT_PROTOCOLS_STR came with curl 7.85; the EL9 build runs on 7.76,
// which knows only the bit mask that 7.85 deprecated.
bool onlyHttp(CURL* h) {
  if (curlApi().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curlApi().easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
#pragma GCC diagnostic pop
}

// "WWW-Authenticate: Basic realm=..." (any letter case).
bool isBasicChallenge(std::string_view line) {
  constexpr std::string_view name = "WWW-Authenticate:";
  if (line.size() < name.size() || !equalFoldAscii(line.substr(0, name.size()), name)) return false;
  std::string_view value = trimAsciiSpace(line.substr(name.size()));
  return value.size() >= 5 && equalFoldAscii(value.substr(0, 5), "Basic");
}

// The TLS state of the exchange's connection, read while the transfer runs
// (afterwards the connection may be gone).
void checkTls(Exchange& ex) {
  if (ex.tlsChecked) return;
  ex.tlsChecked = true;
  curl_tlssessioninfo* info = nullptr;
  if (curlApi().easy_getinfo(ex.handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return;
  ex.tls = true;
  ex.resumed = tlsSessionResumed(info->internals);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  checkTls(*ex);
  std::string_view line(data, size * n);
  long code = statusOf(line);
  if (code > 0) {
    ex->basicChallenge = false;
    ex->date.clear();
  }
  // 1xx answers are interim; the status that counts comes after them.
  if (code >= 200) {
    ex->status = code;
    ex->statusAt = Steady::now();
  }
  if (isBasicChallenge(line)) ex->basicChallenge = true;
  // A real date is about 30 characters; anything longer is not one.
  constexpr std::size_t kMaxDate = 64;
  if (auto date = dateValue(line); date && date->size() <= kMaxDate) ex->date = std::string(*date);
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

// The status with which a proxy turned down its credentials (or their
// absence), or 0. 407 only ever comes from a proxy: through a tunnel as
// the answer to CONNECT, in forward mode as the request's own status. Some
// proxies (tinyproxy) answer wrong credentials with 401 and a Basic
// challenge instead; to CONNECT only the proxy answers, and in forward
// mode the service's own 401s carry no Basic challenge.
long credentialsRefusal(bool forward, long tunnelStatus, long finalStatus, bool basicChallenge, bool sentCredentials) {
  if (tunnelStatus == 407 || (tunnelStatus == 401 && sentCredentials)) return tunnelStatus;
  if (!forward) return 0;
  if (finalStatus == 407) return 407;
  if (finalStatus == 401 && basicChallenge && sentCredentials) return 401;
  return 0;
}

// Where an exchange without a response stopped, for the callers that tell
// an operator why uploads fail.
ErrorKind failureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::nameResolution;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PROXY: return ErrorKind::connection;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return ErrorKind::tls;
    default: return ErrorKind::other;
  }
}

// curl's heap, every block zeroed before it is freed once a client holds
// proxy credentials: the requests curl builds for the proxy carry its
// Basic credentials, and curl frees them as plain buffers. Before that
// there is nothing to hide, and zeroing every block curl frees (its
// buffers run to tens of KiB) would cost more than the rest of a post.
std::atomic<bool> zeroCurlBlocks{false};

void zeroAndFree(void* p) {
  if (!p) return;
  if (zeroCurlBlocks.load(std::memory_order_relaxed)) secureZero(p, ::malloc_usable_size(p));
  std::free(p);
}
void* curlMalloc(size_t n) { return std::malloc(n); }
void* curlCalloc(size_t n, size_t size) { return std::calloc(n, size); }
// A moved block leaves no copy behind: the new one is filled, the old one
// zeroed and freed. On failure the old block stays, as with realloc.
void* curlRealloc(void* p, size_t n) {
  if (!p) return std::malloc(n);
  void* q = std::malloc(n == 0 ? 1 : n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(::malloc_usable_size(p), n));
  zeroAndFree(p);
  return q;
}
char* curlStrdup(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
};

// For lists that held a credential: every line is zeroed before it is
// freed.
struct WipingSlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* i = l; i != nullptr; i = i->next) {
      if (i->data) secureZero(i->data, std::strlen(i->data));
    }
    curlApi().slist_free_all(l);
  }
};

// "Proxy-Authorization: Basic <base64(user:password)>", built in one
// buffer of its final size, for the caller to wipe.
std::string proxyAuthorization(const ProxyCredentials& credentials) {
  constexpr std::string_view prefix = "Proxy-Authorization: Basic ";
  std::string_view plain = credentials.basic();
  std::string line(prefix.size() + 4 * ((plain.size() + 2) / 3) + 1, '\0');
  line.replace(0, prefix.size(), prefix);
  line.resize(prefix.size() + base64Encode(plain, line.data() + prefix.size()));
  return line;
}

// The request's headers as curl takes them, or why they cannot be sent.
tl::expected<std::unique_ptr<curl_slist, SlistDeleter>, std::string> headerList(const HeaderMap& header) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curlApi().slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& e : header.entries()) {
    if (!safeHeaderText(e.name) || e.name.find(':') != std::string::npos || e.name.empty()) {
      return tl::unexpected("invalid header name " + quoteText(e.name));
    }
    for (const auto& v : e.values) {
      if (!safeHeaderText(v)) return tl::unexpected("invalid header value for " + quoteText(e.name));
      // "Name;" is curl's way of sending a header with an empty value.
      if (!append(v.empty() ? e.name + ";" : e.name + ": " + v)) return tl::unexpected(std::string("out of memory"));
    }
  }
  // No "Expect: 100-continue" pause before the body.
  if (!append("Expect:")) return tl::unexpected(std::string("out of memory"));
  return list;
}

// Why an exchange through the proxy failed when the proxy is to blame
// (its credentials, its tunnel, the proxy out of reach), or none.
// Curl's own words for a failed exchange: its error buffer, else the
// text of its code.
std::string failureText(const char* errbuf, CURLcode rc) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curlApi().easy_strerror(rc));
}

std::optional<Error> proxyFailure(const HttpProxy& proxy, bool forward, CURLcode rc, long tunnelStatus,
                                  long finalStatus, bool basicChallenge, const char* errbuf) {
  long refusal = credentialsRefusal(forward, tunnelStatus, finalStatus, basicChallenge, proxy.credentials != nullptr);
  if (refusal == 407 && !proxy.credentials) {
    return Error::make("the proxy requires credentials (407 Proxy Authentication Required) and none are configured");
  }
  if (refusal != 0) {
    return Error::make(std::string("the proxy refused the credentials (") +
                       (refusal == 407 ? "407 Proxy Authentication Required" : "401 Unauthorized") + ")");
  }
  if (tunnelStatus >= 300)
    return Error::make("the proxy refused the tunnel with status " + std::to_string(tunnelStatus));
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return Error::make("cannot reach the proxy: " + failureText(errbuf, rc), failureKind(rc));
  }
  return std::nullopt;
}

// Curl's own account of what it does with connections (opened, reused,
// found dead, retried, closed), one line each on standard error. Only
// its text lines: the headers and bodies carry signatures and proxy
// credentials.
int traceText(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  stderrLine("curl: " + std::string(line));
  return 0;
}

class CurlClient final : public HttpTransport {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
    if (!curlApi().ok()) return;  // every request fails with the reason
    static std::once_flag once;
    std::call_once(once, [] {
      curlApi().global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, zeroAndFree, curlRealloc, curlStrdup, curlCalloc);
    });
    handle_ = curlApi().easy_init();
    if (options_.proxy && options_.proxy->credentials) zeroCurlBlocks.store(true);
    // Read once: the trust store does not change under a running client.
    caFile_ = envOrEmpty("SSL_CERT_FILE");
    caDir_ = envOrEmpty("SSL_CERT_DIR");
    trace_ = !envOrEmpty("AGENT_HTTP_TRACE").empty();
    // Curl keeps the parsed trust store for later connections only when
    // it comes from a file alone; with a directory too it parses the whole
    // bundle again for every connection (some 40 ms for the system's
    // roots). The system's bundle holds the directory's certificates, so
    // the directory is left out unless SSL_CERT_DIR names one.
    if (caDir_.empty() && handle_) {
      const char* file = caFile_.empty() ? nullptr : caFile_.c_str();
      // CURLINFO_CAINFO came with curl 7.84: an older one leaves file
      // unset, and the directory in use (slower handshakes, nothing else).
      if (file == nullptr) curlApi().easy_getinfo(handle_, CURLINFO_CAINFO, &file);
      fileOnly_ = file != nullptr && ::access(file, R_OK) == 0;
    }
    if (handle_) configure();
  }
  ~CurlClient() override {
    if (handle_) curlApi().easy_cleanup(handle_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  tl::expected<HttpResponse, Error> send(const HttpRequest& req) override {
    const std::optional<HttpProxy>& proxy = options_.proxy;
    // Every failure names the proxy, so a log line tells a proxy problem
    // from the service's.
    auto where = [&] {
      return req.method + " " + req.url.text + (proxy ? " through proxy " + proxy->address : "") + ": ";
    };
    if (!curlApi().ok()) return fail(where() + curlApi().error);
    if (!handle_) return fail(std::string("cannot create HTTP client"));
    // Never a transfer that a URL or an answer could turn to another protocol.
    if (!httpOnly_) return fail(where() + "cannot limit the transfer to http and https");
    if (proxy && proxy->credentials && !proxyHeaders_) return fail(where() + "out of memory");
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      return fail(where() + "unsupported protocol scheme " + quoteText(req.url.scheme));
    }
    if (req.url.host.empty()) return fail(where() + "no Host in request URL");
    if (!lifetimeByCurl_ && connectedAt_ && std::chrono::steady_clock::now() - *connectedAt_ >= options_.maxLifetime) {
      if (!renewHandle()) return fail(std::string("cannot create HTTP client"));
    }
    auto headers = headerList(req.header);
    if (!headers) return fail(where() + headers.error());

    CURL* h = handle_;
    errbuf_[0] = '\0';
    ex_ = Exchange{};
    ex_.handle = h;
    ex_.bodyBudget = options_.bodyBudget;
    curlApi().easy_setopt(h, CURLOPT_URL, req.url.text.c_str());
    curlApi().easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    if (req.body) {
      curlApi().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curlApi().easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else {
      curlApi().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curlApi().easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                          req.method == (req.body ? "POST" : "GET") ? nullptr : req.method.c_str());
    const auto began = std::chrono::steady_clock::now();
    CURLcode rc = curlApi().easy_perform(h);
    // Nothing may point at this call's buffers once it returns.
    curlApi().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curlApi().easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curlApi().easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);

    long status = 0;
    curlApi().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long tunnelStatus = 0;
    curlApi().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    long connects = 0;
    curlApi().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0 && ex_.tls) ++(ex_.resumed ? resumedHandshakes : fullHandshakes);
    if (connects > 0) connectedAt_ = began;
    // When a reused connection dies under a request, curl sends it again
    // on a fresh one, but counts those retries on the handle and gives up
    // for good after five: a long-lived client would lose an upload at
    // every sixth cut its connections ever met. A reset clears the count
    // and keeps the open connections and TLS sessions; the options are
    // set again. A retry always opens a connection, so this runs only
    // after a transfer that did.
    if (connects > 0) {
      curlApi().easy_reset(h);
      configure();
    }
    if (proxy) {
      auto why = proxyFailure(*proxy, req.url.scheme == "http", rc, tunnelStatus, rc == CURLE_OK ? status : ex_.status,
                              ex_.basicChallenge, errbuf_.data());
      if (why) return fail(where() + why->message(), why->kind());
    }
    if (rc == CURLE_OK) return HttpResponse{status, ex_.date};
    // The service has said what it made of the upload; a body cut short,
    // too slow or broken off does not change that. Curl closes such a
    // connection rather than reuse it.
    if (ex_.status > 0) return HttpResponse{ex_.status, ex_.date};
    return fail(where() + failureText(errbuf_.data(), rc), failureKind(rc));
  }

 private:
  // The options every request shares, set once (and again after a
  // reset): curl keeps them on the handle from one transfer to the next.
  void configure() {
    CURL* h = handle_;
    curlApi().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_.data());
    curlApi().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    httpOnly_ = onlyHttp(h);
    curlApi().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curlApi().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curlApi().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Set either way, so the environment's proxy variables (no_proxy
    // included) are never read: an empty proxy name turns proxies off.
    if (const std::optional<HttpProxy>& proxy = options_.proxy) {
      curlApi().easy_setopt(h, CURLOPT_PROXY, proxy->address.c_str());
      curlApi().easy_setopt(h, CURLOPT_NOPROXY, "");
      curlApi().easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      // https goes through a CONNECT tunnel of curl's own making; http is
      // handed to the proxy whole.
      curlApi().easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
      if (proxy->credentials) {
        // Sent up front rather than through curl's user and password
        // options: this list is the only copy outside the credentials
        // object, and it is wiped with the client.
        std::string line = proxyAuthorization(*proxy->credentials);
        proxyHeaders_.reset(curlApi().slist_append(nullptr, line.c_str()));
        wipe(line);
      }
    } else {
      curlApi().easy_setopt(h, CURLOPT_PROXY, "");
      curlApi().easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    // Proxy headers go to the proxy alone, never to the service; the
    // tunnel's own answer never reaches onHeader, whose status must be
    // the service's.
    curlApi().easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curlApi().easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders_.get());
    curlApi().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curlApi().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curlApi().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curlApi().easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curlApi().easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    else if (fileOnly_) curlApi().easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curlApi().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curlApi().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    lifetimeByCurl_ = options_.maxLifetime.count() == 0 ||
                      (!options_.lifetimeByClient &&
                       curlApi().easy_setopt(h, CURLOPT_MAXLIFETIME_CONN,
                                             static_cast<long>(options_.maxLifetime.count())) == CURLE_OK);
    curlApi().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curlApi().easy_setopt(h, CURLOPT_HEADERDATA, &ex_);
    curlApi().easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    curlApi().easy_setopt(h, CURLOPT_WRITEDATA, &ex_);
    curlApi().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curlApi().easy_setopt(h, CURLOPT_XFERINFODATA, &ex_);
    curlApi().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (trace_) {
      curlApi().easy_setopt(h, CURLOPT_DEBUGFUNCTION, traceText);
      curlApi().easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
  }

  // A new handle in place of the old one: its connections closed, the
  // options set again. Only where curl cannot retire connections itself.
  bool renewHandle() {
    curlApi().easy_cleanup(handle_);
    connectedAt_.reset();
    handle_ = curlApi().easy_init();
    if (!handle_) return false;
    configure();
    return true;
  }

  HttpClientOptions options_;
  CURL* handle_ = nullptr;
  // Whether curl retires connections at their lifetime; otherwise the
  // client does, from when the last new connection was made.
  bool lifetimeByCurl_ = true;
  std::optional<std::chrono::steady_clock::time_point> connectedAt_;
  // Whether curl took the http-and-https-only limit at the last configure().
  bool httpOnly_ = false;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  Exchange ex_;  // the exchange under way; curl's callbacks write to it
  std::unique_ptr<curl_slist, WipingSlistDeleter> proxyHeaders_;
  std::string caFile_;
  std::string caDir_;
  bool fileOnly_ = false;  // the trust store is the CA file alone
  bool trace_ = false;     // curl's account of its connections goes to standard error
};

// URL parsing is curl's too.
struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curlApi().url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of a parsed URL; empty when the URL lacks it.
std::string getPart(CURLU* h, CURLUPart what) {
  char* out = nullptr;
  std::string part;
  if (curlApi().url_get(h, what, &out, 0) == CURLUE_OK && out != nullptr) part = out;
  curlApi().free(out);
  return part;
}

// Why curl's parser refused a URL. Ours, not curl_url_strerror: that came
// with curl 7.80, and the EL9 build runs on 7.76. Codes the older parser
// cannot return cost nothing here.
const char* urlErrorText(CURLUcode rc) {
  switch (rc) {
    case CURLUE_MALFORMED_INPUT: return "malformed input";
    case CURLUE_BAD_PORT_NUMBER: return "the port must be a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME: return "unsupported scheme";
    case CURLUE_URLDECODE: return "bad percent-encoding";
    case CURLUE_OUT_OF_MEMORY: return "out of memory";
    case CURLUE_USER_NOT_ALLOWED: return "credentials are not allowed";
    case CURLUE_NO_SCHEME: return "no scheme";
    case CURLUE_NO_HOST: return "no host";
    case CURLUE_BAD_FILE_URL: return "bad file:// URL";
    case CURLUE_BAD_FRAGMENT: return "bad fragment";
    case CURLUE_BAD_HOSTNAME: return "bad host name";
    case CURLUE_BAD_IPV6: return "bad IPv6 address";
    case CURLUE_BAD_LOGIN: return "bad login part";
    case CURLUE_BAD_PASSWORD: return "bad password";
    case CURLUE_BAD_PATH: return "bad path";
    case CURLUE_BAD_QUERY: return "bad query";
    case CURLUE_BAD_SCHEME: return "bad scheme";
    case CURLUE_BAD_SLASHES: return "unsupported number of slashes after the scheme";
    case CURLUE_BAD_USER: return "bad user name";
    default: return "not a valid URL";
  }
}

}  // namespace

tl::expected<Url, Error> parseUrl(std::string_view text) {
  if (!curlApi().ok()) return fail(curlApi().error);
  UrlHandle h(curlApi().url());
  if (!h) return fail(std::string("out of memory"));
  std::string owned(text);
  // PATH_AS_IS: keep "." / ".." segments; NON_SUPPORT_SCHEME: let the
  // transport, not the parser, refuse schemes it cannot speak.
  CURLUcode rc = curlApi().url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail("invalid URL " + quoteText(owned, kQuotedPathLimit) + ": " + urlErrorText(rc));
  }
  Url u;
  u.text = std::move(owned);
  u.scheme = getPart(h.get(), CURLUPART_SCHEME);
  u.host = getPart(h.get(), CURLUPART_HOST);
  // Only a port the URL writes; an empty port ("host:") is dropped.
  std::string port = getPart(h.get(), CURLUPART_PORT);
  if (!port.empty()) u.host += ":" + port;
  auto decoded = percentDecode(getPart(h.get(), CURLUPART_PATH), false);
  if (!decoded) return fail("invalid URL " + quoteText(u.text, kQuotedPathLimit) + ": invalid path escape");
  u.path = *decoded;
  u.rawQuery = getPart(h.get(), CURLUPART_QUERY);
  return u;
}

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

tl::expected<void, Error> loadHttpLibrary() {
  if (const CurlApi& api = curlApi(); !api.ok()) return fail(api.error);
  return {};
}

tl::expected<void, Error> probeHttpLibrary(const char* soname) {
  if (CurlApi api = loadCurl(soname); !api.ok()) return fail(api.error);
  return {};
}

HandshakeCounts tlsHandshakes() { return HandshakeCounts{fullHandshakes.load(), resumedHandshakes.load()}; }

std::unique_ptr<HttpTransport> newHttpClient(HttpClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace platform
