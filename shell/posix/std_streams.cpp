#include "std_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace kalp {

ClosedStdStreams reopen_closed_std_streams() {
  bool closed[3] = {false, false, false};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    closed[fd] = true;
    // The lowest free number is fd itself, since those below it are open by now.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  return {closed[0], closed[1], closed[2]};
}

}  // namespace kalp
