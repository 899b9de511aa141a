#include "kalp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>

#include "kalp_con.h"
#include "orcad_file.h"

namespace kalp {

BoardSource::~BoardSource() = default;

bool MemorySource::seek(std::uint32_t position) {
  position_ = position;
  return true;
}

std::size_t MemorySource::read(std::uint8_t* dest, std::size_t n) {
  if (position_ >= bytes_.size()) return 0;
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - position_));
  std::memcpy(dest, bytes_.data() + position_, got);
  position_ += got;
  return got;
}

const std::uint8_t* MemorySource::lend(std::size_t n, std::size_t& got) {
  got = 0;
  // Nothing to lend: the run reads its no bytes into a buffer instead.
  if (position_ >= bytes_.size()) return nullptr;
  got = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - position_));
  const std::uint8_t* lent = bytes_.data() + position_;
  position_ += got;
  return lent;
}

// From this many board-edge and track vertices on, the digits table is
// warmed up before the conversion and again before the walks (see
// digits::warm_up()).
constexpr std::uint32_t kWarmDigitsVertices = 8192;

void get_max_edag_y(TraxOut& w, const std::uint8_t* buffer, std::uint16_t kk) {
  const ByteView section(buffer, std::size_t{kk} * kVertexRecordSize);
  std::uint16_t max_edag = w.MAX_EDAG;
  for (std::size_t at = 0; section.has(at, kVertexRecordSize); at += kVertexRecordSize) {
    // Every vertex counts, moves and draws alike.
    max_edag = std::max(max_edag, decode_line_flag(*section.fixed<kLineFlagSize>(at)).xy.y);
  }
  w.MAX_EDAG = static_cast<std::uint16_t>(max_edag + 100);
}

namespace {

using Buffer = std::unique_ptr<std::uint8_t[]>;

Buffer allocate(std::size_t n, RunBuffer which, const RunOptions& options) {
  if (options.fail_allocation == which) return nullptr;
  // The head keeps zeros where the file ends early. A converter never sees more
  // of its section than the file supplied, so a section buffer needs none.
  if (which == RunBuffer::head) return Buffer(new (std::nothrow) std::uint8_t[n]());
  // Not populated ahead as the sink's buffer is: the read that fills it
  // faults its pages in more cheaply from inside the kernel than
  // populate_pages() does.
  return Buffer(new (std::nothrow) std::uint8_t[n]);
}

// One section as loaded: the buffer, how much of it the file filled, and,
// when that is less than the section, how the reading ended.
struct Loaded {
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() { drop(); }
  // The bytes are no longer needed.
  void drop() {
    buffer.reset();
    if (lender != nullptr) lender->give_back(lent);
    lender = nullptr;
    lent = nullptr;
    data = nullptr;
  }

  Buffer buffer;                       // the section's bytes, unless the source lent them
  BoardSource* lender = nullptr;       // the source that lent them, to be given back
  const std::uint8_t* lent = nullptr;  // what it lent: these bytes, or sections before them too
  const std::uint8_t* data = nullptr;  // where they are
  std::size_t length = 0;  // the section's length as the head gives it
  std::size_t got = 0;
  ReadStop stop;
  bool unreachable = false;  // the seek to the section failed: nothing was read
};

class Run {
 public:
  // lend: the source may lend sections, which the sink can take back.
  Run(BoardSource& in, TraxSink& out, std::ostream& console, const RunOptions& options, bool lend)
      : in_(in), out_(out), writer_(out), run_(writer_, console), options_(options), lend_(lend) {
    run_.track_threads = options.threads;
    run_.track_part_vertices = options.track_part_vertices;
  }

  int go();
  // Lent bytes were lost while they were converted: the run stopped before
  // its end, closed nothing, and is to be made again without lending.
  bool lost_lent() const { return lost_lent_; }
  RunReport report() const {
    RunReport r{run_.track_layer_refused, run_.damage_count, out_of_memory_, write_failed_, read_failed_};
    r.line_end_texts = run_.line_end_texts;
    r.head_bytes = head_bytes_;
    r.starts_as_trax = starts_as_trax_;
    r.starts_as_kicad = starts_as_kicad_;
    r.records_before_damage = run_.damage_count != 0 ? run_.records_before_damage : run_.records;
    r.first_damage_at = run_.first_damage_at;
    r.cut_before_first_record = cut_before_first_record_;
    r.stopped_as_no_board = stopped_as_no_board_;
    return r;
  }

