#include "kalp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include "kalp_con.h"
#include "orcad_file.h"

namespace kalp {

BoardSource::~BoardSource() = default;

std::size_t MemorySource::read(std::uint8_t* dest, std::size_t n) {
  if (position_ >= bytes_.size()) return 0;
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - position_));
  std::memcpy(dest, bytes_.data() + position_, got);
  position_ += got;
  return got;
}

void get_max_edag_y(TraxOut& w, const std::uint8_t* buffer, std::uint16_t kk) {
  const ByteView section(buffer, std::size_t{kk} * kVertexRecordSize);
  for (std::size_t i = 0; i < kk; ++i) {
    // Every vertex counts, moves and draws alike.
    const std::uint16_t y = decode_line_flag(*section.fixed<kLineFlagSize>(i * kVertexRecordSize)).xy.y;
    if (y > w.MAX_EDAG) w.MAX_EDAG = y;
  }
  w.MAX_EDAG = static_cast<std::uint16_t>(w.MAX_EDAG + 100);
}

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

Buffer allocate(std::size_t n, RunBuffer which, const RunOptions& options) {
  if (options.fail_allocation == which) return nullptr;
  // The head keeps zeros where the file ends early. A converter never sees more
  // of its section than the file supplied, so a section buffer needs none.
  if (which == RunBuffer::head) return Buffer(new (std::nothrow) std::uint8_t[n]());
  return Buffer(new (std::nothrow) std::uint8_t[n]);
}

// One section as loaded: the buffer, and how much of it the file filled.
struct Loaded {
  Buffer buffer;
  std::size_t got = 0;
};

class Run {
 public:
  Run(BoardSource& in, TraxSink& out, std::ostream& console, const RunOptions& options)
      : in_(in), out_(out), writer_(out), run_(writer_, console), options_(options) {}

  int go();
  RunReport report() const { return {run_.track_layer_refused, run_.damage_count, out_of_memory_, write_failed_}; }

 private:
  // Reads one section of `length` bytes from the current position into a new buffer.
  // False when memory ran out.
  bool load(Loaded& section, std::size_t length, RunBuffer which) {
    section.buffer = allocate(length, which, options_);
    if (!section.buffer) return false;
    section.got = in_.read(section.buffer.get(), length);
    return true;
  }

  // Makes the loaded section current for messages about it.
  void enter(const char* name, const Loaded& section, std::uint32_t file_offset, std::size_t length) {
    SectionInfo& s = run_.section;
    s = SectionInfo{};
    s.name = name;
    s.begin = section.buffer.get();
    s.file_offset = file_offset;
    s.cut_short = section.got < length;
    s.read_error = in_.read_failed();
    s.file_end = in_.size().value_or(std::uint64_t{file_offset} + section.got);
  }

  // A cut-short section whose converter did not meet the cut itself: the cut lies
  // at the first byte that was not converted.
  void finish_section(std::size_t converted) {
    if (run_.section.cut_short) report_overrun(run_, run_.section.begin + converted, "");
  }

  int out_of_memory();
  bool kalp_exit();

  BoardSource& in_;
  TraxSink& out_;
  TraxOut writer_;
  Conversion run_;
  const RunOptions& options_;
  bool out_of_memory_ = false;
  bool write_failed_ = false;
};

bool Run::kalp_exit() {
  out_.write("ENDPCB");
  in_.close();
  write_failed_ = !out_.close();
  return !write_failed_;
}

int Run::out_of_memory() {
  out_of_memory_ = true;
  run_.console << "***No enough memory ! \n"
               << "***Convert Abort ! \n";
  if (!kalp_exit()) run_.console << "***TRAX file write error !\n";
  return kStatusFailed;
}

