// morvalik-batch as a process, on archives generated for each test: the code
// page of each document, the tables, the outputs and where they go, the
// incremental runs, several documents at once, the failures of one document
// among others, the exit statuses and what the user is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/host.h"
#include "batch/html_page.h"
#include "morvalik/version.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string morvalik = MORVALIK_PATH;
const std::string examples = std::string(SOURCE_DIR) + "/examples";
const std::string tables = std::string(BINARY_DIR) + "/tables";

// Where and how a run happens: its working folder, NAME=VALUE settings added
// to the environment, and its standard input.
struct RunPlace {
  std::string folder;
  std::vector<std::string> environment;
  std::string input;
};

ProcessResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                      const RunPlace& place = {}) {
  ProcessSetup setup;
  setup.workingFolder = place.folder;
  setup.environment = place.environment;
  return runProgram(program, arguments, place.input, setup);
}

ProcessResult runBatch(const std::vector<std::string>& arguments, const RunPlace& place = {}) {
  return runTool(batch, arguments, place);
}

std::string sample(const std::string& name) {
  return readFile(examples + "/" + name);
}

// What morvalik itself makes of the document with the table.
std::string convertedBy(const std::string& document, const std::string& table) {
  FixtureFolder folder;
  std::string output = folder.file("out.tex");
  ProcessResult result = runProgram(morvalik, {document, output, table});
  if (result.status != 0) throw std::runtime_error("morvalik failed on " + document);
  return readFile(output);
}

std::string tableFor(const std::string& codePage, const std::string& flavour = "latex") {
  return tables + "/" + codePage + "-" + flavour + ".tab";
}

// The page that the batch makes of a document: the wrapper titled with its
// name, then the fragment with its ties.
std::string pageOf(const std::string& document, const std::string& fragment) {
  std::string wrapper = readFile(std::string(SOURCE_DIR) + "/html/page.html");
  return titledWrapper(wrapper, fs::path(document).stem().native()) + withCzechTies(fragment);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The lines of a text, in their order.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines of a text, sorted: workers finish in any order.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines = linesOf(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Standard error without the summary's lines of documents whose TeX log
// tells of overfull or underfull boxes (tests/pdf_archive_test.py tests them).
std::string withoutBoxLines(const std::string& errors) {
  std::string kept;
  for (const std::string& line : linesOf(errors)) {
    if (line.ends_with(" underfull boxes")) continue;
    if (!line.empty()) kept += line + "\n";
  }
  return kept;
}

// The folder in which the batch keeps the records of its outputs.
const std::string records = ".morvalik-batch";

// Every file below the folder but the records, by its name relative to it,
// with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (auto entry = fs::recursive_directory_iterator(folder);
       entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->path().filename() == records) entry.disable_recursion_pending();
    if (!entry->is_regular_file()) continue;
    files[fs::relative(entry->path(), folder).native()] = readFile(entry->path());
  }
  return files;
}

std::vector<std::string> namesBelow(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : filesBelow(folder)) names.push_back(name);
  return names;
}

// The sample letter in the three code pages, and one without its "@CT" line,
// below archive/ of a folder that the runs use as their working folder.
class Archive {
 public:
  Archive() {
    add("archive/letter-kamenicky.602", sample("letter-kamenicky.602"));
    add("archive/sub/letter-cp852.602", sample("letter-cp852.602"));
    add("archive/sub/deeper/letter-koi8cs.602", sample("letter-koi8cs.602"));
    std::string letter = sample("letter-kamenicky.602");
    add("archive/no-header.602", letter.substr(letter.find('\n') + 1));
    fs::create_directories(file("tmp"));
  }

  // The documents and the code page each is in.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"archive/letter-kamenicky.602", "kamenicky"},
      {"archive/sub/letter-cp852.602", "cp852"},
      {"archive/sub/deeper/letter-koi8cs.602", "koi8cs"},
      {"archive/no-header.602", "kamenicky"},
  };

  // Files are added a day old, so that what a run writes is newer.
  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(fs::path(file(name)).parent_path());
    writeFile(file(name), bytes);
    fs::last_write_time(file(name), fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  void touch(const std::string& name) const {
    fs::last_write_time(file(name), fs::file_time_type::clock::now());
  }
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  bool exists(const std::string& name) const { return fs::exists(file(name)); }
  // The runs make their private folders in tmp/, so that the tests can see
  // that nothing is left there.
  RunPlace place() const { return {path(), {"TMPDIR=" + file("tmp")}, {}}; }

 private:
  FixtureFolder folder_;
};

std::string withExtension(std::string name, const std::string& extension) {
  return fs::path(name).replace_extension(extension).native();
}

// A copy of morvalik-batch in a folder of its own, with the prepared tables
// and TeX files beside it and a stand-in for morvalik: a shell script, so
// that a test can make morvalik slow or make it say what it says only when
// something is wrong.
class BatchWithStandIn {
 public:
  // `folder`: the name of the folder of the copy, inside a fixture folder.
  explicit BatchWithStandIn(const std::string& script, const std::string& folder = "bin")
      : folder_(top_.file(folder)) {
    fs::create_directories(folder_);
    fs::copy_file(batch, program());
    fs::create_symlink(tables, file("tables"));
    fs::create_symlink(std::string(BINARY_DIR) + "/tex", file("tex"));
    fs::create_symlink(std::string(BINARY_DIR) + "/texfork", file("texfork"));
    fs::create_directories(file("html"));
    fs::copy_file(std::string(SOURCE_DIR) + "/html/page.html", file("html/page.html"));
    writeFile(file("morvalik"), "#!/bin/sh\n" + script);
    ::chmod(file("morvalik").c_str(), 0755);
  }
  std::string program() const { return file("morvalik-batch"); }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

 private:
  FixtureFolder top_;
  std::string folder_;
};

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

TEST(MorvalikBatch, ConvertsEachDocumentWithTheTableOfItsCodePage) {
  Archive archive;
  ProcessResult result = runBatch({"archive"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "4 documents: 4 converted, 0 skipped, 0 failed\n");
  for (const auto& [document, codePage] : archive.documents) {
    SCOPED_TRACE(document);
    std::string converted = archive.read(withExtension(document, ".tex"));
    EXPECT_EQ(converted, convertedBy(archive.file(document), tableFor(codePage)));
    EXPECT_TRUE(contains(converted, "Spolek přátel Text602"));
  }
}

TEST(MorvalikBatch, WritesTextAndWholeHtmlPages) {
  Archive archive;
  ProcessResult text = runBatch({"--flavour=text", "archive"}, archive.place());
  EXPECT_EQ(text.status, 0) << text.errors;
  ProcessResult html = runBatch({"--flavour=html", "archive"}, archive.place());
  EXPECT_EQ(html.status, 0) << html.errors;
  for (const auto& [document, codePage] : archive.documents) {
    SCOPED_TRACE(document);
    EXPECT_EQ(archive.read(withExtension(document, ".txt")),
              convertedBy(archive.file(document), tableFor(codePage, "text")));
    // The page wrapper first, so that a browser knows the character set.
    EXPECT_EQ(archive.read(withExtension(document, ".html")),
              pageOf(document, convertedBy(archive.file(document), tableFor(codePage, "html"))));
  }
  EXPECT_EQ(runBatch({"--flavour=text", "--pdf", "archive"}, archive.place()).status, 2);
}

// A folder of more documents than one read of its entries brings: while the
// walk reads on, the workers write outputs into the same folder (and look there
// for what killed runs left), and every document is found exactly once.
TEST(MorvalikBatch, FindsEveryDocumentOfALargeFolderOnce) {
  Archive archive;
  constexpr int count = 2000;
  for (int i = 0; i < count; ++i) {
    archive.add("large/dokument-cislo-" + std::to_string(10000 + i) + ".602",
                "@CT 1\r\nDopis " + std::to_string(i) + "\r\n");
  }
  ProcessResult result = runBatch({"--flavour=text", "-j4", "large"}, archive.place());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "2000 documents: 2000 converted, 0 skipped, 0 failed\n");
}

TEST(MorvalikBatch, TakesEveryDocumentInTheCodePageThatOverridesItsHeader) {
  Archive archive;
  ProcessResult result =
      runBatch({"--code-page=cp852", "--flavour=plain", "archive"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  for (const auto& [document, codePage] : archive.documents) {
    SCOPED_TRACE(document);
    EXPECT_EQ(archive.read(withExtension(document, ".tex")),
              convertedBy(archive.file(document), tableFor("cp852", "plain")));
  }
}

TEST(MorvalikBatch, FailsOnlyTheDocumentWhoseCodePageIsUnknown) {
  Archive archive;
  archive.add("archive/sub/unknown.602", "@LM 1\r\n@CT 9\r\nText\r\n");
  ProcessResult result = runBatch({"archive"}, archive.place());
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "5 documents: 4 converted, 0 skipped, 1 failed",
                "morvalik-batch: archive/sub/unknown.602: unknown code page \"@CT 9\" (known: 0 "
                "Kamenický, 1 CP852 (Latin 2), 2 KOI8-ČS); choose one with --code-page",
            }));
  EXPECT_FALSE(archive.exists("archive/sub/unknown.tex"));
  for (const auto& [document, codePage] : archive.documents) {
    EXPECT_TRUE(archive.exists(withExtension(document, ".tex"))) << document;
  }
  // Told the code page, the document converts.
  result = runBatch({"--code-page=kamenicky", "archive/sub/unknown.602"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(archive.read("archive/sub/unknown.tex"),
            convertedBy(archive.file("archive/sub/unknown.602"), tableFor("kamenicky")));
}

TEST(MorvalikBatch, FailsTheDocumentsWhosePreparedTableIsMissing) {
  Archive archive;
  fs::create_directories(archive.file("some tables"));
  fs::copy_file(tableFor("kamenicky"), archive.file("some tables/kamenicky-latex.tab"));
  ProcessResult result = runBatch({"--tables=some tables", "archive"}, archive.place());
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "4 documents: 2 converted, 0 skipped, 2 failed",
                "morvalik-batch: archive/sub/deeper/letter-koi8cs.602: no table koi8cs-latex.tab "
                "in some tables",
                "morvalik-batch: archive/sub/letter-cp852.602: no table cp852-latex.tab in some "
                "tables",
            }));
  EXPECT_TRUE(archive.exists("archive/letter-kamenicky.tex"));
  EXPECT_TRUE(archive.exists("archive/no-header.tex"));
  EXPECT_FALSE(archive.exists("archive/sub/letter-cp852.tex"));
}

