// The pages of a new buffer, faulted in ahead of its first use.
#pragma once

#include <cstddef>

namespace kalp {

/// Makes the pages of [data, data + size) present and writable in
/// one system call, where the system has one (Linux 5.14 and later), and
/// does nothing elsewhere or when the call fails: the pages are then faulted
/// in one by one as they are first written, as they would be anyway. The
/// bytes are left as they are. On a virtual machine a page faulted in on its
/// first touch costs several microseconds, nearly twice as much as in here.
void populate_pages(void* data, std::size_t size);

}  // namespace kalp
