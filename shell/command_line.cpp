#include "command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "board_file.h"
#include "kicad_board.h"
#include "orcad_file.h"
#include "released_buffers.h"
#include "trax_in.h"
#include "trax_name.h"

#ifndef KALP_VERSION
#error "KALP_VERSION must name the project's version"
#endif

namespace kalp {

namespace {

constexpr const char* kUsage =
    "Usage: kalp [OPTION]... BOARD [TRAX]\n"
    "  or:  kalp [OPTION]... BOARD...\n"
    "  or:  kalp [OPTION]... -r FOLDER...\n"
    "  or:  kalp             (no arguments: the dialogue asks for both names)\n";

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
    "                        with -o, else beside the board)\n"
    "  -f, --force           replace existing TRAX files\n"
    "  -t, --to=FORMATS      write trax (the default), kicad (a KiCad board,\n"
    "                        BOARD.kicad_pcb) or both (trax,kicad: a TRAX name\n"
    "                        given is then the stem of OUT.pcb and\n"
    "                        OUT.kicad_pcb); for kicad, BOARD may also be a TRAX\n"
    "                        file (it starts with \"PCB FILE 4\")\n"
    "  -j, --jobs=N          convert N boards at once (default: the online CPUs)\n"
    "  -v, --verbose         report every board converted completely\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "An existing file is not overwritten without -f: its board is skipped. Devices\n"
    "and FIFOs are written in place. Every other TRAX file appears whole or not at\n"
    "all; a failed board leaves the file that had the name as it was. Messages go\n"
    "to standard error as \"kalp: BOARD: MESSAGE\", in the order of the boards;\n"
    "nothing is printed for a board that converts completely.\n"
    "\n"
    "Exit status: 0 when every board converted completely; 255 when any board\n"
    "could not be converted, was damaged, lost tracks on a third layer or was\n"
    "skipped; 2 for a wrong command line.\n";

constexpr const char* kHint = "Try 'kalp --help' for more information.\n";

// Boards converted at once, whatever -j asks: each takes up to a few
// megabytes while it is in flight.
constexpr std::size_t kMaxJobs = 1024;

// False with errno when not all of it could be written.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string describe(int error) { return std::generic_category().message(error); }

// --help and --version: a text on standard output that must arrive whole.
int print(const CommandLineContext& context, const std::string& text) {
  if (write_all(context.out_fd, text)) return kStatusOk;
  write_all(context.err_fd, "kalp: standard output: " + describe(errno) + "\n");
  return kStatusFailed;
}

struct Settings {
  bool force = false;
  bool recursive = false;
  bool verbose = false;
  bool to_trax = true;
  bool to_kicad = false;
  std::optional<std::string> output_dir;
  unsigned jobs = 0;
  std::vector<std::string> operands;
};

enum class Parsed { run, done, usage };

// Parses the arguments with getopt_long. Prints help, the version or the
// mistake itself; `status` is then the exit status.
Parsed parse(const std::vector<std::string>& args, const CommandLineContext& context, Settings& settings, int& status) {
  static const option kLongOptions[] = {
      {"force", no_argument, nullptr, 'f'},      {"output-dir", required_argument, nullptr, 'o'},
      {"recursive", no_argument, nullptr, 'r'},  {"verbose", no_argument, nullptr, 'v'},
      {"jobs", required_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},    {"to", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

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
    const int c = getopt_long(argc, argv.data(), "-:fo:rvj:t:h", kLongOptions, nullptr);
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
        settings.verbose = true;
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
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || errno != 0 ||
            n == 0 || n > std::numeric_limits<unsigned>::max()) {
          return usage_error("-j needs a number of boards from 1 up, not '" + value + "'");
        }
        settings.jobs = static_cast<unsigned>(n);
        break;
      }
      case 't': {
        settings.to_trax = settings.to_kicad = false;
        std::string_view rest = optarg;
        while (true) {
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
        status = print(context, std::string(kUsage) + kHelp);
        return Parsed::done;
      case 'V':
        status = print(context, "kalp " KALP_VERSION "\n");
        return Parsed::done;
      case ':': {
        const std::string text = previous < argc ? copies[static_cast<std::size_t>(previous)] : "";
        const std::string name = text.rfind("--", 0) == 0 ? text : std::string("-") + static_cast<char>(optopt);
        return usage_error("option '" + name + "' needs a value");
      }
      default: {
        const std::string text = previous < argc ? copies[static_cast<std::size_t>(previous)] : "";
        if (text.rfind("--", 0) == 0) {
          const std::string name = text.substr(0, text.find('='));
          if (optopt != 0) return usage_error("option '" + name + "' takes no value");
          int matches = 0;
          for (const option* o = kLongOptions; o->name != nullptr; ++o) {
            if (std::string(o->name).rfind(name.substr(2), 0) == 0) ++matches;
          }
          return usage_error((matches > 1 ? "ambiguous option '" : "unknown option '") + name + "'");
        }
        return usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
      }
    }
  }
  for (int i = optind; i < argc; ++i) settings.operands.push_back(copies[static_cast<std::size_t>(i)]);
  if (settings.jobs == 0) settings.jobs = default_jobs();
  return Parsed::run;
}

bool ends_with_slash(const std::string& name) { return !name.empty() && name.back() == '/'; }

bool is_folder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return ends_with_slash(folder) ? folder + name : folder + "/" + name;
}

std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One board of the run.
struct Job {
  std::string board;    // "-" for standard input
  std::string trax;     // "-" for standard output; empty when no TRAX file is written
  std::string refusal;  // set when the board is not to be converted: the message
  std::string kicad;    // the KiCad board, "-" for standard output; empty when none is written
};

// The KiCad board beside the TRAX name that a board would get (which ends
// in .pcb or .PCB), or the names for a TRAX name given: the KiCad board's
// own name when only it is written, else the stem of both.
void name_outputs(Job& job, const Settings& settings, bool given) {
  if (!settings.to_kicad) return;
  if (!settings.to_trax) {
    job.kicad = given || job.trax == "-" ? job.trax : job.trax.substr(0, job.trax.size() - 4) + ".kicad_pcb";
    job.trax.clear();
  } else if (given) {
    job.kicad = job.trax + ".kicad_pcb";
    job.trax += ".pcb";
  } else {
    job.kicad = job.trax.substr(0, job.trax.size() - 4) + ".kicad_pcb";
  }
}

struct Plan {
  std::vector<Job> jobs;
  std::string messages;  // of folders that could not be read
  bool failed = false;
};

// The board files under the folder `root` (regular files, also through a
// link, whose names end in .brd in any case) as paths below it. Links to folders are not
// followed, so that no link can make the walk go round.
void find_boards(const std::string& root, const std::string& below, std::vector<std::string>& found, Plan& plan) {
  const std::string path = below.empty() ? root : join(root, below);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    plan.messages += "kalp: " + path + ": cannot read the folder (" + describe(errno) + ")\n";
    plan.failed = true;
    return;
  }
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        plan.messages += "kalp: " + path + ": cannot read the folder (" + describe(errno) + ")\n";
        plan.failed = true;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = below.empty() ? name : below + "/" + name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(join(path, name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      folders.push_back(rel);
    } else if (has_board_extension(name)) {
      struct stat st {};
      if (type == DT_REG || (type == DT_LNK && ::stat(join(path, name).c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        found.push_back(rel);
      }
    }
  }
  ::closedir(dir);
  for (const std::string& f : folders) find_boards(root, f, found, plan);
}

// Creates `folder` and the folders above it that are missing; 0 or an errno.
int make_folders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    const std::string parent = folder_of(folder);
    if (parent != folder && parent != "." && parent != "/") {
      const int p = make_folders(parent);
      if (p != 0) return p;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      e = errno;
    }
  }
  if (e == EEXIST) return is_folder(folder) ? 0 : ENOTDIR;
  return e;
}

