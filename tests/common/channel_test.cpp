#include "common/channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedAndOrdered) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.dropped(), 1u);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, ReceiverSeesEndWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  {
    Sender<int> copy = tx;
    copy.send(7);
    Sender<int> moved = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), 7);   // queued items still arrive
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, SendersSeeEndWhenReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread blocked([&tx] {
    // Full channel: this send waits until the receiver goes away, then fails.
    EXPECT_FALSE(tx.send(2));
  });
  std::this_thread::sleep_for(20ms);
  rx.close();
  blocked.join();
  EXPECT_EQ(tx.try_send(3), TrySend::Disconnected);
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, RecvForTellsTimeoutFromEnd) {
  auto [tx, rx] = make_channel<int>(1);
  bool timed_out = false;
  EXPECT_EQ(rx.recv_for(5ms, &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(5ms, &timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);
}

TEST(Channel, ManyProducersLoseNothingWithBlockingSend) {
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx, p]() mutable {
      for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  long long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 3999LL * 4000 / 2);
}

}  // namespace
}  // namespace quorvel
