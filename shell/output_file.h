// A file that a program writes for the user (a TRAX file, a picture): it
// appears whole under its name or not at all, an existing file is replaced
// only when asked, and nothing that had the name is lost on the way.
#pragma once

#include <sys/types.h>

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

struct OutputOptions {
  /// Replace an existing regular file of the name.
  bool force = false;
  /// Write into a named temporary file even where the file system can make
  /// an unnamed one, as on a file system without O_TMPFILE.
  bool named_temporary = false;
  UnnamedLink first_link = UnnamedLink::proc_fd;
  /// For tests: the sink's buffer cannot be had, as if memory had run out.
  bool fail_allocation = false;
  /// Standard output and standard error were closed when the program
  /// started: a name that leads to them is refused as a closed `-` is.
  bool out_closed = false;
  bool err_closed = false;
};

/// Why an output file was not opened or did not get its name.
enum class OutputRefusal {
  none,
  exists,     // a file of the name exists and may not be replaced
  is_board,   // the name leads to the file being read
  is_folder,  // the name is a folder
  is_link,    // a name inside a written tree is a symbolic link
  closed,     // the descriptor the name leads to was closed when the program started
  no_memory,  // memory ran out before anything was made
  system,     // a system call failed: error() holds its errno
};

/// The output file, buffered like every sink.
///
/// A regular file is written into a temporary file in its folder (unnamed
/// where the file system allows, else named ".NAME.kalp-XXXXXXXXXXXX"). Its
/// writes and its close are checked before the name is touched; only then
/// does it get the name, without replacing anything, or, with -f, in the old
/// file's place by one rename() that keeps the old file's permission bits
/// (and, for root, its owner and group). A failure at any step before that
/// leaves the old file as it was and no new name; once the name is given,
/// nothing removes it. Where the file system can neither rename without
/// replacing nor link, the name is first reserved by an empty file made with
/// O_EXCL and the temporary file is renamed over it.
///
/// Standard output, the program's own descriptors (/dev/stdout, /dev/fd/N,
/// /proc/self/fd/N, also through links), devices and FIFOs are written in
/// place, and nothing is ever made in /dev or /proc.
class OutputFile final : public TraxSink {
 public:
  struct Opened {
    std::unique_ptr<OutputFile> output;  // nothing when refused
    OutputRefusal refusal = OutputRefusal::none;
    int error = 0;
  };

  /// Opens the output file of a name that the user gave, for the input file
  /// `input` (which it may never be). A name that is a symbolic link is
  /// followed to what it leads to, which is replaced in its own folder; a
  /// link that leads nowhere is a name taken like any file. A taken name is
  /// looked at when the file is committed: the input itself and a folder
  /// are refused, a regular file is refused unless options.force.
  static Opened open(const std::string& name, const std::optional<FileIdentity>& input, const OutputOptions& options);

  /// Opens `base` in the folder `folder`, a descriptor that stays open until
  /// the file is gone, inside a tree that the program writes: a link of that
  /// name is refused (is_link), never followed. `name` is the whole name, for
  /// messages. With `look_first`, the name is looked at before the file is
  /// made, so that a device or FIFO gets the file in place with no temporary
  /// file; without it (in a folder known to hold none), what the name is
  /// turns up only when the file gets its name, where a device or FIFO then
  /// receives a copy of it. `facts`, when given, are those of `folder`,
  /// looked at once for all its files; else they are looked at now.
  static Opened open_in(int folder, const std::string& base, const std::string& name,
                        const std::optional<FileIdentity>& input, const OutputOptions& options,
                        bool look_first = true, const FolderFacts* facts = nullptr);

  /// Standard output, written in place; `closed` tells that it was closed
  /// when the program started. Refused when it is the input file.
  static Opened standard_output(const std::optional<FileIdentity>& input, bool closed);

  /// A file that was not committed is discarded.
  ~OutputFile() override;

  /// Gives the file its name, after close() returned true. False when that
  /// failed (refusal() and error() tell why): the new file is then gone, and
  /// an earlier file of the name is as it was.
  bool commit();

  OutputRefusal refusal() const { return refusal_; }
  /// The errno of the first failure, of a write or of commit().
  int error() const { return error_; }
  /// Written straight into its destination, where a failure leaves what was written.
  bool in_place() const { return kind_ == Kind::in_place || kind_ == Kind::descriptor; }
  /// Only a temporary file of its own is emptied again.
  bool can_start_over() const override { return !in_place(); }

 protected:
  bool drain(const char* data, std::size_t n) override;
  bool finish() override;
  bool empty_destination() override;

 private:
  enum class Kind { unnamed, named, in_place, descriptor };
  explicit OutputFile(bool fail_allocation) : TraxSink(kDefaultCapacity, fail_allocation) {}
  static Opened make(std::unique_ptr<OutputFile> out, const OutputOptions& options, bool system_folder,
                     const FolderFacts* facts);
  static Opened descriptor(int fd, const std::optional<FileIdentity>& input, bool closed);
  bool fail(OutputRefusal refusal, int error);
  int open_in_place();
  int take_name();
  int take_name(bool replace);
  bool keep_old_attributes(const struct stat& old);
  bool replace(const struct stat& old);
  bool committed_by_name();
  bool copy_into_named();
  bool copy_into_place();

  int fd_ = -1;
  ChunkWrites writes_;  // through fd_ until close()
  Kind kind_ = Kind::in_place;
  int folder_ = -1;            // the folder's descriptor
  bool owns_folder_ = false;   // closed with the file
  bool in_tree_ = false;       // a link of the name is refused
  bool close_may_fail_ = true; // the file system may report a failed write at close
  std::string name_;           // for messages and in-place writes
  std::string base_;           // the name in folder_
  std::string temporary_;      // the named temporary file in folder_, while it exists
  std::optional<FileIdentity> input_;
  bool force_ = false;
  UnnamedLink first_link_ = UnnamedLink::proc_fd;
  bool committed_ = false;
  OutputRefusal refusal_ = OutputRefusal::none;
  int error_ = 0;
};

/// Makes the fatal signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
/// SIGALRM, SIGXCPU, SIGUSR1, SIGUSR2 and SIGVTALRM, those not ignored when
/// the program started) and exit() remove the named temporary files that
/// exist at that moment, and ignores SIGXFSZ, so that a file-size limit is a
/// failed write ("File too large"). The signals are taken by a thread of its
/// own, which removes the files and then ends the program by the same
/// signal. Call it once, before any other thread is started.
void remove_temporaries_on_signals();

/// The same, but only when the first named temporary file is made, for a
/// program that starts no other thread: a run of one board, where most files
/// never get a named temporary file and the thread would cost its start.
/// SIGXFSZ is ignored at once.
void remove_temporaries_on_signals_when_needed();

/// To be called with the errno of every failed write: a broken pipe (EPIPE)
/// while SIGPIPE is taken for the temporary files ends the program by
/// SIGPIPE, as it would have without them, once they are removed. Where
/// SIGPIPE was ignored when the program started, EPIPE is a write error
/// like any other and this returns.
void stop_on_broken_pipe(int error);

}  // namespace kalp
