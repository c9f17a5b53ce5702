/*
 * Fills a table of libcurl's functions through dlopen and dlsym. load() returns a full table or
 * just an error, and api() keeps its first result, so a failed load is not tried again.
 */
#include "platform/curl_lib.h"

#include <dlfcn.h>

namespace platform::curl {
namespace {

std::string lastDlError() {
  const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
  return why != nullptr ? std::string(why) : std::string("no reason given");
}

}  // namespace

Api load(const char* soname) {
  // Never closed: the table's pointers live as long as the process.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Api{.error = std::string("cannot load the HTTP library ") + soname + ": " + lastDlError()};
  Api api;
  std::string missing;
  auto resolve = [&](auto& slot, const char* name) {
    // Stops at the first missing function, whose name the error then gives.
    if (!missing.empty()) return;
    (void)::dlerror();
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
      missing = std::string("the HTTP library ") + soname + " lacks " + name + ": " + lastDlError();
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);  // NOLINT: dlsym's only form
  };
#define AGENT_CURL_RESOLVE(name) resolve(api.name, "curl_" #name);
  AGENT_CURL_FUNCTIONS(AGENT_CURL_RESOLVE)
#undef AGENT_CURL_RESOLVE
  if (!missing.empty()) {
    ::dlclose(lib);
    // A fresh Api, so no pointer into the closed library gets out.
    return Api{.error = missing};
  }
  return api;
}

const Api& api() {
  static const Api loaded = load(kSoname);
  return loaded;
}

}  // namespace platform::curl
