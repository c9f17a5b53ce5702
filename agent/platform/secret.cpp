#include "platform/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "platform/wipe.h"

namespace platform {
namespace {

std::atomic<bool> lockFailed{false};

// Pages given back are kept for the next text of the same size, wiped and
// still guarded, locked and out of dumps: a secret is copied for every
// signed request, and fresh pages cost a dozen system calls each time
// (map, guard twice, advise, lock, then unlock and unmap).
struct Mapping {
  void* map = nullptr;
  std::size_t total = 0;
};

constexpr std::size_t kKeptMappings = 8;

class KeptPages {
 public:
  // A kept mapping of `total` bytes, or none.
  void* take(std::size_t total) {
    std::lock_guard lock(mutex_);
    // The most recently given back first: its pages are the warmest.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->total == total) {
        void* map = it->map;
        kept_.erase(std::next(it).base());
        return map;
      }
    }
    return nullptr;
  }
  // Keeps a wiped mapping; false when enough are kept already.
  bool keep(void* map, std::size_t total) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kKeptMappings) return false;
    kept_.push_back(Mapping{map, total});
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Mapping> kept_;
};

KeptPages& keptPages() {
  // Lives as long as the process: texts may be given back while it ends.
  static auto* pages = new KeptPages;
  return *pages;
}

}  // namespace

std::size_t keptSecretMappings() { return keptPages().size(); }

std::size_t pageSize() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

bool secretPagesLocked() { return !lockFailed.load(std::memory_order_relaxed); }

SecretText::SecretText(std::string_view text) { append(text); }

SecretText::~SecretText() { release(); }

SecretText::SecretText(const SecretText& other) { append(other.view()); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) *this = other.view();
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), map_(other.map_), mapSize_(other.mapSize_) {
  other.data_ = nullptr;
  other.map_ = nullptr;
  other.size_ = other.capacity_ = other.mapSize_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    map_ = other.map_;
    mapSize_ = other.mapSize_;
    other.data_ = nullptr;
    other.map_ = nullptr;
    other.size_ = other.capacity_ = other.mapSize_ = 0;
  }
  return *this;
}

SecretText& SecretText::operator=(std::string_view text) {
  // `text` may lie inside this text's own pages.
  if (text.size() <= capacity_) {
    if (!text.empty()) std::memmove(data_, text.data(), text.size());
    if (size_ > text.size()) secureZero(data_ + text.size(), size_ - text.size());
    size_ = text.size();
    return *this;
  }
  SecretText fresh = withCapacity(text.size());
  fresh.append(text);
  *this = std::move(fresh);
  return *this;
}

SecretText SecretText::withCapacity(std::size_t n) {
  SecretText t;
  t.reserve(n);
  return t;
}

void SecretText::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const std::size_t page = pageSize();
  std::size_t body = (n + page - 1) / page * page;
  if (body < n || body > SIZE_MAX - 2 * page) throw std::bad_alloc();
  std::size_t total = body + 2 * page;
  void* map = keptPages().take(total);
  char* body0 = nullptr;
  if (map != nullptr) {
    body0 = static_cast<char*>(map) + page;
  } else {
    map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<char*>(map);
    body0 = base + page;
    // Guard pages: running off either end faults instead of reading or
    // writing a neighbour.
    ::mprotect(base, page, PROT_NONE);
    ::mprotect(body0 + body, page, PROT_NONE);
    // Out of every core file, whatever the lock below makes of it.
    ::madvise(body0, body, MADV_DONTDUMP);
    if (::mlock(body0, body) != 0) lockFailed.store(true, std::memory_order_relaxed);
  }
  if (size_ > 0) std::memcpy(body0, data_, size_);
  std::size_t keep = size_;
  release();
  map_ = map;
  mapSize_ = total;
  data_ = body0;
  capacity_ = body;
  size_ = keep;
}

void SecretText::release() {
  if (map_ == nullptr) return;
  secureZero(data_, capacity_);
  if (!keptPages().keep(map_, mapSize_)) {
    ::munlock(data_, capacity_);
    ::munmap(map_, mapSize_);
  }
  map_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = mapSize_ = 0;
}

void SecretText::append(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > capacity_ - size_) {
    std::size_t want = size_ + text.size();
    if (want < size_) throw std::bad_alloc();
    // Appending a part of this text to itself: copy it out of the old pages first.
    if (data_ != nullptr && text.data() >= data_ && text.data() < data_ + capacity_) {
      SecretText part(text);
      append(part.view());
      return;
    }
    reserve(want < 2 * size_ ? 2 * size_ : want);
  }
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void SecretText::resize(std::size_t n) {
  reserve(n);
  if (n > size_) std::memset(data_ + size_, 0, n - size_);
  else if (n < size_) secureZero(data_ + n, size_ - n);
  size_ = n;
}

void SecretText::wipe() {
  if (data_ != nullptr) secureZero(data_, size_);
}

void SecretText::clear() {
  wipe();
  size_ = 0;
}

}  // namespace platform
