/*
 * Wraps the dynamic loader: open turns a dlopen handle into an owning object, find looks up
 * addresses through it, and failures become texts ending in the loader's reason.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {
namespace {

std::string loaderReason() {
  const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
  return why != nullptr ? std::string(why) : std::string("no reason given");
}

}  // namespace

tl::expected<RuntimeLibrary, std::string> RuntimeLibrary::open(const char* soname, std::string what) {
  // RTLD_NOW makes unresolved functions fail here rather than at their first call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return tl::unexpected("cannot load " + what + " " + soname + ": " + loaderReason());
  return RuntimeLibrary(handle, soname, std::move(what));
}

// The source is left with a null handle, so only one destructor closes the library.
RuntimeLibrary::RuntimeLibrary(RuntimeLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      soname_(std::move(other.soname_)),
      what_(std::move(other.what_)) {}

RuntimeLibrary::~RuntimeLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

tl::expected<void*, std::string> RuntimeLibrary::find(const char* name) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return tl::unexpected(what_ + " " + soname_ + " lacks " + name + ": " + loaderReason());
  return address;
}

}  // namespace platform
