// kalpset: waits for a key, then unpacks the package kalp.lzh in the current
// folder with the archiver lharc.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kalpset_console.h"

int main() {
  {
    // Key mode comes before the prompt, so no key pressed once the prompt
    // shows is echoed.
    kalpset::KeyReader key(STDIN_FILENO);
    if (kalpset::stdout_is_terminal()) kalpset::clear_screen(stdout);
    std::fputs("PRESS ANY KEY TO INSTALL KALP \n", stdout);
    std::fflush(stdout);
    key.wait();
  }
  // The command processor's and the archiver's own messages are the only
  // report of how it went; the installer ends with 0 whatever the result.
  [[maybe_unused]] const int result = std::system("lharc e kalp.lzh");
  return 0;
}