int Run::go() {
  out_frame(writer_, "PCB FILE 4");

  Loaded or_file_head_ptr;
  or_file_head_ptr.buffer = allocate(kHeadSize, RunBuffer::head, options_);
  if (!or_file_head_ptr.buffer) return out_of_memory();
  // Bytes that the file does not supply stay 0; an empty file is an empty board.
  or_file_head_ptr.got = in_.read(or_file_head_ptr.buffer.get(), kHeadSize);
  if (or_file_head_ptr.got != 0) {
    enter("Head", or_file_head_ptr, 0, kHeadSize);
    finish_section(or_file_head_ptr.got);
  }
  const orCAD_FILE_HEAD head =
      decode_file_head(std::span<const std::uint8_t, kHeadSize>(or_file_head_ptr.buffer.get(), kHeadSize));
  const std::uint32_t m = head.module_size, s = head.string_size, e = head.edag_size,
                      l = head.line_size;

  constexpr std::uint32_t head_length = kHeadSize;
  std::uint32_t large_size = head_length + 2 * m + s;
  const std::uint32_t edge_offset = large_size;
  in_.seek(large_size);
  Loaded edge;
  if (e != 0) {
    large_size = 8 * e;
    if (!load(edge, large_size, RunBuffer::board_edge)) return out_of_memory();
    get_max_edag_y(writer_, edge.buffer.get(), static_cast<std::uint16_t>(edge.got / kVertexRecordSize));
  }

  in_.seek(kHeadSize);
  bool components_whole = true;
  if (m != 0) {
    large_size = 2 * m;
    Loaded comp;
    if (!load(comp, large_size, RunBuffer::components)) return out_of_memory();
    enter("Component", comp, kHeadSize, large_size);
    comp_con(run_, comp.buffer.get(), comp.buffer.get() + comp.got);
    finish_section(comp.got);
    components_whole = comp.got == large_size;
  }

  if (s != 0) {
    large_size = s;
    Loaded text;
    // The free texts follow the components directly: no seek. When the file
    // ended inside the components, it holds none of them.
    if (components_whole) {
      if (!load(text, large_size, RunBuffer::free_texts)) return out_of_memory();
    } else {
      text.buffer = allocate(large_size, RunBuffer::free_texts, options_);
      if (!text.buffer) return out_of_memory();
    }
    enter("Free-text", text, head_length + 2 * m, large_size);
    string_con(run_, text.buffer.get(), text.buffer.get() + text.got);
    finish_section(text.got);
  }

  if (e != 0) {
    const std::size_t whole = edge.got / kVertexRecordSize * kVertexRecordSize;
    enter("Board-edge", edge, edge_offset, 8 * e);
    edag_con(run_, edge.buffer.get(), edge.buffer.get() + whole);
    finish_section(whole);
    edge.buffer.reset();
  }

  large_size = head_length + 2 * m + s + 8 * e;
  const std::uint32_t track_offset = large_size;
  in_.seek(large_size);
  if (l != 0) {
    large_size = 8 * l;
    Loaded track;
    if (!load(track, large_size, RunBuffer::tracks)) return out_of_memory();
    const std::size_t whole = track.got / kVertexRecordSize * kVertexRecordSize;
    enter("Track", track, track_offset, large_size);
    line_con(run_, track.buffer.get(), track.buffer.get() + whole);
    finish_section(whole);
  }

  const bool written = kalp_exit();
  if (!written) run_.console << "***TRAX file write error !\n";
  if (!written || run_.damage_count != 0) return kStatusFailed;
  run_.console << " OK ! ";
  return kStatusOk;
}

}  // namespace

int kalp_convert(BoardSource& in_handle, TraxSink& out_handle, std::ostream& console,
                 const RunOptions& options, RunReport* report) {
  Run run(in_handle, out_handle, console, options);
  const int status = run.go();
  if (report != nullptr) *report = run.report();
  return status;
}

ConversionResult convert_board(std::span<const std::uint8_t> board, const RunOptions& options) {
  MemorySource in(board);
  StringSink out;
  std::ostringstream console;
  ConversionResult result;
  result.status = kalp_convert(in, out, console, options, &result.report);
  result.trax = out.text();
  result.console = console.str();
  return result;
}

}  // namespace kalp
