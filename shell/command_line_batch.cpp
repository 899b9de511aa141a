#include "command_line_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include "board_file.h"
#include "command_line_outcome.h"
#include "command_line_progress.h"
#include "kicad_board.h"
#include "orcad_file.h"
#include "os.h"
#include "parallel.h"
#include "shown_name.h"
#include "trax_in.h"
#include "trax_output.h"
#include "tree_folders.h"

namespace kalp::cli {

namespace {

// Boards converted at once, whatever -j asks: each takes up to a few
// megabytes while it is in flight.
constexpr std::size_t kMaxJobs = 1024;

// What came of one board: its messages, whole lines, and how it ended.
struct Outcome {
  BoardOutcome kind = BoardOutcome::failed;
  std::string messages;
};

// A TRAX file written whole that is yet to get its name, from the thread that
// names the batch's files, and what its board's outcome then becomes.
struct Unnamed {
  std::unique_ptr<TraxOutput> output;
  BoardOutcome done = BoardOutcome::converted;
  std::shared_ptr<const void> folder;  // keeps a folder of a tree open until then
  std::uint64_t board_size = 0;
};

// What a worker keeps from board to board.
struct Worker {
  /// The threads that each large step of a KiCad board may take: the
  /// machine's cores shared among the workers.
  unsigned step_threads = 1;
  std::ostringstream console;
  FolderCache boards;  // the folder of the last board of a tree
  FolderCache traxes;  // the folder in -o's tree of its TRAX file
};

using os::folder_of;
using os::last_name;

std::string shown(const std::string& trax) { return trax == "-" ? "standard output" : shown_name(trax); }

// Why a TRAX file was refused or not written, in words.
std::string refusal_message(const std::string& trax, TraxRefusal refusal, int error, const char* kind = "TRAX") {
  const std::string name_error = std::string(kind) + " file name error ! (";
  switch (refusal) {
    case TraxRefusal::exists:
      return "skipped: " + shown_name(trax) + " exists (-f replaces it)";
    case TraxRefusal::is_board:
      return name_error + shown(trax) + " is the board file itself)";
    case TraxRefusal::is_folder:
      return name_error + shown_name(trax) + " is a folder)";
    case TraxRefusal::closed:
      return name_error + "standard output is closed)";
    default:
      return name_error + shown_name(trax) + ": " + describe(error) + ")";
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
bool finish_output(TraxOutput& out, const std::string& name, const char* kind, const Settings& settings,
                   const Say& say, Outcome& outcome) {
  if (!out.close()) {
    say(out.in_place() ? shown(name) + ": " + describe(out.error())
                       : shown_name(name) + " not written (" + describe(out.error()) + ")");
    return false;
  }
  if (out.commit()) return true;
  if (out.refusal() == TraxRefusal::is_link) {
    outcome.kind = BoardOutcome::link;
    outcome.messages += "kalp: " + shown_name(name) + ": is a link - not written\n";
    return false;
  }
  if (out.refusal() == TraxRefusal::exists) {
    // Made while the board was converted.
    outcome.kind = settings.no_clobber ? BoardOutcome::passed_over : BoardOutcome::skipped;
    if (settings.no_clobber) return false;
  }
  if (out.refusal() != TraxRefusal::system) {
    say(refusal_message(name, out.refusal(), out.error(), kind));
  } else {
    say(out.in_place() ? shown_name(name) + ": " + describe(out.error())
                       : shown_name(name) + " not written (" + describe(out.error()) + ")");
  }
  return false;
}

// The largest TRAX file that is read for a KiCad board: many times the largest that kalp writes.
constexpr std::size_t kMostKicadInput = std::size_t{64} << 20;

// --to=kicad (with or without trax): the board, or a TRAX file, is read
// whole; the board is converted in memory and its TRAX text read back, so
// that the KiCad board holds exactly what the TRAX file says.
void convert_to_kicad(const Job& job, const Plan& plan, int tree_boards, const Settings& settings,
                      const CommandLineContext& context, Worker& worker, FileSource& in, const Say& say,
                      Outcome& outcome) {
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
  // A board in a regular file is converted from the file itself, which
  // lends its large sections mapped: they are neither read into memory of
  // their own nor copied. Anything else is read into memory first.
  const bool from_file = !trax_input && in.seekable() && in.seek(0);
  // A board's length is known from its head: room for it at once, so that
  // its bytes are not copied again as the vector grows.
  if (!trax_input && !from_file) {
    try {
      bytes.reserve(wanted);
    } catch (const std::bad_alloc&) {
    }
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (!from_file && !ended && bytes.size() < wanted) {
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
  // The board's length, for the room of its TRAX text.
  const std::size_t board_bytes =
      from_file ? static_cast<std::size_t>(std::min<std::uint64_t>(wanted, in.size().value_or(0))) : bytes.size();
  if (!from_file) in.close();

  TraxOutputOptions options = context.output;
  options.force = settings.force && !settings.no_clobber;
  options.fail_allocation = context.run.fail_allocation == RunBuffer::output;
  options.out_closed = context.closed.out;
  options.err_closed = context.closed.err;
  // A file of a tree is made in its folder, opened from -o's folder or from
  // the board's tree, as the TRAX file of a board of a tree is; both names
  // share the tree's part of the TRAX name. Nothing when the folder cannot
  // be opened (errno tells why).
  const auto open = [&](const std::string& name) -> std::optional<TraxOutput::Opened> {
    if (name == "-") return TraxOutput::standard_output(identity, context.closed.out);
    if (job.tree < 0 || name.compare(0, job.trax_below, job.trax, 0, job.trax_below) != 0) {
      return TraxOutput::open(name, identity, options);
    }
    const std::string below = name.substr(job.trax_below);
    const int folder = settings.output_dir ? worker.traxes.get(plan.output_root, folder_below(below))
                                           : worker.boards.get(tree_boards, folder_below(below));
    if (folder < 0) return std::nullopt;
    return TraxOutput::open_in(folder, last_name(below), name, identity, options, job.look_first);
  };
  // A file that exists: skipped, or with -n passed over without a word.
  const auto refused = [&](const TraxOutput::Opened& opened, const std::string& name, const char* kind) {
    if (opened.refusal == TraxRefusal::is_link) {
      outcome.kind = BoardOutcome::link;
      outcome.messages += "kalp: " + shown_name(name) + ": is a link - not written\n";
      return;
    }
    if (opened.refusal == TraxRefusal::exists) {
      outcome.kind = settings.no_clobber ? BoardOutcome::passed_over : BoardOutcome::skipped;
      if (settings.no_clobber) return;
    }
    say(refusal_message(name, opened.refusal, opened.error, kind));
  };

  BoardOutcome done = BoardOutcome::converted;
  TraxReadResult read;
  if (trax_input) {
    if (settings.to_trax) return say("a TRAX file already: --to=kicad alone makes its KiCad board");
    read = read_trax(std::move(bytes), worker.step_threads);
    if (!read.board) return say(read.error->message());
  } else {
    MemorySource memory(bytes, read_error);
    BoardSource& source = from_file ? static_cast<BoardSource&>(in) : memory;
    StringSink trax;
    // Room for the TRAX text of most boards, so that it does not grow by
    // copies into ever larger blocks; only what is written is touched.
    trax.reserve(4 * board_bytes);
    worker.console.str({});
    worker.console.clear();
    RunReport report;
    RunOptions run_options = context.run;
    run_options.boards_only = true;
    run_options.threads = worker.step_threads;
    const int status = kalp_convert(source, trax, worker.console, run_options, &report);
    // The board's bytes are done with: their pages go to what comes next.
    std::vector<std::uint8_t>().swap(bytes);
    in.close();
    // Nothing of it is written.
    if (report.stopped_as_no_board) {
      outcome.kind = BoardOutcome::not_board;
      return say("not an orCAD PCB board file (" + not_a_board(report).value_or("") + ")");
    }
    say_console(worker.console.str(), say);
    if (report.out_of_memory) {
      if (settings.to_trax) say(shown_name(job.trax) + " not written");
      return say(shown_name(job.kicad) + " not written");
    }
    done = status != kStatusOk           ? BoardOutcome::damaged
           : report.track_layer_refused ? BoardOutcome::track_layer_refused
                                        : BoardOutcome::converted;
    const std::string& text = trax.text();
    if (settings.to_trax) {
      std::optional<TraxOutput::Opened> opened = open(job.trax);
      if (!opened) {
        return say("TRAX file name error ! (" + shown_name(folder_of(job.trax)) + ": " + describe(errno) + ")");
      }
      if (opened->refusal == TraxRefusal::no_memory) return say("***No enough memory ! ");
      if (!opened->output) return refused(*opened, job.trax, "TRAX");
      opened->output->write(text);
      if (!finish_output(*opened->output, job.trax, "TRAX", settings, say, outcome)) return;
    }
    // The reader owns the text from here on, without a copy.
    read = read_trax(trax.take(), worker.step_threads);
    // A text that holds a line feed cannot be read back from the TRAX file.
    if (!read.board) return say("no KiCad board: its TRAX file cannot be read back (" + read.error->message() + ")");
  }

  std::optional<TraxOutput::Opened> opened = open(job.kicad);
  if (!opened) {
    return say("KiCad file name error ! (" + shown_name(folder_of(job.kicad)) + ": " + describe(errno) + ")");
  }
  if (opened->refusal == TraxRefusal::no_memory) return say("***No enough memory ! ");
  if (!opened->output) return refused(*opened, job.kicad, "KiCad");
  // Nothing is written for a board that KiCad cannot hold; the file is dropped.
  if (const std::optional<TraxError> fault =
          kicad::write_kicad_board(*read.board, *opened->output, worker.step_threads)) {
    return say(fault->message());
  }
  if (!finish_output(*opened->output, job.kicad, "KiCad", settings, say, outcome)) return;
  outcome.kind = done;
  if (settings.verbose) {
    const char* how = done == BoardOutcome::converted             ? "OK"
                      : done == BoardOutcome::track_layer_refused ? "track layer refused (written)"
                                                                  : outcome_row(done).one;
    outcome.messages += "kalp: " + shown_name(job.board) + " -> " + (settings.to_trax ? shown(job.trax) + ", " : "") +
                        shown(job.kicad) + ": " + how + "\n";
  }
}

// Gives a TRAX file written whole its name and ends its board's outcome.
void name_trax(const Job& job, const Settings& settings, TraxOutput& out, BoardOutcome done, Outcome& outcome) {
  auto say = [&](const std::string& text) { outcome.messages += "kalp: " + shown_name(job.board) + ": " + text + "\n"; };
  if (!out.commit()) {
    if (out.refusal() == TraxRefusal::is_link) {
      outcome.kind = BoardOutcome::link;
      outcome.messages += "kalp: " + shown_name(job.trax) + ": is a link - not written\n";
      return;
    }
    if (out.refusal() == TraxRefusal::exists) {
      // Made while the board was converted.
      if (settings.no_clobber) {
        outcome.kind = BoardOutcome::passed_over;
        return;
      }
      outcome.kind = BoardOutcome::skipped;
    }
    if (out.refusal() != TraxRefusal::system) return say(refusal_message(job.trax, out.refusal(), out.error()));
    // Written into a device that failed: as a failed write of the run.
    if (out.in_place()) {
      say("***TRAX file write error !");
      return say(shown_name(job.trax) + ": " + describe(out.error()));
    }
    return say(shown_name(job.trax) + " not written (" + describe(out.error()) + ")");
  }
  outcome.kind = done;
  if (settings.verbose) {
    // The damaged board's summary word already says that it was written.
    const char* how = outcome.kind == BoardOutcome::converted             ? "OK"
                      : outcome.kind == BoardOutcome::track_layer_refused ? "track layer refused (written)"
                                                                          : outcome_row(outcome.kind).one;
    outcome.messages += "kalp: " + shown_name(job.board) + " -> " + shown(job.trax) + ": " + how + "\n";
  }
}

// Converts one board. With `unnamed`, a TRAX file written whole is left there
// to get its name later, when its outcome is ended (name_trax).
void convert_one(const Job& job, const Plan& plan, const Settings& settings, const CommandLineContext& context,
                 Worker& worker, Outcome& outcome, Unnamed* unnamed) {
  auto say = [&](const std::string& text) { outcome.messages += "kalp: " + shown_name(job.board) + ": " + text + "\n"; };
  // The dialogue's words when memory runs out before the run starts.
  auto say_out_of_memory = [&] {
    say("***No enough memory ! ");
    say("***Convert Abort ! ");
  };
  if (!job.refusal.empty()) return say(job.refusal);
  // A name from a list may hold a zero byte: it names no file, and the part
  // before it, another file's name, is neither read nor written.
  if (job.board.find('\0') != std::string::npos) return say("Can't find orCAD file !");
  // -n: what exists stays, and its board is not even read.
  if (settings.no_clobber) {
    const auto exists = [](const std::string& name) {
      return name.empty() || (name != "-" && os::is_regular_file(name));
    };
    if ((!settings.to_trax || exists(job.trax)) && (!settings.to_kicad || exists(job.kicad))) {
      outcome.kind = BoardOutcome::passed_over;
      return;
    }
  }

  const bool from_stdin = job.board == "-";
  if (from_stdin && context.closed.in) return say("Can't find orCAD file ! (standard input is closed)");
  // A board of a tree is opened in its folder, which is opened from the tree's.
  const int tree_boards = job.tree >= 0 ? plan.trees[static_cast<std::size_t>(job.tree)].boards : -1;
  int board_folder = os::kCurrentFolder;
  const char* board_name = job.board.c_str();
  if (tree_boards >= 0) {
    const std::string below = job.board.substr(job.board_below);
    board_folder = worker.boards.get(tree_boards, folder_below(below));
    if (board_folder < 0) return say("Can't find orCAD file ! (" + describe(errno) + ")");
    board_name = job.board.c_str() + job.board.size() - last_name(below).size();
  }
  // Among several boards, a FIFO, a socket or a device is not even opened
  // (os.h): reading it might never end.
  const bool regular_only = settings.several && !from_stdin;
  os::OpenedBoard opened_board = os::open_board(board_folder, board_name, from_stdin, regular_only, tree_boards >= 0);
  std::unique_ptr<FileSource> in = std::move(opened_board.source);
  const std::uint64_t board_size = opened_board.size;
  switch (opened_board.result) {
    case os::OpenedBoard::Result::opened:
      break;
    case os::OpenedBoard::Result::not_regular:
      outcome.kind = BoardOutcome::not_regular;
      return say("not a regular file - skipped");
    case os::OpenedBoard::Result::out_of_memory:
      return say_out_of_memory();
    case os::OpenedBoard::Result::folder:
      return say("Can't find orCAD file ! (a folder; -r converts the boards in it)");
    case os::OpenedBoard::Result::not_opened:
      if (opened_board.error != 0) return say("Can't find orCAD file ! (" + describe(opened_board.error) + ")");
      return say("Can't find orCAD file !");
  }

  // Not even with -f: a board is never written over, whatever its name.
  for (const auto& [name, kind, look] : {std::tuple{&job.trax, "TRAX", settings.to_trax && job.look_first},
                                         std::tuple{&job.kicad, "KiCad", settings.to_kicad}}) {
    if (!look || name->empty() || *name == "-") continue;
    int error = 0;
    switch (held_at(*name, in->identity(), &error)) {
      case Held::board:
        return say(std::string(kind) + " file name error ! (" + shown_name(*name) + " is an orCAD PCB board file)");
      case Held::unreadable:
        return say(std::string(kind) + " file name error ! (" + shown_name(*name) +
                   " cannot be read to tell whether it holds a board: " + describe(error) + ")");
      case Held::no_board:
        break;
    }
  }

  if (settings.to_kicad) return convert_to_kicad(job, plan, tree_boards, settings, context, worker, *in, say, outcome);

  TraxOutputOptions options = context.output;
  options.force = settings.force && !settings.no_clobber;
  options.fail_allocation = context.run.fail_allocation == RunBuffer::output;
  options.out_closed = context.closed.out;
  options.err_closed = context.closed.err;
  TraxOutput::Opened opened;
  std::shared_ptr<const void> held_folder;
  if (job.trax == "-") {
    opened = TraxOutput::standard_output(in->identity(), context.closed.out);
  } else if (job.tree < 0) {
    opened = TraxOutput::open(job.trax, in->identity(), options);
  } else {
    // A TRAX file of a tree: made in its folder, opened from -o's folder or
    // from the board's tree.
    const std::string below = job.trax.substr(job.trax_below);
    FolderCache& folders = settings.output_dir ? worker.traxes : worker.boards;
    const int folder = folders.get(settings.output_dir ? plan.output_root : tree_boards, folder_below(below));
    if (folder < 0) {
      return say("TRAX file name error ! (" + shown_name(folder_of(job.trax)) + ": " + describe(errno) + ")");
    }
    opened = TraxOutput::open_in(folder, last_name(below), job.trax, in->identity(), options, job.look_first,
                                 &folders.facts());
    if (unnamed != nullptr) held_folder = folders.hold();
  }
  if (opened.refusal == TraxRefusal::no_memory) return say_out_of_memory();
  if (opened.refusal == TraxRefusal::is_link) {
    outcome.kind = BoardOutcome::link;
    outcome.messages += "kalp: " + shown_name(job.trax) + ": is a link - not written\n";
    return;
  }
  if (!opened.output) {
    if (opened.refusal == TraxRefusal::exists) {
      outcome.kind = settings.no_clobber ? BoardOutcome::passed_over : BoardOutcome::skipped;
      if (settings.no_clobber) return;
    }
    return say(refusal_message(job.trax, opened.refusal, opened.error));
  }
  TraxOutput& out = *opened.output;

  worker.console.str({});
  worker.console.clear();
  RunReport report;
  RunOptions run_options = context.run;
  run_options.boards_only = true;
  const int status = kalp_convert(*in, out, worker.console, run_options, &report);
  // Nothing of it was handed over, and the file is discarded uncommitted.
  if (report.stopped_as_no_board) {
    outcome.kind = BoardOutcome::not_board;
    return say("not an orCAD PCB board file (" + not_a_board(report).value_or("") + ")");
  }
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
      say(shown_name(job.trax) + " not written" + (report.write_failed ? " (" + describe(out.error()) + ")" : ""));
    } else if (report.write_failed) {
      say(shown(job.trax) + ": " + describe(out.error()));
    }
    return;
  }
  const BoardOutcome done = status != kStatusOk           ? BoardOutcome::damaged
                            : report.track_layer_refused ? BoardOutcome::track_layer_refused
                                                         : BoardOutcome::converted;
  if (unnamed != nullptr) {
    unnamed->output = std::move(opened.output);
    unnamed->done = done;
    unnamed->folder = std::move(held_folder);
    unnamed->board_size = board_size;
    return;
  }
  name_trax(job, settings, out, done, outcome);
}

Outcome convert_job(const Job& job, const Plan& plan, const Settings& settings, const CommandLineContext& context,
                    Worker& worker, Unnamed* unnamed = nullptr) {
  Outcome outcome;
  try {
    convert_one(job, plan, settings, context, worker, outcome, unnamed);
  } catch (const std::bad_alloc&) {
    // The run allocates without throwing; the messages and names may not.
    outcome.kind = BoardOutcome::failed;
    outcome.messages += "kalp: " + shown_name(job.board) + ": ***No enough memory ! \n";
  }
  return outcome;
}

}  // namespace

OutcomeCounts run_jobs(const Plan& plan, const Settings& settings, const CommandLineContext& context) {
  const std::vector<Job>& jobs = plan.jobs;
  Progress progress(context.err_fd, context.err_is_terminal && jobs.size() > 1 && !settings.quiet, jobs.size());
  OutcomeCounts counts;
  auto report = [&](const Outcome& o) {
    counts.add(o.kind);
    const bool failure = is_failure(o.kind);
    // Counted before it is drawn again with the messages.
    progress.report(failure, settings.quiet && !failure ? std::string() : o.messages);
  };

  const std::size_t wanted = std::min<std::size_t>({settings.jobs, jobs.size(), kMaxJobs});
  // A KiCad board's large steps run in parts on the cores that the workers
  // leave, within the jobs asked for (-j 1: one thread in all); the threads
  // for them start now, while the first board is read.
  const std::size_t running = std::max<std::size_t>(wanted, 1);
  const unsigned board_threads =
      settings.to_kicad ? std::min(step_threads(static_cast<unsigned>(running)),
                                   static_cast<unsigned>(std::max<std::size_t>(settings.jobs / running, 1)))
                        : 1;
  if (board_threads > 1) start_step_threads();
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

  // Among several boards with fewer than four workers, the TRAX files written
  // whole get their names on a thread of their own, in the order in which
  // they were finished, while the workers convert the next boards: naming a
  // small board's file (linking it into its folder) costs about as much as
  // the rest of its work. The files are handed over in bunches, so that
  // neither side wakes the other for every board; when the namer falls
  // behind, a worker names its file itself. From four workers on, the
  // workers' own links keep the folder's lock busy, and one namer would be
  // the bottleneck: each worker names its own files.
  struct Handed {
    std::size_t index;
    Outcome outcome;
    Unnamed unnamed;
  };
  // A bunch: this many files, or boards of this many bytes.
  constexpr std::size_t kBunch = 32;
  constexpr std::uint64_t kBunchBytes = std::uint64_t{1} << 20;
  constexpr std::size_t kMostHanded = 128;  // each an open descriptor
  constexpr std::size_t kNamedBelow = 4;     // workers
  std::vector<Handed> handed;
  std::uint64_t handed_bytes = 0;
  std::size_t workers = 0;  // the workers started, once all_started
  bool all_started = false;
  std::size_t workers_done = 0;
  bool namer_waits = false;
  std::condition_variable to_name;
  std::thread namer;
  // With the lock held. A worker that waits for the report gets what was
  // handed named at once.
  auto namer_has_work = [&] {
    const bool ended = all_started && workers_done == workers;
    if (handed.empty()) return ended;
    return handed.size() >= kBunch || handed_bytes >= kBunchBytes || held_back != 0 || ended;
  };
  auto name_files = [&] {
    std::vector<Handed> bunch;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        namer_waits = true;
        to_name.wait(hold, namer_has_work);
        namer_waits = false;
        if (handed.empty()) return;
        bunch.swap(handed);
        handed_bytes = 0;
      }
      for (Handed& h : bunch) {
        const Job& job = jobs[h.index];
        try {
          name_trax(job, settings, *h.unnamed.output, h.unnamed.done, h.outcome);
        } catch (const std::bad_alloc&) {
          h.outcome.kind = BoardOutcome::failed;
          h.outcome.messages += "kalp: " + shown_name(job.board) + ": ***No enough memory ! \n";
        }
        h.unnamed = Unnamed{};  // the file closed, and its folder when no other file needs it
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        for (Handed& h : bunch) {
          ring[h.index % window] = std::move(h.outcome);
          ready[h.index % window] = 1;
          wake = wake || awaited == h.index;
        }
      }
      bunch.clear();
      if (wake) finished.notify_one();
    }
  };

