// The Debian package kalp_<version>-1_<arch>.deb that the build makes with
// the deb preset: its control data, its files, the programs unpacked from it
// at work, and lintian's verdict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lzh_header.h"
#include "child_process.h"

namespace kalp::test {
namespace {

namespace fs = std::filesystem;

// The text is split at each newline. A newline at the end adds no empty line, while empty lines
// inside are kept: "a\n\nb\n" gives "a", "", "b". An empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string source_file(const std::string& name) { return read_file(std::string(KALP_SOURCE_DIR) + "/" + name); }

// What a command printed, once it has ended with status 0.
std::string output_of(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  // A failed command is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller goes on with whatever was printed.
  const ProcessResult r = run_process(argv, "", cwd);
  EXPECT_EQ(0, r.status) << argv[0] << ": " << r.out << r.err;
  return r.out;
}

// With -c the result goes to standard output and the .gz stays in place in the tree that the tests
// share.
std::string gunzip(const std::string& path) { return output_of({"gzip", "-dc", path}); }

// The package, unpacked once for all tests with dpkg-deb -x.
class KalpDeb : public ::testing::Test {
 protected:
  // Runs once before the first test. Each early return leaves path_ null, and SetUp then turns
  // that state into a skip or a failure for each test.
  static void SetUpTestSuite() {
    if (std::string(KALP_DEB_DIR).empty()) return;
    const ProcessResult arch = run_process({"dpkg", "--print-architecture"}, "");
    if (arch.status != 0) return;
    // dpkg ends its answer with a newline, which must not get into the file name: "amd64\n"
    // becomes "amd64".
    architecture_ = new std::string(arch.out.substr(0, arch.out.find('\n')));
    // With version 1.2.3 on amd64 the file name is kalp_1.2.3-1_amd64.deb.
    path_ = new std::string(std::string(KALP_DEB_DIR) + "/kalp_" + KALP_VERSION + "-1_" + *architecture_ + ".deb");
    root_ = new TempDir;
    unpacked_ = run_process({"dpkg-deb", "-x", *path_, root_->path()}, "").status == 0;
  }
  // Deleting a null pointer does nothing, so this also holds after SetUpTestSuite returned early.
  static void TearDownTestSuite() {
    delete root_;
    delete path_;
    delete architecture_;
    root_ = nullptr;
    path_ = nullptr;
    architecture_ = nullptr;
  }
  // A skip or fatal failure here keeps googletest from running the test body, so the bodies may
  // use path_, root_ and architecture_ without checking them. The null check has to come before
  // the first use of *path_.
  void SetUp() override {
    if (std::string(KALP_DEB_DIR).empty()) {
      GTEST_SKIP() << "no Debian package: dpkg-deb, dpkg-shlibdeps (dpkg-dev), file or jlha (jlha-utils) "
                      "was missing when the build was configured";
    }
    ASSERT_NE(nullptr, path_) << "dpkg --print-architecture failed";
    // A missing package is reported before a failed unpacking, which would be its consequence. The
    // directory is listed only when the check fails, because the streamed operands are not
    // evaluated otherwise.
    ASSERT_TRUE(fs::exists(*path_)) << *path_ << " is missing; in " << KALP_DEB_DIR << ": "
                                    << output_of({"ls", KALP_DEB_DIR});
    ASSERT_TRUE(unpacked_) << "dpkg-deb -x " << *path_ << " failed";
  }

  // Asked for a single field, dpkg-deb prints the bare value. Only the last newline is cut, so a
  // field of several lines such as Description keeps its inner line breaks.
  static std::string field(const std::string& name) {
    const std::string value = output_of({"dpkg-deb", "--field", *path_, name});
    return value.ends_with('\n') ? value.substr(0, value.size() - 1) : value;
  }
  // The path has to begin with a slash, as it is appended directly to the directory:
  // "/usr/bin/kalp".
  static std::string unpacked(const std::string& path) { return root_->path() + path; }

