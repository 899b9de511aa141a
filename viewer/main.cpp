// kalpview: draws a TRAX ASCII PCB file as an SVG picture and summarises it.
#include <iostream>
#include <string>
#include <vector>

#include "kalpview.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kalp::view::kalpview_main(args, std::cout, std::cerr);
}
