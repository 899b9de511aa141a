// kalpset: waits for a key, then unpacks the package kalp.lzh in the current
// folder with the archiver lharc, and says so when that fails.
#include <cstdio>
#include <optional>
#include <string>

#include "kalpset_console.h"

int main() {
  {
    // Key mode comes before the prompt, so no key pressed once the prompt
    // shows is echoed.
    kalpset::KeyReader key(kalpset::kStandardInput);
    if (kalpset::stdout_is_terminal()) kalpset::clear_screen(stdout);
    std::fputs("PRESS ANY KEY TO INSTALL KALP \n", stdout);
    std::fflush(stdout);
    key.wait();
  }
  // The shell's and the archiver's own messages say what went wrong; the
  // installer adds that it did, and ends with 255.
  if (const std::optional<std::string> failure = kalpset::run_command_line("lharc e kalp.lzh")) {
    std::fprintf(stderr, "kalpset: lharc failed: %s\n", failure->c_str());
    return 255;
  }
  return 0;
}
