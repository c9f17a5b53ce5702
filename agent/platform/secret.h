#pragma once
// Memory for secrets (the secret key, credentials in general): pages of
// their own, locked so that they are not swapped out, left out of core
// dumps (MADV_DONTDUMP, so a core taken by the kernel or by a debugger's
// gcore does not hold them, while cores for debugging stay possible), with
// an inaccessible guard page on either side, and zeroed before they are
// given back. Sizes are whole pages of the system's page size.
//
// A SecretText is a byte string in such pages. Copies get pages of their
// own; a moved-from text is empty. Nothing here prints or logs it. Pages
// given back are wiped and a few are kept, still locked, for the next
// text of their size.

#include <cstddef>
#include <string_view>

namespace platform {

class SecretText {
 public:
  SecretText() = default;
  // A copy of `text` (e.g. a literal in a test); the caller wipes its own.
  SecretText(std::string_view text);  // NOLINT(google-explicit-constructor): assigned from literals
  ~SecretText();
  SecretText(const SecretText& other);
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText& operator=(std::string_view text);

  // An empty text with room for `n` bytes.
  static SecretText withCapacity(std::size_t n);

  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Appending past the capacity moves the text to larger pages and wipes
  // the old ones.
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Room for `n` bytes without moving.
  void reserve(std::size_t n);
  // Sets the size, growing as needed; new bytes are zero.
  void resize(std::size_t n);
  // Zeroes the bytes; the size stays.
  void wipe();
  // Zeroes the bytes and empties the text; the pages stay.
  void clear();

  friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* map_ = nullptr;
  std::size_t mapSize_ = 0;
};

// The system's page size (4 KiB on most x86-64 hosts; 16 or 64 KiB on some
// arm64 ones).
std::size_t pageSize();

// Whether secret pages are locked: false when the locked-memory limit is
// too small. They are left out of core dumps either way.
bool secretPagesLocked();

// Wiped mappings kept for reuse (at most 8).
std::size_t keptSecretMappings();

}  // namespace platform
