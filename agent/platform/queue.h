#pragma once
// Bounded blocking FIFO queue shared by every pipeline stage.
// post() waits while full, take() waits while empty, tryPost() and
// postDropOldest() never wait.
// A queue is never closed: its users live as long as the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace platform {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void post(T value) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
  }

  // Returns false, dropping nothing from the queue, when it is full.
  bool tryPost(T value) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: when the queue is full its oldest element makes room and
  // is handed back, so a producer that must not stall loses old data, not
  // its own time.
  std::optional<T> postDropOldest(T value) {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) {
        dropped.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return dropped;
  }

  T take() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return popLocked(lock);
  }

  // Waits at most `timeout`; empty result when nothing arrived in time.
  template <class Rep, class Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  // Waits for an element until `stop` is requested, looking at the token
  // every `poll`; empty result once it is. A token that can never be
  // requested waits like take().
  template <class Rep, class Period>
  std::optional<T> takeUntilStopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> poll) {
    if (!stop.stop_possible()) return take();
    while (!stop.stop_requested()) {
      if (auto v = takeFor(poll)) return v;
    }
    return std::nullopt;
  }

  // Waits at most `timeout` until an element is there, taking none; a
  // consumer that must move the element elsewhere under a lock of its own
  // then takes it with tryTake(). Meant for a queue's only consumer.
  template <class Rep, class Period>
  bool waitNotEmptyFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
  }

  // A copy of the oldest element, left in the queue; none when empty.
  // Meant for a queue's only consumer, which alone takes elements out.
  std::optional<T> front() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

  std::optional<T> tryTake() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  // Waits at most `timeout` for room; false when the queue stayed full.
  template <class Rep, class Period>
  bool postFor(T value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!notFull_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  T popLocked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
};

}  // namespace platform
