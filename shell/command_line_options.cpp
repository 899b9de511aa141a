/*
 * Turns an argument list into Settings through getopt_long and supplies the writing helpers that
 * its messages use. parse goes over the arguments once, filling settings as it meets each option,
 * then checks what depends on several options together. It ends in one of three ways: run with
 * settings filled in, done after printing help or version, or usage after a message on the error
 * descriptor; in the last two, status holds the exit code and settings may be only partly filled.
 * All text leaves through write_all, which reports failure by errno. getopt_long keeps its state
 * in globals, so two parses must not run at the same time.
 */
#include "command_line_options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#ifndef KALP_VERSION
#error "KALP_VERSION must name the project's version"
#endif

namespace kalp::cli {

namespace {

// Printed directly in front of kHelp as a single text, so the closing newline here is what
// separates the two.
constexpr const char* kUsage =
    "Usage: kalp [OPTION]... BOARD [TRAX]\n"
    "  or:  kalp [OPTION]... BOARD...\n"
    "  or:  kalp [OPTION]... -r FOLDER...\n"
    "  or:  kalp [OPTION]... --files-from=FILE [BOARD]...\n"
    "  or:  kalp             (no arguments: the dialogue asks for both names)\n";

// Plain text that nothing checks against the code: a new option has to be entered here as well as
// in kLongOptions, the short option string and the switch of parse. The exit codes are likewise
// written out as digits, not built from the kStatus constants.
constexpr const char* kHelp =
    "Convert orCAD PCB board files into TRAX ASCII PCB files (double-sided boards).\n"
    "\n"
    "With one BOARD, or a BOARD and a TRAX name, converts that board. TRAX is by\n"
    "default BOARD with its last extension replaced by .pcb (.PCB when the\n"
    "extension is all capitals, as in BOARD.BRD). Two names whose second ends in\n"
    ".brd (any case), and three names or more, are all boards, each written to its\n"
    "own default name.\n"
    "'-' as BOARD reads standard input; '-' as TRAX writes standard output, as does\n"
    "a BOARD '-' alone. A TRAX name that is a folder, or ends in '/', means -o.\n"
    "\n"
    "  -o, --output-dir=DIR  write the TRAX files into DIR, created if missing\n"
    "  -r, --recursive       convert every board file (*.brd, any case) under each\n"
    "                        FOLDER, keeping its path below FOLDER (inside DIR\n"
    "                        with -o, else beside the board); with -o and more\n"
    "                        than one FOLDER, each keeps its last name in DIR\n"
    "  -f, --force           replace existing TRAX files\n"
    "  -t, --to=FORMATS      write trax (the default), kicad (a KiCad board,\n"
    "                        BOARD.kicad_pcb) or both (trax,kicad: a TRAX name\n"
    "                        given is then the stem of OUT.pcb and\n"
    "                        OUT.kicad_pcb); for kicad, BOARD may also be a TRAX\n"
    "                        file (it starts with \"PCB FILE 4\")\n"
    "  -n, --no-clobber      pass over a board whose TRAX file exists, silently\n"
    "                        and with no failure (to resume a batch)\n"
    "      --files-from=FILE also convert the boards named in FILE, one a line\n"
    "                        ('-' reads standard input)\n"
    "  -0, --null            the names in FILE end with a zero byte, not a line\n"
    "  -j, --jobs=N          convert N boards at once (default: the online CPUs)\n"
    "  -v, --verbose         report every board whose TRAX file was written, and\n"
    "                        end a batch with its summary\n"
    "  -q, --quiet           report only the boards that failed: no warnings, no\n"
    "                        summary\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "An existing file is not overwritten without -f: its board is skipped. Devices\n"
    "and FIFOs are written in place. Every other TRAX file appears whole or not at\n"
    "all; a failed board leaves the file that had the name as it was. Messages go\n"
    "to standard error as \"kalp: BOARD: MESSAGE\", in the order of the boards;\n"
    "nothing is printed for a board that converts completely. A batch of more\n"
    "than one board in which anything failed ends with a summary, such as\n"
    "\"kalp: 12 boards: 10 converted, 1 damaged (written), 1 skipped\".\n"
    "\n"
    "A file that holds nothing of a board gets no TRAX file, and a file that holds a\n"
    "board is never overwritten, not even with -f.\n"
    "\n"
    "Exit status: 0 when every board converted completely or was passed over by\n"
    "-n; 255 when any board could not be converted, was damaged, lost tracks on a\n"
    "third layer or was skipped; 2 for a wrong command line.\n";


// --help and --version: a text on standard output that must arrive whole.
int print(const CommandLineContext& context, const std::string& text) {
  // The result becomes the exit status, so a --help whose output is cut short, by a full disk for
  // instance, does not end as a success.
  if (write_all(context.out_fd, text)) return kStatusOk;
  // errno still belongs to the failed write here: the message is built before the second write_all
  // starts and can change it.
  write_all(context.err_fd, "kalp: standard output: " + describe(errno) + "\n");
  return kStatusFailed;
}

}  // namespace

// False with errno when not all of it could be written.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    // One write may take less than asked. Of 100 bytes it may accept 60; p then moves on by 60 and
    // the next round offers the remaining 40. An empty text never enters the loop and counts as
    // written.
    const ssize_t w = ::write(fd, p, n);
    // A signal that arrived before anything was written is no failure; the same bytes are offered
    // again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied; otherwise the caller would describe
      // a stale error. Treating it as a failure also keeps the loop from spinning without
      // progress.
      if (w == 0) errno = EIO;
      stop_on_broken_pipe(errno);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string describe(int error) { return std::generic_category().message(error); }

Parsed parse(const std::vector<std::string>& args, const CommandLineContext& context, Settings& settings, int& status) {
  // The null flag in each row makes getopt_long return the row's last field, the same letter as
  // the short option. 'V' and 'F' are missing from the short option string, so version and
  // files-from exist in the long form only. The row of zeros ends the table, both for getopt_long
  // and for the prefix count further down.
  static const option kLongOptions[] = {
      {"force", no_argument, nullptr, 'f'},      {"output-dir", required_argument, nullptr, 'o'},
      {"recursive", no_argument, nullptr, 'r'},  {"verbose", no_argument, nullptr, 'v'},
      {"jobs", required_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},    {"no-clobber", no_argument, nullptr, 'n'},
      {"quiet", no_argument, nullptr, 'q'},      {"files-from", required_argument, nullptr, 'F'},
      {"null", no_argument, nullptr, '0'},       {"to", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long wants writable char pointers, which the const args cannot give. argv and optarg
  // point into these strings, so copies must not grow or shrink once argv is built.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  // Writes the message with the hint, sets status and yields the value to return, so that each
  // mistake is a single return statement. Parsing ends at the first mistake.
  auto usage_error = [&](const std::string& what) {
    write_all(context.err_fd, "kalp: " + what + "\n" + kHint);
    status = kStatusUsage;
    return Parsed::usage;
  };

  // A leading '-' hands back every operand in its place, as option 1, so that
  // POSIXLY_CORRECT cannot stop the parse at the first operand; ':' lets the
  // mistakes be told here, in the program's own words.
  optind = 0;
  opterr = 0;
  for (;;) {
    // The element that getopt_long looks at; it starts over from optind 0.
    const int previous = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv.data(), "-:fo:rvj:t:hnq0", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1:
        settings.operands.emplace_back(optarg);
        break;
      case 'f':
        settings.force = true;
        break;
      case 'r':
        settings.recursive = true;
        break;
      case 'v':
        // -v and -q cancel each other, so the later one wins: -q -v is verbose.
        settings.verbose = true;
        settings.quiet = false;
        break;
      case 'q':
        settings.quiet = true;
        settings.verbose = false;
        break;
      case 'n':
        settings.no_clobber = true;
        break;
      case 'F':
        if (*optarg == '\0') return usage_error("--files-from needs the name of a file, or '-'");
        settings.files_from = optarg;
        break;
      case '0':
        settings.null_names = true;
        break;
      case 'o':
        if (*optarg == '\0') return usage_error("-o needs the name of a folder");
        if (std::string(optarg) == "-") return usage_error("-o needs a folder; '-' is not one");
        settings.output_dir = optarg;
        break;
      case 'j': {
        const std::string value = optarg;
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // strtoul alone would accept leading blanks and a sign, even turning -1 into a huge
        // number, so only digits pass. errno catches values too large for unsigned long, and the
        // last test those that fit it but not unsigned. 0 is refused, which leaves it free to mean
        // "not given" after the loop.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || errno != 0 ||
            n == 0 || n > std::numeric_limits<unsigned>::max()) {
          return usage_error("-j needs a number of boards from 1 up, not '" + value + "'");
        }
        settings.jobs = static_cast<unsigned>(n);
        break;
      }
      case 't': {
        // Both are cleared first, so a later -t replaces an earlier one instead of adding to it.
        settings.to_trax = settings.to_kicad = false;
        std::string_view rest = optarg;
        while (true) {
          // For "trax,kicad", format is "trax" (4 of 10 characters); 5 are dropped with the comma,
          // leaving "kicad", which fills rest and ends the loop. A trailing comma, as in "trax,",
          // leaves an empty format, which is refused.
          const std::string_view format = rest.substr(0, rest.find(','));
          if (format == "trax") {
            settings.to_trax = true;
          } else if (format == "kicad") {
            settings.to_kicad = true;
          } else {
            return usage_error("--to takes trax, kicad or trax,kicad, not '" + std::string(optarg) + "'");
          }
          if (format.size() == rest.size()) break;
          rest.remove_prefix(format.size() + 1);
        }
        break;
      }
      case 'h':
        // Acts at once: a mistake before --help is still reported as one, while anything after it
        // is never looked at.
        status = print(context, std::string(kUsage) + kHelp);
        return Parsed::done;
      case 'V':
        // Joined by the preprocessor's neighbouring literals, so KALP_VERSION must be defined as a
        // quoted string.
        status = print(context, "kalp " KALP_VERSION "\n");
        return Parsed::done;
      case ':': {
        const std::string text = previous < argc ? copies[static_cast<std::size_t>(previous)] : "";
        // Some getopt_long (mingw-w64's) say ':' for a value given to an
        // option that takes none, such as --force=yes.
        if (text.rfind("--", 0) == 0 && text.find('=') != std::string::npos) {
          return usage_error("option '" + text.substr(0, text.find('=')) + "' takes no value");
        }
        // A long option is named as it was typed, abbreviated or not. A short one comes from
        // optopt, since its element may be a cluster: -fo without a value is reported as -o.
        const std::string name = text.rfind("--", 0) == 0 ? text : std::string("-") + static_cast<char>(optopt);
        return usage_error("option '" + name + "' needs a value");
      }
      default: {
        const std::string text = previous < argc ? copies[static_cast<std::size_t>(previous)] : "";
        if (text.rfind("--", 0) == 0) {
          const std::string name = text.substr(0, text.find('='));
          // getopt_long leaves optopt at 0 for an unknown or ambiguous long name, and sets it to
          // the option's letter when the name was found but given a value it does not take.
          if (optopt != 0) return usage_error("option '" + name + "' takes no value");
          int matches = 0;
          for (const option* o = kLongOptions; o->name != nullptr; ++o) {
            // Counts the long names that begin with what was typed, less its two dashes. --ver
            // fits both verbose and version, so it is ambiguous; --x fits none and is unknown.
            if (std::string(o->name).rfind(name.substr(2), 0) == 0) ++matches;
          }
          return usage_error((matches > 1 ? "ambiguous option '" : "unknown option '") + name + "'");
        }
        return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
      }
    }
  }
  // The scan ends at the end of the list or at "--"; what follows "--" is taken as operands even
  // when it starts with a dash, after those already collected, so the order typed is kept.
  for (int i = optind; i < argc; ++i) settings.operands.push_back(copies[static_cast<std::size_t>(i)]);
  // Checked only after the loop, because -0 may come before or after --files-from.
  if (settings.null_names && !settings.files_from) return usage_error("-0 goes with --files-from");
  if (settings.jobs == 0) settings.jobs = default_jobs();
  return Parsed::run;
}

}  // namespace kalp::cli
