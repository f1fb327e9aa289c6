// morvalik-batch as a process, on what it owns: a file it did not make is
// never replaced or removed (a scan, a note or a user's own TeX file beside a
// document, index.html, a user's log), a document's outputs change all
// together or not at all, and "current" means that every output is still
// what the batch wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string examples = std::string(SOURCE_DIR) + "/examples";

const std::string foreignAdvice = "; move it away, or replace it with --replace-foreign";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool texMissing() {
  return std::system("command -v pdflatex >/dev/null 2>&1") != 0;
}

#define SKIP_WITHOUT_TEX()                                                                \
  if (texMissing()) {                                                                     \
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") { \
      FAIL() << "pdflatex is not installed";                                              \
    }                                                                                     \
    GTEST_SKIP() << "pdflatex is not installed";                                          \
  }

// Standard error without the lines of documents whose TeX log tells of
// overfull or underfull boxes.
std::string withoutBoxLines(const std::string& errors) {
  std::string kept;
  for (std::size_t start = 0; start < errors.size();) {
    std::size_t end = errors.find('\n', start);
    std::string line = errors.substr(start, end - start);
    if (!line.ends_with(" underfull boxes")) kept += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return kept;
}

// Two sample letters, archive/OZNAM01.602 and archive/OZNAM02.602, in a
// folder that the runs use as their working folder, with tmp/ as TMPDIR.
class Archive {
 public:
  Archive() {
    add("archive/OZNAM01.602", readFile(examples + "/letter-kamenicky.602"));
    add("archive/OZNAM02.602", readFile(examples + "/letter-cp852.602"));
    fs::create_directories(file("tmp"));
  }
  // Files are added a day old, so that what a run writes is newer.
  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(fs::path(file(name)).parent_path());
    writeFile(file(name), bytes);
    fs::last_write_time(file(name), fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  std::string file(const std::string& name) const { return folder_.file(name); }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(file(name))); }

  // A run, its standard error without the lines of TeX's boxes.
  ProcessResult run(const std::vector<std::string>& arguments) const {
    ProcessSetup setup;
    setup.workingFolder = folder_.path();
    setup.environment = {"TMPDIR=" + file("tmp")};
    ProcessResult result = runProgram(batch, arguments, {}, setup);
    result.errors = withoutBoxLines(result.errors);
    return result;
  }
  // The line of a dry run for the document.
  std::string planned(std::vector<std::string> arguments, const std::string& document) const {
    arguments.insert(arguments.begin(), "-n");
    std::string output = run(arguments).output;
    std::size_t start = output.find(document + ": ");
    if (start == std::string::npos) return {};
    return output.substr(start, output.find('\n', start) - start);
  }

 private:
  FixtureFolder folder_;
};

std::string summary(int documents, int converted, int skipped, int failed) {
  return std::to_string(documents) + " documents: " + std::to_string(converted) + " converted, " +
         std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed\n";
}

// A file of the user's at an output's place of OZNAM01.602.
struct ForeignCase {
  std::string_view what;
  std::vector<std::string> options;
  std::string output;
  // Puts it there.
  std::function<void(const Archive&)> make;
  // What the failure says of it, after its name.
  std::string said;
  bool replaceable;
  bool needsTex;
};

void scan(const Archive& archive) {
  archive.add("archive/OZNAM01.pdf", "%PDF-1.4 a scan the office kept\n");
}

const ForeignCase foreignCases[] = {
    {"a scan",
     {"--pdf"},
     "archive/OZNAM01.pdf",
     scan,
     "is not an output of this program",
     true,
     true},
    {"a note",
     {"--flavour=text"},
     "archive/OZNAM01.txt",
     [](const Archive& archive) { archive.add("archive/OZNAM01.txt", "Archivist's note\n"); },
     "is not an output of this program",
     true,
     false},
    {"a user's TeX file",
     {},
     "archive/OZNAM01.tex",
     [](const Archive& archive) { archive.add("archive/OZNAM01.tex", "\\input mine\n"); },
     "is not an output of this program",
     true,
     false},
    {"a link",
     {},
     "archive/OZNAM01.tex",
     [](const Archive& archive) {
       archive.add("elsewhere.tex", "not to be written through\n");
       fs::create_symlink("../elsewhere.tex", archive.file("archive/OZNAM01.tex"));
     },
     "is a link, not an output of this program",
     true,
     false},
    {"a folder",
     {},
     "archive/OZNAM01.tex",
     [](const Archive& archive) { archive.add("archive/OZNAM01.tex/inside", "kept\n"); },
     "is a folder",
     false,
     false},
};

// Every file below the folder with its bytes (a link as "-> target").
std::map<std::string, std::string> everything(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).native();
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_regular_file()) {
      files[name] = readFile(entry.path());
    }
  }
  return files;
}