std::string strip_trailing_slashes(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Turns the operands into the boards of the run, each with its TRAX name, in
// the order of the run. Returns false for a wrong command line (printed).
bool plan_run(Settings& settings, const CommandLineContext& context, Plan& plan) {
  std::vector<std::string>& ops = settings.operands;
  auto usage_error = [&](const std::string& what) {
    write_all(context.err_fd, "kalp: " + what + "\n" + kHint);
    return false;
  };
  if (ops.empty()) return usage_error("no board file given");

  std::optional<std::string> trax_operand;
  if (ops.size() == 2 && !settings.output_dir && !settings.recursive && !has_board_extension(ops[1])) {
    // `cp a.brd dir/`: a second name that is a folder is where the file goes.
    if (ops[1] != "-" && (ends_with_slash(ops[1]) || is_folder(ops[1]))) {
      settings.output_dir = ops[1];
    } else {
      trax_operand = ops[1];
    }
    ops.pop_back();
  }
  const bool any_standard_input = std::find(ops.begin(), ops.end(), "-") != ops.end();
  if (any_standard_input && (settings.output_dir || settings.recursive)) {
    return usage_error("'-' names no file: it cannot go with -o, -r or an output folder");
  }
  if (any_standard_input && ops.size() > 1) {
    return usage_error("'-' (standard input) cannot be converted together with other boards");
  }

  if (ops.size() == 1 && (trax_operand || ops[0] == "-")) {
    const std::string trax = trax_operand.value_or(ops[0] == "-" ? "-" : default_trax_name(ops[0]));
    if (settings.to_trax && settings.to_kicad && trax == "-") {
      return usage_error("--to=trax,kicad writes two files: '-' (standard output) cannot take both");
    }
    plan.jobs.push_back({ops[0], trax, {}, {}});
    name_outputs(plan.jobs.back(), settings, trax_operand.has_value());
    return true;
  }

  for (const std::string& op : ops) {
    if (settings.recursive && is_folder(op)) {
      std::vector<std::string> found;
      find_boards(op, "", found, plan);
      // std::string compares bytes as unsigned characters: bytewise order.
      std::sort(found.begin(), found.end());
      plan.jobs.reserve(plan.jobs.size() + found.size());
      for (std::string& rel : found) {
        std::string board = join(op, rel);
        std::string trax =
            settings.output_dir ? join(*settings.output_dir, default_trax_name(rel)) : default_trax_name(board);
        std::string().swap(rel);
        plan.jobs.push_back({std::move(board), std::move(trax), {}, {}});
        name_outputs(plan.jobs.back(), settings, false);
      }
    } else {
      plan.jobs.push_back(
          {op,
           settings.output_dir ? join(*settings.output_dir, last_name(default_trax_name(op))) : default_trax_name(op),
           {},
           {}});
      name_outputs(plan.jobs.back(), settings, false);
    }
  }
  return true;
}

// Settles, before any conversion, the folders that the TRAX files go into
// (created under -o) and which boards would write the same TRAX file or
// write over another board of the run: the later of two such boards is
// refused. "The same file" is the same folder, by device and inode where it
// exists, and the same last name.
void settle_names(const Settings& settings, Plan& plan) {
  struct Folder {
    bool made = false;  // its creation was tried
    int error = 0;      // and failed so
    std::optional<FileIdentity> id;
  };
  std::unordered_map<std::string, Folder> folders;
  auto folder = [&](const std::string& path, bool create) -> const Folder& {
    const std::string name = strip_trailing_slashes(path);
    Folder& f = folders[name];
    if (create && !f.made) {
      f.made = true;
      f.error = make_folders(name);
      f.id.reset();
    }
    struct stat st {};
    if (!f.id && f.error == 0 && ::stat(name.c_str(), &st) == 0) {
      f.id = FileIdentity{st.st_dev, st.st_ino};
    }
    return f;
  };

  std::vector<Job>& jobs = plan.jobs;
  if (settings.output_dir) {
    for (Job& job : jobs) {
      const std::string& out = job.trax.empty() ? job.kicad : job.trax;
      const Folder& f = folder(folder_of(out), true);
      if (f.error != 0) {
        job.refusal = std::string(job.trax.empty() ? "KiCad" : "TRAX") + " file name error ! (cannot create the folder " +
                      strip_trailing_slashes(folder_of(out)) + ": " + describe(f.error) + ")";
      }
    }
  }

  // Every board name and TRAX name of the run as a hash of its folder and
  // last name, so that the bookkeeping stays small for large batches; names
  // whose hashes meet are then compared in full.
  struct Name {
    std::uint64_t hash;
    std::uint32_t job;
    std::uint8_t trax;  // 0 the board, 1 its TRAX file, 2 its KiCad board
  };
  auto folder_and_name = [&](const std::string& path) {
    return std::pair<const Folder*, std::string>(&folder(folder_of(path), false), last_name(path));
  };
  auto hash_of = [&](const std::string& path) {
    const auto [f, name] = folder_and_name(path);
    std::uint64_t h = f->id ? f->id->device * 0x9e3779b97f4a7c15u ^ f->id->inode : std::hash<const void*>{}(f);
    h ^= std::hash<std::string>{}(name) + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
    return h;
  };
  auto same = [&](const std::string& a, const std::string& b) {
    const auto [fa, na] = folder_and_name(a);
    const auto [fb, nb] = folder_and_name(b);
    const bool same_folder = fa->id && fb->id ? *fa->id == *fb->id : fa == fb;
    return same_folder && na == nb;
  };
  std::vector<Name> names;
  names.reserve(2 * jobs.size());
  for (std::uint32_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].board != "-") names.push_back({hash_of(jobs[i].board), i, 0});
    if (!jobs[i].trax.empty() && jobs[i].trax != "-" && jobs[i].refusal.empty())
      names.push_back({hash_of(jobs[i].trax), i, 1});
    if (!jobs[i].kicad.empty() && jobs[i].kicad != "-" && jobs[i].refusal.empty())
      names.push_back({hash_of(jobs[i].kicad), i, 2});
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.job != b.job ? a.job < b.job : a.trax < b.trax;
  });
  auto path_of = [&](const Name& n) -> const std::string& {
    return n.trax == 1 ? jobs[n.job].trax : n.trax == 2 ? jobs[n.job].kicad : jobs[n.job].board;
  };
  for (std::size_t begin = 0; begin < names.size();) {
    std::size_t end = begin + 1;
    while (end < names.size() && names[end].hash == names[begin].hash) ++end;
    // Names of one hash, in the order of the run; each name against those of
    // the same file before it.
    std::vector<bool> settled(end - begin, false);
    for (std::size_t a = begin; a < end; ++a) {
      if (settled[a - begin]) continue;
      std::vector<Name> file;
      for (std::size_t b = a; b < end; ++b) {
        if (!settled[b - begin] && same(path_of(names[a]), path_of(names[b]))) {
          file.push_back(names[b]);
          settled[b - begin] = true;
        }
      }
      const Name* board = nullptr;
      const Name* writer = nullptr;
      for (const Name& n : file) {
        if (!n.trax && board == nullptr) board = &n;
      }
      for (const Name& n : file) {
        if (!n.trax) continue;
        Job& job = jobs[n.job];
        if (!job.refusal.empty()) continue;
        const std::string& out = path_of(n);
        const std::string error = n.trax == 1 ? "TRAX file name error ! (" : "KiCad file name error ! (";
        const bool own =
            std::any_of(file.begin(), file.end(), [&](const Name& m) { return !m.trax && m.job == n.job; });
        if (own) {
          job.refusal = error + out + " is the board file itself)";
        } else if (board != nullptr) {
          job.refusal = error + out + " is the board file " + jobs[board->job].board + " of this run)";
        } else if (writer == nullptr) {
          writer = &n;
        } else {
          job.refusal = error + out + " is also the " + (writer->trax == 1 ? "TRAX file" : "KiCad board") + " of " +
                        jobs[writer->job].board + ")";
        }
      }
    }
    begin = end;
  }
}