 private:
  int convert(BoardSource& in);
  int convert_in_order();

  // Reads one section of `length` bytes from the current position into a new
  // buffer; a section whose seek failed gets its buffer but no bytes. False
  // when memory ran out.
  bool load(BoardSource& in, Loaded& section, std::size_t length, RunBuffer which, const Loaded* after = nullptr) {
    section.length = length;
    // Read right behind `after`, without a seek of its own: when that one was
    // cut short or never reached, the file holds nothing of this section either.
    const bool follows_cut = after != nullptr && (after->unreachable || after->got < after->length);
    if (lend_ && !follows_cut && !section.unreachable && options_.fail_allocation != which) {
      // A source that holds the board lends its bytes: no buffer, no copy.
      if (const std::uint8_t* lent = in.lend(length, section.got)) {
        section.data = lent;
        section.lender = &in;
        section.lent = lent;
        if (section.got < length) section.stop = in.stop();
        return true;
      }
    }
    section.buffer = allocate(length, which, options_);
    if (!section.buffer) return false;
    section.data = section.buffer.get();
    if (follows_cut) {
      section.stop = after->stop;
      section.unreachable = after->unreachable;
      return true;
    }
    if (section.unreachable) return true;
    section.got = in.read(section.buffer.get(), length);
    if (section.got < length) section.stop = in.stop();
    return true;
  }

  // Lends the board edge and the tracks behind it at once, where the
  // source holds both whole and lends them: the tracks then hold what was
  // lent, given back when they are done. False, and nothing changed but the
  // source's position, where it does not; each is then loaded on its own.
  bool lend_walks(BoardSource& in, Loaded& edge, Loaded& track, std::uint32_t position, std::size_t edge_bytes,
                  std::size_t track_bytes) {
    if (!lend_ || options_.fail_allocation == RunBuffer::board_edge || options_.fail_allocation == RunBuffer::tracks ||
        !in.seek(position)) {
      return false;
    }
    std::size_t got = 0;
    const std::uint8_t* lent = in.lend(edge_bytes + track_bytes, got);
    if (lent == nullptr) return false;
    if (got < edge_bytes + track_bytes) {
      in.give_back(lent);
      return false;
    }
    edge.length = edge.got = edge_bytes;
    edge.data = lent;
    track.length = track.got = track_bytes;
    track.data = lent + edge_bytes;
    track.lender = &in;
    track.lent = lent;
    return true;
  }

  // Whether no_board() would end the run now; it changes nothing, so that
  // it may be asked on a step thread.
  bool stops_as_no_board() const { return options_.boards_only && not_a_board(report()); }

  // Converts the loaded free texts; nothing else, so that it may run on a
  // step thread while the walks are counted.
  void free_texts(const Loaded& text, std::uint32_t m, std::uint32_t s) {
    enter("Free-text", text, kHeadSize + 2 * m, s);
    first_section(text, kFreeTextFixedSize);
    string_con(run_, text.data, text.data + text.got);
    finish_section(text.got);
  }

  // Positions the source at a section's start; a failure is kept with the section.
  void seek(BoardSource& in, Loaded& section, std::uint32_t position) {
    if (in.seek(position)) return;
    section.unreachable = true;
    section.stop = in.stop();
  }

  // With boards_only, ends the run once the file has shown that it holds
  // nothing of a board: true when it did.
  bool no_board() {
    if (!options_.boards_only || !not_a_board(report())) return false;
    // Zeros read from lost pages may look like no board: the run made again tells.
    if (check_lent()) return true;
    stopped_as_no_board_ = true;
    in_.close();
    return true;
  }

  // The first section in the file that the head gives a count for, as it is
  // entered: the file may end before its first record, the least of which
  // takes `smallest_record` bytes.
  void first_section(const Loaded& section, std::size_t smallest_record) {
    if (first_entered_) return;
    first_entered_ = true;
    cut_before_first_record_ = !section.unreachable && section.got < smallest_record;
  }

