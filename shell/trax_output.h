// The TRAX file of the command line: an output file (output_file.h) under
// the names the command line uses.
#pragma once

#include "output_file.h"

namespace kalp {

using TraxOutputOptions = OutputOptions;
using TraxRefusal = OutputRefusal;
using TraxOutput = OutputFile;

}  // namespace kalp