// What came of one board: its messages, whole lines, and whether it converted completely.
struct Outcome {
  bool ok = false;
  std::string messages;
};

// What a worker keeps from board to board.
struct Worker {
  std::ostringstream console;
};

std::string shown(const std::string& trax) { return trax == "-" ? "standard output" : trax; }

// Why a TRAX file was refused or not written, in words.
std::string refusal_message(const std::string& trax, TraxRefusal refusal, int error, const char* kind = "TRAX") {
  const std::string name_error = std::string(kind) + " file name error ! (";
  switch (refusal) {
    case TraxRefusal::exists:
      return "skipped: " + trax + " exists (-f replaces it)";
    case TraxRefusal::is_board:
      return name_error + shown(trax) + " is the board file itself)";
    case TraxRefusal::is_folder:
      return name_error + trax + " is a folder)";
    case TraxRefusal::closed:
      return name_error + "standard output is closed)";
    default:
      return name_error + trax + ": " + describe(error) + ")";
  }
}

using Say = std::function<void(const std::string&)>;

// The run's own lines, each on its own; " OK ! " is the dialogue's.
void say_console(const std::string& console, const Say& say) {
  for (std::size_t at = 0; at < console.size();) {
    std::size_t end = console.find('\n', at);
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(at, end - at);
    if (!line.empty() && line != " OK ! ") say(line);
    at = end + 1;
  }
}