  // Makes the loaded section current for messages about it.
  void enter(const char* name, const Loaded& section, std::uint32_t file_offset, std::size_t length) {
    SectionInfo& s = run_.section;
    s = SectionInfo{};
    s.name = name;
    s.begin = section.data;
    s.file_offset = file_offset;
    s.cut_short = section.got < length;
    if (!s.cut_short) return;
    s.read_error = section.stop.error;
    s.file_end = section.stop.at;
    if (s.read_error != 0) read_failed_ = true;
    if (section.unreachable) {
      // Its own message: the section was never read, so no byte of it is the cut.
      s.reported = true;
      count_damage(run_, section.stop.at);
      run_.console << "***" << name << " section cannot be read: seeking to byte " << section.stop.at
                   << " failed (" << std::strerror(section.stop.error) << ") !\n";
    }
  }

  // A cut-short section whose converter did not meet the cut itself: the cut lies
  // at the first byte that was not converted.
  void finish_section(std::size_t converted) {
    if (run_.section.cut_short) report_overrun(run_, run_.section.begin + converted, "");
  }

  int out_of_memory();
  bool kalp_exit();
  // Whether lent bytes were lost: nothing that was converted from them may stand.
  bool check_lent() {
    lost_lent_ = lend_ && in_.lost_since_lent();
    return lost_lent_;
  }

