// One document, one snapshot: morvalik-batch opens each document once and
// copies it into its private folder, and the conversion, TeX, the PDF's
// attachment and the record all read that copy. Whatever is swapped in at the
// document's name (a link to another user's file, to /dev/zero, a folder
// exchanged for a link) gives the document or a failure, never another file.
// And a document padded with NUL bytes after its end byte is a document.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/file_access.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string morvalik = MORVALIK_PATH;
const std::string examples = std::string(SOURCE_DIR) + "/examples";
const std::string tables = std::string(BINARY_DIR) + "/tables";

std::string sample(const std::string& name) {
  return readFile(examples + "/" + name);
}

// What morvalik itself makes of the bytes with the table.
std::string convertedBy(std::string_view bytes, const std::string& table) {
  FixtureFolder folder;
  writeFile(folder.file("in.602"), bytes);
  ProcessResult result = runProgram(morvalik, {folder.file("in.602"), folder.file("out"), table});
  if (result.status != 0) return "morvalik failed: " + result.errors;
  return readFile(folder.file("out"));
}

// Every file below the folder, by its name relative to it, sorted.
std::vector<std::string> namesBelow(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A document that no output may carry.
const std::string secretDocument = "@CT 1\r\nSECRET\r\n";

// A folder the runs work in: archive/sub/ holds the documents, outside/ a
// file of the same name for every document there, and secret.602 a file of
// this user that others may not read. The runs' TMPDIR is tmp/.
class Archive {
 public:
  Archive() {
    fs::create_directories(file("tmp"));
    fs::create_directories(file("outside"));
    writeFile(file("secret.602"), secretDocument);
    ::chmod(file("secret.602").c_str(), 0600);
  }
  // Adds the document to archive/sub and its namesake, a secret, to outside/.
  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(file("archive/sub"));
    writeFile(file("archive/sub/" + name), bytes);
    writeFile(file("outside/" + name), secretDocument);
  }
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  std::string read(const std::string& name) const { return readFile(file(name)); }

 private:
  FixtureFolder folder_;
};

// A copy of morvalik-batch with the tables and TeX files beside it, and
// stand-ins for morvalik and for pdflatex (found on PATH) that first run the
// shell text of $SWAP_MORVALIK or $SWAP_TEX in $ROOT, then the real program.
class BatchWithSwaps {
 public:
  BatchWithSwaps() {
    fs::copy_file(batch, file("morvalik-batch"));
    fs::create_symlink(tables, file("tables"));
    fs::create_symlink(std::string(BINARY_DIR) + "/tex", file("tex"));
    fs::create_symlink(std::string(BINARY_DIR) + "/html", file("html"));
    fs::create_directories(file("path"));
    script("morvalik", "SWAP_MORVALIK", morvalik);
    const char* texPath = std::getenv("PATH");
    std::string pdflatex = texPath == nullptr ? "" : findPdflatex(texPath);
    script("path/pdflatex", "SWAP_TEX", pdflatex);
  }
  std::string program() const { return file("morvalik-batch"); }
  std::string file(const std::string& name) const { return folder_.file(name); }

 private:
  static std::string findPdflatex(const std::string& path) {
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find(':', start);
      std::string candidate = path.substr(start, end - start) + "/pdflatex";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return "pdflatex";
  }
  void script(const std::string& name, const std::string& swap, const std::string& real) const {
    // The swap is made once, by the first program that starts to work on a
    // document (not the engine asked for its version at the run's start).
    writeFile(file(name), "#!/bin/sh\nif [ -n \"$" + swap +
                              "\" ] && [ \"$1\" != --version ] && "
                              "mkdir \"$ROOT/swapped\" 2>/dev/null; then\n"
                              "  ( cd \"$ROOT\" && eval \"$" +
                              swap + "\" )\nfi\nexec '" + real + "' \"$@\"\n");
    ::chmod(file(name).c_str(), 0755);
  }
  FixtureFolder folder_;
};

bool missing(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0;
}