// The document fails with one line that names the file and what to do, in
// a run and in a dry run, and nothing of it is written; the other document
// converts. --replace-foreign replaces the file, but never a folder.
TEST(BatchOwnership, KeepsAFileItDidNotMakeAndFailsItsDocument) {
  for (const ForeignCase& row : foreignCases) {
    SCOPED_TRACE(row.what);
    if (row.needsTex && texMissing()) {
      SKIP_WITHOUT_TEX();
      continue;
    }
    Archive archive;
    row.make(archive);
    auto before = everything(archive.file("."));
    std::vector<std::string> arguments = row.options;
    arguments.push_back("archive/OZNAM01.602");
    const std::string line = row.output + " " + row.said + "; move it away" +
                             (row.replaceable ? ", or replace it with --replace-foreign" : "");
    EXPECT_TRUE(archive.planned(arguments, "archive/OZNAM01.602").ends_with("; fails: " + line));
    ProcessResult result = archive.run(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvalik-batch: archive/OZNAM01.602: " + line +
                                 "\n1 document: 0 converted, 0 skipped, 1 failed\n");
    EXPECT_EQ(everything(archive.file(".")), before);

    // The other document of the folder converts.
    arguments.back() = "archive";
    result = archive.run(arguments);
    EXPECT_TRUE(contains(result.errors, summary(2, 1, 0, 1))) << result.errors;

    arguments.insert(arguments.begin(), "--replace-foreign");
    result = archive.run(arguments);
    if (!row.replaceable) {
      EXPECT_TRUE(contains(result.errors, line)) << result.errors;
      EXPECT_EQ(archive.read("archive/OZNAM01.tex/inside"), "kept\n");
      continue;
    }
    EXPECT_EQ(result.errors, summary(2, 1, 1, 0)) << result.errors;
    EXPECT_EQ(fs::symlink_status(archive.file(row.output)).type(), fs::file_type::regular);
    if (row.what == "a link") {
      EXPECT_EQ(archive.read("elsewhere.tex"), "not to be written through\n");
    }
    arguments.erase(arguments.begin());
    EXPECT_EQ(archive.run(arguments).errors, summary(2, 0, 2, 0));
  }
}

// A run of an earlier release left outputs and records that list no outputs
// (or no records at all): the outputs beside such a record are taken as
// the batch's own; files with no record are foreign.
TEST(BatchOwnership, TakesTheOutputsOfAnEarlierReleasesRecordForItsOwn) {
  Archive archive;
  archive.add("archive/OZNAM01.tex", "made by an earlier release\n");
  archive.add("archive/.morvalik-batch/OZNAM01.tex.recipe",
              "morvalik-batch recipe 1\ndocument 1 2\ntable 00\nflavour latex\ncode-page "
              "kamenicky\nengine \nwrappers \nversion 1.0.0\n");
  archive.add("archive/OZNAM02.tex", "made by an earlier release, its record lost\n");
  EXPECT_TRUE(archive.planned({"archive"}, "archive/OZNAM01.602")
                  .ends_with("; convert to archive/OZNAM01.tex (a record of an earlier release)"));
  ProcessResult result = archive.run({"archive"});
  EXPECT_EQ(result.errors,
            "morvalik-batch: archive/OZNAM02.602: archive/OZNAM02.tex is not an "
            "output of this program" +
                foreignAdvice + "\n" + summary(2, 1, 0, 1));
  EXPECT_NE(archive.read("archive/OZNAM01.tex"), "made by an earlier release\n");
  EXPECT_EQ(archive.run({"archive/OZNAM01.602"}).errors,
            "1 document: 0 converted, 1 skipped, 0 failed\n");
}