  BoardSource& in_;
  TraxSink& out_;
  TraxOut writer_;
  Conversion run_;
  const RunOptions& options_;
  bool out_of_memory_ = false;
  bool write_failed_ = false;
  bool read_failed_ = false;
  std::size_t head_bytes_ = 0;
  bool starts_as_trax_ = false;
  bool starts_as_kicad_ = false;
  bool first_entered_ = false;
  bool cut_before_first_record_ = false;
  bool stopped_as_no_board_ = false;
  const bool lend_;
  bool lost_lent_ = false;
};

bool Run::kalp_exit() {
  out_.write("ENDPCB");
  in_.close();
  write_failed_ = !out_.close();
  return !write_failed_;
}

int Run::out_of_memory() {
  if (check_lent()) return kStatusFailed;
  out_of_memory_ = true;
  run_.console << "***No enough memory ! \n"
               << "***Convert Abort ! \n";
  if (!kalp_exit()) run_.console << "***TRAX file write error !\n";
  return kStatusFailed;
}

int Run::go() {
  out_frame(writer_, "PCB FILE 4");
  // The sink could not get its buffer: it still frames the file through a
  // small one of its own.
  if (out_.out_of_memory()) return out_of_memory();
  if (!in_.seekable()) return convert_in_order();
  return convert(in_);
}

// The run needs the board edge before the components, which a pipe cannot
// give: the board is read in order into memory, as far as its head's counts
// reach and no further, and converted from there. How the reading ended is
// kept, so that the messages are those of the same bytes in a regular file.
int Run::convert_in_order() {
  std::uint8_t head_bytes[kHeadSize] = {};
  std::size_t got = in_.read(head_bytes, kHeadSize);
  bool ended = got < kHeadSize;
  ReadStop stop = ended ? in_.stop() : ReadStop{};
  // A file that ends inside its head holds nothing more.
  const std::uint32_t length =
      ended ? static_cast<std::uint32_t>(got) : board_file_length(decode_file_head(head_bytes));
  Buffer board = allocate(length, RunBuffer::board, options_);
  if (!board) return out_of_memory();
  std::memcpy(board.get(), head_bytes, got);
  if (!ended) {
    const std::size_t rest = in_.read(board.get() + got, length - got);
    if (rest < length - got) {
      ended = true;
      stop = in_.stop();
    }
    got += rest;
  }
  MemorySource bytes(std::span<const std::uint8_t>(board.get(), got), ended ? stop.error : 0);
  return convert(bytes);
}

int Run::convert(BoardSource& in) {
  Loaded or_file_head_ptr;
  or_file_head_ptr.buffer = allocate(kHeadSize, RunBuffer::head, options_);
  if (!or_file_head_ptr.buffer) return out_of_memory();
  or_file_head_ptr.data = or_file_head_ptr.buffer.get();
  // Bytes that the file does not supply stay 0; an empty file is an empty
  // board, but a file whose first read fails is not.
  or_file_head_ptr.got = in.read(or_file_head_ptr.buffer.get(), kHeadSize);
  if (or_file_head_ptr.got < kHeadSize) or_file_head_ptr.stop = in.stop();
  head_bytes_ = or_file_head_ptr.got;
  constexpr std::string_view trax_header = "PCB FILE 4";
  starts_as_trax_ = or_file_head_ptr.got >= trax_header.size() &&
                    std::memcmp(or_file_head_ptr.data, trax_header.data(), trax_header.size()) == 0;
  // kalp's own KiCad boards: a large one would otherwise pass for a cut board.
  constexpr std::string_view kicad_header = "(kicad_pcb";
  starts_as_kicad_ = or_file_head_ptr.got >= kicad_header.size() &&
                     std::memcmp(or_file_head_ptr.data, kicad_header.data(), kicad_header.size()) == 0;
  if (or_file_head_ptr.got != 0 || or_file_head_ptr.stop.error != 0) {
    enter("Head", or_file_head_ptr, 0, kHeadSize);
    finish_section(or_file_head_ptr.got);
  }
  if (no_board()) return kStatusFailed;
  const orCAD_FILE_HEAD head =
      decode_file_head(std::span<const std::uint8_t, kHeadSize>(or_file_head_ptr.buffer.get(), kHeadSize));
  const std::uint32_t m = head.module_size, s = head.string_size, e = head.edag_size,
                      l = head.line_size;
  // A board of many vertices looks up the digits of numbers that may lie
  // anywhere in the table: it is read in first, in order.
  if (e + l >= kWarmDigitsVertices) digits::warm_up();

  constexpr std::uint32_t head_length = kHeadSize;
  std::uint32_t large_size = head_length + 2 * m + s;
  const std::uint32_t edge_offset = large_size;
  // In parts, the tracks are lent with the board edge, so that both are
  // counted beside the components.
  const bool walks_ahead = walks_in_parts(run_);
  const std::uint32_t track_offset = head_length + 2 * m + s + 8 * e;
  Loaded edge;
  Loaded track;
  const bool track_ahead =
      walks_ahead && l != 0 && lend_walks(in, edge, track, edge_offset, std::size_t{8} * e, std::size_t{8} * l);
  if (!track_ahead) seek(in, edge, edge_offset);
  if (e != 0) {
    large_size = 8 * e;
    if (!track_ahead && !load(in, edge, large_size, RunBuffer::board_edge)) return out_of_memory();
    get_max_edag_y(writer_, edge.data, static_cast<std::uint16_t>(edge.got / kVertexRecordSize));
  }

  Walks walks;
  const bool count_ahead = walks_ahead && (e != 0 || track_ahead);
  if (e != 0) {
    walks.edge_begin = edge.data;
    walks.edge_end = edge.data + edge.got / kVertexRecordSize * kVertexRecordSize;
  }
  if (track_ahead) {
    walks.track_begin = track.data;
    walks.track_end = track.data + track.got / kVertexRecordSize * kVertexRecordSize;
  }
  // The components' text takes at most 34 bytes for each 6-byte outline
  // vertex (less for every other record), the free texts' at most twice
  // their bytes; most boards make at least as many bytes of text as their
  // records take.
  const TextAhead ahead{6 * (std::size_t{2} * m) + 2 * std::size_t{s}, std::size_t{2} * m + s};

  Loaded comp;
  seek(in, comp, kHeadSize);
  if (m != 0) {
    large_size = 2 * m;
    if (!load(in, comp, large_size, RunBuffer::components)) return out_of_memory();
  }
  // The components and the free texts, in order; with the walks counted on
  // the step threads meanwhile, the free texts are converted beside them
  // too, unless the components have shown that the run stops there. They
  // are loaded first, on this thread: memory asked of the system beside the
  // counting would wait for the pages that it faults in.
  Loaded text;
  bool text_failed = false;  // its buffer could not be had
  if (count_ahead && s != 0) {
    // The free texts follow the components directly: no seek.
    text_failed = !load(in, text, s, RunBuffer::free_texts, &comp);
  }
  bool texts_done = false;
  auto components_and_texts = [&] {
    if (m != 0) {
      enter("Component", comp, kHeadSize, 2 * m);
      first_section(comp, kModuleHeadSize);
      comp_con(run_, comp.data, comp.data + comp.got);
      finish_section(comp.got);
    }
    if (!count_ahead || (m != 0 && stops_as_no_board())) return;
    if (s != 0 && !text_failed) free_texts(text, m, s);
    texts_done = true;
  };
  if (count_ahead) {
    using Beside = decltype(components_and_texts);
    count_walk_parts(run_, walks, ahead, [](void* c) { (*static_cast<Beside*>(c))(); }, &components_and_texts);
  } else {
    components_and_texts();
  }
  comp.drop();
  if (m != 0 && !texts_done && no_board()) return kStatusFailed;
  if (text_failed) return out_of_memory();
  if (!texts_done && s != 0) {
    if (!load(in, text, s, RunBuffer::free_texts, &comp)) return out_of_memory();
    free_texts(text, m, s);
  }
  text.drop();
  if (s != 0 && no_board()) return kStatusFailed;

  if (e != 0) {
    const std::size_t whole = edge.got / kVertexRecordSize * kVertexRecordSize;
    enter("Board-edge", edge, edge_offset, 8 * e);
    first_section(edge, kVertexRecordSize);
    // The components and texts wrote hundreds of kilobytes since the first
    // warm-up, and their numbers do not come from the table: much of it has
    // left the cache again by now.
    if (e + l >= kWarmDigitsVertices) digits::warm_up();
    // Counted with the tracks, its text is written with theirs, in one round.
    edag_con(run_, edge.data, edge.data + whole, &walks.edge, track_ahead);
    finish_section(whole);
    if (!track_ahead) edge.drop();
    if (no_board()) return kStatusFailed;
  }

  if (!track_ahead) seek(in, track, track_offset);
  if (l != 0) {
    large_size = 8 * l;
    if (!track_ahead && !load(in, track, large_size, RunBuffer::tracks)) return out_of_memory();
    const std::size_t whole = track.got / kVertexRecordSize * kVertexRecordSize;
    enter("Track", track, track_offset, large_size);
    first_section(track, kVertexRecordSize);
    line_con(run_, track.data, track.data + whole, track_ahead ? &walks.tracks : nullptr,
             track_ahead && e != 0 ? &walks : nullptr);
    finish_section(whole);
    if (no_board()) return kStatusFailed;
  }

  // Sections lent and already given back may have lost pages too.
  if (check_lent()) return kStatusFailed;
  const bool written = kalp_exit();
  if (!written) run_.console << "***TRAX file write error !\n";
  if (!written || run_.damage_count != 0) return kStatusFailed;
  run_.console << " OK ! ";
  return kStatusOk;
}

}  // namespace

