// The TRAX file of the command line: it appears whole under its name or not
// at all, and an existing file is replaced only when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "board_file.h"
#include "file_writes.h"
#include "trax_sink.h"

namespace kalp {

/// How a file written without a name gets one. Each way is tried after the
/// one before it fails for want of /proc or of the right to link by
/// descriptor; the last copies the file into a named temporary file. Tests
/// start further down to take the paths of such systems.
enum class UnnamedLink { proc_fd, empty_path, copy };

struct TraxOutputOptions {
  /// Replace an existing regular file of the name.
  bool force = false;
  /// Write into a named temporary file even where the file system can make
  /// an unnamed one, as on a file system without O_TMPFILE.
  bool named_temporary = false;
  UnnamedLink first_link = UnnamedLink::proc_fd;
  /// For tests: the sink's buffer cannot be had, as if memory had run out.
  bool fail_allocation = false;
};

/// Why a TRAX file was not opened or did not get its name.
enum class TraxRefusal {
  none,
  exists,     // a file of the name exists and may not be replaced
  is_board,   // the name leads to the board file itself
  is_folder,  // the name is a folder
  closed,     // standard output was closed when the program started
  no_memory,  // memory ran out before anything was made
  system,     // a system call failed: error() holds its errno
};

/// The TRAX file, buffered like every sink. A regular file is written into a
/// temporary file in its folder (unnamed where the file system allows) and
/// gets its name only in commit(), so that a failed, stopped or killed run
/// leaves no part of it and the file that had the name before stays as it
/// was. Standard output, devices and FIFOs are written in place.
class TraxOutput final : public TraxSink {
 public:
  struct Opened {
    std::unique_ptr<TraxOutput> output;  // nothing when refused
    TraxRefusal refusal = TraxRefusal::none;
    int error = 0;
  };

  /// Opens the TRAX file `name` for the board file `board`. A name that is
  /// taken is looked at, through its links, when the file is committed: the
  /// board file itself and a folder are refused, a regular file is refused
  /// unless options.force, and anything else (a device, a FIFO) receives the
  /// finished file in place. Where no file can be made in the folder, a
  /// device or FIFO of the name is written in place from the start.
  static Opened open(const std::string& name, const std::optional<FileIdentity>& board, const TraxOutputOptions& options);

  /// Standard output, written in place; `closed` tells that it was closed
  /// when the program started. Refused when it is the board file.
  static Opened standard_output(const std::optional<FileIdentity>& board, bool closed);

  /// A file that was not committed is discarded.
  ~TraxOutput() override;

  /// Gives the file its name, after close() returned true. False when that
  /// failed (refusal() and error() tell why): the new file is then gone, and
  /// an earlier file of the name is as it was.
  bool commit();

  TraxRefusal refusal() const { return refusal_; }
  /// The errno of the first failure, of a write or of commit().
  int error() const { return error_; }
  /// Written straight into its destination, where a failure leaves what was written.
  bool in_place() const { return kind_ == Kind::in_place || kind_ == Kind::standard_output; }
  /// Only a temporary file of its own is emptied again.
  bool can_start_over() const override { return !in_place(); }

 protected:
  bool drain(const char* data, std::size_t n) override;
  bool finish() override;
  bool empty_destination() override;

 private:
  enum class Kind { unnamed, named, in_place, standard_output };
  explicit TraxOutput(bool fail_allocation) : TraxSink(kDefaultCapacity, fail_allocation) {}
  bool fail(TraxRefusal refusal, int error);
  int open_in_place();
  int take_name();
  bool replace();
  bool close_committed();
  bool copy_into_named();
  bool copy_into_place();

  int fd_ = -1;
  ChunkWrites writes_;  // through fd_ until close()
  Kind kind_ = Kind::in_place;
  std::string name_;
  std::string folder_;
  std::string base_;
  std::string temporary_;  // the named temporary file, while it exists
  std::optional<FileIdentity> board_;
  bool force_ = false;
  UnnamedLink first_link_ = UnnamedLink::proc_fd;
  bool committed_ = false;
  TraxRefusal refusal_ = TraxRefusal::none;
  int error_ = 0;
};

/// Makes SIGINT, SIGTERM and SIGHUP (those not ignored when the program
/// started) and exit() remove the named temporary files that exist at that
/// moment. The signals are taken by a thread of its own, which removes the
/// files and then ends the program by the same signal. Call it once, before
/// any other thread is started.
void remove_temporaries_on_signals();

/// The same, but only when the first named temporary file is made, for a
/// program that starts no other thread: a run of one board, where most files
/// never get a named temporary file and the thread would cost its start.
void remove_temporaries_on_signals_when_needed();

}  // namespace kalp
