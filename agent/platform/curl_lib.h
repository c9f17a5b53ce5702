#pragma once
// libcurl, loaded at run time rather than linked: its thirty-odd
// libraries are then mapped once main() has set its signal dispositions,
// not by the program loader before it, while a hangup still ends the
// process. For http.cpp and url.cpp alone: it brings in curl's header,
// which agent/core may not see.

#include <curl/curl.h>

#include <string>

namespace platform::curl {

inline constexpr const char* kSoname = "libcurl.so.4";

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
// easy_getinfo stay variadic). Either every pointer is set and `error`
// is empty, or none is and `error` says why.
struct Api {
#define AGENT_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  AGENT_CURL_FUNCTIONS(AGENT_CURL_POINTER)
#undef AGENT_CURL_POINTER
  std::string error;
  bool ok() const { return error.empty(); }
};

// Opens `soname` and resolves every function, afresh on each call.
Api load(const char* soname);

// The process's table, loaded from kSoname by the first call from any
// thread and never changed afterwards.
const Api& api();

}  // namespace platform::curl