// The table mine.tab with an entry of its own, dated as it was.
void changeTableContent(const Archive& archive) {
  fs::file_time_type time = fs::last_write_time(archive.file("mine.tab"));
  std::string table = archive.read("mine.tab");
  writeFile(archive.file("mine.tab"), "32 32\r\n" + table.substr(table.find('\n') + 1));
  fs::last_write_time(archive.file("mine.tab"), time);
}

TEST(MorvalikBatch, SkipsDocumentsWhoseOutputsAreCurrentAndRedoesThemWithForce) {
  Archive archive;
  ASSERT_EQ(runBatch({"archive"}, archive.place()).status, 0);
  fs::file_time_type firstTime = fs::last_write_time(archive.file("archive/no-header.tex"));
  ProcessResult again = runBatch({"archive"}, archive.place());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.errors, "4 documents: 0 converted, 4 skipped, 0 failed\n");
  EXPECT_EQ(fs::last_write_time(archive.file("archive/no-header.tex")), firstTime);

  // A document changed after its output is converted again, and only it.
  archive.touch("archive/no-header.602");
  EXPECT_EQ(runBatch({"archive"}, archive.place()).errors,
            "4 documents: 1 converted, 3 skipped, 0 failed\n");
  EXPECT_EQ(runBatch({"--force", "archive"}, archive.place()).errors,
            "4 documents: 4 converted, 0 skipped, 0 failed\n");

  // So is every document of a table whose content changed; one touched is
  // the same table.
  archive.add("mine.tab", readFile(tableFor("kamenicky")));
  ASSERT_EQ(runBatch({"--table=mine.tab", "archive"}, archive.place()).status, 0);
  EXPECT_EQ(runBatch({"--table=mine.tab", "archive"}, archive.place()).errors,
            "4 documents: 0 converted, 4 skipped, 0 failed\n");
  archive.touch("mine.tab");
  EXPECT_EQ(runBatch({"--table=mine.tab", "archive"}, archive.place()).errors,
            "4 documents: 0 converted, 4 skipped, 0 failed\n");
  changeTableContent(archive);
  EXPECT_EQ(runBatch({"--table=mine.tab", "archive"}, archive.place()).errors,
            "4 documents: 4 converted, 0 skipped, 0 failed\n");
}

struct RecipeCase {
  std::string_view what;
  std::vector<std::string> first;
  // What changes between the runs.
  std::function<void(const Archive&)> change;
  std::vector<std::string> again;
  // Why archive/no-header.602 is converted again; empty: it is current.
  std::string_view reason;
  int converted;
};

const std::string noHeaderRecord = "archive/" + records + "/no-header.tex.recipe";

void none(const Archive&) {}

// Each row: a first run, a change, and a second run, first dry, in the
// archive's folder; what the dry run says of archive/no-header.602, and how
// many documents of four the second run converts.
const RecipeCase recipeCases[] = {
    {"nothing", {"archive"}, none, {"archive"}, "", 0},
    {"flavour", {"archive"}, none, {"--flavour=csplain", "archive"}, "changed: table, flavour", 4},
    {"code page",
     {"archive"},
     none,
     {"--code-page=cp852", "archive"},
     "changed: table, code page",
     3},
    {"table content",
     {"--table=mine.tab", "archive"},
     changeTableContent,
     {"--table=mine.tab", "archive"},
     "changed: table",
     4},
    {"older document",
     {"archive"},
     [](const Archive& archive) {
       archive.add("archive/no-header.602", sample("letter-kamenicky.602"));
       fs::last_write_time(archive.file("archive/no-header.602"),
                           fs::file_time_type::clock::now() - std::chrono::hours(48));
     },
     {"archive"},
     "changed: document",
     1},
    // Without its record an output is not known to be the batch's own:
    // --replace-foreign takes it.
    {"record lost",
     {"archive"},
     [](const Archive& archive) { fs::remove(archive.file(noHeaderRecord)); },
     {"--replace-foreign", "archive"},
     "no record of its outputs",
     1},
    {"record damaged",
     {"archive"},
     [](const Archive& archive) {
       std::string record = archive.read(noHeaderRecord);
       writeFile(archive.file(noHeaderRecord), record.substr(0, record.size() / 2));
     },
     {"--replace-foreign", "archive"},
     "a damaged record",
     1},
    {"output lost",
     {"archive"},
     [](const Archive& archive) { fs::remove(archive.file("archive/no-header.tex")); },
     {"archive"},
     "no archive/no-header.tex",
     1},
};

TEST(MorvalikBatch, ConvertsAgainWhenAnyPartOfTheRecipeChanged) {
  for (const RecipeCase& row : recipeCases) {
    SCOPED_TRACE(row.what);
    Archive archive;
    archive.add("mine.tab", readFile(tableFor("kamenicky")));
    ASSERT_EQ(runBatch(row.first, archive.place()).status, 0);
    row.change(archive);
    std::vector<std::string> dry{"-n"};
    dry.insert(dry.end(), row.again.begin(), row.again.end());
    std::string plan;
    for (const std::string& line : linesOf(runBatch(dry, archive.place()).output)) {
      if (line.starts_with("archive/no-header.602: ")) plan = line;
    }
    EXPECT_TRUE(plan.ends_with(row.reason.empty() ? "; up to date (archive/no-header.tex), skipped"
                                                  : "; convert to archive/no-header.tex (" +
                                                        std::string(row.reason) + ")"))
        << plan;
    EXPECT_EQ(runBatch(row.again, archive.place()).errors,
              "4 documents: " + std::to_string(row.converted) + " converted, " +
                  std::to_string(4 - row.converted) + " skipped, 0 failed\n");
  }
}

// An output that could not be written is never current: a folder in its
// place fails the document on every run; a document changed while it
// converted is converted again.
TEST(MorvalikBatch, NeverTakesAnOutputThatIsNotTheDocumentsForCurrent) {
  Archive archive;
  fs::create_directories(archive.file("archive/no-header.tex"));
  const std::string failure =
      "morvalik-batch: archive/no-header.602: archive/no-header.tex is a folder; move it "
      "away\n1 document: 0 converted, 0 skipped, 1 failed\n";
  EXPECT_EQ(runBatch({"archive/no-header.602"}, archive.place()).errors, failure);
  EXPECT_EQ(runBatch({"archive/no-header.602"}, archive.place()).errors, failure);

  // morvalik converts a copy: the stand-in changes the documents themselves,
  // one after the other.
  BatchWithStandIn changing(
      "'" + morvalik + "' \"$@\"\nstatus=$?\n" +
      "for f in $(find archive/sub -name '*.602'); do echo more >> $f; done\nexit $status\n");
  EXPECT_EQ(runTool(changing.program(), {"-j1", "archive/sub"}, archive.place()).errors,
            "2 documents: 2 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(contains(runBatch({"-n", "archive/sub"}, archive.place()).output,
                       "convert to archive/sub/letter-cp852.tex (changed: document)\n"));
  EXPECT_EQ(runBatch({"archive/sub"}, archive.place()).errors,
            "2 documents: 2 converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(runBatch({"archive/sub"}, archive.place()).errors,
            "2 documents: 0 converted, 2 skipped, 0 failed\n");
}

TEST(MorvalikBatch, ConvertsAgainWhenTheWrapperChanged) {
  BatchWithStandIn copy("exec '" + morvalik + "' \"$@\"\n");
  Archive archive;
  ASSERT_EQ(runTool(copy.program(), {"--flavour=html", "archive"}, archive.place()).status, 0);
  writeFile(copy.file("html/page.html"), "<!DOCTYPE html>\n<pre>\n");
  EXPECT_TRUE(contains(
      runTool(copy.program(), {"-n", "--flavour=html", "archive/no-header.602"}, archive.place())
          .output,
      "; convert to archive/no-header.html (changed: wrappers)\n"));
  EXPECT_EQ(runTool(copy.program(), {"--flavour=html", "archive"}, archive.place()).errors,
            "4 documents: 4 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.read("archive/no-header.html").starts_with("<!DOCTYPE html>\n<pre>\n"));
}

// A document with no text: no bytes at all, or only the dot-command lines
// that the word processor writes for an empty document.
void addEmptyDocuments(const Archive& archive) {
  archive.add("empty/nothing.602", "");
  archive.add("empty/header.602", "@CT 1\r\n@LM 1\r\n@RM 60\r\n@PL 66\r\n");
}

TEST(MorvalikBatch, ConvertsEmptyDocumentsIntoEmptyTextAndAWholePage) {
  Archive archive;
  addEmptyDocuments(archive);
  ProcessResult text = runBatch({"--flavour=text", "empty"}, archive.place());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.errors, "2 documents: 2 converted, 0 skipped, 0 failed\n");
  ProcessResult html = runBatch({"--flavour=html", "empty"}, archive.place());
  EXPECT_EQ(html.status, 0);
  EXPECT_EQ(html.errors, "2 documents: 2 converted, 0 skipped, 0 failed\n");
  for (std::string name : {"empty/nothing", "empty/header"}) {
    EXPECT_EQ(archive.read(name + ".txt"), "") << name;
    // The header's dot-command lines stay in the page as marks that show nothing.
    std::string page = std::regex_replace(
        archive.read(name + ".html"), std::regex("<span class=\"at-[^\"]*\">&zwnj;</span>"), "");
    EXPECT_EQ(page, pageOf(name, "")) << name;
  }
}