  static std::string* architecture_;
  static std::string* path_;
  static TempDir* root_;
  static bool unpacked_;
};

std::string* KalpDeb::architecture_ = nullptr;
std::string* KalpDeb::path_ = nullptr;
TempDir* KalpDeb::root_ = nullptr;
bool KalpDeb::unpacked_ = false;

TEST_F(KalpDeb, ControlDataNamesThePackageItsMaintainerDescriptionsAndDependencies) {
  const std::string info = output_of({"dpkg-deb", "--info", *path_});
  EXPECT_NE(std::string::npos, info.find(" control")) << info;
  EXPECT_NE(std::string::npos, info.find(" md5sums")) << info;

  EXPECT_EQ("kalp", field("Package"));
  EXPECT_EQ(std::string(KALP_VERSION) + "-1", field("Version"));
  EXPECT_EQ(*architecture_, field("Architecture"));
  EXPECT_EQ("electronics", field("Section"));
  EXPECT_EQ("optional", field("Priority"));
  EXPECT_EQ("lhasa", field("Recommends"));
  const std::string maintainer = field("Maintainer");
  // regex_match has to cover the whole field: a name, one space, and in angle brackets an address
  // with one @ and a dot in its domain.
  EXPECT_TRUE(std::regex_match(maintainer, std::regex("[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>"))) << maintainer;

  // The synopsis, then the extended description, each line of it indented.
  const std::vector<std::string> description = lines_of(field("Description"));
  // The synopsis and at least two further lines; this also guards the indexes 0 and 1 below.
  ASSERT_GE(description.size(), 3u);
  EXPECT_EQ("converter from orCAD PCB board files to TRAX ASCII PCB files", description[0]);
  EXPECT_TRUE(description[1].starts_with(" kalp converts ")) << description[1];
  for (std::size_t i = 1; i < description.size(); ++i) {
    EXPECT_TRUE(description[i].starts_with(" ")) << description[i];
    EXPECT_LE(description[i].size(), 80u) << description[i];
  }

  // Exactly what dpkg-shlibdeps finds for the three programs.
  TempDir work;
  // dpkg-shlibdeps expects a debian/control below its working directory; here an empty one is
  // enough. With -O it prints the result instead of writing it to a substvars file.
  fs::create_directory(work.file("debian"));
  write_file(work.file("debian/control"), "");
  const std::string found = output_of({"dpkg-shlibdeps", "-O", "-e" + unpacked("/usr/bin/kalp"),
                                       "-e" + unpacked("/usr/bin/kalpset"), "-e" + unpacked("/usr/bin/kalpview")},
                                      work.path());
  // field() has cut the newline, so it is put back. For a Depends of "libc6 (>= 2.34)" the
  // expected text is "shlibs:Depends=libc6 (>= 2.34)\n".
  EXPECT_EQ("shlibs:Depends=" + field("Depends") + "\n", found);
}

TEST_F(KalpDeb, HoldsTheProgramsManPagesDocumentationAndPackageAtTheirPlaces) {
  std::map<std::string, std::string> modes;  // path -> mode as dpkg-deb shows it
  // Each line of the listing has six columns parted by blanks: mode, owner/group, size, date, time
  // and path.
  for (const std::string& line : lines_of(output_of({"dpkg-deb", "--contents", *path_}))) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ("root/root", owner) << line;
    EXPECT_TRUE(path.starts_with("./usr/")) << line;
    modes[path] = mode;
  }
  const std::string program = "-rwxr-xr-x", file = "-rw-r--r--";
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/kalp", program},
      {"./usr/bin/kalpset", program},
      {"./usr/bin/kalpview", program},
      {"./usr/share/man/man1/kalp.1.gz", file},
      {"./usr/share/man/man1/kalpset.1.gz", file},
      {"./usr/share/man/man1/kalpview.1.gz", file},
      {"./usr/share/doc/kalp/README.md", file},
      {"./usr/share/doc/kalp/demo.brd", file},
      {"./usr/share/doc/kalp/demo.pcb", file},
      {"./usr/share/doc/kalp/copyright", file},
      {"./usr/share/doc/kalp/changelog.Debian.gz", file},
      {"./usr/share/kalp/kalp.lzh", file},
      {"./usr/share/kalp/kalp.html", file},
  };
  for (const auto& [path, mode] : expected) {
    // The check for presence must stay ahead of modes[path], which would insert an empty mode for
    // a missing path.
    ASSERT_TRUE(modes.contains(path)) << path;
    EXPECT_EQ(mode, modes[path]) << path;
  }
  // This pass goes the other way, over everything in the package. Directories and entries that the
  // expected list lacks are thus held to the mode of their kind too.
  for (const auto& [path, mode] : modes) {
    if (mode.starts_with("d")) {
      EXPECT_EQ("drwxr-xr-x", mode) << path;
    } else if (path.starts_with("./usr/bin/")) {
      EXPECT_EQ(program, mode) << path;
    } else {
      EXPECT_EQ(file, mode) << path;
    }
  }
}

