// The heap keeps the run's large buffers: a buffer of the largest section's
// size is carved from the heap, not mapped on its own, and its pages stay with
// the process when it is released.
#include "released_buffers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalp {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
TEST(ReleasedBuffers, ALargeBufferComesFromTheHeapAndItsPagesStay) {
  keep_released_buffers();
  // Above the C library's own threshold for mapping a block: a section's
  // buffer, and the TRAX text of the largest board's KiCad board.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{8} << 20}) {
    const struct mallinfo2 before = mallinfo2();
    void* block = std::malloc(size);
    ASSERT_NE(nullptr, block);
    const struct mallinfo2 held = mallinfo2();
    EXPECT_EQ(before.hblks, held.hblks) << size;  // no mapping of its own
    std::free(block);
    // Released, its bytes are still the heap's, free for the next buffer.
    EXPECT_GE(mallinfo2().fordblks, size) << size;
  }
}
#else
TEST(ReleasedBuffers, ALargeBufferComesFromTheHeapAndItsPagesStay) {
  GTEST_SKIP() << "the heap is not the GNU C library's here";
}
#endif

}  // namespace
}  // namespace kalp