// A picture or a program renamed *.602 is refused with one line, makes no
// output and counts as failed; --any-file converts it anyway.
TEST(MorvalikBatch, RefusesFilesThatArePlainlyNotText602) {
  using namespace std::string_literals;
  Archive archive;
  const std::pair<std::string, std::string> files[] = {
      {"picture.602", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s},
      {"photo.602", "\xFF\xD8\xFF\xE0\0\x10JFIF"s},
      {"program.602", readFile(batch).substr(0, 4096)},
      {"scan.602", "%PDF-1.4\n"s},
      {"zeros.602", "@CT 1\r\nText\0\0\r\n"s},
  };
  for (const auto& [name, bytes] : files) archive.add("odd/" + name, bytes);
  archive.add("odd/wages.602", "MZDY 1994\r\n");
  ProcessResult result = runBatch({"odd"}, archive.place());
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "6 documents: 1 converted, 0 skipped, 5 failed",
                "morvalik-batch: odd/photo.602: not a Text602 document (a JPEG picture); "
                "--any-file converts it anyway",
                "morvalik-batch: odd/picture.602: not a Text602 document (a PNG picture); "
                "--any-file converts it anyway",
                "morvalik-batch: odd/program.602: not a Text602 document (an ELF program); "
                "--any-file converts it anyway",
                "morvalik-batch: odd/scan.602: not a Text602 document (a PDF document); "
                "--any-file converts it anyway",
                "morvalik-batch: odd/zeros.602: not a Text602 document (NUL bytes); --any-file "
                "converts it anyway",
            }));
  EXPECT_EQ(namesBelow(archive.file("odd")).size(), 7u);
  EXPECT_TRUE(archive.exists("odd/wages.tex"));
  result = runBatch({"--any-file", "--flavour=text", "odd"}, archive.place());
  EXPECT_EQ(result.errors, "6 documents: 6 converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(archive.read("odd/scan.txt"),
            convertedBy(archive.file("odd/scan.602"), tableFor("kamenicky", "text")));
}

// What a walk finds that it cannot convert is told, never passed over: a
// FIFO or a device named *.602, a link to a file outside the folder walked.
TEST(MorvalikBatch, TellsOfWhatItFindsButDoesNotConvert) {
  Archive archive;
  archive.add("secret.txt", "@CT 1\r\nNot for the archive\r\n");
  fs::create_directories(archive.file("odd"));
  ASSERT_EQ(::mkfifo(archive.file("odd/pipe.602").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", archive.file("odd/null.602"));
  fs::create_symlink(archive.file("secret.txt"), archive.file("odd/secret.602"));
  ProcessResult result = runBatch({"odd"}, archive.place());
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "3 documents: 0 converted, 0 skipped, 3 failed",
                "morvalik-batch: odd/null.602: a link to a file outside the folder walked; "
                "--follow-links follows it",
                "morvalik-batch: odd/pipe.602: not a regular file",
                "morvalik-batch: odd/secret.602: a link to a file outside the folder walked; "
                "--follow-links follows it",
            }));
  EXPECT_FALSE(archive.exists("odd/secret.tex"));
  result = runBatch({"--follow-links", "odd"}, archive.place());
  EXPECT_EQ(sortedLines(result.errors), (std::vector<std::string>{
                                            "3 documents: 1 converted, 0 skipped, 2 failed",
                                            "morvalik-batch: odd/null.602: not a regular file",
                                            "morvalik-batch: odd/pipe.602: not a regular file",
                                        }));
  EXPECT_TRUE(archive.exists("odd/secret.tex"));
}

mode_t modeOf(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// A private document keeps private outputs, written by morvalik or by the
// batch itself (a page, a copy from another file system).
TEST(MorvalikBatch, GivesOutputsTheDocumentsPermissionBits) {
  Archive archive;
  archive.add("private/letter.602", sample("letter-cp852.602"));
  archive.add("shared/letter.602", sample("letter-cp852.602"));
  ::chmod(archive.file("private/letter.602").c_str(), 0600);
  ::chmod(archive.file("shared/letter.602").c_str(), 0664);
  RunPlace elsewhere = archive.place();
  elsewhere.environment = {"TMPDIR=/dev/shm"};
  for (const RunPlace& place : {archive.place(), elsewhere}) {
    for (std::string flavour : {"latex", "html"}) {
      SCOPED_TRACE(flavour + " " + place.environment[0]);
      ProcessResult result =
          runBatch({"--force", "--flavour=" + flavour, "private", "shared"}, place);
      EXPECT_EQ(result.status, 0) << result.errors;
      std::string extension = flavour == "html" ? ".html" : ".tex";
      EXPECT_EQ(modeOf(archive.file("private/letter" + extension)), 0600u);
      EXPECT_EQ(modeOf(archive.file("shared/letter" + extension)), 0664u);
    }
  }
}

// A folder removed while its documents convert is not made again for their
// outputs.
TEST(MorvalikBatch, DoesNotMakeAgainAFolderRemovedDuringTheRun) {
  BatchWithStandIn removing("'" + morvalik + "' \"$@\"\nrm -r gone\n");
  Archive archive;
  archive.add("gone/letter.602", sample("letter-cp852.602"));
  ProcessResult result = runTool(removing.program(), {"gone"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: gone/letter.602: cannot write gone/letter.tex: No such file or "
            "directory\n1 document: 0 converted, 0 skipped, 1 failed\n");
  EXPECT_FALSE(archive.exists("gone"));
}

// A child that does not end is ended at its time limit, and the run goes on.
TEST(MorvalikBatch, EndsAChildThatRunsLongerThanTheTimeLimit) {
  // morvalik converts a copy, which the stand-in knows by its text.
  BatchWithStandIn hanging("grep -q SLOW \"$1\" && exec sleep 60\nexec '" + morvalik +
                           "' \"$@\"\n");
  Archive archive;
  archive.add("archive/slow.602", sample("letter-cp852.602") + "SLOW\r\n");
  auto start = std::chrono::steady_clock::now();
  ProcessResult result =
      runTool(hanging.program(), {"--time-limit=1", "-j2", "archive"}, archive.place());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "5 documents: 4 converted, 0 skipped, 1 failed",
                "morvalik-batch: archive/slow.602: conversion failed: morvalik did not end within "
                "1 s (--time-limit)",
            }));
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
}

// A folder swapped for a link to another place while its document converts
// (the stand-in does it after morvalik) leads no output there: beside the
// document the outputs go into the folder the walk found, and below --output
// a link on the way is not followed.
TEST(MorvalikBatch, WritesNoOutputThroughAFolderSwappedForALink) {
  Archive archive;
  fs::create_directories(archive.file("elsewhere"));
  const std::string swap = "swap() { mv \"$1\" \"$1.moved\"; ln -s '" + archive.file("elsewhere") +
                           "' \"$1\"; }\n'" + morvalik + "' \"$@\"\nstatus=$?\n";
  BatchWithStandIn besides(swap + "swap swap\nexit $status\n");
  archive.add("swap/letter.602", sample("letter-cp852.602"));
  ProcessResult result = runTool(besides.program(), {"swap"}, archive.place());
  EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.exists("swap.moved/letter.tex"));
  EXPECT_TRUE(fs::is_empty(archive.file("elsewhere")));

  archive.add("mirrored/letter.602", sample("letter-cp852.602"));
  ASSERT_EQ(runBatch({"--output=out", "mirrored"}, archive.place()).status, 0);
  BatchWithStandIn below(swap + "swap out/mirrored\nexit $status\n");
  result = runTool(below.program(), {"--force", "--output=out", "mirrored"}, archive.place());
  EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.exists("out/mirrored.moved/letter.tex"));
  EXPECT_TRUE(fs::is_empty(archive.file("elsewhere")));
  // A link found in place of a folder below --output is not followed.
  result = runBatch({"--force", "--output=out", "mirrored"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: mirrored/letter.602: cannot write out/mirrored: Not a directory\n"
            "1 document: 0 converted, 0 skipped, 1 failed\n");
  EXPECT_TRUE(fs::is_empty(archive.file("elsewhere")));
}

