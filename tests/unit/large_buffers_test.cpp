#include "telemetry/large_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace telemetry::large_buffers {
namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string withCapacity(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

// Each test starts and ends with a thread that keeps nothing and a bound of its own.
class LargeBuffers : public testing::Test {
 protected:
  void SetUp() override {
    setBoundPerThread(8 * kMiB);
    usedSinceAsked();
  }
  void TearDown() override {
    giveBack();
    setBoundPerThread(0);
  }
};

// A large request's buffers come back to the next one: the same memory, the content of the
// buffer that is given room unchanged, the smallest kept buffer that has the room.
TEST_F(LargeBuffers, ReuseTheSmallestKeptBufferThatHoldsWhatIsAsked) {
  std::string small = withCapacity(kMiB);
  std::string big = withCapacity(3 * kMiB);
  const char* const small_memory = small.data();
  recycle(big);
  recycle(small);
  EXPECT_TRUE(big.empty() && small.empty());
  EXPECT_GE(keptBytes(), 4 * kMiB);

  std::string reply = "HTTP/1.1 200 OK\r\n";
  reserve(reply, kMiB / 2);
  EXPECT_EQ(reply.data(), small_memory);
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n");
  EXPECT_LT(keptBytes(), 4 * kMiB);

  std::string larger;
  reserve(larger, 5 * kMiB);  // nothing kept holds it: made afresh
  EXPECT_GE(larger.capacity(), 5 * kMiB);
  EXPECT_GE(keptBytes(), 3 * kMiB);

  // Nor does a need of less than half a kept buffer take it.
  std::string line;
  reserve(line, kMiB);
  EXPECT_GE(keptBytes(), 3 * kMiB);
  reserve(line, 2 * kMiB);
  EXPECT_LT(keptBytes(), 3 * kMiB);
}

// What a reused buffer replaces is kept in turn, so one that grows past its room leaves its
// old memory for the next request.
TEST_F(LargeBuffers, KeepTheBufferThatAReusedOneReplaces) {
  std::string kept = withCapacity(4 * kMiB);
  recycle(kept);
  std::string growing = withCapacity(kMiB);
  const std::size_t before = keptBytes();
  reserve(growing, 2 * kMiB);
  EXPECT_GE(growing.capacity(), 4 * kMiB);
  EXPECT_LT(keptBytes(), before);
  EXPECT_GE(keptBytes(), kMiB);

  // Where nothing kept has the room, the buffer grows to twice its room, its content moved, and
  // its old memory is kept all the same.
  giveBack();
  std::string text = withCapacity(kMiB);
  text = "the start of a record";
  reserve(text, kMiB + 1);
  EXPECT_GE(text.capacity(), 2 * kMiB);
  EXPECT_EQ(text, "the start of a record");
  EXPECT_GE(keptBytes(), kMiB);
}

// Small buffers are the allocator's, and the thread keeps no more than its bound or a few
// buffers; what it does not keep is freed, and the buffer given is always left empty.
TEST_F(LargeBuffers, KeepOnlyLargeBuffersWithinTheBound) {
  std::string small = withCapacity(kLarge - 1);
  recycle(small);
  EXPECT_EQ(keptBytes(), 0u);
  EXPECT_EQ(small.capacity(), std::string().capacity());

  const char* memory[3];
  for (const char*& each : memory) {
    std::string buffer = withCapacity(3 * kMiB);
    each = buffer.data();
    recycle(buffer);
    EXPECT_EQ(buffer.capacity(), std::string().capacity());
  }
  EXPECT_GE(keptBytes(), 6 * kMiB);
  EXPECT_LE(keptBytes(), 8 * kMiB);
  // The one kept longest made room for the last.
  std::string first_reused, second_reused;
  reserve(first_reused, 3 * kMiB);
  reserve(second_reused, 3 * kMiB);
  EXPECT_EQ(first_reused.data(), memory[1]);
  EXPECT_EQ(second_reused.data(), memory[2]);

  giveBack();
  for (int i = 0; i < 40; ++i) {
    std::string buffer = withCapacity(kLarge);
    recycle(buffer);
  }
  EXPECT_GE(keptBytes(), 20 * kLarge);
  EXPECT_LT(keptBytes(), 40 * kLarge);
}

TEST_F(LargeBuffers, KeepNothingUnderABoundOfZero) {
  setBoundPerThread(0);
  std::string buffer = withCapacity(kMiB);
  recycle(buffer);
  EXPECT_EQ(keptBytes(), 0u);
  EXPECT_FALSE(usedSinceAsked());
}

// The thread's loop gives its buffers back once they have gone unused a while: it is told
// of every keep and reuse, and only of those.
TEST_F(LargeBuffers, TellWhetherTheyWereUsedSinceAsked) {
  EXPECT_FALSE(usedSinceAsked());
  std::string buffer = withCapacity(kMiB);
  recycle(buffer);
  EXPECT_TRUE(usedSinceAsked());
  EXPECT_FALSE(usedSinceAsked());
  std::string small;
  reserve(small, 100);  // too small to take a kept buffer
  EXPECT_FALSE(usedSinceAsked());
  reserve(buffer, kMiB);
  EXPECT_TRUE(usedSinceAsked());
}

// Each thread keeps its own: another thread neither finds nor frees them.
TEST_F(LargeBuffers, BelongToTheirThread) {
  std::string buffer = withCapacity(kMiB);
  recycle(buffer);
  const std::size_t here = keptBytes();
  std::size_t there = 1;
  std::thread([&there] {
    giveBack();
    there = keptBytes();
  }).join();
  EXPECT_EQ(there, 0u);
  EXPECT_EQ(keptBytes(), here);
}

}  // namespace
}  // namespace telemetry::large_buffers
