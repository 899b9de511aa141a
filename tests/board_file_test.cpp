// The board file's large sections lent from a mapping of the file: the same
// TRAX file and messages as the same bytes copied, the position kept for the
// sections that are read, and a file that shrinks under its mapping
// converted as it is after shrinking, never a crash and never a record made
// of the zeros that its lost pages read as.
#include "board_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "kalp.h"
#include "mapped_bytes.h"
#include "child_process.h"
#include "trax_output.h"

namespace kalp {
namespace {

std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

ConversionResult convert_file(BoardSource& in) {
  StringSink out;
  std::ostringstream console;
  ConversionResult r;
  r.status = kalp_convert(in, out, console, {}, &r.report);
  r.trax = out.text();
  r.console = console.str();
  return r;
}

class LentBoard : public ::testing::Test {
 protected:
  test::TempDir dir;
  const fixture::Bytes board = fixture::build(fixture::max_board(1.0));
  std::string name = dir.file("full.brd");
};

// The largest board, whole and cut inside and at the borders of its lent
// sections (components at 48, board edge at 196653, tracks at 720933).
TEST_F(LentBoard, GivesWhatTheCopiedBytesGive) {
  for (const std::size_t length : {board.size(), board.size() - 1, std::size_t{720933} + 300001,
                                   std::size_t{720933} + 4096, std::size_t{720933}, std::size_t{196653} + 100003,
                                   std::size_t{196653}, std::size_t{48} + 70000}) {
    const fixture::Bytes cut(board.begin(), board.begin() + static_cast<std::ptrdiff_t>(length));
    test::write_file(name, as_string(cut));
    const ConversionResult copied = convert_board(cut);
    std::unique_ptr<FileSource> in = FileSource::open(name);
    ASSERT_TRUE(in);
    const ConversionResult lent = convert_file(*in);
    EXPECT_EQ(copied.status, lent.status) << length;
    EXPECT_EQ(copied.console, lent.console) << length;
    EXPECT_EQ(copied.report.damage_count, lent.report.damage_count) << length;
    EXPECT_EQ(copied.report.read_failed, lent.report.read_failed) << length;
    EXPECT_TRUE(copied.trax == lent.trax) << length;
  }
}

// The largest board of random content, whole and cut inside its lent track section.
TEST_F(LentBoard, RandomContentGivesWhatTheCopiedBytesGive) {
  const fixture::Bytes random = fixture::build(fixture::random_board());
  for (const std::size_t length : {random.size(), std::size_t{720933} + 300001}) {
    const fixture::Bytes cut(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(length));
    test::write_file(name, as_string(cut));
    const ConversionResult copied = convert_board(cut);
    std::unique_ptr<FileSource> in = FileSource::open(name);
    ASSERT_TRUE(in);
    const ConversionResult lent = convert_file(*in);
    EXPECT_EQ(copied.status, lent.status) << length;
    EXPECT_EQ(copied.console, lent.console) << length;
    EXPECT_TRUE(copied.trax == lent.trax) << length;
  }
}

TEST_F(LentBoard, ALargeSectionIsLentAndReadingGoesOnBehindIt) {
  test::write_file(name, as_string(board));
  std::unique_ptr<FileSource> in = FileSource::open(name);
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->seek(48));
  std::size_t got = 0;
  const std::uint8_t* lent = in->lend(131070, got);
  ASSERT_NE(nullptr, lent);
  ASSERT_EQ(131070u, got);
  EXPECT_TRUE(std::equal(lent, lent + got, board.begin() + 48));
  std::uint8_t next[16] = {};
  ASSERT_EQ(sizeof next, in->read(next, sizeof next));
  EXPECT_TRUE(std::equal(next, next + sizeof next, board.begin() + 48 + 131070));
  EXPECT_FALSE(in->lost_since_lent());
  in->give_back(lent);
  EXPECT_FALSE(in->lost_since_lent());
  // A small section is read, not lent.
  EXPECT_EQ(nullptr, in->lend(1000, got));
  EXPECT_EQ(0u, got);
}

// A small board is read whole by its first read and served from memory:
// each read gives the file's bytes from where the last seek put it, a read
// past the end stops at the end, and reading from the descriptor (beyond
// what the one read got) resumes where the position is.
TEST(SmallBoard, ReadsGiveTheFileBytesWhereverTheSeeksGo) {
  test::TempDir dir;
  const std::string name = dir.file("small.brd");
  std::string bytes(1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  struct Step {
    std::uint32_t seek;  // where to go first
    std::size_t read;    // how many bytes to ask for
    std::size_t got;     // how many come
  };
  const Step steps[] = {{0, 48, 48}, {660, 40, 40}, {48, 516, 516}, {564, 96, 96},
                        {990, 20, 10}, {1000, 4, 0}, {1200, 4, 0}, {5, 1, 1}};
  test::write_file(name, bytes);
  std::unique_ptr<FileSource> in = FileSource::open(name);
  ASSERT_TRUE(in);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seek);
    ASSERT_TRUE(in->seek(s.seek));
    std::string got(s.read, '\x55');
    ASSERT_EQ(s.got, in->read(reinterpret_cast<std::uint8_t*>(got.data()), s.read));
    EXPECT_EQ(bytes.substr(std::min<std::size_t>(s.seek, bytes.size()), s.got), got.substr(0, s.got));
    if (s.got < s.read) {
      EXPECT_EQ(bytes.size(), in->stop().at);
      EXPECT_EQ(0, in->stop().error);
    }
  }
  // The file grows after its one read: the further bytes come from the
  // descriptor, in order after those held.
  in = FileSource::open(name);
  ASSERT_TRUE(in);
  std::uint8_t first[10] = {};
  ASSERT_EQ(sizeof first, in->read(first, sizeof first));
  test::write_file(name, bytes + "tail");
  std::string rest(bytes.size() - sizeof first + 4, '\0');
  ASSERT_EQ(rest.size(), in->read(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
  EXPECT_EQ(bytes.substr(sizeof first) + "tail", rest);
  // A file emptied before the first read: the read stops at its new end.
  in = FileSource::open(name);
  ASSERT_TRUE(in);
  ASSERT_EQ(0, ::truncate(name.c_str(), 100));
  std::string cut(200, '\0');
  EXPECT_EQ(100u, in->read(reinterpret_cast<std::uint8_t*>(cut.data()), cut.size()));
  EXPECT_EQ(bytes.substr(0, 100), cut.substr(0, 100));
  EXPECT_EQ(100u, in->stop().at);
}

// Small boards, whole and cut, from the file give what the same bytes copied
// give, on both sides of the size up to which a file is read whole.
TEST(SmallBoard, GivesWhatTheCopiedBytesGive) {
  test::TempDir dir;
  const std::string name = dir.file("small.brd");
  const fixture::Bytes demo = fixture::build(fixture::demo_board());
  fixture::Board wide = fixture::max_board(0.1);
  const fixture::Bytes larger = fixture::build(wide);
  ASSERT_GT(larger.size(), std::size_t{64 * 1024});
  std::vector<fixture::Bytes> boards = {demo, fixture::Bytes(demo.begin(), demo.begin() + 700),
                                        fixture::Bytes(demo.begin(), demo.begin() + 100),
                                        fixture::Bytes(larger.begin(), larger.begin() + 64 * 1024),
                                        fixture::Bytes(larger.begin(), larger.begin() + 64 * 1024 + 1), larger};
  for (const fixture::Bytes& board : boards) {
    SCOPED_TRACE(board.size());
    test::write_file(name, as_string(board));
    const ConversionResult copied = convert_board(board);
    std::unique_ptr<FileSource> in = FileSource::open(name);
    ASSERT_TRUE(in);
    const ConversionResult read = convert_file(*in);
    EXPECT_EQ(copied.status, read.status);
    EXPECT_EQ(copied.console, read.console);
    EXPECT_EQ(copied.report.read_failed, read.report.read_failed);
    EXPECT_TRUE(copied.trax == read.trax);
  }
}

// A source that shrinks its file to `to` bytes as soon as it has lent the
// section that reaches over that byte, before the section is converted.
struct Shrinking final : BoardSource {
  FileSource& in;
  std::string name;
  std::uint64_t to;
  std::uint64_t at = 0;  // where the lent section began
  bool shrunk = false;
  Shrinking(FileSource& i, std::string n, std::uint64_t t) : in(i), name(std::move(n)), to(t) {}
  bool seek(std::uint32_t position) override {
    at = position;
    return in.seek(position);
  }
  std::size_t read(std::uint8_t* dest, std::size_t n) override {
    const std::size_t got = in.read(dest, n);
    at += got;
    return got;
  }
  ReadStop stop() const override { return in.stop(); }
  bool can_lend() const override { return in.can_lend(); }
  const std::uint8_t* lend(std::size_t n, std::size_t& got) override {
    const std::uint8_t* lent = in.lend(n, got);
    if (lent != nullptr && !shrunk && at <= to && to < at + got) {
      shrunk = ::truncate(name.c_str(), static_cast<off_t>(to)) == 0;
    }
    at += got;
    return lent;
  }
  void give_back(const std::uint8_t* lent) override { in.give_back(lent); }
  bool lost_since_lent() const override { return in.lost_since_lent(); }
};

// The file loses its end while a lent section waits to be converted: the
// run gives exactly what the bytes that are left give, with no record made
// of the zeros that the lost pages and the rest of the last page read as.
TEST_F(LentBoard, AFileThatShrinksWhileASectionIsLentEndsWhereItEndsNow) {
  // Inside the board edge (lent first, converted last), at a page border,
  // inside the components and inside the tracks.
  for (const std::uint64_t to : {std::uint64_t{196653} + 200000, std::uint64_t{196653} + 200003,
                                 std::uint64_t{8} * 4096 * 10, std::uint64_t{100001}, std::uint64_t{720933} + 4099,
                                 std::uint64_t{720933} + 400000}) {
    test::write_file(name, as_string(board));
    std::unique_ptr<FileSource> file = FileSource::open(name);
    ASSERT_TRUE(file);
    Shrinking in(*file, name, to);
    const ConversionResult r = convert_file(in);
    ASSERT_TRUE(in.shrunk) << to;
    const fixture::Bytes left(board.begin(), board.begin() + static_cast<std::ptrdiff_t>(to));
    const ConversionResult expected = convert_board(left);
    EXPECT_EQ(kStatusFailed, r.status) << to;
    EXPECT_EQ(expected.console, r.console) << to;
    EXPECT_NE(std::string::npos, r.console.find(": the file ends at byte " + std::to_string(to) + " !"))
        << r.console;
    EXPECT_FALSE(r.report.read_failed) << to;
    EXPECT_TRUE(expected.trax == r.trax) << to;
  }
}

// The same through the command line's TRAX file, which is emptied and
// written again from its start.
TEST_F(LentBoard, TheTraxFileOfAShrunkBoardHoldsOnlyWhatIsLeft) {
  const std::uint64_t to = 720933 + 4099;
  test::write_file(name, as_string(board));
  std::unique_ptr<FileSource> file = FileSource::open(name);
  ASSERT_TRUE(file);
  Shrinking in(*file, name, to);
  const std::string trax = dir.file("full.pcb");
  TraxOutput::Opened opened = TraxOutput::open(trax, file->identity(), {});
  ASSERT_TRUE(opened.output);
  std::ostringstream console;
  EXPECT_EQ(kStatusFailed, kalp_convert(in, *opened.output, console));
  ASSERT_TRUE(opened.output->commit());
  ASSERT_TRUE(in.shrunk);
  const ConversionResult expected =
      convert_board(fixture::Bytes(board.begin(), board.begin() + static_cast<std::ptrdiff_t>(to)));
  EXPECT_EQ(expected.console, console.str());
  EXPECT_TRUE(expected.trax == test::read_file(trax));
}

TEST(MappedBytes, PagesLostBeforeOrAfterMappingReadAsZeros) {
  test::TempDir dir;
  const std::string name = dir.file("bytes");
  const std::size_t p = page();
  test::write_file(name, std::string(2 * p + 100, 'x'));
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    MappedBytes m;
    std::size_t got = 0;
    // Five pages of a file of three: the two past its end are lost at once.
    ASSERT_TRUE(m.map(fd, 0, 5 * p, got));
    EXPECT_EQ(3 * p, got);
    EXPECT_FALSE(m.lost());
    EXPECT_EQ('x', m.data()[2 * p + 99]);
    EXPECT_EQ(0, m.data()[2 * p + 100]);
    EXPECT_EQ(0, m.data()[4 * p]);
    // The file shrinks to one page and a half: its third page goes.
    ASSERT_EQ(0, ::truncate(name.c_str(), static_cast<off_t>(p + p / 2)));
    EXPECT_EQ(0, m.data()[2 * p + 1]);
    ASSERT_TRUE(m.lost());
    EXPECT_EQ(2 * p, *m.lost());
    EXPECT_EQ('x', m.data()[p]);
  }
  ::close(fd);
}

// A SIGBUS away from any mapped board still ends the program: by the
// signal, or under a sanitizer by its report.
TEST(MappedBytesDeathTest, AnotherBusErrorStillEndsTheProgram) {
  test::TempDir dir;
  const std::string name = dir.file("bytes");
  test::write_file(name, std::string(page(), 'x'));
#ifdef KALP_SANITIZED_BUILD
  const auto ended = [](int status) { return status != 0; };
  const char* const says = "BUS";
#else
  const auto ended = ::testing::KilledBySignal(SIGBUS);
  const char* const says = "";
#endif
  EXPECT_EXIT(
      {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        MappedBytes m;
        std::size_t got = 0;
        if (!m.map(fd, 0, page(), got)) std::_Exit(3);
        // A mapping of its own, past the file's end.
        void* other = ::mmap(nullptr, 2 * page(), PROT_READ, MAP_PRIVATE, fd, 0);
        static_cast<void>(static_cast<const volatile char*>(other)[page()]);
        std::_Exit(0);
      },
      ended, says);
}

}  // namespace
}  // namespace kalp
