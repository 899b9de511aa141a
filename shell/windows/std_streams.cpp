// Standard input, output and error on Windows: NUL in place of a closed
// one, and all three in binary mode, so that bytes pass through unchanged
// (no CR LF made of a line feed, no end at a byte 0x1A).
#include "std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace kalp {

ClosedStdStreams reopen_closed_std_streams() {
  bool closed[3] = {false, false, false};
  for (int fd = 0; fd < 3; ++fd) {
    const intptr_t h = ::_get_osfhandle(fd);
    if (h != -1 && h != -2 && reinterpret_cast<HANDLE>(h) != nullptr) {
      ::_setmode(fd, _O_BINARY);
      continue;
    }
    closed[fd] = true;
    const int null = ::_wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (null >= 0 && null != fd) {
      ::_dup2(null, fd);
      ::_close(null);
    }
    ::_setmode(fd, _O_BINARY);
  }
  return {closed[0], closed[1], closed[2]};
}

}  // namespace kalp