// What became of an output after a good run, and what the next run does:
// an empty or missing output is made again, one whose bytes differ is not
// the batch's own any more, one whose bytes are the same (touched, or
// copied back) is current.
struct ChangeCase {
  std::string_view what;
  std::string output;
  std::function<void(const Archive&)> change;
  // The reason the dry run gives; or, after "fails: ", the failure.
  std::string planned;
};

void rewrite(const Archive& archive, const std::string& output, const std::string& bytes) {
  writeFile(archive.file(output), bytes);
}

std::vector<ChangeCase> changeCases(const std::string& extension) {
  const std::string output = "archive/OZNAM01" + extension;
  return {
      {"emptied", output, [=](const Archive& a) { rewrite(a, output, ""); },
       "(" + output + " is empty)"},
      {"removed", output, [=](const Archive& a) { fs::remove(a.file(output)); },
       "(no " + output + ")"},
      {"replaced by junk of the same size", output,
       [=](const Archive& a) { rewrite(a, output, std::string(a.read(output).size(), 'x')); },
       "fails: " + output + " has changed since this program wrote it" + foreignAdvice},
      {"replaced by the other document's", output,
       [=](const Archive& a) {
         fs::copy_file(a.file("archive/OZNAM02" + extension), a.file(output),
                       fs::copy_options::overwrite_existing);
       },
       "fails: " + output + " has changed since this program wrote it" + foreignAdvice},
      {"touched and copied back", output,
       [=](const Archive& a) {
         std::string bytes = a.read(output);
         fs::remove(a.file(output));
         writeFile(a.file(output), bytes);
       },
       "up to date"},
  };
}

void checkChanges(const std::vector<std::string>& options, const std::string& extension) {
  for (const ChangeCase& row : changeCases(extension)) {
    SCOPED_TRACE(row.what);
    Archive archive;
    std::vector<std::string> arguments = options;
    arguments.push_back("archive");
    ASSERT_EQ(archive.run(arguments).status, 0);
    row.change(archive);
    std::string planned = archive.planned(arguments, "archive/OZNAM01.602");
    EXPECT_TRUE(contains(planned, row.planned)) << planned;
    ProcessResult result = archive.run(arguments);
    bool fails = row.planned.starts_with("fails: ");
    int converted = fails || row.planned == "up to date" ? 0 : 1;
    EXPECT_EQ(result.errors,
              (fails ? "morvalik-batch: archive/OZNAM01.602: " + row.planned.substr(7) + "\n"
                     : std::string()) +
                  summary(2, converted, 2 - converted - fails, fails));
    if (!fails) {
      EXPECT_EQ(archive.run(arguments).errors, summary(2, 0, 2, 0));
    }
  }
}

TEST(BatchOwnership, ConvertsAgainOnlyWhatIsMissingOrEmptyAndKeepsWhatChanged) {
  checkChanges({}, ".tex");
}

TEST(BatchOwnership, MakesAMissingOrEmptyPdfAgainAndKeepsAChangedOne) {
  SKIP_WITHOUT_TEX();
  checkChanges({"--pdf"}, ".pdf");
}