TEST_F(KalpDeb, CarriesTheSourcesDocumentationCompressedManPagesAndStrippedPrograms) {
  EXPECT_EQ(source_file("README.md"), read_file(unpacked("/usr/share/doc/kalp/README.md")));
  EXPECT_EQ(source_file("examples/demo.brd"), read_file(unpacked("/usr/share/doc/kalp/demo.brd")));
  EXPECT_EQ(source_file("examples/demo.pcb"), read_file(unpacked("/usr/share/doc/kalp/demo.pcb")));
  for (const char* page : {"kalp.1", "kalpset.1", "kalpview.1"}) {
    SCOPED_TRACE(page);
    const std::string gz = unpacked(std::string("/usr/share/man/man1/") + page + ".gz");
    EXPECT_EQ(source_file(std::string("man/") + page), gunzip(gz));
    // No file name and no time in the gzip header: the same page packs the same.
    const std::string head = read_file(gz).substr(0, 8);
    ASSERT_EQ(8u, head.size());
    // Byte 3 of a gzip header holds the flags, where 0x08 announces a stored file name. Bytes 4 to
    // 7 are the modification time, zero meaning none.
    EXPECT_EQ(0, head[3] & 0x08) << "a file name is stored";
    EXPECT_EQ(std::string(4, '\0'), head.substr(4, 4)) << "a time is stored";
  }
  for (const char* program : {"kalp", "kalpset", "kalpview"}) {
    const std::string type = output_of({"file", "-b", unpacked(std::string("/usr/bin/") + program)});
    EXPECT_NE(std::string::npos, type.find("dynamically linked")) << program << ": " << type;
    // The comma matters: file says ", not stripped" for a program with symbols, and that does not
    // contain ", stripped".
    EXPECT_NE(std::string::npos, type.find(", stripped")) << program << ": " << type;
  }
  // The C++ runtime is built into kalp; only the C library is shared.
  TempDir work;
  fs::create_directory(work.file("debian"));
  write_file(work.file("debian/control"), "");
  const std::string kalp_needs =
      output_of({"dpkg-shlibdeps", "-O", "-e" + unpacked("/usr/bin/kalp")}, work.path());
  // The pattern must match the whole output, so a second dependency after libc6, such as
  // libstdc++6, would fail it.
  EXPECT_TRUE(std::regex_match(kalp_needs, std::regex("shlibs:Depends=libc6 \\(>= [0-9.]+\\)\n"))) << kalp_needs;

  // The installer's package, with its Unix modes.
  const std::string lzh = read_file(unpacked("/usr/share/kalp/kalp.lzh"));
  EXPECT_EQ(read_file(std::string(KALP_DEB_DIR) + "/kalp.lzh"), lzh);
  const kalpset::LzhArchive archive = kalpset::read_lzh(std::vector<std::uint8_t>(lzh.begin(), lzh.end()));
  ASSERT_TRUE(archive.ok()) << archive.error;
  ASSERT_EQ(3u, archive.entries.size());
  EXPECT_EQ("kalp", archive.entries[0].name);
  // In octal, 0100000 marks a regular file and 0755 gives the permissions, so the unpacked program
  // can be executed.
  EXPECT_EQ(std::optional<std::uint16_t>(0100755), archive.entries[0].unix_mode);
}

TEST_F(KalpDeb, CopyrightIsMachineReadableWithTheLicenceAndChangelogNamesThisVersion) {
  const std::vector<std::string> copyright = lines_of(read_file(unpacked("/usr/share/doc/kalp/copyright")));
  // Six header lines and at least one line of licence text, which also makes begin() + 6 below a
  // valid position.
  ASSERT_GE(copyright.size(), 7u);
  EXPECT_EQ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", copyright[0]);
  EXPECT_EQ("Upstream-Name: kalp", copyright[1]);
  EXPECT_EQ("", copyright[2]);
  EXPECT_EQ("Files: *", copyright[3]);
  EXPECT_EQ("Copyright: 2026 the kalp developers", copyright[4]);
  EXPECT_EQ("License: Expat", copyright[5]);
  // The licence text after its copyright line, each line indented, an
  // empty line as " .".
  const std::vector<std::string> licence = lines_of(source_file("LICENSE"));
  std::vector<std::string> expected;
  for (std::size_t i = 4; i < licence.size(); ++i) expected.push_back(licence[i].empty() ? " ." : " " + licence[i]);
  EXPECT_EQ("Copyright (c) 2026 the kalp developers", licence[2]);
  EXPECT_EQ(expected, std::vector<std::string>(copyright.begin() + 6, copyright.end()));

  const std::vector<std::string> changelog = lines_of(gunzip(unpacked("/usr/share/doc/kalp/changelog.Debian.gz")));
  ASSERT_GE(changelog.size(), 3u);
  EXPECT_EQ("kalp (" + field("Version") + ") unstable; urgency=medium", changelog[0]);
  std::string signature;
  // The topmost entry is the newest, so the search ends at the first signature. If there is none,
  // signature stays empty and the check below fails.
  for (const std::string& line : changelog) {
    if (line.starts_with(" -- ")) {
      signature = line;
      break;
    }
  }
  // Two spaces part the maintainer from the date in a Debian changelog; including them makes sure
  // that the name and address end there.
  EXPECT_TRUE(signature.starts_with(" -- " + field("Maintainer") + "  ")) << signature;
}

