#pragma once
// An outgoing HTTP request of our own, and the transport seam that sends
// it. The HTTP library stays inside http.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace platform {

// Header names compared without regard to case: one entry per name, with
// every value it was given, in insertion order of the names.
class HeaderMap {
 public:
  struct Entry {
    std::string name;  // as first written
    std::vector<std::string> values;
  };
  // Replaces all values of `name` by `value`.
  void set(std::string_view name, std::string value);
  // Appends `value` to the values of `name`.
  void add(std::string_view name, std::string value);
  // The values of `name`, or null when absent.
  const std::vector<std::string>* find(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Entry* lookup(std::string_view name);
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method;
  Url url;
  HeaderMap header;
  std::optional<std::string> body;  // none: a request without a body
};

// A request for `method` on `url`; fails when the URL does not parse.
tl::expected<HttpRequest, Error> newRequest(std::string method, std::string_view url, std::optional<std::string> body);

struct HttpResponse {
  HttpResponse() = default;
  explicit HttpResponse(long s, std::string d = {}) : status(s), date(std::move(d)) {}
  long status = 0;
  // The response's "Date" header as sent (at most 64 characters), "" when
  // there is none: the server's clock, for telling how far ours is off.
  std::string date;
};

// Sends requests; an error means the exchange produced no response (no
// status line arrived).
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual tl::expected<HttpResponse, Error> send(const HttpRequest& request) = 0;
};

// A server that takes the request and never answers costs at most
// `totalTimeout` per request: with five uploads a minute that is 40 s of
// every 60, so the reporter keeps up with collection even then.
struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{5000};  // TCP and TLS handshakes
  std::chrono::milliseconds totalTimeout{8000};    // the whole exchange, body included
  // Once a response's status line is in, what is left of it (headers,
  // body) gets this long; past it the connection is dropped and the
  // response still counts by its status.
  std::chrono::milliseconds bodyBudget{2000};
  // None: direct connections. Otherwise every request goes through this
  // proxy: an https URL through a CONNECT tunnel (the server's certificate
  // verified as on a direct connection), an http URL in the proxy's
  // forward mode. The time limits above cover the proxy's part too.
  std::optional<HttpProxy> proxy;
  // A connection is kept open from upload to upload for as long as the
  // server keeps it (idle ones the library's own two minutes), but not
  // past this age: held for ever, it would pin the client to whichever
  // backend it first reached, and a service that scales out would send
  // the new backends nothing. An older one is closed before a request
  // instead of being reused. Zero: no limit.
  std::chrono::seconds maxLifetime{0};
  // Retire connections by the client's own clock instead of asking curl:
  // what a libcurl older than 7.80 (EL9's 7.76), which lacks that option,
  // gets anyway. There the whole connection handle is replaced before the
  // request, so the next connection's handshake is a full one.
  bool lifetimeByClient = false;
};

// Loads the HTTP library (libcurl.so.4) unless it is loaded already, and
// says why it cannot be used: its name and the loader's reason. The
// clients and URL parsing load it at their first use anyway; a program
// calls this at its start, before any thread, to learn of a missing
// library at once. Until then it is not mapped at all, so the libraries
// it needs cost nothing while the program loader runs, before main()
// can set a signal's disposition. Without it every request and every
// URL parse fails with that reason.
tl::expected<void, Error> loadHttpLibrary();
// The same for the library file `soname`, loaded afresh and apart from the
// process's own: for tests of the failures.
tl::expected<void, Error> probeHttpLibrary(const char* soname);

// TLS handshakes made by this process's clients so far: full ones, and
// abbreviated ones that resumed an earlier session. Safe from any thread.
struct HandshakeCounts {
  std::uint64_t full = 0;
  std::uint64_t resumed = 0;
};
HandshakeCounts tlsHandshakes();

// The real client: one connection handle for the client's life (kept-open
// connections are reused), HTTP/1.1, no cookies, direct connections or
// the options' proxy and never one the environment names, no redirects followed, peer and host name
// verified against the system's roots or SSL_CERT_FILE / SSL_CERT_DIR.
// Use it from one thread at a time. With AGENT_HTTP_TRACE set (to any
// non-empty text) in the environment, curl's own account of each
// connection (opened, reused, found dead, retried, closed) goes to
// standard error, without any header or body.
std::unique_ptr<HttpTransport> newHttpClient(HttpClientOptions options = {});

// Makes a client with the given options: newHttpClient, or a test's own.
using TransportFactory = std::function<std::unique_ptr<HttpTransport>(HttpClientOptions)>;

}  // namespace platform
