// The conversion run: reads the board file's head and sections in their fixed
// order, hands each to its converter and frames the TRAX file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "trax_out.h"
#include "trax_sink.h"

namespace kalp {

/// How a read that delivered fewer bytes than asked, or a seek that failed, ended.
struct ReadStop {
  /// Where reading stopped, counted from the board's first byte: the file's
  /// end, the byte that could not be read, or the position that could not be reached.
  std::uint64_t at = 0;
  /// 0 at the file's end; otherwise the errno of the failed read or seek.
  int error = 0;
};

/// Where the board file's bytes come from. Reads are sequential from the
/// position of the last seek, as on a file stream.
class BoardSource {
 public:
  virtual ~BoardSource();
  /// Moves to an absolute position. False when the source cannot get there;
  /// stop() then tells why.
  virtual bool seek(std::uint32_t position) = 0;
  /// Up to n bytes from the current position; fewer only at the file's end or
  /// on a read error, which stop() then tells apart.
  virtual std::size_t read(std::uint8_t* dest, std::size_t n) = 0;
  /// How the last short read or failed seek ended.
  virtual ReadStop stop() const = 0;
  /// False for bytes that can only be read in order (a pipe, a FIFO, a
  /// terminal or another device): the run then reads the board into memory
  /// first, as far as its head's counts reach, and never seeks.
  virtual bool seekable() const { return true; }
  /// Whether lend() may lend anything.
  virtual bool can_lend() const { return false; }
  /// Like read(), but points at the bytes where the source holds them
  /// instead of copying them; got tells how many there are. Nothing from a
  /// source that does not hold them: the run then reads into a buffer.
  virtual const std::uint8_t* lend(std::size_t n, std::size_t& got) {
    static_cast<void>(n);
    got = 0;
    return nullptr;
  }
  /// The bytes that lend() gave are no longer needed.
  virtual void give_back(const std::uint8_t* lent) { static_cast<void>(lent); }
  /// Whether bytes were lost after lend() gave them: a page that the file
  /// could no longer give (it then reads as zeros), or a file that now ends
  /// before the last byte lent. The run then converts the board again from
  /// what the source holds now, reading instead of lending, so that nothing
  /// is made of bytes the file did not hold.
  virtual bool lost_since_lent() const { return false; }
  virtual void close() {}
};

/// A board file held in memory.
class MemorySource final : public BoardSource {
 public:
  /// error_at_end: reading at the end of the bytes fails with this errno
  /// instead of meeting the file's end (0). seekable false: the bytes behave
  /// as a pipe's.
  explicit MemorySource(std::span<const std::uint8_t> bytes, int error_at_end = 0, bool seekable = true)
      : bytes_(bytes), error_at_end_(error_at_end), seekable_(seekable) {}
  bool seek(std::uint32_t position) override;
  std::size_t read(std::uint8_t* dest, std::size_t n) override;
  ReadStop stop() const override { return {bytes_.size(), error_at_end_}; }
  bool seekable() const override { return seekable_; }
  /// The bytes are lent where they lie: nothing of them can be lost.
  bool can_lend() const override { return true; }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
  int error_at_end_;
  bool seekable_;
};

/// The buffers of a conversion, in the order they are allocated: the TRAX
/// sink's (convert_board's; other callers make their own sink fail with
/// TraxSink's fail_allocation), the head, the whole board (only for a source
/// that cannot seek), then the sections.
enum class RunBuffer { output, head, board, board_edge, components, free_texts, tracks };

struct RunOptions {
  /// For tests: the allocation of this buffer fails as if memory had run out.
  std::optional<RunBuffer> fail_allocation;
  /// A file that holds nothing of a board (see not_a_board) gets no TRAX
  /// file: the run stops as soon as that is clear, with status 255, and hands
  /// nothing to the sink, which it leaves unclosed. The dialogue converts
  /// every file as it comes.
  bool boards_only = false;
  /// The threads that the run may take (see run_parts): the board edge and
  /// the tracks are written in parts on them, where the sink takes text in
  /// place (StringSink). The text is the same on any number.
  unsigned threads = 1;
  /// For tests: the board-edge and track vertices of each part (see
  /// line_con); 0 lets the run choose.
  std::size_t track_part_vertices = 0;
};

/// What a run found besides its status, for shells that report more than it.
struct RunReport {
  /// A track on another layer than the two copper layers stopped the track
  /// conversion. The run still ends with status 0 and " OK ! ".
  bool track_layer_refused = false;
  /// Damages named on the console (each makes the status 255).
  unsigned damage_count = 0;
  /// Memory ran out: the TRAX file holds only what came before.
  bool out_of_memory = false;
  /// The TRAX file could not be written completely.
  bool write_failed = false;
  /// A read or a seek of the board file failed for another reason than its
  /// end (it is also among the damages).
  bool read_failed = false;
  /// Texts that held a line end, which was written as a blank (no damage).
  unsigned line_end_texts = 0;
  /// What the run saw of the file, for not_a_board: the bytes of the head
  /// that the file held, whether it begins as a TRAX file or a KiCad board
  /// does, the records
  /// converted before the first damage and where that lay, and whether the
  /// file ends before the first record of its first section that the head
  /// gives a count for.
  std::size_t head_bytes = 0;
  bool starts_as_trax = false;
  bool starts_as_kicad = false;
  std::uint64_t records_before_damage = 0;
  std::uint64_t first_damage_at = 0;
  bool cut_before_first_record = false;
  /// boards_only stopped the run: nothing of the TRAX file was handed over.
  bool stopped_as_no_board = false;
};

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 255;

/// Why a run's file holds nothing of a board, from what the run saw: its
/// head is cut short by the file's end, it begins as a TRAX file does
/// ("PCB FILE 4"), or no record of any section could be read before the
/// first damage. Nothing for a board: a whole head whose counts are all 0
/// (the empty board), a file whose first section is cut before its first
/// record (a cut board), and a file that could not be read or whose run ran
/// out of memory, which is not judged.
std::optional<std::string> not_a_board(const RunReport& report);

/// Settles the board extent from the loaded board-edge section: the largest y
/// of its kk records (at least the starting value), plus 100, in 16 bits.
void get_max_edag_y(TraxOut& w, const std::uint8_t* buffer, std::uint16_t kk);

/// One whole run from the header line to "ENDPCB": converts the board from
/// in_handle into out_handle, prints the run's messages to console, closes
/// both and gives the exit status: 0 after a complete run, 255 when the board
/// file is damaged or cannot be read, memory ran out or the TRAX file could
/// not be written. When report is given, it receives what the run found.
/// Every buffer of the run is allocated without throwing; a source that
/// cannot seek gives the same TRAX file and messages as the same bytes in a
/// regular file, and nothing behind the board is read from it. With
/// options.boards_only, a file that holds nothing of a board ends the run
/// with 255 as soon as that shows: in_handle is closed, and out_handle is
/// left unclosed with nothing handed over. Sections are lent by the source
/// only into a sink that can start over: when lent bytes were lost
/// meanwhile, the TRAX file and the messages are those of the board as the
/// source holds it once that was found.
int kalp_convert(BoardSource& in_handle, TraxSink& out_handle, std::ostream& console,
                 const RunOptions& options = {}, RunReport* report = nullptr);

struct ConversionResult {
  std::string trax;     // the TRAX file's bytes
  std::string console;  // what the run printed
  int status = 0;
  RunReport report;
};

/// The whole conversion in memory: board bytes in, TRAX bytes, messages and status out.
ConversionResult convert_board(std::span<const std::uint8_t> board, const RunOptions& options = {});

}  // namespace kalp
