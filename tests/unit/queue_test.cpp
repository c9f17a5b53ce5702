#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndCapacity) {
  platform::BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.tryPost(1));
  EXPECT_TRUE(q.tryPost(2));
  EXPECT_TRUE(q.tryPost(3));
  EXPECT_FALSE(q.tryPost(4));  // full: refused, nothing dropped
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), 3);
  EXPECT_FALSE(q.tryTake().has_value());
}

TEST(BoundedQueue, ZeroCapacityIsRejected) { EXPECT_THROW(platform::BoundedQueue<int>(0), std::invalid_argument); }

TEST(BoundedQueue, PostWaitsWhileFullUntilATake) {
  platform::BoundedQueue<int> q(1);
  q.post(1);
  std::atomic<bool> posted{false};
  std::thread producer([&] {
    q.post(2);
    posted = true;
  });
  EXPECT_FALSE(q.postFor(9, 50ms));  // still full
  EXPECT_FALSE(posted.load());
  EXPECT_EQ(q.take(), 1);
  producer.join();
  EXPECT_TRUE(posted.load());
  EXPECT_EQ(q.take(), 2);
}

TEST(BoundedQueue, TakeWaitsWhileEmpty) {
  platform::BoundedQueue<int> q(2);
  EXPECT_FALSE(q.takeFor(20ms).has_value());
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.post(7);
  });
  EXPECT_EQ(q.take(), 7);
  producer.join();
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  platform::BoundedQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.post(p * kPerProducer + i);
    });
  std::vector<int> lastSeen(3, -1);
  long long sum = 0;
  for (int i = 0; i < 3 * kPerProducer; ++i) {
    int v = q.take();
    int p = v / kPerProducer;
    EXPECT_GT(v, lastSeen[p]);  // each producer's items stay in order
    lastSeen[p] = v;
    sum += v;
  }
  for (auto& t : producers) t.join();
  long long n = 3LL * kPerProducer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PostDropOldestMakesRoomByDroppingTheOldest) {
  platform::BoundedQueue<int> q(3);
  EXPECT_FALSE(q.postDropOldest(1).has_value());
  EXPECT_FALSE(q.postDropOldest(2).has_value());
  EXPECT_FALSE(q.postDropOldest(3).has_value());
  EXPECT_EQ(q.postDropOldest(4), std::optional<int>(1));
  EXPECT_EQ(q.postDropOldest(5), std::optional<int>(2));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.take(), 3);
  EXPECT_FALSE(q.postDropOldest(6).has_value());  // room again: nothing dropped
  EXPECT_EQ(q.take(), 4);
  EXPECT_EQ(q.take(), 5);
  EXPECT_EQ(q.take(), 6);
}

TEST(BoundedQueue, PostDropOldestNeverWaitsAndWakesATaker) {
  platform::BoundedQueue<int> q(1);
  std::atomic<int> got{0};
  std::thread consumer([&] { got = q.take(); });
  // The taker may or may not be waiting yet; either way it is handed the value.
  EXPECT_FALSE(q.postDropOldest(1).has_value());
  consumer.join();
  EXPECT_EQ(got.load(), 1);
  q.post(2);  // full now; a plain post would wait here for ever
  EXPECT_EQ(q.postDropOldest(3), std::optional<int>(2));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.take(), 3);
}

TEST(BoundedQueue, TakeUntilStoppedHandsOverElementsThenEndsOnStop) {
  platform::BoundedQueue<int> q(4);
  std::stop_source stop;
  q.post(7);
  EXPECT_EQ(q.takeUntilStopped(stop.get_token(), 5ms), 7);

  // A waiting taker gets a late element, and ends once stop is requested.
  std::optional<int> late, afterStop{0};
  std::thread taker([&] {
    late = q.takeUntilStopped(stop.get_token(), 5ms);
    afterStop = q.takeUntilStopped(stop.get_token(), 5ms);
  });
  std::this_thread::sleep_for(20ms);
  q.post(8);
  while (q.size() != 0) std::this_thread::sleep_for(1ms);  // taken: the taker now waits again
  stop.request_stop();
  taker.join();
  EXPECT_EQ(late, 8);
  EXPECT_FALSE(afterStop.has_value());

  // Once stopped it hands over nothing, even with elements waiting.
  q.post(9);
  EXPECT_FALSE(q.takeUntilStopped(stop.get_token(), 5ms).has_value());
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, TakeUntilStoppedWithoutAStopWaitsLikeTake) {
  platform::BoundedQueue<int> q(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.post(3);
  });
  EXPECT_EQ(q.takeUntilStopped(std::stop_token{}, 1ms), 3);
  producer.join();
}
