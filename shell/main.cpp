// kalp: asks for an orCAD PCB board file and a TRAX file name, and converts.
#include <iostream>

#include "dialogue.h"

int main() {
  std::ios::sync_with_stdio(false);
  kalp::Console console{std::cin, std::cout, kalp::stdout_is_terminal()};
  return kalp::kalp_main(console);
}