TEST(MorvalikBatch, MirrorsTheTreeUnderTheOutputFolder) {
  Archive archive;
  ProcessResult result = runBatch({"--output=out", "archive"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(namesBelow(archive.file("out")),
            (std::vector<std::string>{"archive/letter-kamenicky.tex", "archive/no-header.tex",
                                      "archive/sub/deeper/letter-koi8cs.tex",
                                      "archive/sub/letter-cp852.tex"}));
  EXPECT_EQ(archive.read("out/archive/sub/letter-cp852.tex"),
            convertedBy(archive.file("archive/sub/letter-cp852.602"), tableFor("cp852")));
  EXPECT_FALSE(archive.exists("archive/sub/letter-cp852.tex"));

  // From inside the archive, its own tree; a folder outside the working
  // folder keeps its own name.
  RunPlace inside = archive.place();
  inside.folder = archive.file("archive/sub");
  result = runBatch({"--output=../../inside", ".", "../../archive/no-header.602"}, inside);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(
      namesBelow(archive.file("inside")),
      (std::vector<std::string>{"deeper/letter-koi8cs.tex", "letter-cp852.tex", "no-header.tex"}));
}

TEST(MorvalikBatch, TakesNamesWithSpacesNonAsciiBytesAndLeadingDashes) {
  Archive archive;
  const std::vector<std::string> names = {"-dash.602", "with space.602", "dopis \xE8\xED.602",
                                          "--force.602"};
  for (const std::string& name : names) archive.add("odd/" + name, sample("letter-cp852.602"));
  RunPlace place = archive.place();
  place.folder = archive.file("odd");
  ProcessResult result =
      runBatch({"--", "-dash.602", "with space.602", "dopis \xE8\xED.602", "--force.602"}, place);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "4 documents: 4 converted, 0 skipped, 0 failed\n");
  std::string expected = convertedBy(archive.file("odd/-dash.602"), tableFor("cp852"));
  for (const std::string& name : names) {
    EXPECT_EQ(archive.read("odd/" + withExtension(name, ".tex")), expected) << name;
  }
  // Names from a list are never options, and a walk finds them too.
  place.input = "-dash.602";
  place.input += '\0';
  place.input += "with space.602";
  result = runBatch({"--force", "-0", "--files-from=-", "."}, place);
  EXPECT_EQ(result.errors, "4 documents: 4 converted, 0 skipped, 0 failed\n");
}

TEST(MorvalikBatch, ConvertsTheSameWithOneJobAndWithEight) {
  Archive archive;
  const std::string pages[] = {"kamenicky", "cp852", "koi8cs"};
  for (int i = 0; i < 40; ++i) {
    std::string page = pages[i % 3];
    std::string sampleName = (i % 2 == 0 ? "letter-" : "attributes-") + page + ".602";
    archive.add("archive/" + std::to_string(i % 5) + "/d" + std::to_string(i) + ".602",
                sample(sampleName));
  }
  ProcessResult one = runBatch({"-j", "1", "--output=one", "archive"}, archive.place());
  ProcessResult eight = runBatch({"-j8", "--output=eight", "archive"}, archive.place());
  EXPECT_EQ(one.status, 0) << one.errors;
  EXPECT_EQ(eight.status, 0) << eight.errors;
  EXPECT_EQ(one.errors, "44 documents: 44 converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(eight.errors, one.errors);
  std::map<std::string, std::string> serial = filesBelow(archive.file("one"));
  EXPECT_EQ(serial.size(), 44u);
  EXPECT_TRUE(serial == filesBelow(archive.file("eight")));
}

struct StatusCase {
  std::vector<std::string> arguments;
  int status;
  std::string_view errors;
};

// Each row: the arguments, run in the archive's folder, the exit status and
// a part of the standard error.
const StatusCase statusCases[] = {
    {{}, 2, "morvalik-batch: no PATH given\nTry 'morvalik-batch --help' for more information.\n"},
    {{"--bogus", "archive"}, 2, "unknown option '--bogus'"},
    {{"-j", "0", "archive"}, 2, "-j takes a whole number"},
    {{"--layout=typewriter", "--flavour=text", "archive"}, 2, "text flavour has no layout"},
    // The options of the PDF alone.
    {{"--no-attach", "archive"}, 2, "--no-attach and --language go with --pdf"},
    {{"--keep-logs", "archive"}, 2, "--no-attach and --language go with --pdf"},
    {{"--language=sk", "archive"}, 2, "--no-attach and --language go with --pdf"},
    {{"--table=missing.tab", "archive"}, 2, "--table: missing.tab: No such file or directory"},
    {{"--tables=missing", "archive"}, 2, "--tables: missing is not a folder"},
    {{"--files-from=missing", "archive"}, 2, "--files-from: missing: No such file or directory"},
    {{"--output=archive/no-header.602/out", "archive"},
     2,
     "morvalik-batch: --output: archive/no-header.602 is not a folder\n"},
    {{"--output=/proc/self/out", "archive"}, 2, "morvalik-batch: --output: /proc/self: "},
    {{"--output=/proc/out", "archive"}, 2, "morvalik-batch: --output: /proc/out: "},
    {{"archive"}, 0, "4 documents: 4 converted, 0 skipped, 0 failed\n"},
    {{"archive/no-header.602"}, 0, "1 document: 0 converted, 1 skipped, 0 failed\n"},
    {{"archive/no-header.602", "missing.602"},
     1,
     "morvalik-batch: missing.602: cannot read: No such file or directory\n"},
    {{"-q", "missing.602", "archive"},
     1,
     "morvalik-batch: missing.602: cannot read: No such file or directory\n"},
    {{"-q", "archive"}, 0, ""},
};

TEST(MorvalikBatch, EndsWithZeroOneOrTwoAndSaysWhy) {
  Archive archive;
  for (const StatusCase& row : statusCases) {
    SCOPED_TRACE(row.arguments.empty() ? "(none)" : row.arguments[0]);
    ProcessResult result = runBatch(row.arguments, archive.place());
    EXPECT_EQ(result.status, row.status);
    EXPECT_TRUE(row.errors.empty() ? result.errors.empty() : contains(result.errors, row.errors))
        << result.errors;
    // A mistake of the command line is told before the first document.
    EXPECT_FALSE(row.status == 2 && contains(result.errors, "document")) << result.errors;
  }
  // So is a TeX engine that is not installed.
  RunPlace withoutTeX = archive.place();
  withoutTeX.environment.push_back("PATH=/nonexistent");
  ProcessResult result = runBatch({"--pdf", "archive"}, withoutTeX);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.errors,
            "morvalik-batch: --pdf: the latex flavour needs pdflatex, which is not on PATH "
            "(Debian's package texlive-latex-base installs it)\n");
}

// The tables of the build's folder, one indented line each, in the order of
// their names.
std::string tableListing() {
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(tables)) {
    if (entry.path().extension() == ".tab") names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  std::string listing;
  for (const std::string& name : names) listing += "  " + name + "\n";
  return listing;
}

TEST(MorvalikBatch, ShowsHelpVersionAndTheTablesItFinds) {
  ProcessResult help = runBatch({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: morvalik-batch [OPTION]... PATH...\n"));
  ProcessSetup full;
  full.outputPath = "/dev/full";
  ProcessResult lost = runProgram(batch, {"--help"}, {}, full);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.errors, "morvalik-batch: standard output: No space left on device\n");
  EXPECT_EQ(runBatch({"--version"}).output,
            "morvalik-batch " + std::string(morvalik::version) + "\n");
  ProcessResult list = runBatch({"--list-tables"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(
      contains(list.output, "tables in " + tables + ":\n" + tableListing() + "TeX wrappers in "))
      << list.output;
  EXPECT_FALSE(contains(list.output, "not a prepared table")) << list.output;
}

// The batch with arguments, run by bash after the shell words `prelude`
// (which may close a descriptor or start a pipe).
ProcessResult runThroughBash(const std::string& prelude, const std::vector<std::string>& arguments,
                             const RunPlace& place) {
  std::vector<std::string> words{"-c", prelude, batch};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runTool("/bin/bash", words, place);
}

// Twenty pages of one sample below pages/, and the fragment each must hold.
std::string addPages(const Archive& archive) {
  for (int i = 0; i < 20; ++i) {
    archive.add("pages/p" + std::to_string(i) + ".602", sample("letter-cp852.602"));
  }
  return convertedBy(archive.file("pages/p0.602"), tableFor("cp852", "html"));
}

// With standard output or error closed, the files the run opens would take
// their numbers and get its messages: the run opens them on /dev/null.
TEST(MorvalikBatch, KeepsItsMessagesOutOfOutputsWhenAStandardStreamIsClosed) {
  Archive archive;
  const std::string fragment = addPages(archive);
  archive.add("pages/unknown.602", "@CT 9\r\n");
  RunPlace place = archive.place();
  place.environment = {"TMPDIR=/dev/shm"};
  for (std::string closing : {"exec >&-", "exec 2>&-", "exec <&-"}) {
    SCOPED_TRACE(closing);
    ProcessResult result =
        runThroughBash(closing + "; exec \"$0\" \"$@\"",
                       {"-v", "-j4", "--force", "--flavour=html", "pages"}, place);
    EXPECT_EQ(result.status, 1);
    for (int i = 0; i < 20; ++i) {
      std::string name = "p" + std::to_string(i);
      EXPECT_EQ(archive.read("pages/" + name + ".html"), pageOf(name, fragment)) << i;
    }
  }
}

// The batch with standard output into a pipe whose reader goes away: at
// once, or after the first line. The pipe holds one page, so that a run
// whose lines fill it meets the closed pipe however late the reader goes.
ProcessResult runIntoClosedPipe(const std::vector<std::string>& arguments, const RunPlace& place,
                                bool readFirstLine = false) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
  if (!readFirstLine) ::close(ends[0]);
  if (readFirstLine && ::fcntl(ends[0], F_SETPIPE_SZ, 4096) < 0)
    throw std::runtime_error("no size");
  FixtureFile errors;
  pid_t child = ::fork();
  if (child == 0) {
    if (readFirstLine) ::close(ends[0]);
    int descriptor = ::open(errors.path().c_str(), O_WRONLY | O_TRUNC);
    if (descriptor < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(descriptor, 2) < 0 ||
        ::chdir(place.folder.c_str()) != 0) {
      ::_exit(127);
    }
    std::vector<std::string> words{batch};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(batch.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  if (readFirstLine) {
    char byte = 0;
    while (::read(ends[0], &byte, 1) == 1 && byte != '\n') {
    }
    ::close(ends[0]);
  }
  return {waitWithTimeout(child, 60000), {}, errors.contents()};
}

// A reader that goes away ends the run as a failed write does: the summary
// on the stream that still works, status 1, nothing left behind.
TEST(MorvalikBatch, EndsTheRunWhenTheReaderOfItsOutputGoesAway) {
  Archive archive;
  addPages(archive);
  // Fifty lines of -v, each longer than 80 bytes: more than the pipe holds.
  for (int i = 0; i < 50; ++i) archive.add("pages/empty" + std::to_string(i) + ".602", "");
  ProcessResult result =
      runIntoClosedPipe({"-v", "-j1", "--flavour=html", "pages"}, archive.place(), true);
  EXPECT_EQ(result.status, 1) << result.errors;
  std::vector<std::string> lines = linesOf(result.errors);
  ASSERT_EQ(lines.size(), 2u) << result.errors;
  EXPECT_TRUE(lines[0].starts_with("70 documents: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" not done (a write failed)")) << lines[0];
  EXPECT_EQ(lines[1], "morvalik-batch: standard output: Broken pipe");
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
  // So does a dry run, whose plan lines go to standard output: here a pipe
  // whose reader is gone before the run starts.
  result = runIntoClosedPipe({"-n", "-j1", "pages"}, archive.place());
  EXPECT_EQ(result.status, 1) << result.errors;
  EXPECT_TRUE(std::regex_search(
      result.errors, std::regex("^70 documents: [0-9]+ to convert, 0 up to date, 0 would fail, "
                                "[0-9]+ not done \\(a write failed\\)\n")))
      << result.errors;
}

// A file size limit fails the documents whose outputs would pass it, not
// the run: the batch's own write of a page (the wrapper, then the converted
// text) as morvalik's, and the copy of a document larger than the limit. The
// limit is the first whole KiB above the wrapper, so that an empty document's
// page fits, a short document's page does not, a document of "<" (each "&lt;"
// in HTML) has a converted text past it, and a long document passes it
// itself.
TEST(MorvalikBatch, FailsTheDocumentsWhoseOutputsPassTheFileSizeLimit) {
  const std::size_t wrapper = readFile(std::string(SOURCE_DIR) + "/html/page.html").size();
  const std::size_t limitKiB = wrapper / 1024 + 1;
  Archive archive;
  archive.add("small/empty.602", "");
  archive.add("small/mid.602",
              "@CT 1\r\n" + std::string(limitKiB * 1024 - wrapper + 100, 'x') + "\r\n");
  archive.add("small/big.602", "@CT 1\r\n" + std::string(limitKiB * 1024 / 2, '<') + "\r\n");
  archive.add("small/huge.602", "@CT 1\r\n" + std::string(limitKiB * 1024 + 100, 'x') + "\r\n");
  ProcessResult result =
      runThroughBash("ulimit -f " + std::to_string(limitKiB) + "; exec \"$0\" \"$@\"",
                     {"--flavour=html", "small"}, archive.place());
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> lines = sortedLines(result.errors);
  ASSERT_EQ(lines.size(), 4u) << result.errors;
  EXPECT_EQ(lines[0], "4 documents: 1 converted, 0 skipped, 3 failed");
  EXPECT_TRUE(lines[1].starts_with("morvalik-batch: small/big.602: conversion failed: ") &&
              lines[1].ends_with(": File too large"))
      << lines[1];
  EXPECT_EQ(lines[2],
            "morvalik-batch: small/huge.602: cannot copy it into the temporary folder: File too "
            "large");
  EXPECT_EQ(lines[3], "morvalik-batch: small/mid.602: cannot write small/mid.html: File too large");
  EXPECT_EQ(
      namesBelow(archive.file("small")),
      (std::vector<std::string>{"big.602", "empty.602", "empty.html", "huge.602", "mid.602"}));
}

TEST(MorvalikBatch, DryRunTellsWhatWouldBeDoneAndChangesNothing) {
  Archive archive;
  archive.add("archive/unknown.602", "@CT 9\r\n");
  ASSERT_EQ(runBatch({"archive/no-header.602"}, archive.place()).status, 0);
  archive.add("archive/sub/letter-cp852.tex", "");
  ProcessResult result = runBatch({"-n", "archive"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "5 documents: 3 to convert, 1 up to date, 1 would fail\n");
  EXPECT_EQ(
      sortedLines(result.output),
      (std::vector<std::string>{
          "archive/letter-kamenicky.602: code page kamenicky (\"@CT 0\"); table " + tables +
              "/kamenicky-latex.tab; convert to archive/letter-kamenicky.tex (no "
              "archive/letter-kamenicky.tex)",
          "archive/no-header.602: code page kamenicky (no @CT line; found by its letters); table " +
              tables + "/kamenicky-latex.tab; up to date (archive/no-header.tex), skipped",
          "archive/sub/deeper/letter-koi8cs.602: code page koi8cs (\"@CT 2\"); table " + tables +
              "/koi8cs-latex.tab; convert to archive/sub/deeper/letter-koi8cs.tex (no "
              "archive/sub/deeper/letter-koi8cs.tex)",
          "archive/sub/letter-cp852.602: code page cp852 (\"@CT 1\"); table " + tables +
              "/cp852-latex.tab; convert to archive/sub/letter-cp852.tex (no record of its "
              "outputs)",
          "archive/unknown.602: code page unknown (\"@CT 9\"); fails: unknown code page "
          "\"@CT 9\" (known: 0 Kamenický, 1 CP852 (Latin 2), 2 KOI8-ČS); choose one with "
          "--code-page",
      }));
  EXPECT_EQ(namesBelow(archive.file("archive")),
            (std::vector<std::string>{"letter-kamenicky.602", "no-header.602", "no-header.tex",
                                      "sub/deeper/letter-koi8cs.602", "sub/letter-cp852.602",
                                      "sub/letter-cp852.tex", "unknown.602"}));
  result = runBatch({"-n", "--force", "--flavour=plain", "--code-page=koi8cs", "archive/sub"},
                    archive.place());
  EXPECT_EQ(sortedLines(result.output),
            (std::vector<std::string>{
                "archive/sub/deeper/letter-koi8cs.602: code page koi8cs (--code-page; \"@CT 2\"); "
                "table " +
                    tables +
                    "/koi8cs-plain.tab; convert to "
                    "archive/sub/deeper/letter-koi8cs.tex (--force)",
                "archive/sub/letter-cp852.602: code page koi8cs (--code-page; \"@CT 1\"); table " +
                    tables + "/koi8cs-plain.tab; convert to archive/sub/letter-cp852.tex (--force)",
            }));
}

TEST(MorvalikBatch, QuotesMorvaliksOwnAccountOfAFailure) {
  Archive archive;
  archive.add("bad.tab", "65\r\n66 x\r\n");
  ProcessResult result = runBatch({"--table=bad.tab", "archive/no-header.602"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: archive/no-header.602: conversion failed: morvalik ended with status "
            "106: morvalik: bad.tab: line 2: \"x\" is not a whole number\n"
            "1 document: 0 converted, 0 skipped, 1 failed\n");
  EXPECT_FALSE(archive.exists("archive/no-header.tex"));
}

struct ChildCase {
  std::string_view script;
  // The failure after "conversion failed: ", or empty for a conversion.
  std::string_view failure;
};

// Each row: what a stand-in for morvalik does (it writes its output first),
// and how the batch judges it: by the exit status and standard error only,
// never by the console text.
const ChildCase childCases[] = {
    // morvalik's own account when a name does not open: the line on standard
    // error, its prompt, and status 2 when standard input has no answer.
    {"echo 'morvalik: archive/no-header.602: No such file or directory' >&2\n"
     "printf 'Soubor nenalezen. Znovu.\\r\\nProgram ukon\\207uje svou \\207innost.\\r\\n'\n"
     "exit 2\n",
     "morvalik ended with status 2: morvalik: archive/no-header.602: No such file or directory"},
    {"printf 'Hotovo.\\r\\n'\nexit 1\n", "morvalik ended with status 1"},
    {"echo 'morvalik: something is wrong' >&2\nprintf 'Hotovo.\\r\\n'\n",
     "morvalik ended with status 0 but wrote: morvalik: something is wrong"},
    {"printf 'Soubor nenalezen.\\r\\n'\n", ""},
    {"exit 0\n", ""},
};

TEST(MorvalikBatch, JudgesMorvalikByItsStatusAndStandardErrorOnly) {
  for (const ChildCase& row : childCases) {
    SCOPED_TRACE(row.script);
    BatchWithStandIn standIn("echo converted > \"$2\"\n" + std::string(row.script));
    Archive archive;
    ProcessResult result = runTool(standIn.program(), {"archive/no-header.602"}, archive.place());
    if (row.failure.empty()) {
      EXPECT_EQ(result.status, 0) << result.errors;
      EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
      EXPECT_EQ(archive.read("archive/no-header.tex"), "converted\n");
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvalik-batch: archive/no-header.602: conversion failed: " +
                                 std::string(row.failure) +
                                 "\n1 document: 0 converted, 0 skipped, 1 failed\n");
    EXPECT_FALSE(archive.exists("archive/no-header.tex"));
  }
}

// morvalik names the document and its output on its console: words in
// those names are no news about the run.
TEST(MorvalikBatch, ConvertsDocumentsWhoseNamesHoldMorvaliksWords) {
  Archive archive;
  archive.add("nenalezeno/Hotovo/dopis.602", sample("letter-cp852.602"));
  fs::create_directories(archive.file("tmp/nenalezeno"));
  RunPlace place = archive.place();
  place.environment = {"TMPDIR=" + archive.file("tmp/nenalezeno")};
  ProcessResult result = runBatch({"nenalezeno"}, place);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_EQ(archive.read("nenalezeno/Hotovo/dopis.tex"),
            convertedBy(archive.file("nenalezeno/Hotovo/dopis.602"), tableFor("cp852")));
}

TEST(MorvalikBatch, DoesADocumentNamedTwiceOnceAndRefusesOutputsThatClash) {
  Archive archive;
  ProcessResult result = runBatch({"archive", "archive/no-header.602"}, archive.place());
  EXPECT_EQ(result.errors, "4 documents: 4 converted, 0 skipped, 0 failed\n");

  archive.add("one/same.602", sample("letter-kamenicky.602"));
  archive.add("two/same.602", sample("letter-cp852.602"));
  RunPlace place = archive.place();
  place.folder = archive.file("archive");
  result = runBatch({"-j1", "--output=../out", "../one/same.602", "../two/same.602"}, place);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: ../two/same.602: another document has the same output "
            "../out/same.tex\n2 documents: 1 converted, 0 skipped, 1 failed\n");
  EXPECT_EQ(archive.read("out/same.tex"),
            convertedBy(archive.file("one/same.602"), tableFor("kamenicky")));

  // Whatever the source of the names: a list alone finds the clash too.
  archive.add("three/same.602", sample("letter-koi8cs.602"));
  fs::remove(archive.file("out/same.tex"));
  place.input = "../one/same.602\n../two/same.602\n../three/same.602\n";
  result = runBatch({"-j1", "--output=../out", "--files-from=-"}, place);
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "3 documents: 1 converted, 0 skipped, 2 failed",
                "morvalik-batch: ../three/same.602: another document has the same output "
                "../out/same.tex",
                "morvalik-batch: ../two/same.602: another document has the same output "
                "../out/same.tex",
            }));
  EXPECT_EQ(archive.read("out/same.tex"),
            convertedBy(archive.file("one/same.602"), tableFor("kamenicky")));
}

TEST(MorvalikBatch, NeverReplacesTheDocumentOrTheTable) {
  Archive archive;
  const std::string letter = sample("letter-kamenicky.602");
  archive.add("misnamed.tex", letter);
  archive.add("table.602", readFile(tableFor("kamenicky")));
  ProcessResult result = runBatch({"misnamed.tex"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.errors,
                       "misnamed.tex: its output misnamed.tex would replace the "
                       "document itself\n"))
      << result.errors;
  EXPECT_EQ(archive.read("misnamed.tex"), letter);
  archive.add("table.tex", "");
  result = runBatch({"--table=table.tex", "--force", "table.602"}, archive.place());
  EXPECT_TRUE(contains(result.errors, "its output table.tex would replace the table"))
      << result.errors;
}

// Names near the system's limit of 4096 bytes, for morvalik as for the walk.
TEST(MorvalikBatch, ConvertsDocumentsWithLongPaths) {
  Archive archive;
  std::string folder = "archive";
  while (archive.file(folder).size() < 3900) folder += "/" + std::string(200, 'f');
  archive.add(folder + "/long.602", sample("letter-koi8cs.602"));
  ProcessResult result = runBatch({"--output=out", "archive"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(archive.read("out/" + folder + "/long.tex"),
            convertedBy(archive.file("archive/sub/deeper/letter-koi8cs.602"), tableFor("koi8cs")));
}

TEST(MorvalikBatch, PrintsEachCommandWhenVerbose) {
  Archive archive;
  ProcessResult result = runBatch({"-v", "archive/no-header.602"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  // The document is copied into the private folder, and morvalik converts
  // the copy.
  std::vector<std::string> lines = linesOf(result.output);
  ASSERT_EQ(lines.size(), 2u) << result.output;
  std::smatch copy;
  ASSERT_TRUE(std::regex_match(lines[0], copy, std::regex("cp archive/no-header.602 (\\S+)")))
      << lines[0];
  EXPECT_TRUE(copy[1].str().starts_with(archive.file("tmp") + "/morvalik-batch-")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(morvalik + " " + copy[1].str() + " ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("/document.tex " + tables + "/kamenicky-latex.tab")) << lines[1];
}

// strace's full name, or empty where it is not installed.
std::string findStrace() {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(folder) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Which of the program's calls of close (counted from 1) closes a file whose
// name holds `part`, as strace sees a run of it; 0 for none.
int closeOf(const std::string& strace, const std::vector<std::string>& run, const std::string& part,
            const RunPlace& place) {
  FixtureFile trace;
  std::vector<std::string> arguments{"-y", "-o", trace.path(), "-e", "trace=close"};
  arguments.insert(arguments.end(), run.begin(), run.end());
  runTool(strace, arguments, place);
  int count = 0;
  for (const std::string& line : linesOf(trace.contents())) {
    if (!line.starts_with("close(")) continue;
    ++count;
    if (contains(line, part)) return count;
  }
  return 0;
}

// A file system may report a failed write only when the file is closed (it
// is released all the same): the failure names the file, and leaves neither
// half an output nor a hidden copy.
TEST(MorvalikBatch, NamesTheFileWhoseCloseFailed) {
  const std::string strace = findStrace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  Archive archive;
  archive.add("one/a.602", sample("letter-cp852.602"));
  const std::vector<std::string> run = {batch, "-j1", "-q", "--flavour=html", "one"};
  int close = closeOf(strace, run, "/one/.morvalik-" + runnerTag() + "-", archive.place());
  ASSERT_GT(close, 0);
  // The same run again, from the same files.
  fs::remove(archive.file("one/a.html"));
  fs::remove_all(archive.file("one/" + records));
  std::vector<std::string> arguments{"-o", "/dev/null",
                                     "-e", "trace=close",
                                     "-e", "inject=close:error=EIO:when=" + std::to_string(close)};
  arguments.insert(arguments.end(), run.begin(), run.end());
  // LeakSanitizer cannot work under strace (a build with the sanitizers).
  RunPlace traced = archive.place();
  traced.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  ProcessResult result = runTool(strace, arguments, traced);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: one/a.602: cannot write one/a.html: Input/output error\n");
  EXPECT_EQ(namesBelow(archive.file("one")), std::vector<std::string>{"a.602"});
}

// A name with a control byte is shown with it escaped: in a failure, in a
// command with --verbose, on the status line.
TEST(MorvalikBatch, ShowsNamesWithTheirControlBytesEscaped) {
  Archive archive;
  archive.add("odd/a\nb\x1B[2J.602", sample("letter-cp852.602"));
  archive.add("odd/c\x01'.602", "@CT 9\r\n");
  ProcessResult result = runBatch({"-v", "-j1", "odd"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors,
            "morvalik-batch: odd/c\\001'.602: unknown code page \"@CT 9\" (known: 0 Kamenický, 1 "
            "CP852 (Latin 2), 2 KOI8-ČS); choose one with --code-page\n"
            "2 documents: 1 converted, 0 skipped, 1 failed\n");
  EXPECT_TRUE(result.output.starts_with("cp $'odd/a\\012b\\033[2J.602' ")) << result.output;
  EXPECT_EQ(linesOf(result.output).size(), 2u) << result.output;
  TerminalSession terminal(batch, {"-j1", "--force", "odd"}, archive.path(),
                           {"TMPDIR=" + archive.file("tmp")});
  ASSERT_TRUE(terminal.waitFor("2 documents: ")) << terminal.screen();
  EXPECT_TRUE(contains(terminal.screen(), "odd/a\\012b\\033[2J.602")) << terminal.screen();
  EXPECT_FALSE(contains(terminal.screen(), "\x1B[2J"));
}

// The Kamenický latex table with the entry of byte 0x7F replaced by the text.
std::string tableWithDelete(std::string_view entry) {
  std::string table = readFile(tableFor("kamenicky"));
  std::string numbers;
  for (char byte : entry) numbers += std::to_string(static_cast<unsigned char>(byte)) + " ";
  std::size_t line = 0;
  for (int i = 0; i < 0x7F; ++i) line = table.find("\r\n", line) + 2;
  return table.replace(line, table.find("\r\n", line) - line, numbers);
}

TEST(MorvalikBatchTeX, TypesetsEachDocumentAndFailsOnlyTheOneTeXCannotTypeset) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  // A table of one's own that makes byte 0x7F a control sequence TeX lacks.
  archive.add("broken.tab", tableWithDelete("\\nosuch "));
  archive.add("archive/sub/bad.602", "@CT 0\r\nBefore\r\n\x7F after\r\n");

  ProcessResult result = runBatch({"--pdf", "--table=broken.tab", "archive"}, archive.place());
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> lines = sortedLines(withoutBoxLines(result.errors));
  ASSERT_EQ(lines.size(), 2u) << result.errors;
  EXPECT_EQ(lines[0], "5 documents: 4 converted, 0 skipped, 1 failed");
  EXPECT_EQ(lines[1],
            "morvalik-batch: archive/sub/bad.602: typesetting failed (pdflatex ended with status "
            "1): ! Undefined control sequence. (l.3); log in archive/sub/bad.log");
  EXPECT_EQ(namesBelow(archive.file("archive")),
            (std::vector<std::string>{
                "letter-kamenicky.602", "letter-kamenicky.pdf", "letter-kamenicky.tex",
                "no-header.602", "no-header.pdf", "no-header.tex", "sub/bad.602", "sub/bad.log",
                "sub/deeper/letter-koi8cs.602", "sub/deeper/letter-koi8cs.pdf",
                "sub/deeper/letter-koi8cs.tex", "sub/letter-cp852.602", "sub/letter-cp852.pdf",
                "sub/letter-cp852.tex"}));
  EXPECT_TRUE(archive.read("archive/no-header.pdf").starts_with("%PDF-"));
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));

  // The next run redoes only the document that has no PDF.
  result = runBatch({"--pdf", "--table=broken.tab", "archive"}, archive.place());
  EXPECT_TRUE(contains(result.errors, "5 documents: 0 converted, 4 skipped, 1 failed\n"));
  // Once it typesets, its log of the failure goes.
  result = runBatch({"--pdf", "archive/sub/bad.602"}, archive.place());
  EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.exists("archive/sub/bad.pdf"));
  EXPECT_FALSE(archive.exists("archive/sub/bad.log"));
}

// The number of the line a TeX log says it stopped at ("l.18 ..."), or -1.
int stoppedAt(const std::string& log) {
  std::size_t place = log.find("\nl.");
  return place == std::string::npos ? -1 : std::atoi(log.c_str() + place + 3);
}

// Each failure quotes the log of its own document, and leaves that log
// beside it, however many documents TeX typesets at once: each document
// fails at a line of its own, after a word of its own.
TEST(MorvalikBatchTeX, TellsEachFailureFromTheLogOfItsOwnDocument) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  archive.add("broken.tab", tableWithDelete("\\nosuch "));
  for (int document = 0; document < 8; ++document) {
    std::string text = "@CT 0\r\n";
    for (int line = 0; line < document; ++line) text += "Text\r\n";
    archive.add("bad/d" + std::to_string(document) + ".602",
                text + "\x7F" + "Word" + std::to_string(document) + "\r\n");
  }
  ProcessResult result = runBatch({"-j4", "--pdf", "--table=broken.tab", "bad"}, archive.place());
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> expected{"8 documents: 0 converted, 0 skipped, 8 failed"};
  std::vector<int> lines;
  for (int document = 0; document < 8; ++document) {
    std::string name = "bad/d" + std::to_string(document);
    std::string log = archive.read(name + ".log");
    EXPECT_TRUE(contains(log, " Word" + std::to_string(document) + "\\strut")) << log;
    lines.push_back(stoppedAt(log));
    expected.push_back("morvalik-batch: " + name +
                       ".602: typesetting failed (pdflatex ended with status 1): ! Undefined "
                       "control sequence. (l." +
                       std::to_string(lines.back()) + "); log in " + name + ".log");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedLines(result.errors), expected);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
}

// The number of pages pdfinfo finds in the PDF, or -1 without pdfinfo.
int pagesOf(const std::string& pdf) {
  if (std::system("command -v pdfinfo >/dev/null 2>&1") != 0) return -1;
  std::string command = "pdfinfo '" + pdf + "' | grep '^Pages:'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[128] = {};
  bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  return read ? std::atoi(line + 6) : 0;
}

TEST(MorvalikBatchTeX, TypesetsEmptyDocumentsAsOneEmptyPage) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  addEmptyDocuments(archive);
  for (std::string flavour : {"latex", "csplain", "plain"}) {
    SCOPED_TRACE(flavour);
    ProcessResult result = runBatch(
        {"--pdf", "--flavour=" + flavour, "--output=" + flavour, "empty"}, archive.place());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "2 documents: 2 converted, 0 skipped, 0 failed\n");
    for (std::string name : {"/empty/nothing.pdf", "/empty/header.pdf"}) {
      EXPECT_TRUE(archive.read(flavour + name).starts_with("%PDF-")) << name;
      int pages = pagesOf(archive.file(flavour + name));
      EXPECT_TRUE(pages == 1 || pages == -1) << name << ": " << pages << " pages";
    }
  }
}

// Another TeX Live makes other PDFs: the engine's version is part of each
// PDF's recipe, so that a machine with another one converts the documents
// again, and a machine with the same one finds them current.
TEST(MorvalikBatchTeX, ConvertsAgainWithAnotherVersionOfTheEngine) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  ASSERT_EQ(runBatch({"--pdf", "archive/sub/letter-cp852.602"}, archive.place()).status, 0);
  // The same engine under another version: a stand-in first on PATH.
  fs::create_directories(archive.file("other"));
  std::string real = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  writeFile(archive.file("other/pdflatex"),
            "#!/bin/sh\n"
            "if [ \"$1\" = --version ]; then echo 'pdfTeX 9.99 (another TeX Live)'; exit; fi\n"
            "PATH='" +
                real + "' exec pdflatex \"$@\"\n");
  fs::permissions(archive.file("other/pdflatex"), fs::perms::owner_all);
  RunPlace other = archive.place();
  other.environment.push_back("PATH=" + archive.file("other") + ":" + real);
  EXPECT_TRUE(contains(runBatch({"-n", "--pdf", "archive/sub/letter-cp852.602"}, other).output,
                       "(changed: engine)\n"));
  // (The stand-in's format is not found, so TeX is started for the document.)
  auto summary = [&](const RunPlace& place) {
    return linesOf(runBatch({"--pdf", "archive/sub/letter-cp852.602"}, place).errors).back();
  };
  EXPECT_EQ(summary(other), "1 document: 1 converted, 0 skipped, 0 failed");
  EXPECT_EQ(summary(other), "1 document: 0 converted, 1 skipped, 0 failed");
  EXPECT_EQ(summary(archive.place()), "1 document: 1 converted, 0 skipped, 0 failed");
}

// A line longer than TeX's buffer is told on TeX's terminal, not in its log.
TEST(MorvalikBatchTeX, TellsWhyALineTooLongForTeXFailed) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  archive.add("long/line.602", "@CT 1\r\n" + std::string(400000, 'x') + "\r\n");
  ProcessResult result = runBatch({"--pdf", "long"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.errors.starts_with(
      "morvalik-batch: long/line.602: typesetting failed (pdflatex ended with status 1): ! "
      "Unable to read an entire line"))
      << result.errors;
}

TEST(MorvalikBatchTeX, MovesOutputsAcrossFileSystems) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  struct stat here {
  }, there{};
  ::stat(archive.path().c_str(), &here);
  ::stat("/dev/shm", &there);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  RunPlace place = archive.place();
  place.environment = {"TMPDIR=/dev/shm"};
  ProcessResult result = runBatch({"--pdf", "--flavour=plain", "archive"}, place);
  EXPECT_EQ(result.status, 0) << result.errors;
  struct stat output {};
  ASSERT_EQ(::stat(archive.file("archive/sub/letter-cp852.pdf").c_str(), &output), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(output.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(archive.read("archive/sub/letter-cp852.tex"),
            convertedBy(archive.file("archive/sub/letter-cp852.602"), tableFor("cp852", "plain")));
  EXPECT_EQ(namesBelow(archive.file("archive")).size(), 12u);
}

TEST(MorvalikBatchTerminal, ShowsOneStatusLineInPlaceAndTheSummary) {
  Archive archive;
  TerminalSession terminal(batch, {"-j1", "archive"}, archive.path(),
                           {"TMPDIR=" + archive.file("tmp")});
  ASSERT_TRUE(terminal.waitFor("4 documents: 4 converted, 0 skipped, 0 failed\n"))
      << terminal.screen();
  EXPECT_EQ(terminal.waitForExit(), 0);
  const std::string& screen = terminal.screen();
  EXPECT_TRUE(contains(screen, "\r[0/4] archive/")) << screen;
  EXPECT_TRUE(contains(screen, "\r[3/4] archive/")) << screen;
  // The status line is cleared before the summary, which is the only line.
  EXPECT_TRUE(screen.ends_with("\r\x1b[K4 documents: 4 converted, 0 skipped, 0 failed\n"))
      << screen;
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1);
}

// A list that can be read only once (a terminal, a pipe) gives its names to
// the run, not to a count for the status line.
TEST(MorvalikBatchTerminal, ReadsAListOfNamesOnce) {
  Archive archive;
  TerminalSession terminal(batch, {"--files-from=/dev/stdin"}, archive.path(),
                           {"TMPDIR=" + archive.file("tmp")});
  terminal.type("archive/no-header.602\narchive/sub\n\x04");
  ASSERT_TRUE(terminal.waitFor("3 documents: 3 converted, 0 skipped, 0 failed\n"))
      << terminal.screen();
  EXPECT_EQ(terminal.waitForExit(), 0);
  EXPECT_TRUE(archive.exists("archive/sub/deeper/letter-koi8cs.tex"));
}

// A list that gives no more names and does not end (a FIFO whose writer
// keeps it open, or that no writer has opened yet): SIGTERM or SIGINT (as
// Ctrl-C sends it) ends the wait,
// also when it comes to a thread of the run other than the one that waits,
// and the run ends as an interrupted run does, with its summary.
TEST(MorvalikBatch, AnInterruptEndsTheWaitForTheNamesOfAList) {
  struct WaitCase {
    int signal;
    std::string jobs;
    // The names the writer gives before it falls silent; none: no writer.
    std::string names;
    // The outputs of the whole names.
    std::vector<std::string> outputs;
    std::string summary;
  };
  const WaitCase rows[] = {
      {SIGTERM,
       "-j1",
       "archive/no-header.602\n",
       {"archive/no-header.tex"},
       "1 document: 1 converted, 0 skipped, 0 failed, 0 not done (interrupted)\n"},
      {SIGINT,
       "-j4",
       "archive/no-header.602\narchive/sub/letter-cp852.602\n",
       {"archive/no-header.tex", "archive/sub/letter-cp852.tex"},
       "2 documents: 2 converted, 0 skipped, 0 failed, 0 not done (interrupted)\n"},
      // A name cut short by the silence is no name.
      {SIGTERM,
       "-j4",
       "archive/no-header.602\narchive/sub/letter",
       {"archive/no-header.tex"},
       "1 document: 1 converted, 0 skipped, 0 failed, 0 not done (interrupted)\n"},
      {SIGTERM,
       "-j4",
       "",
       {},
       "0 documents: 0 converted, 0 skipped, 0 failed, 0 not done (interrupted)\n"},
  };
  for (const WaitCase& row : rows) {
    SCOPED_TRACE(row.jobs + " " + row.names);
    Archive archive;
    const std::string list = archive.file("list");
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    // Opened for reading too, the writer's end opens at once and stays open.
    int writer = row.names.empty() ? -1 : ::open(list.c_str(), O_RDWR);
    ASSERT_EQ(writer < 0 ? 0 : ::write(writer, row.names.data(), row.names.size()),
              static_cast<ssize_t>(row.names.size()));
    FixtureFile errors;
    pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      ::setpgid(0, 0);
      int input = ::open("/dev/null", O_RDONLY);
      int output = ::open(errors.path().c_str(), O_WRONLY | O_TRUNC);
      if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 2) < 0 ||
          ::chdir(archive.path().c_str()) != 0) {
        ::_exit(127);
      }
      ::setenv("TMPDIR", archive.file("tmp").c_str(), 1);
      ::execl(batch.c_str(), batch.c_str(), row.jobs.c_str(), "--files-from=list",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The documents named are done before the run waits for more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::all_of(row.outputs.begin(), row.outputs.end(), [&](const std::string& name) {
      return archive.exists(name);
    }) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(run, row.signal);
    int status = waitWithTimeout(run, 5000);
    if (status < 0) ::kill(-run, SIGKILL);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(status, 128 + row.signal);
    EXPECT_EQ(errors.contents(), row.summary);
    EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
  }
}

// A name of a list longer than a path may be is no file: it fails, told in
// one line of its first 4096 bytes, and the names after it are done. A path
// of 4095 bytes is the longest that the system opens.
TEST(MorvalikBatch, FailsANameOfAListLongerThanAPathAndGoesOn) {
  Archive archive;
  std::string longest;
  for (int i = 0; i < 2037; ++i) longest += "./";
  const std::string tooLong = longest + "archive//no-header.602";
  longest += "archive/no-header.602";
  ASSERT_EQ(longest.size(), 4095u);
  const std::string endless(10'000'000, 'x');
  archive.add("list",
              longest + "\n" + tooLong + "\n" + endless + "\narchive/sub/letter-cp852.602\n");
  ProcessResult result = runBatch({"--output=out", "--files-from=list"}, archive.place());
  EXPECT_EQ(result.status, 1);
  // Not the whole line: a failure would show all of it.
  ASSERT_LT(result.errors.size(), 3 * 4200u);
  EXPECT_EQ(sortedLines(result.errors),
            (std::vector<std::string>{
                "4 documents: 2 converted, 0 skipped, 2 failed",
                "morvalik-batch: " + tooLong + ": cannot read: File name too long",
                "morvalik-batch: " + endless.substr(0, 4096) + ": cannot read: File name too long",
            }));
  EXPECT_EQ(namesBelow(archive.file("out")),
            (std::vector<std::string>{"archive/no-header.tex", "archive/sub/letter-cp852.tex"}));
}

// The status line names every document being worked on, not the last one
// started.
TEST(MorvalikBatchTerminal, NamesTheDocumentsBeingWorkedOn) {
  // morvalik converts a copy, which the stand-in knows by its text.
  BatchWithStandIn slow("if grep -q SLOW \"$1\"; then sleep 2; else sleep 0.2; fi\nexec '" +
                        morvalik + "' \"$@\"\n");
  Archive archive;
  for (int i = 0; i < 4; ++i) {
    archive.add("archive/many/d" + std::to_string(i) + ".602",
                sample("letter-cp852.602") + (i == 0 ? "SLOW\r\n" : ""));
  }
  TerminalSession terminal(slow.program(), {"-j2", "archive/many"}, archive.path(),
                           {"TMPDIR=" + archive.file("tmp")});
  ASSERT_TRUE(terminal.waitFor("4 documents: 4 converted")) << terminal.screen();
  EXPECT_EQ(terminal.waitForExit(), 0);
  // While d0 converts slowly the others finish: a line names both at work,
  // and once one of them ends, the line names the one still at work.
  const std::string& screen = terminal.screen();
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("\\] archive/many/d[0-3]\\.602, archive/many/d[0-3]\\.602\x1b")))
      << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex("\r\\[3/4\\] archive/many/d0\\.602\x1b")))
      << screen;
}