  if (wanted > 1 || jobs.size() > 1) {
    ring.resize(window);
    ready.assign(window, 0);
    bool naming = jobs.size() > 1 && wanted < kNamedBelow;
    if (naming) {
      try {
        namer = std::thread(name_files);
      } catch (const std::system_error&) {
        naming = false;  // each worker names its own files
      }
    }
    auto work = [&, naming] {
      Worker worker;
      worker.step_threads = board_threads;
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= jobs.size()) break;
        if (i >= reported.load() + window) {
          std::unique_lock<std::mutex> hold(lock);
          ++held_back;
          if (namer_waits && !handed.empty()) to_name.notify_one();
          room.wait(hold, [&] { return i < reported.load() + window; });
          --held_back;
        }
        Unnamed unnamed;
        Outcome o = convert_job(jobs[i], plan, settings, context, worker, naming ? &unnamed : nullptr);
        bool wake = false;
        bool wake_namer = false;
        bool name_here = false;
        {
          std::unique_lock<std::mutex> hold(lock);
          if (unnamed.output && handed.size() >= kMostHanded) {
            // More than the namer keeps up with: this one is named here.
            name_here = true;
          } else if (unnamed.output) {
            handed_bytes += unnamed.board_size;
            handed.push_back(Handed{i, std::move(o), std::move(unnamed)});
            wake_namer = namer_waits && (handed.size() >= kBunch || handed_bytes >= kBunchBytes);
          } else {
            ring[i % window] = std::move(o);
            ready[i % window] = 1;
            wake = awaited == i;
          }
        }
        if (wake) finished.notify_one();
        if (wake_namer) to_name.notify_one();
        if (name_here) {
          try {
            name_trax(jobs[i], settings, *unnamed.output, unnamed.done, o);
          } catch (const std::bad_alloc&) {
            o.kind = BoardOutcome::failed;
            o.messages += "kalp: " + shown_name(jobs[i].board) + ": ***No enough memory ! \n";
          }
          unnamed = Unnamed{};
          {
            std::lock_guard<std::mutex> hold(lock);
            ring[i % window] = std::move(o);
            ready[i % window] = 1;
            wake = awaited == i;
          }
          if (wake) finished.notify_one();
        }
      }
      bool wake_namer = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        ++workers_done;
        wake_namer = namer_waits;
      }
      if (wake_namer) to_name.notify_one();
    };
    for (std::size_t t = 0; t < wanted; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer workers than asked for; the boards still all get done
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      workers = threads.size();
      all_started = true;
    }
    to_name.notify_one();
    if (threads.empty() && namer.joinable()) namer.join();
  }
  if (threads.empty()) {
    Worker worker;
    worker.step_threads = board_threads;
    for (const Job& job : jobs) report(convert_job(job, plan, settings, context, worker));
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
    if (namer.joinable()) namer.join();
  }
  progress.remove();
  return counts;
}

}  // namespace kalp::cli