// A document changed within the second of its last conversion, at the same
// size, is converted again: the record keeps its time to the nanosecond.
TEST(BatchOwnership, ConvertsAgainADocumentChangedWithinTheSameSecond) {
  Archive archive;
  ASSERT_EQ(archive.run({"archive"}).status, 0);
  struct stat status {};
  ASSERT_EQ(::stat(archive.file("archive/OZNAM01.602").c_str(), &status), 0);
  std::string text = archive.read("archive/OZNAM01.602");
  text.back() = text.back() == 'x' ? 'y' : 'x';
  writeFile(archive.file("archive/OZNAM01.602"), text);
  timespec times[2] = {status.st_atim, status.st_mtim};
  times[1].tv_nsec = times[1].tv_nsec == 999'999'999 ? 0 : times[1].tv_nsec + 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, archive.file("archive/OZNAM01.602").c_str(), times, 0), 0);
  EXPECT_TRUE(contains(archive.planned({"archive"}, "archive/OZNAM01.602"), "(changed: document)"));
  EXPECT_EQ(archive.run({"archive"}).errors, summary(2, 1, 1, 0));
}

// index.html is claimed like an output: the page of a document named index
// would be it, and one the batch did not write is kept.
TEST(BatchOwnership, ClaimsIndexHtmlLikeAnOutput) {
  Archive archive;
  archive.add("index.602", readFile(examples + "/letter-kamenicky.602"));
  ProcessResult result = archive.run({"--flavour=html", "--index", "index.602", "archive"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: index.602: its output index.html would be the index that --index "
            "writes\n3 documents: 2 converted, 0 skipped, 1 failed\n");
  std::string page = archive.read("index.html");
  EXPECT_TRUE(contains(page, "OZNAM01")) << page;
  // Its own index it replaces; another it keeps, until --replace-foreign.
  EXPECT_EQ(archive.run({"--flavour=html", "--index", "archive"}).status, 0);
  archive.add("index.html", "<p>The office's own page</p>\n");
  result = archive.run({"--flavour=html", "--index", "archive"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, summary(2, 0, 2, 0) +
                               "morvalik-batch: --index: index.html has changed since this "
                               "program wrote it" +
                               foreignAdvice + "\n");
  EXPECT_EQ(archive.read("index.html"), "<p>The office's own page</p>\n");
  result = archive.run({"--flavour=html", "--index", "--replace-foreign", "archive"});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(contains(archive.read("index.html"), "OZNAM01"));
  // The index is no document's page either.
  result = archive.run({"--flavour=html", "index.602"});
  EXPECT_EQ(result.errors,
            "morvalik-batch: index.602: index.html is not an output of this "
            "program" +
                foreignAdvice + "\n1 document: 0 converted, 0 skipped, 1 failed\n");

  // Without --index, index.602's page is an output like any other, which
  // --index then keeps.
  Archive other;
  other.add("index.602", readFile(examples + "/letter-kamenicky.602"));
  EXPECT_EQ(other.run({"--flavour=html", "index.602"}).status, 0);
  result = other.run({"--flavour=html", "--index", "archive"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.errors, "--index: index.html is not an output of this program"))
      << result.errors;
  EXPECT_TRUE(contains(other.read("index.html"), "Spolek"));
}

// A document that fails leaves its earlier outputs as they were; its log
// goes beside it only where no file of the user's is.
TEST(BatchOwnership, AFailingDocumentKeepsItsEarlierOutputs) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  ASSERT_EQ(archive.run({"--pdf", "archive/OZNAM01.602"}).status, 0);
  const std::string pdf = archive.read("archive/OZNAM01.pdf");
  const std::string converted = archive.read("archive/OZNAM01.tex");
  // A line longer than TeX takes.
  archive.add("archive/OZNAM01.602", "@CT 1\r\n" + std::string(400000, 'x') + "\r\n");
  ProcessResult result = archive.run({"--pdf", "archive/OZNAM01.602"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.errors, "; log in archive/OZNAM01.log\n")) << result.errors;
  EXPECT_EQ(archive.read("archive/OZNAM01.pdf"), pdf);
  EXPECT_EQ(archive.read("archive/OZNAM01.tex"), converted);
  // The log is the batch's own: the next failure replaces it.
  result = archive.run({"--pdf", "archive/OZNAM01.602"});
  EXPECT_TRUE(contains(result.errors, "; log in archive/OZNAM01.log\n")) << result.errors;

  // A log of the user's is neither replaced by a failure's nor removed
  // after a good PDF.
  archive.add("archive/OZNAM02.log", "the user's own log\n");
  archive.add("archive/OZNAM02.602", "@CT 1\r\n" + std::string(400000, 'x') + "\r\n");
  result = archive.run({"--pdf", "archive/OZNAM02.602"});
  EXPECT_TRUE(contains(result.errors,
                       "; log not placed: archive/OZNAM02.log is not an output of "
                       "this program\n"))
      << result.errors;
  archive.add("archive/OZNAM02.602", readFile(examples + "/letter-cp852.602"));
  EXPECT_EQ(archive.run({"--pdf", "archive/OZNAM02.602"}).status, 0);
  EXPECT_EQ(archive.read("archive/OZNAM02.log"), "the user's own log\n");
  EXPECT_TRUE(archive.exists("archive/OZNAM02.pdf"));
}

// --keep-logs is part of the recipe: the log comes and goes with it. A
// PDF stays the batch's own through runs without --pdf.
TEST(BatchOwnership, KeepLogsIsPartOfTheRecipe) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  ASSERT_EQ(archive.run({"--pdf", "archive/OZNAM01.602"}).status, 0);
  EXPECT_FALSE(archive.exists("archive/OZNAM01.log"));
  EXPECT_TRUE(contains(
      archive.planned({"--pdf", "--keep-logs", "archive/OZNAM01.602"}, "archive/OZNAM01.602"),
      "(changed: logs)"));
  ASSERT_EQ(archive.run({"--pdf", "--keep-logs", "archive/OZNAM01.602"}).errors,
            "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.exists("archive/OZNAM01.log"));
  ASSERT_EQ(archive.run({"--pdf", "--keep-logs", "archive/OZNAM01.602"}).errors,
            "1 document: 0 converted, 1 skipped, 0 failed\n");
  ASSERT_EQ(archive.run({"--pdf", "archive/OZNAM01.602"}).errors,
            "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_FALSE(archive.exists("archive/OZNAM01.log"));
  // A run without --pdf leaves the PDF the batch's own.
  ASSERT_EQ(archive.run({"archive/OZNAM01.602"}).status, 0);
  EXPECT_EQ(archive.run({"--pdf", "archive/OZNAM01.602"}).errors,
            "1 document: 1 converted, 0 skipped, 0 failed\n");
}

// A file put at an output's place while the document converts is kept, and
// the document fails; so is one that replaces an output of the batch's own.
TEST(BatchOwnership, KeepsAFilePutInAnOutputsPlaceDuringTheRun) {
  FixtureFolder bin;
  const std::string program = bin.file("morvalik-batch");
  fs::copy_file(batch, program);
  fs::create_symlink(std::string(BINARY_DIR) + "/tables", bin.file("tables"));
  fs::create_symlink(std::string(BINARY_DIR) + "/tex", bin.file("tex"));
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "replacing an output" : "in an empty place");
    Archive archive;
    // morvalik (which converts the document's copy), and then the user's
    // file where the output goes.
    writeFile(bin.file("morvalik"), "#!/bin/sh\n'" + std::string(MORVALIK_PATH) +
                                        "' \"$@\" || exit\n"
                                        "echo mine > '" +
                                        archive.file("archive/OZNAM01.tex") + "'\n");
    fs::permissions(bin.file("morvalik"), fs::perms::owner_all);
    if (earlier) {
      ASSERT_EQ(archive.run({"archive/OZNAM01.602"}).status, 0);
    }
    ProcessSetup setup;
    setup.workingFolder = archive.file(".");
    setup.environment = {"TMPDIR=" + archive.file("tmp")};
    std::vector<std::string> arguments{"archive/OZNAM01.602"};
    if (earlier) arguments.insert(arguments.begin(), "--force");
    ProcessResult result = runProgram(program, arguments, {}, setup);
    EXPECT_EQ(result.errors,
              "morvalik-batch: archive/OZNAM01.602: archive/OZNAM01.tex was put there or changed "
              "during the run" +
                  foreignAdvice + "\n1 document: 0 converted, 0 skipped, 1 failed\n");
    EXPECT_EQ(archive.read("archive/OZNAM01.tex"), "mine\n");
  }
}