TEST(MorvalikBatchTerminal, CtrlCStopsTheRunAndLeavesNoHalfOutputOrTemporaryFolder) {
  BatchWithStandIn slow("sleep 0.3\nexec '" + morvalik + "' \"$@\"\n");
  Archive archive;
  for (int i = 0; i < 30; ++i) {
    archive.add("archive/many/d" + std::to_string(i) + ".602", sample("letter-cp852.602"));
  }
  TerminalSession terminal(slow.program(), {"-j2", "archive"}, archive.path(),
                           {"TMPDIR=" + archive.file("tmp")});
  ASSERT_TRUE(terminal.waitFor("[2/34]")) << terminal.screen();
  terminal.interrupt();
  EXPECT_EQ(terminal.waitForExit(), 128 + SIGINT);
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
  std::string expected = convertedBy(archive.file("archive/many/d0.602"), tableFor("cp852"));
  int converted = 0;
  for (const std::string& name : namesBelow(archive.file("archive"))) {
    if (!name.ends_with(".tex")) continue;
    ++converted;
    if (name.starts_with("many/")) {
      EXPECT_EQ(archive.read("archive/" + name), expected) << name;
    }
  }
  EXPECT_LT(converted, 34);
  // Every document of the run is counted, the ones not done too.
  EXPECT_TRUE(contains(terminal.screen(), "\r\x1b[K34 documents: " + std::to_string(converted) +
                                              " converted, 0 skipped, 0 failed, " +
                                              std::to_string(34 - converted) +
                                              " not done (interrupted)\n"))
      << terminal.screen();
}

