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

/// Where the board file's bytes come from. Reads are sequential from the
/// position of the last seek, as on a file stream.
class BoardSource {
 public:
  virtual ~BoardSource();
  virtual void seek(std::uint32_t position) = 0;
  /// Up to n bytes from the current position; fewer at the file's end or on a read error.
  virtual std::size_t read(std::uint8_t* dest, std::size_t n) = 0;
  /// True once a read has failed for another reason than the file's end.
  virtual bool read_failed() const { return false; }
  /// The file's length, when it can be known.
  virtual std::optional<std::uint64_t> size() const = 0;
  virtual void close() {}
};

/// A board file held in memory.
class MemorySource final : public BoardSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void seek(std::uint32_t position) override { position_ = position; }
  std::size_t read(std::uint8_t* dest, std::size_t n) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

/// The buffers that a run allocates, in the order it allocates them.
enum class RunBuffer { head, board_edge, components, free_texts, tracks };

struct RunOptions {
  /// For tests: the allocation of this buffer fails as if memory had run out.
  std::optional<RunBuffer> fail_allocation;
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
};

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 255;

/// Settles the board extent from the loaded board-edge section: the largest y
/// of its kk records (at least the starting value), plus 100, in 16 bits.
void get_max_edag_y(TraxOut& w, const std::uint8_t* buffer, std::uint16_t kk);

/// One whole run from the header line to "ENDPCB": converts the board from
/// in_handle into out_handle, prints the run's messages to console, closes
/// both and gives the exit status: 0 after a complete run, 255 when the board
/// file is damaged, memory ran out or the TRAX file could not be written.
/// When report is given, it receives what the run found.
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