std::string findStrace() {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(folder) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The second of a document's outputs cannot take its place (the rename
// fails): the first is placed, the record lists it without a recipe, and the
// next run converts the document again, the file there its own.
TEST(BatchOwnership, APlacingCutShortLeavesFilesTheNextRunTakesForItsOwn) {
  SKIP_WITHOUT_TEX();
  const std::string strace = findStrace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  Archive archive;
  ProcessSetup setup;
  setup.workingFolder = archive.file(".");
  // LeakSanitizer cannot work under strace (a build with the sanitizers).
  setup.environment = {"TMPDIR=" + archive.file("tmp"), "ASAN_OPTIONS=detect_leaks=0"};
  ProcessResult result =
      runProgram(strace,
                 {"-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                  "inject=renameat2:error=EIO:when=2", batch, "-q", "--pdf", "archive/OZNAM01.602"},
                 {}, setup);
  EXPECT_EQ(withoutBoxLines(result.errors),
            "morvalik-batch: archive/OZNAM01.602: cannot write archive/OZNAM01.pdf: Input/output "
            "error\n");
  EXPECT_TRUE(archive.exists("archive/OZNAM01.tex"));
  EXPECT_FALSE(archive.exists("archive/OZNAM01.pdf"));
  EXPECT_TRUE(contains(archive.planned({"--pdf", "archive/OZNAM01.602"}, "archive/OZNAM01.602"),
                       "(no archive/OZNAM01.pdf)"));
  archive.add("archive/OZNAM01.pdf", "");
  EXPECT_TRUE(contains(archive.planned({"--pdf", "archive/OZNAM01.602"}, "archive/OZNAM01.602"),
                       "(its last conversion did not finish)"));
  EXPECT_EQ(archive.run({"--pdf", "archive/OZNAM01.602"}).errors,
            "1 document: 1 converted, 0 skipped, 0 failed\n");
}

// Three runs at once on one tree each take the outputs the others placed
// meanwhile for the batch's own, and leave every document current.
TEST(BatchOwnership, ThreeRunsAtOnceOnOneTreeLeaveEveryDocumentCurrent) {
  Archive archive;
  const std::string letter = readFile(examples + "/letter-kamenicky.602");
  for (int i = 0; i < 400; ++i) archive.add("many/d" + std::to_string(i) + ".602", letter);
  std::vector<std::thread> runs;
  std::vector<ProcessResult> results(3);
  for (ProcessResult& result : results) {
    runs.emplace_back([&archive, &result] {
      result = archive.run({"-q", "-j4", "--index", "many"});
    });
  }
  for (std::thread& run : runs) run.join();
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.status, 0) << result.errors.substr(0, 1000);
  }
  std::string again = archive.run({"many"}).errors;
  EXPECT_TRUE(again.ends_with(summary(400, 0, 400, 0))) << again.substr(0, 1000);
  EXPECT_EQ(archive.run({"-q", "--index", "many"}).status, 0);
}

// Names close to the longest a file name may be: the record's name is
// shortened, and a run converts, a re-run skips.
TEST(BatchOwnership, ConvertsAndSkipsDocumentsWithNamesNearTheLimit) {
  for (std::size_t length : {230u, 235u, 239u}) {
    SCOPED_TRACE(length);
    Archive archive;
    std::string name = "long/" + std::string(length - 4, 'd') + ".602";
    archive.add(name, readFile(examples + "/letter-kamenicky.602"));
    ProcessResult result = archive.run({"long"});
    EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
    EXPECT_EQ(archive.run({"long"}).errors, "1 document: 0 converted, 1 skipped, 0 failed\n");
  }
}

}  // namespace