// A table that makes TeX loop costs the document, not the run.
TEST(MorvalikBatchTeX, EndsATeXThatLoopsAtTheTimeLimit) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  archive.add("looping.tab", tableWithDelete("\\loop\\iftrue\\repeat "));
  archive.add("archive/loop.602", "@CT 0\r\nText\x7F\r\n");
  ProcessResult result = runBatch(
      {"--pdf", "--time-limit=2", "--table=looping.tab", "archive/loop.602"}, archive.place());
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.errors.starts_with(
      "morvalik-batch: archive/loop.602: typesetting failed (pdflatex did not end within 2 s "
      "(--time-limit))"))
      << result.errors;
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
}

// The suite runs these tests twice (tests/CMakeLists.txt): with TeX loaded
// once, MORVALIK_TEX_SERVER=1, and as the .eachDocument twins with TeX run
// for each document, =0. A run that names neither lost its environment on
// the way, and its twin would test the same way twice. Only TeX loaded once
// caches a format.
TEST(MorvalikBatchTeX, TakesTheWayTheSuiteNames) {
  const char* setting = std::getenv("MORVALIK_TEX_SERVER");
  std::string named = setting != nullptr ? setting : "not set";
  ASSERT_TRUE(named == "0" || named == "1")
      << "MORVALIK_TEX_SERVER is " << named
      << "; the suite sets it to 1, and to 0 for the .eachDocument twins";
  SKIP_WITHOUT_TEX();
  Archive archive;
  RunPlace place = archive.place();
  place.environment.push_back("XDG_CACHE_HOME=" + archive.file("cache"));
  ProcessResult result = runBatch({"--pdf", "archive/no-header.602"}, place);
  EXPECT_EQ(result.status, 0) << result.errors;
  bool formatCached = false;
  if (fs::exists(archive.file("cache"))) {
    for (const auto& entry : fs::recursive_directory_iterator(archive.file("cache"))) {
      formatCached = formatCached || entry.path().extension() == ".fmt";
    }
  }
  EXPECT_EQ(formatCached, named == "1") << result.errors;
}

