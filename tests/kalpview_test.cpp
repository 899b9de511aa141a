// The real kalpview program: its command line, its files, its summary, and its
// picture as an XML checker and a browser see it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_builder.h"
#include "child_process.h"
#include "test_support.h"

#ifdef KALP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace kalp::test {
namespace {

// Tests compare this text byte for byte, column gaps included. Single spaces occur inside the
// names and runs of spaces end them, which is what summary_counts relies on. Of the nine lines,
// eight carry a count; the extent line has a letter after its gap.
const std::string kDemoSummary =
    "components                        2\n"
    "pads                             10   layer 13: 10\n"
    "component outline segments        8\n"
    "component texts                   5\n"
    "free texts                        3\n"
    "tracks                            6   layer 1: 3, layer 6: 3\n"
    "vias                              2\n"
    "board-edge segments               4\n"
    "extent                      x 0 to 4000, y 29100 to 32100\n";

// Builds the board in memory and converts it in this process, so the tests that use it need no
// example file. ExampleDemoFileIsWhatKalpWrites ties the shipped example to the same bytes.
std::string demo_trax() { return convert_board(fixture::build(fixture::demo_board())).trax; }

/// The picture's own size in pixels, from its viewBox "0 0 W H"; -1 when it has none.
void view_box_size(const std::string& svg, int& width, int& height) {
  // Set before the search, so that a picture without a viewBox leaves -1 in both and fails the
  // callers' size assertions instead of leaving stale values.
  width = height = -1;
  const std::size_t at = svg.find(" viewBox=\"0 0 ");
  if (at == std::string::npos) return;
  char* end = nullptr;
  // The searched text is 14 characters long, so this starts at the first digit of the width.
  // strtol leaves `end` on the space after it, and the next call skips that space: "0 0 1200 900"
  // gives 1200 and 900.
  width = static_cast<int>(std::strtol(svg.c_str() + at + 14, &end, 10));
  height = static_cast<int>(std::strtol(end, nullptr, 10));
}

// Counts matches that do not overlap, because the search goes on after the whole of each match.
// `what` must not be empty: an empty string is found at every position without moving `at`, and
// the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

/// The first number of each summary line, by the line's name.
std::map<std::string, std::size_t> summary_counts(const std::string& summary) {
  std::map<std::string, std::size_t> counts;
  std::stringstream lines(summary);
  for (std::string line; std::getline(lines, line);) {
    // Two spaces mark the end of a name, since names such as "component outline segments" hold
    // single ones. The line "pads     10   layer 13: 10" gives the name "pads" and the value 10.
    const std::size_t gap = line.find("  ");
    const std::size_t value = line.find_first_not_of(' ', gap);
    // Skips lines without a number after the gap, such as the extent line, whose value begins with
    // "x". Without this check stoul would throw on them.
    if (gap == std::string::npos || value == std::string::npos || !std::isdigit(line[value])) continue;
    // stoul stops at the first character that is no digit, so the split by layer after the total
    // is ignored.
    counts[line.substr(0, gap)] = std::stoul(line.substr(value));
  }
  return counts;
}

// GoogleTest makes a new object of this class for each test, so every test starts with an empty
// folder of its own and cannot see another's files. The program runs inside that folder, which
// lets the tests use short relative names and compare messages that echo them.
class Kalpview : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program's path is put in front of them. Standard
  // input is empty here; tests that need input, a limit or a redirected output call run_process
  // themselves.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KALPVIEW_EXE);
    return run_process(args, "", dir.path());
  }
  // access follows symbolic links, so a link counts as existing only when its target does.
  bool exists(const std::string& name) { return access(dir.file(name).c_str(), F_OK) == 0; }
  /// The demo board converted, and drawn into demo.svg.
  ProcessResult view_demo() {
    // The input stays in the folder as demo.pcb after the run. Callers check the status themselves
    // before they use demo.svg.
    write_file(dir.file("demo.pcb"), demo_trax());
    return run({"demo.pcb", "demo.svg"});
  }
  // Declared in the fixture, so the files last until the test body has ended and are there for
  // every later run within the same test.
  TempDir dir;
};

TEST_F(Kalpview, SummaryOfTheDemoBoard) {
  const ProcessResult r = view_demo();
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kDemoSummary, r.out);
  EXPECT_TRUE(exists("demo.svg"));
}

// Fails when the converter's output or the demo board changes without the example file being
// written anew.
TEST_F(Kalpview, ExampleDemoFileIsWhatKalpWrites) {
  EXPECT_EQ(demo_trax(), read_file(KALP_SOURCE_DIR "/examples/demo.pcb"))
      << "examples/demo.pcb is not what kalp writes for examples/demo.brd";
}

TEST_F(Kalpview, DemoPictureIsWellFormed) {
  const std::string xmllint = find_on_path("xmllint");
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not on the search path (Debian: libxml2-utils)";
  ASSERT_EQ(0, view_demo().status);
  // With --noout xmllint prints no copy of the document, so anything it writes is a complaint, and
  // the error output can be expected to be empty.
  const ProcessResult check = run_process({xmllint, "--noout", dir.file("demo.svg")}, "");
  EXPECT_EQ(0, check.status) << check.err;
  EXPECT_EQ("", check.err);
}

TEST_F(Kalpview, DemoPictureHasAGroupPerUsedLayerAndTheSummarysCounts) {
  const ProcessResult r = view_demo();
  ASSERT_EQ(0, r.status);
  const std::string svg = read_file(dir.file("demo.svg"));
  // The closing quote belongs to the searched text: without it "layer-1" would also match the
  // groups of layers 11 and 13.
  for (int layer : {1, 6, 7, 8, 11, 13}) {
    EXPECT_EQ(1u, occurrences(svg, "<g id=\"layer-" + std::to_string(layer) + "\"")) << layer;
  }
  // Counts the groups by their common beginning. Together with the six found one by one above,
  // this shows that no other layer got a group.
  EXPECT_EQ(6u, occurrences(svg, "<g id=\"layer-"));
  EXPECT_EQ(1u, occurrences(svg, "<g id=\"vias\""));

  std::map<std::string, std::size_t> counts = summary_counts(r.out);
  // Has to come before the comparisons below. Indexing the map with a name it lacks adds a 0, and
  // 0 would equal the number of matches of a class that is missing from the picture too, so a
  // renamed line could pass unnoticed.
  ASSERT_EQ(8u, counts.size()) << r.out;
  EXPECT_EQ(counts["pads"], occurrences(svg, " class=\"pad\""));
  EXPECT_EQ(counts["pads"], occurrences(svg, " class=\"drill\"")) << "every demo pad has a drill";
  EXPECT_EQ(counts["component outline segments"], occurrences(svg, " class=\"outline\""));
  EXPECT_EQ(counts["component texts"], occurrences(svg, " class=\"comp-text\""));
  EXPECT_EQ(counts["free texts"], occurrences(svg, " class=\"free-text\""));
  EXPECT_EQ(counts["tracks"], occurrences(svg, " class=\"track\""));
  EXPECT_EQ(counts["vias"], occurrences(svg, " class=\"via\""));
  EXPECT_EQ(counts["board-edge segments"], occurrences(svg, " class=\"edge\""));
  // Each component's designator and comment are in the picture.
  for (const char* text : {">R1<", ">10K<", ">U1<", ">NE555<", ">PIN1<", ">KALP DEMO BOARD<", ">TOP<", ">BOTTOM<"}) {
    // The angle brackets around each word make it the whole content of an element, so "TOP" is not
    // found inside a longer text. The eight words are the five component texts and the three free
    // texts of the summary.
    EXPECT_EQ(1u, occurrences(svg, text)) << text;
  }
}

