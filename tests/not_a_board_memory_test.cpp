// Files that hold nothing of a board, in memory: what the run tells of them.
#include <gtest/gtest.h>

#include <sstream>

#include "not_a_board_cases.h"

namespace kalp::test {
namespace {

TEST(NotABoard, TheRunTellsWhyFromWhatItSaw) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.boards_only = true;
    const ConversionResult r = convert_board(bytes_of(c.bytes), options);
    EXPECT_EQ(c.reason, not_a_board(r.report));
    EXPECT_EQ(c.reason.has_value(), r.report.stopped_as_no_board);
    if (c.reason) {
      EXPECT_EQ(255, r.status);
      EXPECT_EQ("", r.trax) << "nothing is handed over";
    }
    // Without boards_only every file converts as it always did, the same judgement aside.
    const ConversionResult all = convert_board(bytes_of(c.bytes));
    EXPECT_FALSE(all.report.stopped_as_no_board);
    EXPECT_EQ(c.reason, not_a_board(all.report));
    EXPECT_TRUE(all.trax.starts_with("PCB FILE 4\r\n") && all.trax.ends_with("ENDPCB"));
    if (!c.reason) {
      EXPECT_EQ(all.trax, r.trax);
      EXPECT_EQ(all.console, r.console);
      EXPECT_EQ(all.status, r.status);
    }
  }
}

// A file that cannot be read shows nothing either way: it is not judged.
TEST(NotABoard, AFileThatCannotBeReadIsNotJudged) {
  const fixture::Bytes bytes = bytes_of("hello\n");
  MemorySource in(bytes, EIO);
  StringSink out;
  std::ostringstream console;
  RunOptions options;
  options.boards_only = true;
  RunReport report;
  EXPECT_EQ(255, kalp_convert(in, out, console, options, &report));
  EXPECT_TRUE(report.read_failed);
  EXPECT_EQ(std::nullopt, not_a_board(report));
  EXPECT_FALSE(report.stopped_as_no_board);
}

}  // namespace
}  // namespace kalp::test