// TeX takes its search path as a list with ":" between folders and braces
// that expand: the install folder is not written into that list.
TEST(MorvalikBatchTeX, TypesetsWhereverTheProgramIsInstalled) {
  SKIP_WITHOUT_TEX();
  BatchWithStandIn installed("exec '" + morvalik + "' \"$@\"\n", "in:st;all{a,b}");
  Archive archive;
  ProcessResult result = runTool(installed.program(), {"--pdf", "archive"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(withoutBoxLines(result.errors), "4 documents: 4 converted, 0 skipped, 0 failed\n");
  EXPECT_TRUE(archive.read("archive/no-header.pdf").starts_with("%PDF-"));
}

// kill -9 leaves a run no chance to remove its private folders and hidden
// copies: the next run removes those of its own tag whose run is gone, and
// no other (an older release's names cannot be told from a user's files).
TEST(MorvalikBatch, RemovesThePrivateFoldersOfRunsThatWereKilled) {
  Archive archive;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string gonePid = std::to_string(gone), livePid = std::to_string(::getpid());
  const std::string home = "tmp/morvalik-batch-" + std::to_string(::geteuid());
  const std::string left = home + "/" + runnerTag() + "-" + gonePid + "-AbCdEf";
  const std::string running = home + "/" + runnerTag() + "-" + livePid + "-AbCdEf";
  const std::string older = "tmp/morvalik-batch-" + gonePid + "-AbCdEf";
  archive.add(left + "/document.tex", "half");
  archive.add(running + "/document.tex", "half");
  archive.add(older + "/document.tex", "half");
  archive.add("tmp/morvalik-batch-other/document.tex", "");
  ::chmod(archive.file(home).c_str(), 0700);
  // And the hidden half copies beside the outputs (the batch writes a page
  // itself), but those of a run that goes on.
  const std::string copy = ".morvalik-" + runnerTag() + "-";
  for (std::string name : {copy + gonePid + "-AbCdEf", copy + livePid + "-AbCdEf",
                           ".letter.html." + gonePid + "-AbCdEf", ".notes." + gonePid,
                           records + "/" + copy + gonePid + "-AbCdEf"}) {
    archive.add("archive/" + name, "half");
  }
  ProcessResult result = runBatch({"--flavour=html", "archive/no-header.602"}, archive.place());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_FALSE(archive.exists(left));
  EXPECT_TRUE(archive.exists(running));
  EXPECT_TRUE(archive.exists(older));
  EXPECT_TRUE(archive.exists("tmp/morvalik-batch-other"));
  EXPECT_FALSE(archive.exists("archive/" + copy + gonePid + "-AbCdEf"));
  EXPECT_FALSE(archive.exists("archive/" + records + "/" + copy + gonePid + "-AbCdEf"));
  EXPECT_TRUE(archive.exists("archive/" + copy + livePid + "-AbCdEf"));
  EXPECT_TRUE(archive.exists("archive/.letter.html." + gonePid + "-AbCdEf"));
  EXPECT_TRUE(archive.exists("archive/.notes." + gonePid));
}

// SIGTERM sent to the run alone reaches none of its children: the run ends
// them, here a TeX that would never stop.
TEST(MorvalikBatchTeX, SigtermEndsTheRunAndTheTeXItWaitsFor) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  archive.add("looping.tab", tableWithDelete("\\loop\\iftrue\\repeat "));
  archive.add("archive/loop.602", "@CT 0\r\nText\x7F\r\n");
  FixtureFile output;
  pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // A process group of its own, so that a failing test can end all of it.
    ::setpgid(0, 0);
    int descriptor = ::open(output.path().c_str(), O_WRONLY | O_TRUNC);
    if (descriptor < 0 || ::dup2(descriptor, 1) < 0 || ::chdir(archive.path().c_str()) != 0) {
      ::_exit(127);
    }
    ::setenv("TMPDIR", archive.file("tmp").c_str(), 1);
    ::execl(batch.c_str(), batch.c_str(), "-v", "--pdf", "--table=looping.tab", "archive/loop.602",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!contains(output.contents(), "-jobname=document") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Long enough for TeX to be in its loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(run, SIGTERM);
  int status = waitWithTimeout(run, 10000);
  if (status < 0) ::kill(-run, SIGKILL);
  EXPECT_EQ(status, 128 + SIGTERM) << output.contents();
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
  EXPECT_FALSE(archive.exists("archive/loop.tex"));
}

}  // namespace