#ifdef KALP_HAVE_ZLIB
// Reads four bytes, highest first, as PNG stores its numbers: 00 00 03 20 gives 800. Each byte
// goes through unsigned char because a signed char of FF would widen to FFFFFFFF and overwrite the
// higher bytes. The caller makes sure that four bytes are there.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

/// The pixels of a PNG, row by row, each of `channels` bytes.
struct Image {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<unsigned char> pixels;
  // Points at the first channel of a pixel; the others follow it. With a width of 800 and 3
  // channels, pixel (2, 1) begins at (800 + 2) * 3 = 2406. The coordinates are not checked, so
  // they must lie below width and height.
  const unsigned char* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[(std::size_t{y} * width + x) * static_cast<std::size_t>(channels)];
  }
};

/// Decodes an 8-bit, non-interlaced PNG, or gives a reason why not.
std::string decode_png(const std::string& png, Image& image) {
  // A string shorter than eight bytes also compares unequal, so an empty screenshot file ends here
  // with a reason.
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "no PNG signature";
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::string idat;
  // A chunk is a length, a type, its data and a checksum, each of the three fixed parts 4 bytes
  // long, hence 12 bytes beside the data. The condition guarantees these 12 before the length and
  // type are read; the checksum is stepped over.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return "a chunk runs past the end";
    if (type == "IHDR") {
      // IHDR's data starts 8 bytes into the chunk: width, height, then one byte each for depth,
      // colour type, compression, filter method and interlace. That puts the depth at 16, the
      // colour type at 17 and the interlace byte at 20.
      width = be32(png, at + 8);
      height = be32(png, at + 12);
      const int depth = png[at + 16], colour_type = png[at + 17], interlace = png[at + 20];
      // Bytes per pixel at depth 8, indexed by PNG colour type: 0 is grey, 2 RGB, 3 a palette
      // index, 4 grey with alpha, 6 RGB with alpha. Types 1 and 5 do not exist, and their 0 leads
      // to the refusal below.
      const int per_type[] = {1, 0, 3, 1, 2, 0, 4};
      if (depth != 8 || interlace != 0 || colour_type > 6 || per_type[colour_type] == 0) return "unexpected IHDR";
      channels = per_type[colour_type];
    } else if (type == "IDAT") {
      // One compressed stream may be split over several IDAT chunks at any byte, so the pieces are
      // joined before anything is inflated.
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels);
  // Each row is stored with one byte in front that names its filter. An RGB image of 800 by 600
  // has a stride of 2400 and inflates to 600 * 2401 = 1440600 bytes.
  std::vector<unsigned char> raw(std::size_t{height} * (stride + 1));
  // uncompress reads the room in the buffer from this variable and writes back how much it filled.
  // A stream that ends early is therefore seen by comparing it with raw.size() afterwards.
  uLongf raw_size = raw.size();
  // No channels means that no IHDR was met; that is tested first, so nothing is inflated into an
  // empty buffer.
  if (channels == 0 ||
      uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size()) {
    return "the image data does not inflate to its size";
  }
  // PNG filters take the row above the first one as all zeros, which is what `prev` holds at the
  // start.
  std::vector<unsigned char> prev(stride), row(stride);
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.clear();
  image.pixels.reserve(std::size_t{height} * stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* in = &raw[y * (stride + 1)];
    for (std::size_t i = 0; i < stride; ++i) {
      // a is the byte to the left, b the one above and c the one above to the left. "Left" means
      // the same channel of the pixel before, so it lies `channels` bytes back, not one; in the
      // first pixel of a row it counts as 0.
      const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<std::size_t>(channels) ? prev[i - channels] : 0;
      int predictor = 0;
      switch (in[0]) {
        case 0:
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4: {
          // The Paeth filter: of a, b and c, take the one nearest to a + b - c, and on a tie
          // prefer a, then b. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8,
          // 2 and 6, and the predictor is 20. The order of the comparisons is part of the format.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          // Rows decoded so far stay in `image` at this point, so callers must look at the
          // returned reason before they use the pixels.
          return "unknown row filter";
      }
      // The cast keeps the sum modulo 256, as the filters require: a stored 250 with a predictor
      // of 10 gives 4. The 1 skips the filter byte.
      row[i] = static_cast<unsigned char>(in[1 + i] + predictor);
    }
    image.pixels.insert(image.pixels.end(), row.begin(), row.end());
    // The finished row becomes the row above for the next turn. What the swap leaves in `row` does
    // no harm, since each byte is written before a later one of the same row reads it as its left
    // neighbour.
    std::swap(prev, row);
  }
  // An empty string means success, which is why callers compare the result with "".
  return {};
}

/// The number of distinct pixel values of an 8-bit, non-interlaced PNG, or a reason why not.
std::string count_colours(const std::string& png, std::size_t& colours) {
  Image image;
  // On failure the reason is passed on and `colours` keeps the caller's value.
  if (std::string why = decode_png(png, image); !why.empty()) return why;
  std::set<std::uint32_t> seen;
  for (std::size_t x = 0; x < image.pixels.size(); x += static_cast<std::size_t>(image.channels)) {
    std::uint32_t v = 0;
    // Packs the channels of a pixel into one number, at most four bytes in 32 bits, so that whole
    // pixels can be compared: white in RGB becomes 0xFFFFFF. An alpha channel counts as part of
    // the value.
    for (int k = 0; k < image.channels; ++k) v = v << 8 | image.pixels[x + static_cast<std::size_t>(k)];
    seen.insert(v);
  }
  colours = seen.size();
  return {};
}

/// The smallest box around every pixel that is not white (colour channels only).
struct PixelBox {
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive; all -1 for a white image
};

// Looks at every pixel and widens the box around those that are not white. The sides are
// inclusive, so a single drawn pixel gives a box whose left equals its right, and the width in
// pixels is right - left + 1.
PixelBox drawn_box(const Image& image) {
  PixelBox box;
  // Leaves alpha out: an image of 4 channels is judged by its first 3, and grey with alpha by its
  // first alone. Otherwise a transparent white would count as drawn.
  const int colour_channels = image.channels >= 3 ? 3 : 1;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const unsigned char* p = image.at(x, y);
      if (std::all_of(p, p + colour_channels, [](unsigned char c) { return c == 255; })) continue;
      const int ix = static_cast<int>(x), iy = static_cast<int>(y);
      // A negative left side marks that nothing has been found yet. The first drawn pixel must set
      // all four sides, because a minimum taken with -1 would stay at -1.
      if (box.left < 0) {
        box = {ix, iy, ix, iy};
      } else {
        box.left = std::min(box.left, ix), box.right = std::max(box.right, ix);
        box.top = std::min(box.top, iy), box.bottom = std::max(box.bottom, iy);
      }
    }
  }
  return box;
}
#endif