std::optional<std::string> not_a_board(const RunReport& report) {
  // A file that could not be read, or not to its end, shows nothing either way.
  if (report.read_failed || report.out_of_memory) return std::nullopt;
  if (report.starts_as_trax) return "it is a TRAX file";
  if (report.starts_as_kicad) return "it is a KiCad board file";
  if (report.head_bytes == 0) return "the file is empty";
  if (report.head_bytes < kHeadSize) {
    return "it ends at byte " + std::to_string(report.head_bytes) + ", inside the " + std::to_string(kHeadSize) +
           "-byte head";
  }
  if (report.damage_count != 0 && report.records_before_damage == 0 && !report.cut_before_first_record) {
    return "no record of any section could be read before the damage at byte " + std::to_string(report.first_damage_at);
  }
  return std::nullopt;
}

int kalp_convert(BoardSource& in_handle, TraxSink& out_handle, std::ostream& console,
                 const RunOptions& options, RunReport* report) {
  if (in_handle.can_lend() && in_handle.seekable() && out_handle.can_start_over()) {
    // The messages wait for the end: a run made again takes them back too.
    std::ostringstream held;
    Run run(in_handle, out_handle, held, options, true);
    const int status = run.go();
    if (!run.lost_lent()) {
      console << held.str();
      if (report != nullptr) *report = run.report();
      return status;
    }
    // The file shrank or its disk failed under lent bytes, which then read
    // as zeros: the board is converted again from what the file holds now,
    // read into buffers, where a file that ends or fails early gives a short
    // read at the true place. A sink that cannot start over has failed, and
    // the run made again says so.
    out_handle.start_over();
    in_handle.seek(0);
  }
  Run run(in_handle, out_handle, console, options, false);
  const int status = run.go();
  if (report != nullptr) *report = run.report();
  return status;
}

ConversionResult convert_board(std::span<const std::uint8_t> board, const RunOptions& options) {
  MemorySource in(board);
  StringSink out(TraxSink::kDefaultCapacity, options.fail_allocation == RunBuffer::output);
  std::ostringstream console;
  ConversionResult result;
  result.status = kalp_convert(in, out, console, options, &result.report);
  // A run stopped as no board handed nothing over; what waits in the sink is not the file's.
  if (!result.report.stopped_as_no_board) result.trax = out.text();
  result.console = console.str();
  return result;
}

}  // namespace kalp