TEST_F(KalpDeb, UnpackedProgramsConvertDrawAndInstallTheDemoBoard) {
  TempDir work;
  // The work is done on a copy, so that the outputs do not land in the unpacked tree that the
  // other tests read.
  fs::copy_file(unpacked("/usr/share/doc/kalp/demo.brd"), work.file("demo.brd"));
  const ProcessResult converted = run_process({unpacked("/usr/bin/kalp")}, "demo.brd\ndemo.pcb\n", work.path());
  EXPECT_EQ(0, converted.status) << converted.out << converted.err;
  EXPECT_NE(std::string::npos, converted.out.find(" OK ! ")) << converted.out;
  EXPECT_EQ(source_file("examples/demo.pcb"), read_file(work.file("demo.pcb")));

  // kalpview takes its file names as arguments, not from standard input, and draws the demo.pcb
  // that kalp has just written.
  const ProcessResult drawn =
      run_process({unpacked("/usr/bin/kalpview"), "demo.pcb", "demo.svg"}, "", work.path());
  EXPECT_EQ(0, drawn.status) << drawn.out << drawn.err;
  EXPECT_TRUE(read_file(work.file("demo.svg")).starts_with("<?xml")) << "no SVG picture";

  // Only the rest of the test is skipped; a failure recorded above still counts.
  if (find_on_path("lhasa").empty()) GTEST_SKIP() << "lhasa is not installed";
  // kalpset unpacks the package that the .deb carries with lhasa as lharc,
  // and the unpacked kalp starts as it is.
  TempDir tools, folder;
  write_file(tools.file("lharc"), "#!/bin/sh\nexec lhasa \"$@\"\n");
  fs::permissions(tools.file("lharc"), fs::perms::owner_all);
  // The folder starts with nothing but the package, so the kalp and demo.brd used afterwards must
  // have come out of it.
  fs::copy_file(unpacked("/usr/share/kalp/kalp.lzh"), folder.file("kalp.lzh"));
  const char* path = std::getenv("PATH");
  // env changes PATH for this one run. The tools directory comes first, so its lharc wins over an
  // installed one. A null PATH is replaced because a string cannot be built from a null pointer.
  const ProcessResult installed = run_process(
      {"env", "PATH=" + tools.path() + ":" + (path != nullptr ? path : ""), unpacked("/usr/bin/kalpset")}, "k",
      folder.path());
  EXPECT_EQ(0, installed.status) << installed.out << installed.err;
  const ProcessResult again = run_process({folder.file("kalp")}, "demo.brd\ndemo.pcb\n", folder.path());
  EXPECT_EQ(0, again.status) << again.out << again.err;
  EXPECT_EQ(source_file("examples/demo.pcb"), read_file(folder.file("demo.pcb")));
}

// Lintian, Debian's package checker, finds no error, and of the warnings only
// the one that a package outside Debian's archive cannot mend: its first
// changelog entry closes no bug report asking for the package.
TEST_F(KalpDeb, LintianFindsNoErrorAndOnlyTheFirstUploadWarning) {
  if (find_on_path("lintian").empty()) GTEST_SKIP() << "lintian is not installed";
  // With --fail-on error, warnings leave the status at 0, so they have to be looked for in the
  // output.
  const ProcessResult r = run_process({"lintian", "--fail-on", "error", *path_}, "");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  const std::set<std::string> known = {"initial-upload-closes-no-bugs"};
  for (const std::string& line : lines_of(r.out)) {
    EXPECT_FALSE(line.starts_with("E: ")) << line;
    if (line.starts_with("W: ")) {
      std::smatch tag;
      // The tag is the first word after the package name: "W: kalp: some-tag more" gives
      // "some-tag". A warning of another form does not match and fails the check, and tag[1] is
      // read only after a match.
      const bool named = std::regex_search(line, tag, std::regex("^W: [^:]+: ([^ ]+)"));
      EXPECT_TRUE(named && known.contains(tag[1].str())) << line;
    }
  }
}

}  // namespace
}  // namespace kalp::test
