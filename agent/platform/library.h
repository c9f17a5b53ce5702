#pragma once
// Shared libraries opened at run time rather than at exec: the agent
// loads its HTTP and cryptography libraries once it has set up its
// signals, so that the loader's work before main stays short.

#include <string>

#include <tl/expected.hpp>

namespace platform {

// One opened library, closed with this object unless kept.
class RuntimeLibrary {
 public:
  // `what` names the library in errors, e.g. "the HTTP library":
  // "cannot load <what> <soname>: <the loader's reason>".
  static tl::expected<RuntimeLibrary, std::string> open(const char* soname, std::string what);

  RuntimeLibrary(RuntimeLibrary&& other) noexcept;
  RuntimeLibrary& operator=(RuntimeLibrary&&) = delete;
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;
  ~RuntimeLibrary();

  // The address of the function `name`, or "<what> <soname> lacks <name>:
  // <the loader's reason>".
  tl::expected<void*, std::string> find(const char* name) const;

  // Sets `slot` to the function `name`, unless an earlier one was missing;
  // the first missing one is said in `missing`.
  template <class Fn>
  void resolve(Fn*& slot, const char* name, std::string& missing) const {
    if (!missing.empty()) return;
    auto address = find(name);
    if (!address) {
      missing = address.error();
      return;
    }
    slot = reinterpret_cast<Fn*>(*address);  // NOLINT: the loader's only form
  }

  // Open for the rest of the process: its functions are in use.
  void keep() { handle_ = nullptr; }

 private:
  RuntimeLibrary(void* handle, std::string soname, std::string what)
      : handle_(handle), soname_(std::move(soname)), what_(std::move(what)) {}

  void* handle_;
  std::string soname_;
  std::string what_;
};

}  // namespace platform