#define SKIP_WITHOUT(tool)                                                                \
  if (missing(tool)) {                                                                    \
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") { \
      FAIL() << tool << " is not installed";                                              \
    }                                                                                     \
    GTEST_SKIP() << tool << " is not installed";                                          \
  }

// The file the PDF carries as its attachment, or what pdfdetach said.
std::string attachmentOf(const std::string& pdf) {
  FixtureFolder folder;
  ProcessResult saved = runProgram(
      "/bin/sh", {"-c", "exec pdfdetach -save 1 -o \"$0\" \"$1\"", folder.file("saved"), pdf});
  if (saved.status != 0) return "pdfdetach failed: " + saved.errors;
  return readFile(folder.file("saved"));
}

struct SwapCase {
  const char* name;
  // When the swap is made: before morvalik runs, or before TeX does.
  const char* when;
  // Shell text run in the archive's folder.
  std::string swap;
  // The PATH the run is given: the folder walked, or the document itself.
  std::string path = "archive";
};

const std::string toSecret =
    "mv archive/sub/d.602 d.away && ln -s ../../secret.602 archive/sub/d.602";
const std::string toZero = "mv archive/sub/d.602 d.away && ln -s /dev/zero archive/sub/d.602";
const std::string folderAway = "mv archive/sub sub.away && ln -s ../outside archive/sub";

// Each row swaps the document (or its folder) once it has been planned: its
// outputs are made of the document all the same, found by a walk or named
// directly. A link to /dev/zero made TeX
// read until its time was up, and one to a secret gave a PDF carrying it.
TEST(BatchSnapshot, MakesEveryOutputOfTheDocumentWhateverIsSwappedInAtItsName) {
  SKIP_WITHOUT("pdflatex");
  SKIP_WITHOUT("pdfdetach");
  const SwapCase rows[] = {
      {"document for a link to a secret, before morvalik", "SWAP_MORVALIK", toSecret},
      {"document for a link to a secret, before TeX", "SWAP_TEX", toSecret},
      {"document for a link to /dev/zero, before morvalik", "SWAP_MORVALIK", toZero},
      {"document for a link to /dev/zero, before TeX", "SWAP_TEX", toZero},
      {"folder for a link outside, before morvalik", "SWAP_MORVALIK", folderAway},
      {"folder for a link outside, before TeX", "SWAP_TEX", folderAway},
      {"named: document for a link to a secret, before TeX", "SWAP_TEX", toSecret,
       "archive/sub/d.602"},
      {"named: folder for a link outside, before morvalik", "SWAP_MORVALIK", folderAway,
       "archive/sub/d.602"},
  };
  const std::string letter = sample("letter-cp852.602");
  BatchWithSwaps swaps;
  for (const SwapCase& row : rows) {
    SCOPED_TRACE(row.name);
    Archive archive;
    archive.add("d.602", letter);
    ProcessSetup setup;
    setup.workingFolder = archive.path();
    setup.environment = {"TMPDIR=" + archive.file("tmp"), "ROOT=" + archive.path(),
                         std::string(row.when) + "=" + row.swap, "MORVALIK_TEX_SERVER=0",
                         "PATH=" + swaps.file("path") + ":" + std::getenv("PATH")};
    ProcessResult result =
        runProgram(swaps.program(), {"--pdf", "--time-limit=60", row.path}, {}, setup);
    EXPECT_EQ(result.status, 0) << result.errors;
    // The outputs went into the folder the document was found in, wherever
    // it is now.
    std::string folder = fs::is_directory(archive.file("sub.away")) ? "sub.away/" : "archive/sub/";
    EXPECT_EQ(archive.read(folder + "d.tex"), convertedBy(letter, tables + "/cp852-latex.tab"));
    EXPECT_EQ(attachmentOf(archive.file(folder + "d.pdf")), letter);
    EXPECT_EQ(namesBelow(archive.file("outside")), std::vector<std::string>{"d.602"});
  }
}

// The folder of the documents is exchanged with a link to a folder of
// secrets of the same names, to and fro, all through a run. Each output is
// its document's conversion: the run reads only the folder the walk found.
// An earlier batch gave some of them the secrets' text, unreported.
TEST(BatchSnapshot, NoOutputHoldsAnotherFileWhileTheFolderIsExchangedForALink) {
  Archive archive;
  const std::string letter = sample("letter-cp852.602");
  constexpr int count = 300;
  for (int i = 0; i < count; ++i) archive.add("d" + std::to_string(i) + ".602", letter);
  fs::create_symlink("../outside", archive.file("archive/link"));
  // The stand-in for morvalik tells that the walk is inside the folder.
  BatchWithSwaps swaps;
  ProcessSetup setup;
  setup.workingFolder = archive.path();
  setup.environment = {"TMPDIR=" + archive.file("tmp"), "ROOT=" + archive.path(),
                       "SWAP_MORVALIK=: > started"};
  std::atomic<bool> done = false;
  std::jthread exchanging([&] {
    std::string sub = archive.file("archive/sub");
    std::string link = archive.file("archive/link");
    while (!done && !fs::exists(archive.file("started"))) std::this_thread::sleep_for(1ms);
    for (int turn = 0; !done; ++turn) {
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      if (turn % 8 == 0) std::this_thread::yield();
    }
    // The folder back at its name.
    if (fs::is_symlink(sub))
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  ProcessResult result = runProgram(swaps.program(), {"archive"}, {}, setup);
  done = true;
  exchanging.join();
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string expected = convertedBy(letter, tables + "/cp852-latex.tab");
  int converted = 0;
  for (int i = 0; i < count; ++i) {
    std::string output = archive.file("archive/sub/d" + std::to_string(i) + ".tex");
    if (!fs::exists(output)) continue;
    ++converted;
    EXPECT_EQ(readFile(output), expected) << output;
  }
  EXPECT_EQ(converted, count);
  EXPECT_EQ(namesBelow(archive.file("outside")).size(), std::size_t(count));
}

// A document recovered from a floppy: its end byte 0x1A, then NUL bytes to
// the end of its last sector, or what the sector held before. Its text ends
// at the end byte, so it converts as it would without what follows; a NUL
// byte in front of the end byte still tells of a file that is no document.
TEST(BatchSnapshot, ConvertsADocumentPaddedWithNulBytesAfterItsEndByte) {
  using namespace std::string_literals;
  const std::string letter = sample("letter-cp852.602");
  struct Row {
    std::string name;
    std::string bytes;
  };
  const Row rows[] = {
      {"end.602", letter + "\x1A"},
      {"padded.602", letter + "\x1A" + std::string(300, '\0')},
      {"sector.602", letter + "\x1A" + std::string(100, '\0') + secretDocument + "\0\0"s},
      {"nul.602", "@CT 1\r\nText\0more\r\n\x1A"s},
  };
  Archive archive;
  for (const Row& row : rows) archive.add(row.name, row.bytes);
  ProcessSetup setup;
  setup.workingFolder = archive.path();
  setup.environment = {"TMPDIR=" + archive.file("tmp")};
  ProcessResult result = runProgram(batch, {"-j1", "archive"}, {}, setup);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: archive/sub/nul.602: not a Text602 document (NUL bytes); --any-file "
            "converts it anyway\n4 documents: 3 converted, 0 skipped, 1 failed\n");
  const std::string expected = convertedBy(letter, tables + "/cp852-latex.tab");
  for (const char* name : {"end", "padded", "sector"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(archive.read("archive/sub/" + std::string(name) + ".tex"), expected);
  }
}

// A few bytes of text, the end byte, then a hole of a GiB: the copy keeps the
// hole, so that such a file costs the temporary folder nothing (the stand-in
// for morvalik tells how much its input takes on disk).
TEST(BatchSnapshot, KeepsTheHolesOfASparseDocumentInItsCopy) {
  using namespace std::string_literals;
  const std::string text = "@CT 1\r\nText\r\n\x1A"s;
  Archive archive;
  archive.add("sparse.602", text);
  fs::resize_file(archive.file("archive/sub/sparse.602"), std::uintmax_t(1) << 30);
  BatchWithSwaps swaps;
  ProcessSetup setup;
  setup.workingFolder = archive.path();
  setup.environment = {"TMPDIR=" + archive.file("tmp"), "ROOT=" + archive.path(),
                       "SWAP_MORVALIK=du -k \"$1\" > used"};
  ProcessResult result = runProgram(swaps.program(), {"archive"}, {}, setup);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(archive.read("archive/sub/sparse.tex"), convertedBy(text, tables + "/cp852-latex.tab"));
  EXPECT_LT(std::stoul(archive.read("used")), 1024u) << archive.read("used");
}

// The copy is of the bytes the file held when its status was taken, from its
// start whatever the descriptor's offset, with its times; it never replaces
// a file.
TEST(CopyHeldFile, CopiesTheSizeFoundFromTheStartWithTheTimes) {
  FixtureFolder folder;
  writeFile(folder.file("document"), "0123456789");
  HeldFile held(::open(folder.file("document").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.descriptor(), 0);
  char head[4];
  ASSERT_EQ(::read(held.descriptor(), head, sizeof head), 4);
  struct stat status {};
  ASSERT_EQ(::fstat(held.descriptor(), &status), 0);
  writeFile(folder.file("document"), "0123456789 and more since");
  EXPECT_FALSE(copyHeldFile(held.descriptor(), status, "document", folder.file("copy")));
  EXPECT_EQ(readFile(folder.file("copy")), "0123456789");
  struct stat copied {};
  ASSERT_EQ(::stat(folder.file("copy").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, status.st_mtim.tv_sec);
  EXPECT_EQ(copied.st_mtim.tv_nsec, status.st_mtim.tv_nsec);
  EXPECT_EQ(copied.st_mode & 0777, 0600u);
  FileError again = copyHeldFile(held.descriptor(), status, "document", folder.file("copy"));
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(readFile(folder.file("copy")), "0123456789");
}

// Data after a hole, and a hole at the end, come out at their places.
TEST(CopyHeldFile, PutsTheDataAroundHolesAtTheirPlaces) {
  FixtureFolder folder;
  const std::string document = folder.file("document");
  writeFile(document, "front");
  {
    int output = ::open(document.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(output, 0);
    ASSERT_EQ(::pwrite(output, "middle", 6, 3 << 20), 6);
    ASSERT_EQ(::ftruncate(output, 5 << 20), 0);
    ::close(output);
  }
  HeldFile held(::open(document.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(held.descriptor(), &status), 0);
  EXPECT_FALSE(copyHeldFile(held.descriptor(), status, "document", folder.file("copy")));
  EXPECT_TRUE(readFile(folder.file("copy")) == readFile(document));
}

}  // namespace
