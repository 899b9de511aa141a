#include "released_buffers.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalp {

// The run's buffers (the sink's and the sections', up to 512 KB each; for a
// KiCad board also the TRAX text, the board's records and the nets, several
// MB each) come from the heap and stay with the process when released, so
// that a later section or board reuses the pages of an earlier one. By
// default each would be mapped afresh, and every fresh page costs a fault:
// about 130 faults, a quarter of a millisecond, for the largest board's TRAX
// file. Nor is each given back to the system one by one at the end: on the
// largest board's KiCad board that took about 2 ms of a 30 ms run. The same
// holds for the heaps of the worker threads of a batch.
void keep_released_buffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace kalp