// Closes a file written whole and gives it its name; false, said, when that failed.
bool finish_output(TraxOutput& out, const std::string& name, const char* kind, const Say& say) {
  if (!out.close()) {
    say(out.in_place() ? shown(name) + ": " + describe(out.error())
                       : name + " not written (" + describe(out.error()) + ")");
    return false;
  }
  if (out.commit()) return true;
  if (out.refusal() != TraxRefusal::system) {
    say(refusal_message(name, out.refusal(), out.error(), kind));
  } else {
    say(out.in_place() ? name + ": " + describe(out.error()) : name + " not written (" + describe(out.error()) + ")");
  }
  return false;
}

// The largest TRAX file that is read for a KiCad board: many times the largest that kalp writes.
constexpr std::size_t kMostKicadInput = std::size_t{64} << 20;

// --to=kicad (with or without trax): the board, or a TRAX file, is read
// whole; the board is converted in memory and its TRAX text read back, so
// that the KiCad board holds exactly what the TRAX file says.
void convert_to_kicad(const Job& job, const Settings& settings, const CommandLineContext& context, Worker& worker,
                      FileSource& in, const Say& say, Outcome& outcome) {
  // A TRAX file is read whole; a board only as far as its head's counts
  // reach, as the conversion reads it (bytes that a short head lacks count as 0).
  std::vector<std::uint8_t> bytes(kHeadSize);
  bytes.resize(in.read(bytes.data(), kHeadSize));
  bool ended = bytes.size() < kHeadSize;
  int read_error = ended ? in.stop().error : 0;
  const std::string_view start(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool trax_input = !trax_header_error(start);
  std::uint8_t head[kHeadSize] = {};
  std::copy(bytes.begin(), bytes.end(), head);
  const std::size_t wanted = trax_input ? kMostKicadInput + 1 : board_file_length(decode_file_head(head));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (!ended && bytes.size() < wanted) {
    const std::size_t old = bytes.size();
    const std::size_t n = std::min(kChunk, wanted - old);
    bytes.resize(old + n);
    const std::size_t got = in.read(bytes.data() + old, n);
    bytes.resize(old + got);
    if (got < n) {
      ended = true;
      read_error = in.stop().error;
    }
  }
  if (trax_input && bytes.size() > kMostKicadInput) {
    return say("too large for a TRAX file (more than " + std::to_string(kMostKicadInput >> 20) + " MB)");
  }
  const FileIdentity identity = in.identity();
  in.close();

  TraxOutputOptions options = context.output;
  options.force = settings.force;
  options.fail_allocation = context.run.fail_allocation == RunBuffer::output;
  const auto open = [&](const std::string& name) {
    return name == "-" ? TraxOutput::standard_output(identity, context.closed.out)
                       : TraxOutput::open(name, identity, options);
  };

  bool complete = true;
  TraxReadResult read;
  if (trax_input) {
    if (settings.to_trax) return say("a TRAX file already: --to=kicad alone makes its KiCad board");
    read = read_trax(std::move(bytes));
    if (!read.board) return say(read.error->message());
  } else {
    MemorySource source(bytes, read_error);
    StringSink trax;
    worker.console.str({});
    worker.console.clear();
    RunReport report;
    const int status = kalp_convert(source, trax, worker.console, context.run, &report);
    say_console(worker.console.str(), say);
    if (report.out_of_memory) {
      if (settings.to_trax) say(job.trax + " not written");
      return say(job.kicad + " not written");
    }
    complete = status == kStatusOk && !report.track_layer_refused;
    const std::string& text = trax.text();
    if (settings.to_trax) {
      TraxOutput::Opened opened = open(job.trax);
      if (opened.refusal == TraxRefusal::no_memory) return say("***No enough memory ! ");
      if (!opened.output) return say(refusal_message(job.trax, opened.refusal, opened.error));
      opened.output->write(text);
      if (!finish_output(*opened.output, job.trax, "TRAX", say)) return;
    }
    read = read_trax(std::string_view(text));
    // A text that holds a line feed cannot be read back from the TRAX file.
    if (!read.board) return say("no KiCad board: its TRAX file cannot be read back (" + read.error->message() + ")");
  }

  TraxOutput::Opened opened = open(job.kicad);
  if (opened.refusal == TraxRefusal::no_memory) return say("***No enough memory ! ");
  if (!opened.output) return say(refusal_message(job.kicad, opened.refusal, opened.error, "KiCad"));
  // Nothing is written for a board that KiCad cannot hold; the file is dropped.
  if (const std::optional<TraxError> fault = kicad::write_kicad_board(*read.board, *opened.output)) {
    return say(fault->message());
  }
  if (!finish_output(*opened.output, job.kicad, "KiCad", say)) return;
  outcome.ok = complete;
  if (outcome.ok && settings.verbose) {
    outcome.messages += "kalp: " + job.board + " -> " + (settings.to_trax ? shown(job.trax) + ", " : "") +
                        shown(job.kicad) + ": OK\n";
  }
}

void convert_one(const Job& job, const Settings& settings, const CommandLineContext& context, Worker& worker,
                 Outcome& outcome) {
  auto say = [&](const std::string& text) { outcome.messages += "kalp: " + job.board + ": " + text + "\n"; };
  // The dialogue's words when memory runs out before the run starts.
  auto say_out_of_memory = [&] {
    say("***No enough memory ! ");
    say("***Convert Abort ! ");
  };
  if (!job.refusal.empty()) return say(job.refusal);

  const bool from_stdin = job.board == "-";
  if (from_stdin && context.closed.in) return say("Can't find orCAD file ! (standard input is closed)");
  const int fd = from_stdin ? STDIN_FILENO : ::open(job.board.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return say("Can't find orCAD file ! (" + describe(errno) + ")");
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  bool out_of_memory = false;
  std::unique_ptr<FileSource> in;
  if (stat_error == 0 && !S_ISDIR(st.st_mode)) in = FileSource::adopt(fd, &out_of_memory);
  if (!in) {
    if (!from_stdin) ::close(fd);
    if (out_of_memory) return say_out_of_memory();
    if (stat_error != 0) return say("Can't find orCAD file ! (" + describe(stat_error) + ")");
    if (S_ISDIR(st.st_mode)) return say("Can't find orCAD file ! (a folder; -r converts the boards in it)");
    return say("Can't find orCAD file !");
  }

  if (settings.to_kicad) return convert_to_kicad(job, settings, context, worker, *in, say, outcome);

  TraxOutputOptions options = context.output;
  options.force = settings.force;
  options.fail_allocation = context.run.fail_allocation == RunBuffer::output;
  TraxOutput::Opened opened = job.trax == "-" ? TraxOutput::standard_output(in->identity(), context.closed.out)
                                              : TraxOutput::open(job.trax, in->identity(), options);
  if (opened.refusal == TraxRefusal::no_memory) return say_out_of_memory();
  if (!opened.output) return say(refusal_message(job.trax, opened.refusal, opened.error));
  TraxOutput& out = *opened.output;

  worker.console.str({});
  worker.console.clear();
  RunReport report;
  const int status = kalp_convert(*in, out, worker.console, context.run, &report);
  // The run's own lines, each on its own; " OK ! " is the dialogue's.
  const std::string console = worker.console.str();
  for (std::size_t at = 0; at < console.size();) {
    std::size_t end = console.find('\n', at);
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(at, end - at);
    if (!line.empty() && line != " OK ! ") say(line);
    at = end + 1;
  }
  if (report.out_of_memory || report.write_failed) {
    // The partial file that the dialogue keeps is discarded here.
    if (!out.in_place()) {
      say(job.trax + " not written" + (report.write_failed ? " (" + describe(out.error()) + ")" : ""));
    } else if (report.write_failed) {
      say(shown(job.trax) + ": " + describe(out.error()));
    }
    return;
  }
  if (!out.commit()) {
    if (out.refusal() != TraxRefusal::system) return say(refusal_message(job.trax, out.refusal(), out.error()));
    // Written into a device that failed: as a failed write of the run.
    if (out.in_place()) {
      say("***TRAX file write error !");
      return say(job.trax + ": " + describe(out.error()));
    }
    return say(job.trax + " not written (" + describe(out.error()) + ")");
  }
  outcome.ok = status == kStatusOk && !report.track_layer_refused;
  if (outcome.ok && settings.verbose) {
    outcome.messages += "kalp: " + job.board + " -> " + shown(job.trax) + ": OK\n";
  }
}

Outcome convert_job(const Job& job, const Settings& settings, const CommandLineContext& context, Worker& worker) {
  Outcome outcome;
  try {
    convert_one(job, settings, context, worker, outcome);
  } catch (const std::bad_alloc&) {
    // The run allocates without throwing; the messages and names may not.
    outcome.ok = false;
    outcome.messages += "kalp: " + job.board + ": ***No enough memory ! \n";
  }
  return outcome;
}

// The one line of progress on a terminal, redrawn in place and removed at the end.
class Progress {
 public:
  Progress(int fd, bool on, std::size_t total) : fd_(fd), on_(on), total_(total) {}

  void count(bool ok) {
    ++done_;
    if (!ok) ++failed_;
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ != 0 && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    draw();
  }

  // Messages go on lines of their own above the progress line.
  void print(const std::string& messages) {
    if (messages.empty()) return;
    if (on_ && drawn_ != 0) {
      write_all(fd_, "\r" + std::string(drawn_, ' ') + "\r" + messages);
      draw();
    } else {
      write_all(fd_, messages);
    }
  }

  void remove() {
    if (on_ && drawn_ != 0) write_all(fd_, "\r" + std::string(drawn_, ' ') + "\r");
    drawn_ = 0;
  }

 private:
  void draw() {
    std::string line = "kalp: " + std::to_string(done_) + " of " + std::to_string(total_) + " boards, " +
                       std::to_string(failed_) + " failed";
    const std::size_t length = line.size();
    if (length < drawn_) line += std::string(drawn_ - length, ' ');
    write_all(fd_, "\r" + line);
    drawn_ = std::max(drawn_, length);
  }

  int fd_;
  bool on_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t drawn_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// Converts every board of the plan, `workers` at once, and reports each in
// the plan's order; the number of boards that failed.
std::size_t run_jobs(const Plan& plan, const Settings& settings, const CommandLineContext& context) {
  const std::vector<Job>& jobs = plan.jobs;
  Progress progress(context.err_fd, context.err_is_terminal && jobs.size() > 1, jobs.size());
  std::size_t failed = 0;
  auto report = [&](const Outcome& o) {
    if (!o.ok) ++failed;
    progress.print(o.messages);
    progress.count(o.ok);
  };

  const std::size_t wanted = std::min<std::size_t>({settings.jobs, jobs.size(), kMaxJobs});
  // Outcomes wait in a ring until their turn to be reported; a worker that
  // would run too far ahead of the report waits, so that the memory of a
  // batch stays that of the boards in flight. Each side wakes the other only
  // when it waits, so that a batch of small boards costs no switch a board.
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  const std::size_t window = std::max<std::size_t>(1024, 16 * wanted);
  std::vector<Outcome> ring;
  std::vector<char> ready;
  std::atomic<std::size_t> reported{0};
  std::size_t awaited = kNobody;  // the outcome that the report waits for
  std::size_t held_back = 0;      // workers waiting for room in the ring
  std::mutex lock;
  std::condition_variable finished, room;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  if (wanted > 1) {
    ring.resize(window);
    ready.assign(window, 0);
    auto work = [&] {
      Worker worker;
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= jobs.size()) return;
        if (i >= reported.load() + window) {
          std::unique_lock<std::mutex> hold(lock);
          ++held_back;
          room.wait(hold, [&] { return i < reported.load() + window; });
          --held_back;
        }
        Outcome o = convert_job(jobs[i], settings, context, worker);
        bool wake = false;
        {
          std::lock_guard<std::mutex> hold(lock);
          ring[i % window] = std::move(o);
          ready[i % window] = 1;
          wake = awaited == i;
        }
        if (wake) finished.notify_one();
      }
    };
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer workers than asked for; the boards still all get done
      }
    }
  }
  if (threads.empty()) {
    Worker worker;
    for (const Job& job : jobs) report(convert_job(job, settings, context, worker));
  } else {
    std::vector<Outcome> turn;
    for (std::size_t i = 0; i < jobs.size();) {
      bool wake = false;
      {
        std::unique_lock<std::mutex> hold(lock);
        if (ready[i % window] == 0) {
          awaited = i;
          finished.wait(hold, [&] { return ready[i % window] != 0; });
          awaited = kNobody;
        }
        // Every outcome that is ready in order, in one go.
        for (; i < jobs.size() && ready[i % window] != 0; ++i) {
          turn.push_back(std::move(ring[i % window]));
          ring[i % window] = Outcome{};
          ready[i % window] = 0;
        }
        reported.store(i);
        wake = held_back != 0;
      }
      if (wake) room.notify_all();
      for (const Outcome& o : turn) report(o);
      turn.clear();
    }
    for (std::thread& t : threads) t.join();
  }
  progress.remove();
  return failed;
}

}  // namespace

unsigned default_jobs() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

int command_line_main(const std::vector<std::string>& args, const CommandLineContext& context) {
  Settings settings;
  int status = kStatusOk;
  if (parse(args, context, settings, status) != Parsed::run) return status;
  Plan plan;
  if (!plan_run(settings, context, plan)) return kStatusUsage;

  keep_released_buffers();
  if (context.handle_signals) {
    // One board runs on the program's only thread.
    if (plan.jobs.size() > 1 && settings.jobs > 1) {
      remove_temporaries_on_signals();
    } else {
      remove_temporaries_on_signals_when_needed();
    }
  }
  settle_names(settings, plan);
  write_all(context.err_fd, plan.messages);
  const std::size_t failed = run_jobs(plan, settings, context);
  return failed == 0 && !plan.failed ? kStatusOk : kStatusFailed;
}

}  // namespace kalp