/// Renders a picture in headless Chromium into a screenshot of the window's size.
std::string screenshot(const std::string& chromium, const std::string& picture, const std::string& png, int width,
                       int height) {
  // A profile folder for this run alone, so that no state or lock of another browser gets in the
  // way. It must live until run_process has returned.
  TempDir profile;
  // timeout ends a browser that hangs after 180 seconds and then returns a status other than 0, so
  // the test fails instead of blocking the whole run.
  std::vector<std::string> argv = {"timeout",
                                   "180",
                                   chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--hide-scrollbars",
                                   "--screenshot=" + png,
                                   "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
  // The browser's sandbox refuses to start as root.
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  // A file URL needs an absolute path, so `picture` must be one; a bare name would be taken as the
  // host.
  argv.push_back("file://" + picture);
  const ProcessResult r = run_process(argv, "");
  // A failure is recorded but the function goes on, as GoogleTest's fatal assertions cannot be
  // used where a value is returned. Callers therefore check the bytes they get back.
  EXPECT_EQ(0, r.status) << picture << ": " << r.err;
  return read_file(png);
}

TEST_F(Kalpview, DemoPictureRendersInHeadlessChromium) {
  const std::string chromium = find_on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on the search path";
  ASSERT_EQ(0, view_demo().status);
  const std::string svg = read_file(dir.file("demo.svg"));
  int width = 0, height = 0;
  view_box_size(svg, width, height);
  // Also catches the -1 that view_box_size gives when there is no viewBox, before the values
  // become a window size.
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 100);
  // A blank picture of the same size, to tell a drawing from an empty page.
  write_file(dir.file("blank.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                                        "\" height=\"" + std::to_string(height) + "\"><rect width=\"100%\" " +
                                        "height=\"100%\" fill=\"#ffffff\"/></svg>\n");
  // Both pictures go through the same browser options and window size, so their screenshots differ
  // only by what is drawn.
  auto render = [&](const std::string& name) {
    return screenshot(chromium, dir.file(name + ".svg"), dir.file(name + ".png"), width, height);
  };
  const std::string picture = render("demo");
  const std::string blank = render("blank");
  ASSERT_EQ(0u, picture.find("\x89PNG\r\n\x1a\n")) << "not a PNG";
  ASSERT_EQ(0u, blank.find("\x89PNG\r\n\x1a\n")) << "not a PNG";
  // An even page compresses to very little whatever its size, so the size of the file already
  // tells a drawing from a blank page. This is the only such check when zlib is missing.
  EXPECT_GT(picture.size(), 3 * blank.size()) << "the picture compresses like an empty page";
#ifdef KALP_HAVE_ZLIB
  std::size_t colours = 0;
  ASSERT_EQ("", count_colours(picture, colours));
  EXPECT_GT(colours, 8u) << "layer colours, the board edge, the white page and their blends";
  std::size_t blank_colours = 0;
  ASSERT_EQ("", count_colours(blank, blank_colours));
  // Shows that the browser adds nothing of its own, such as scroll bars, which would make the
  // count for the demo picture meaningless.
  EXPECT_EQ(1u, blank_colours);
#endif
}

// Opened alone, the picture takes the size of the window and keeps its
// proportions: in a smaller window of another shape the drawing is the one of
// its own size, scaled to fit and centred, with nothing cut off.
// Every text's box, as Chromium lays it out with its own fonts, lies inside
// the picture's viewBox (its white background covers exactly the viewBox):
// large texts alone, turned every way, long ones, bytes drawn as control
// pictures, and texts at the corners of a board.
TEST_F(Kalpview, EveryTextLiesInsideThePicture) {
  const std::string chromium = find_on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on the search path";
  // Makes one free-text record of three lines. text(100, 65000, 9000, 0, "W") gives "FS", then
  // "100 65000 9000 0 10 7", then "W".
  auto text = [](int x, int y, int size, int dir, const std::string& chars) {
    return "FS\n" + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(size) + " " +
           std::to_string(dir) + " 10 7\n" + chars + "\n";
  };
  std::string controls;
  // Collects the 29 control characters from 1 to 31 that are neither line feed nor carriage
  // return; those two would break the text's line in a format read line by line.
  for (int c = 1; c < 32; ++c) {
    if (c != '\n' && c != '\r') controls += static_cast<char>(c);
  }
  const std::vector<std::string> bodies = {
      text(30000, 30000, 5000, 0, "Xg"),
      text(30000, 30000, 5000, 1, "Xg"),
      text(30000, 30000, 5000, 2, "Xg"),
      text(30000, 30000, 5000, 3, "Xg"),
      text(100, 65000, 9000, 0, "W"),
      text(30000, 30000, 300, 0, std::string(255, 'W')),
      text(30000, 30000, 1000, 1, std::string(40, '\xff')),
      text(30000, 30000, 1000, 0, controls),
      "FT\n1000 1000 9000 9000 10 1\n" + text(1000, 1000, 2000, 0, "CORNER Wg") + text(9000, 9000, 1500, 1, "TURNED") +
          text(9000, 1000, 3000, 2, "UPSIDE DOWN") + text(1000, 9000, 800, 3, "DOWNWARD |") +
          text(5000, 5000, 1, 0, "tiny"),
  };
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">\n";
  // Goes one past the last body: the nine bodies become t0 to t8, and the extra turn draws the
  // demo board as t9.
  for (std::size_t i = 0; i < bodies.size() + 1; ++i) {
    const std::string name = "t" + std::to_string(i);
    if (i < bodies.size()) {
      write_file(dir.file(name + ".pcb"), trax_file(bodies[i]));
    } else {
      write_file(dir.file(name + ".pcb"), demo_trax());
    }
    const ProcessResult r = run({name + ".pcb", name + ".svg"});
    ASSERT_EQ(0, r.status) << name << ": " << r.err;
    const std::string svg = read_file(dir.file(name + ".svg"));
    // Cuts off what stands before the svg element, as an XML declaration has no place inside an
    // HTML page. The box around it has a fixed size because the picture takes the size of whatever
    // holds it.
    page += "<div style=\"width:800px;height:600px\">" + svg.substr(svg.find("<svg")) + "</div>\n";
  }
  // Each text outside the background's box, with how far, in pixels.
  page +=
      "<script>\n"
      "const found = [];\n"
      "let texts = 0;\n"
      "document.querySelectorAll('svg').forEach((svg, i) => {\n"
      "  const frame = svg.querySelector(':scope > rect').getBoundingClientRect();\n"
      "  for (const t of svg.querySelectorAll('#board text')) {\n"
      "    ++texts;\n"
      "    const r = t.getBoundingClientRect();\n"
      "    const gaps = [r.left - frame.left, r.top - frame.top, frame.right - r.right, frame.bottom - r.bottom];\n"
      "    if (Math.min(...gaps) < 0) found.push('picture ' + i + ' ' + t.textContent + ' ' + gaps.join(' '));\n"
      "  }\n"
      "});\n"
      "document.body.setAttribute('data-texts', String(texts));\n"
      "document.body.setAttribute('data-outside', found.length ? found.join('; ') : 'none');\n"
      "</script></body></html>\n";
  write_file(dir.file("texts.html"), page);
  TempDir profile;
  // --dump-dom prints the page as it stands after its script has run. The two attributes that the
  // script sets on the body are thus how the measurements reach this test.
  std::vector<std::string> argv = {"timeout", "180", chromium, "--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + profile.path(), "--dump-dom"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("file://" + dir.file("texts.html"));
  const ProcessResult r = run_process(argv, "");
  ASSERT_EQ(0, r.status) << r.err;
  // Without this count a selector that matched nothing would also report "none". The sum is 8
  // bodies with one text each, 5 texts in the last body and 8 on the demo board, 21 in all.
  EXPECT_NE(std::string::npos, r.out.find("data-texts=\"" + std::to_string(bodies.size() - 1 + 5 + 8) + "\"")) << r.out;
  // On failure only the page up to its first div is shown: the body tag with the list of texts
  // outside, without the pictures themselves.
  EXPECT_NE(std::string::npos, r.out.find("data-outside=\"none\"")) << r.out.substr(0, r.out.find("<div"));
}

TEST_F(Kalpview, DemoPictureFitsTheWindowAtTwoSizes) {
  const std::string chromium = find_on_path("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on the search path";
#ifndef KALP_HAVE_ZLIB
  GTEST_SKIP() << "zlib is missing (Debian: zlib1g-dev): the screenshots cannot be looked into";
#else
  ASSERT_EQ(0, view_demo().status);
  const std::string svg = read_file(dir.file("demo.svg"));
  EXPECT_NE(std::string::npos, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"100%\" "
                                        "viewBox=\"0 0 "));
  int own_width = 0, own_height = 0;
  view_box_size(svg, own_width, own_height);
  // The picture has to be larger than 800 by 600 both ways, so that the smaller window below
  // really scales it down.
  ASSERT_GT(own_width, 800);
  ASSERT_GT(own_height, 600);

  // The picture in a window of its own size is drawn at scale 1, and its box is the reference for
  // the other windows.
  Image own;
  ASSERT_EQ("",
            decode_png(screenshot(chromium, dir.file("demo.svg"), dir.file("own.png"), own_width, own_height), own));
  ASSERT_EQ(static_cast<std::uint32_t>(own_width), own.width);
  const PixelBox drawn = drawn_box(own);
  ASSERT_GE(drawn.left, 0) << "nothing drawn";
  // The board edge and the legend reach close to the picture's sides.
  EXPECT_GT(drawn.right - drawn.left, own_width / 2);
  EXPECT_GT(drawn.bottom - drawn.top, own_height / 2);

  struct Window {
    int width, height;
  };
  // The two windows have different proportions, 1.6 and 1.33, so the picture cannot match both,
  // and at least one has margins to check.
  for (const Window w : {Window{1280, 800}, Window{800, 600}}) {
    SCOPED_TRACE(std::to_string(w.width) + "x" + std::to_string(w.height));
    Image image;
    const std::string name = "window-" + std::to_string(w.width) + ".png";
    ASSERT_EQ("", decode_png(screenshot(chromium, dir.file("demo.svg"), dir.file(name), w.width, w.height), image));
    ASSERT_EQ(static_cast<std::uint32_t>(w.width), image.width);
    ASSERT_EQ(static_cast<std::uint32_t>(w.height), image.height);
    // The tighter side decides the scale, and the other side's spare room is halved. A picture of
    // 1000 by 900 in the 1280 by 800 window gets min(1.28, 0.889) = 0.889, so it is 889 wide with
    // 195.6 pixels left on each side and none above or below.
    const double scale = std::min(static_cast<double>(w.width) / own_width, static_cast<double>(w.height) / own_height);
    const double off_x = (w.width - own_width * scale) / 2, off_y = (w.height - own_height * scale) / 2;
    const PixelBox seen = drawn_box(image);
    // A few pixels for the smoothing of the edges that the smaller picture blurs.
    constexpr double kSlack = 3;
    EXPECT_NEAR(off_x + drawn.left * scale, seen.left, kSlack);
    // The right side is the index of the last drawn pixel, so 1 is added to get the edge behind it
    // before scaling. At scale 0.5 a last pixel of 99 has its edge at 100, which lands on 50. The
    // bottom is handled likewise.
    EXPECT_NEAR(off_x + (drawn.right + 1) * scale, seen.right + 1, kSlack);
    EXPECT_NEAR(off_y + drawn.top * scale, seen.top, kSlack);
    EXPECT_NEAR(off_y + (drawn.bottom + 1) * scale, seen.bottom + 1, kSlack);
  }
#endif
}

// The help begins with this text, and a wrong command line prints it after its error line, so a
// change to the program's usage has to be made here too.
const std::string kUsage =
    "usage: kalpview [-b] [-o DIR] [--summary] IN...\n"
    "       kalpview [-b] IN OUT.svg\n";

TEST_F(Kalpview, HelpExplainsTheProgram) {
  for (const char* option : {"--help", "-h"}) {
    const ProcessResult r = run({option});
    EXPECT_EQ(0, r.status) << option;
    EXPECT_EQ("", r.err) << option;
    // A position of 0 means that the output starts with the usage, not merely that it holds it.
    EXPECT_EQ(0u, r.out.find(kUsage)) << option;
    for (const char* part : {"TRAX", "layer-N", "--board", "standard output", "64 MB", "Exit status"}) {
      EXPECT_NE(std::string::npos, r.out.find(part)) << option << " " << part;
    }
  }
}

TEST_F(Kalpview, VersionIsTheProjects) {
  const ProcessResult r = run({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("kalpview 1.0\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(Kalpview, WrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Options may stand after names and may be joined: "-bx" is read as -b and then -x, and only the
  // x is unknown. A value given with = is left out of the message about an unknown long option.
  const Case cases[] = {
      {{}, "kalpview: no file given\n"},
      {{"-b"}, "kalpview: no file given\n"},
      {{"-x", "a", "b"}, "kalpview: unknown option -x\n"},
      {{"--svg", "a", "b"}, "kalpview: unknown option --svg\n"},
      {{"--svg=1", "a", "b"}, "kalpview: unknown option --svg\n"},
      {{"a", "b", "-bx"}, "kalpview: unknown option -x\n"},
      {{"--help=yes"}, "kalpview: option --help takes no value\n"},
      {{"a", "-o"}, "kalpview: option -o needs a value\n"},
      {{"a", "--output-dir"}, "kalpview: option --output-dir needs a value\n"},
      {{"-o", "", "a"}, "kalpview: -o needs the name of a folder\n"},
      {{"--summary", "-o", "d", "a"}, "kalpview: --summary writes no picture: -o has no use\n"},
      {{"-", "a", "-"}, "kalpview: '-' (standard input) can be read only once\n"},
      {{"--summary=x", "a"}, "kalpview: option --summary takes no value\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    // Status 2 is kept for command lines that make no sense; input or output that fails gives 1,
    // as the tests below expect.
    EXPECT_EQ(2, r.status) << c.first_line;
    EXPECT_EQ("", r.out) << c.first_line;
    EXPECT_EQ(c.first_line + kUsage + "(kalpview --help explains)\n", r.err);
  }
  // After "--" a name may begin with a dash.
  write_file(dir.file("-demo.pcb"), demo_trax());
  // Covers both names: after "--" neither the input nor the picture is taken for an option.
  const ProcessResult r = run({"--", "-demo.pcb", "-demo.svg"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(exists("-demo.svg"));
}

TEST_F(Kalpview, InputThatCannotBeRead) {
  mkdir(dir.file("folder").c_str(), 0755);
  struct Case {
    const char* name;
    const char* reason;
  };
  // The empty name is passed on as a name and not treated as a missing argument, so the message
  // has nothing between "read " and the colon. "missing.pcb/x" fails because its first part does
  // not exist; behind an existing plain file the system's reason would be another.
  for (const Case& c : {Case{"missing.pcb", "No such file or directory"}, Case{"folder", "Is a directory"},
                        Case{"", "No such file or directory"}, Case{"folder/missing.pcb", "No such file or directory"},
                        Case{"missing.pcb/x", "No such file or directory"}}) {
    const std::string name = c.name;
    const ProcessResult r = run({name, "out.svg"});
    EXPECT_EQ(1, r.status) << name;
    EXPECT_EQ("kalpview: cannot read " + name + ": " + c.reason + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(exists("out.svg")) << name;
  }
}

TEST_F(Kalpview, OutputThatCannotBeWritten) {
  write_file(dir.file("demo.pcb"), demo_trax());
  // TRAX data under a picture's name: it can be drawn, and its default picture name is its own
  // name. That lets the cases with one and with two arguments both aim at the input itself.
  write_file(dir.file("drawn.svg"), demo_trax());
  ASSERT_EQ(0, mkdir(dir.file("folder.svg").c_str(), 0755));
  // /dev/full can be opened, but every write to it fails for lack of space. The link gives it a
  // name that ends in .svg, and so tests a failure after the opening has worked.
  ASSERT_EQ(0, symlink("/dev/full", dir.file("full.svg").c_str()));
  // A plain file where a path needs a folder, for the cases that go through it or want to make a
  // folder of its name.
  write_file(dir.file("plain"), "a file");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"demo.pcb", "no/such/folder/out.svg"}, "cannot write no/such/folder/out.svg: No such file or directory"},
      {{"demo.pcb", "folder.svg"}, "cannot write folder.svg: Is a directory"},
      {{"demo.pcb", "full.svg"}, "cannot write full.svg: No space left on device"},
      {{"demo.pcb", "plain/out.svg"}, "cannot write plain/out.svg: Not a directory"},
      {{"drawn.svg", "drawn.svg"}, "cannot write drawn.svg: it is drawn.svg itself, the file being drawn"},
      {{"drawn.svg"}, "cannot write drawn.svg: it is drawn.svg itself, the file being drawn"},
      {{"-o", "plain", "demo.pcb"}, "cannot create the folder plain: Not a directory"},
      {{"-o", "plain/pictures", "demo.pcb"}, "cannot create the folder plain/pictures: Not a directory"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ("kalpview: " + c.message + "\n", r.err);
    EXPECT_EQ("", r.out) << "no summary without the picture";
  }
  // The cases that name the input as the output must be refused before the file is opened for
  // writing, since opening it would already empty it.
  EXPECT_EQ(demo_trax(), read_file(dir.file("demo.pcb"))) << "the input is never written";
  EXPECT_EQ(demo_trax(), read_file(dir.file("drawn.svg"))) << "the input is never written";
  EXPECT_EQ("a file", read_file(dir.file("plain")));
}

TEST_F(Kalpview, FileThatIsNotTraxNamesItsLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"PCB FILE 4", "line 2: the file ends without \"ENDPCB\""},
      {trax_file("XX\n"), "line 2: unknown record tag \"XX\""},
      {trax_file("FT\n1 2 3\n"), "line 3: FT record: expected 6 numbers (x1, y1, x2, y2, width, layer), found 3"},
      {dos("PCB FILE 4\nFV\n1 2 3 4\n"), "line 4: the file ends without \"ENDPCB\""},
      {dos("PCB FILE 4\nCOMP\nR1\nRES400  \n10K\n0 0 1 0 10 8\n0 0 1 0 10 8\n0 0 1 1 2\nENDPCB"),
       "line 9: \"ENDPCB\" inside the component of line 2 (\"ENDCOMP\" missing)"},
      // A message echoes a short start of a field only, whatever its length.
      {trax_file("FT\n" + std::string(1000000, '7') + " 0 0 0 1 1\n"),
       "line 3: FT record: x1 " + std::string(40, '7') + "... is out of range (0 to 65535)"},
      {"PCB FILE 4" + std::string(100000, 'P'),
       "line 1: expected \"PCB FILE 4\", found \"PCB FILE 4" + std::string(30, 'P') + "...\""},
  };
  for (const Case& c : cases) {
    write_file(dir.file("bad.pcb"), c.text);
    const ProcessResult r = run({"bad.pcb", "out.svg"});
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ("kalpview: bad.pcb: " + c.message + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(exists("out.svg")) << "no picture of a file that could not be read";
  }
}

// Copies by range and not as a C string, so zero bytes inside a board are kept.
std::string as_string(const fixture::Bytes& b) { return std::string(b.begin(), b.end()); }

// A board file is converted as kalp converts it and drawn: the summary is
// that of the TRAX file that kalp writes for it.
TEST_F(Kalpview, BoardFileAsInput) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  // The same bytes under three spellings of the extension, to show that its case does not matter.
  for (const char* name : {"demo.brd", "DEMO.BRD", "demo.Brd"}) write_file(dir.file(name), board);
  write_file(dir.file("demo.board"), board);
  // A FIFO gives its bytes once and cannot be rewound, so whatever the program reads to tell the
  // format has to be used for the conversion as well.
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {{{"demo.brd", "a.svg"}},           {{"DEMO.BRD", "a.svg"}},
                        {{"demo.Brd", "a.svg"}},           {{"-b", "demo.board", "a.svg"}},
                        {{"demo.board", "--board", "a.svg"}}, {{"-b", "fifo", "a.svg"}},
                        {{"demo.board", "a.svg"}},         {{"fifo", "a.svg"}}};
  for (const Case& c : cases) {
    // Takes away the picture of the case before, so that the check below proves that this run
    // wrote one.
    unlink(dir.file("a.svg").c_str());
    // Made anew for each case because the bytes in a FIFO are used up by the reader. It has to
    // exist before run(), which returns only when the program has ended and could not be fed
    // afterwards.
    FifoWriter writer(dir.file("fifo"), board);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(0, r.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ("", r.err) << c.args[0];
    EXPECT_EQ(kDemoSummary, r.out) << c.args[0];
    EXPECT_TRUE(exists("a.svg")) << c.args[0];
  }
  // What begins with "PCB FILE 4" is a TRAX file, whatever its name; with -b it is a board.
  write_file(dir.file("trax.brd"), demo_trax());
  ProcessResult r = run({"trax.brd", "a.svg"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kDemoSummary, r.out);
  // With -b the beginning is not used to choose the format, so the TRAX text goes to the board
  // converter, whose messages start with three asterisks.
  r = run({"-b", "trax.brd", "a.svg"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.find("kalpview: trax.brd: ***")) << r.err;
}

// A damaged board, or one whose tracks stopped at a third layer, is drawn as
// far as it was converted, and fails.
TEST_F(Kalpview, BoardThatDidNotConvertCompletely) {
  fixture::Board demo = fixture::demo_board();
  fixture::Bytes cut = fixture::build(demo);
  const fixture::Layout at = fixture::layout_of(demo);
  // Leaves 43 bytes of the track section: five whole steps of 8 and 3 bytes of a sixth. The
  // message therefore names byte 40 of the section as the place of the cut and 43 as the end of
  // the file.
  cut.resize(at.tracks + 5 * 8 + 3);
  fixture::Board refused;
  refused.tracks = {{0x10, 20, 1, 1}, {0x11, 20, 2, 2}, {0x21, 20, 3, 3}};
  struct Case {
    const char* name;
    std::string board;
    std::string messages;
    const char* tracks_line;
  };
  const Case cases[] = {
      {"cut.brd", as_string(cut),
       "kalpview: cut.brd: ***Track section cut short at byte " + std::to_string(at.tracks + 40) +
           ": the file ends at byte " + std::to_string(at.tracks + 43) + " !\n",
       "tracks                            3   layer 1: 3\n"},
      {"refused.brd", as_string(fixture::build(refused)),
       "kalpview: refused.brd: ***This program Only for double-side board !\n"
       "kalpview: refused.brd: ***Convert Abort !\n",
       "tracks                            1   layer 1: 1\n"},
  };
  for (const Case& c : cases) {
    write_file(dir.file(c.name), c.board);
    const ProcessResult r = run({c.name, "out.svg"});
    // The status tells that the conversion was not complete even though a summary and a picture
    // are there, so a caller cannot take a partial drawing for a whole one.
    EXPECT_EQ(1, r.status) << c.name;
    EXPECT_EQ(c.messages, r.err) << c.name;
    EXPECT_NE(std::string::npos, r.out.find(c.tracks_line)) << c.name << ": " << r.out;
    EXPECT_TRUE(exists("out.svg")) << c.name;
  }
}

/// argv under an address-space limit where the build allows one, so that a
/// program that reads without a bound fails fast instead of growing.
std::vector<std::string> bounded(std::vector<std::string> argv) {
#ifndef KALP_SANITIZED_BUILD
  // Where prlimit is missing the command runs without a limit, and the test still checks the
  // messages.
  if (const std::string prlimit = find_on_path("prlimit"); !prlimit.empty()) {
    // prlimit runs the command that follows its own options, so both go in front. The limit is 512
    // << 20 = 536870912 bytes, well above the 64 MB that may be read.
    argv.insert(argv.begin(), {prlimit, "--as=" + std::to_string(512 << 20)});
  }
#endif
  return argv;
}

// What does not begin as a TRAX file is refused at once, and a TRAX file
// beyond the size limit before it is read.
TEST_F(Kalpview, InputBeyondItsBoundsIsRefusedAtOnce) {
  const std::string header = dos("PCB FILE 4\n");
  const std::size_t limit = std::size_t{64} << 20;
  // Sparse: no more is written than the header.
  write_file(dir.file("huge.pcb"), header);
  // One byte more than the limit of 67108864, the smallest size that must be refused. truncate
  // lengthens the file with zeros that take up no room on most file systems.
  ASSERT_EQ(0, truncate(dir.file("huge.pcb").c_str(), static_cast<off_t>(limit + 1)));
  write_file(dir.file("zeros.pcb"), "");
  // The constant is an off_t so that the shift is done in its type; 5 << 30 does not fit an int.
  // At 5 GB the file is also larger than the address space that bounded() allows, so reading it
  // whole would fail.
  ASSERT_EQ(0, truncate(dir.file("zeros.pcb").c_str(), off_t{5} << 30));
  const std::string too_large = ": larger than 64 MB, the most that kalpview reads of a TRAX file\n";
  struct Case {
    std::string in;
    std::string input;  // on standard input
    std::string message;
  };
  // The file's size can be asked for in advance. Standard input shows its size only while it is
  // read, so there the limit has to be noticed on the way; it gets the header and 67108864 bytes
  // more.
  const Case cases[] = {
      {"huge.pcb", "", "kalpview: huge.pcb" + too_large},
      {"/dev/stdin", header + std::string(limit, 'x'), "kalpview: /dev/stdin" + too_large},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run_process(bounded({KALPVIEW_EXE, c.in, "out.svg"}), c.input, dir.path());
    EXPECT_EQ(1, r.status) << c.in;
    EXPECT_EQ(c.message, r.err) << c.in;
    EXPECT_EQ("", r.out) << c.in;
    EXPECT_FALSE(exists("out.svg")) << c.in;
  }
  // Within the limit, from a pipe as from a file.
  const ProcessResult r = run_process({KALPVIEW_EXE, "/dev/stdin", "out.svg"}, demo_trax(), dir.path());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kDemoSummary, r.out);
  // Endless zeros do not begin a TRAX file: they are a board whose head
  // counts nothing, read no further than its head.
  for (const char* in : {"/dev/zero", "zeros.pcb"}) {
    // /dev/zero never ends, so a program that read its input to the end would run into the limit
    // or not return at all.
    const ProcessResult zeros = run_process(bounded({KALPVIEW_EXE, in, "out.svg"}), "", dir.path());
    EXPECT_EQ(0, zeros.status) << in << ": " << zeros.err;
    EXPECT_EQ("", zeros.err) << in;
    EXPECT_NE(std::string::npos, zeros.out.find("extent                      none (no objects)\n")) << zeros.out;
  }
}

// Under every address-space limit from the lowest under which the system can
// start kalpview, it draws or says that memory ran out; it never aborts.
TEST_F(Kalpview, RunningOutOfMemoryIsAMessage) {
#ifdef KALP_SANITIZED_BUILD
  GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's shadow memory: a sanitized kalpview does not "
                  "even start under one";
#endif
  const std::string prlimit = find_on_path("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not on the search path (Debian: util-linux)";
  // The TRAX file is only read and drawn, while the board is converted first, so the two run out
  // of memory at different places.
  for (const char* in : {"board.pcb", "board.brd"}) {
    const fixture::Bytes board = fixture::build(fixture::max_board(0.25));
    write_file(dir.file("board.brd"), as_string(board));
    write_file(dir.file("board.pcb"), convert_board(board).trax);
    // Tells failures of the system to load the program from failures of the program itself. Once
    // kalpview has run under one limit, every later failure counts as its own.
    bool started = false;
    int failures = 0, successes_in_a_row = 0;
    std::size_t limit = std::size_t{1} << 20;
    // Goes from 1 MB up in steps of 128 KB to at most 256 MB, and stops early after three
    // successes in a row. A failure between them starts the count again, so one limit that happens
    // to be enough does not end the search.
    for (; limit <= (std::size_t{256} << 20) && successes_in_a_row < 3; limit += std::size_t{128} << 10) {
      const ProcessResult r =
          run_process({prlimit, "--as=" + std::to_string(limit), KALPVIEW_EXE, in, "out.svg"}, "", dir.path());
      // Killed while mapped, or the loader gives up (status 127), before kalpview runs.
      if (!started && r.out.empty() && (r.signal != 0 || r.status == 127)) continue;
      started = true;
      if (r.status == 0) {
        ++successes_in_a_row;
        EXPECT_EQ("", r.err) << in << " " << limit;
        continue;
      }
      successes_in_a_row = 0;
      ++failures;
      // A crash or an abort shows here as a signal or another status, and the limit printed with
      // it lets the case be repeated.
      ASSERT_EQ(1, r.status) << in << " limit " << limit << ", signal " << r.signal << ": " << r.err;
      EXPECT_EQ("kalpview: out of memory\n", r.err) << in << " " << limit;
    }
    EXPECT_TRUE(started) << in;
    // If hardly any limit made it fail, the steps would have missed the range in which memory runs
    // out, and the test would have proved nothing.
    EXPECT_GT(failures, 5) << in;
    EXPECT_EQ(3, successes_in_a_row) << in << ": no limit up to " << limit << " was enough";
  }
}

// The summary, the help and the version go to standard output: when that
// fails, or was closed, kalpview says so and fails; the picture is written.
TEST_F(Kalpview, StandardOutputThatCannotBeWritten) {
  write_file(dir.file("demo.pcb"), demo_trax());
  // Cases that need /dev/full are left out on systems without it; the ones with a closed output
  // still run.
  const bool full = access("/dev/full", W_OK) == 0;
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what standard output is: a file, or closed when empty
    std::string message;
  };
  const Case cases[] = {
      {{"demo.pcb", "demo.svg"}, "/dev/full", "kalpview: cannot write the summary to standard output\n"},
      {{"demo.pcb", "demo.svg"}, "", "kalpview: cannot write the summary to standard output: it is closed\n"},
      {{"--help"}, "/dev/full", "kalpview: cannot write the help to standard output\n"},
      {{"--help"}, "", "kalpview: cannot write the help to standard output: it is closed\n"},
      {{"--version"}, "/dev/full", "kalpview: cannot write the version to standard output\n"},
  };
  for (const Case& c : cases) {
    if (!full && !c.out.empty()) continue;
    unlink(dir.file("demo.svg").c_str());
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KALPVIEW_EXE);
    // The last argument replaces descriptor 1 of the program: by the named file, or by nothing at
    // all when the name is empty.
    const ProcessResult r = run_process(argv, "", dir.path(), {{1, c.out}});
    EXPECT_EQ(1, r.status) << c.args[0] << " " << c.out;
    EXPECT_EQ(c.message, r.err) << c.args[0] << " " << c.out;
    // Only the cases with an input and a picture have two arguments; the help and the version draw
    // nothing.
    if (c.args.size() == 2) {
      EXPECT_TRUE(exists("demo.svg")) << c.out;
      // When descriptor 1 is closed, the next file that is opened gets that number, and that could
      // be the picture. Text meant for standard output would then be written into it, so its
      // beginning is checked.
      EXPECT_EQ(0u, read_file(dir.file("demo.svg")).find("<?xml")) << "the summary did not land in the picture";
    }
  }
}

// OUT that is standard output itself would get the summary over the picture.
TEST_F(Kalpview, PictureOnStandardOutputIsRefused) {
  write_file(dir.file("demo.pcb"), demo_trax());
  // These links reach the program's own standard output by another name, so comparing names is not
  // enough to recognise it.
  ASSERT_EQ(0, symlink("/dev/stdout", dir.file("stdout.svg").c_str()));
  ASSERT_EQ(0, symlink("/proc/self/fd/1", dir.file("fd1.svg").c_str()));
  ASSERT_EQ(0, symlink("/dev/null", dir.file("null.svg").c_str()));
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the name that is standard output
  };
  const Case cases[] = {
      {{"demo.pcb", "stdout.svg"}, "stdout.svg"},
      {{"demo.pcb", "fd1.svg"}, "fd1.svg"},
      {{"demo.pcb", "summary.svg"}, "summary.svg"},
      {{"demo.pcb"}, "demo.svg"},  // the default name
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KALPVIEW_EXE);
    // Chooses the file that standard output goes to. For the two links it is a file of another
    // name, which they lead back to; in the other cases it is the very file named as the picture.
    const std::string summary = c.out == "stdout.svg" || c.out == "fd1.svg" ? "summary.svg" : c.out;
    const ProcessResult r = run_process(argv, "", dir.path(), {{1, dir.file(summary)}});
    EXPECT_EQ(1, r.status) << c.out;
    EXPECT_EQ("kalpview: cannot write " + c.out + ": it is standard output, which gets the summary\n", r.err);
    // Redirecting made the file, and it must still be empty: neither the picture nor the summary
    // was written.
    EXPECT_EQ("", read_file(dir.file(summary))) << c.out;
  }
  // A device may take both.
  const ProcessResult r = run_process({KALPVIEW_EXE, "demo.pcb", "null.svg"}, "", dir.path(), {{1, "/dev/null"}});
  EXPECT_EQ(0, r.status) << r.err;
}

// Each IN's picture under its default name, beside it or in -o's folder; two
// names whose second ends in .svg are IN and OUT.
TEST_F(Kalpview, PicturesUnderTheirDefaultNames) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
  write_file(dir.file("demo.pcb"), demo_trax());
  write_file(dir.file("sub/DEMO.BRD"), board);
  write_file(dir.file("noext"), demo_trax());
  write_file(dir.file("two.dots.pcb"), demo_trax());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pictures;
    std::string out;
  };
  // A default name replaces only the last extension, so "two.dots.pcb" gives "two.dots.svg", and a
  // name without one gets .svg added. -o drops the input's own folder and makes missing folders,
  // here two levels. Headings and blank lines between summaries appear only with more than one
  // input.
  const Case cases[] = {
      {{"demo.pcb"}, {"demo.svg"}, kDemoSummary},
      {{"sub/DEMO.BRD", "noext", "two.dots.pcb"},
       {"sub/DEMO.svg", "noext.svg", "two.dots.svg"},
       "sub/DEMO.BRD:\n" + kDemoSummary + "\nnoext:\n" + kDemoSummary + "\ntwo.dots.pcb:\n" + kDemoSummary},
      {{"demo.pcb", "sub/DEMO.BRD", "-o", "pictures/new"},
       {"pictures/new/demo.svg", "pictures/new/DEMO.svg"},
       "demo.pcb:\n" + kDemoSummary + "\nsub/DEMO.BRD:\n" + kDemoSummary},
      {{"demo.pcb", "Other.SVG"}, {"Other.SVG"}, kDemoSummary},
      // Two names whose second is no picture's name are two files.
      {{"demo.pcb", "noext"}, {"demo.svg", "noext.svg"}, "demo.pcb:\n" + kDemoSummary + "\nnoext:\n" + kDemoSummary},
      {{"--summary", "demo.pcb", "sub/DEMO.BRD"}, {}, "demo.pcb:\n" + kDemoSummary + "\nsub/DEMO.BRD:\n" + kDemoSummary},
  };
  // Every picture that some case writes. Each case is checked against the whole list, so a picture
  // under a wrong name from it is noticed as well as a missing one.
  const std::vector<std::string> all{"demo.svg",     "sub/DEMO.svg", "noext.svg", "two.dots.svg", "Other.SVG",
                                     "pictures/new/demo.svg", "pictures/new/DEMO.svg"};
  for (const Case& c : cases) {
    // The remainder keeps the index in range: with a single argument it gives 0 and names that
    // argument twice.
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    for (const std::string& p : all) unlink(dir.file(p).c_str());
    const ProcessResult r = run(c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.out, r.out);
    for (const std::string& p : all) {
      const bool wanted = std::find(c.pictures.begin(), c.pictures.end(), p) != c.pictures.end();
      EXPECT_EQ(wanted, exists(p)) << p;
      if (wanted) EXPECT_EQ(0u, read_file(dir.file(p)).find("<?xml")) << p;
    }
  }
  // One picture name for two files: the later is not drawn over the earlier.
  write_file(dir.file("demo.brd"), board);
  // Both inputs have demo.svg as their default name. The first is drawn and summed up; the second
  // is refused and leaves neither a heading nor a summary.
  const ProcessResult r = run({"demo.pcb", "demo.brd"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kalpview: cannot write demo.svg: it is also the picture of an earlier file\n", r.err);
  EXPECT_EQ("demo.pcb:\n" + kDemoSummary, r.out);
  // A failure does not stop the files after it.
  const ProcessResult later = run({"missing.pcb", "noext"});
  EXPECT_EQ(1, later.status);
  EXPECT_EQ("kalpview: cannot read missing.pcb: No such file or directory\n", later.err);
  // The output begins with the blank line that separates summaries: it depends on the place among
  // the inputs, not on whether the one before had anything to print.
  EXPECT_EQ("\nnoext:\n" + kDemoSummary, later.out);
}

// '-' is standard input and, as OUT, standard output; a picture on standard
// output leaves no summary there.
TEST_F(Kalpview, StandardInputAndOutput) {
  const std::string board = as_string(fixture::build(fixture::demo_board()));
  write_file(dir.file("demo.pcb"), demo_trax());
  write_file(dir.file("demo.brd"), board);
  // Draws the picture into a file first, as the reference for those that arrive on standard
  // output.
  ASSERT_EQ(0, run({"demo.pcb", "file.svg"}).status);
  const std::string picture = read_file(dir.file("file.svg"));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool picture_out;  // the picture on standard output, else the summary
  };
  // A lone "-" sends the picture to standard output, as standard input has no name to make a
  // picture's name from. With a picture file named, or with --summary, the summary goes there
  // instead.
  const Case cases[] = {
      {{"-"}, demo_trax(), true},          {{"-"}, board, true},
      {{"demo.pcb", "-"}, "", true},       {{"-", "-"}, demo_trax(), true},
      {{"-", "in.svg"}, board, false},     {{"--summary", "-"}, demo_trax(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), KALPVIEW_EXE);
    const ProcessResult r = run_process(argv, c.input, dir.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    if (c.picture_out) {
      // The title names the file drawn; the rest is the same picture.
      EXPECT_EQ(0u, r.out.find("<?xml")) << r.out.substr(0, 100);
      EXPECT_EQ(picture.substr(picture.find("</title>")), r.out.substr(r.out.find("</title>")));
    } else {
      EXPECT_EQ(kDemoSummary, r.out);
    }
  }
  EXPECT_TRUE(exists("in.svg"));
  // Standard output closed: said, with nothing drawn elsewhere.
  const ProcessResult closed = run_process({KALPVIEW_EXE, "demo.pcb", "-"}, "", dir.path(), {{1, ""}});
  EXPECT_EQ(1, closed.status);
  EXPECT_EQ("kalpview: cannot write the picture to standard output: it is closed\n", closed.err);
  if (access("/dev/full", W_OK) == 0) {
    // The closed output is found out as such, while this one can be opened and fails on writing,
    // so the message carries the system's reason.
    const ProcessResult full = run_process({KALPVIEW_EXE, "demo.pcb", "-"}, "", dir.path(), {{1, "/dev/full"}});
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("kalpview: cannot write the picture to standard output: No space left on device\n", full.err);
  }
}

}  // namespace
}  // namespace kalp::test
