// What morvalik-batch leaves for later clean-up, and what the clean-up
// removes: only the hidden copies and private folders that are recognisably
// the batch's own, of this machine and this set of process numbers, whose run
// is gone. A user's hidden file of a like name, another machine's or
// container's leftovers on a shared archive or TMPDIR, and an earlier
// release's are never touched. Also the names and places the leftovers take:
// a relative TMPDIR, and documents whose names take most of the 255 bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/host.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string examples = std::string(SOURCE_DIR) + "/examples";
const std::string letter = readFile(examples + "/letter-cp852.602");

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The number of a process that has ended and been waited for: no process
// of this machine has it, until the numbers come round again.
pid_t goneProcess() {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  return gone;
}

// A tag that is surely not this machine's: another machine's, or a
// container's, sharing the archive or TMPDIR.
std::string otherTag() {
  std::string tag = runnerTag();
  tag[0] = tag[0] == '0' ? '1' : '0';
  return tag;
}

const std::string userHome = "tmp/morvalik-batch-" + std::to_string(::geteuid());

// A folder the runs work in, with archive/ in it and tmp/ as their TMPDIR.
class Archive {
 public:
  Archive() { fs::create_directories(file("tmp")); }

  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(fs::path(file(name)).parent_path());
    writeFile(file(name), bytes);
  }
  // A folder with a file in it; the folders made on the way are this
  // user's alone, as a run makes them.
  void addFolder(const std::string& name) const {
    add(name + "/document.tex", "half");
    for (fs::path folder = name; folder.has_parent_path(); folder = folder.parent_path()) {
      ::chmod(file(folder.native()).c_str(), 0700);
    }
  }
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  bool exists(const std::string& name) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(file(name), error));
  }
  // Every name below tmp/.
  std::vector<std::string> temporaryNames() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(file("tmp"))) {
      names.push_back(entry.path().lexically_relative(file("tmp")).native());
    }
    return names;
  }

 private:
  FixtureFolder folder_;
};

ProcessResult runIn(const Archive& archive, const std::string& program,
                    const std::vector<std::string>& arguments,
                    std::vector<std::string> environment = {}) {
  ProcessSetup setup;
  setup.workingFolder = archive.path();
  environment.push_back("TMPDIR=" + archive.file("tmp"));
  setup.environment = environment;
  return runProgram(program, arguments, {}, setup);
}

// A copy of morvalik-batch with the prepared tables and files beside it and a
// shell script in place of morvalik.
class BatchWithStandIn {
 public:
  explicit BatchWithStandIn(const std::string& script) {
    fs::copy_file(batch, program());
    for (const char* data : {"tables", "tex", "texfork"}) {
      fs::create_symlink(std::string(BINARY_DIR) + "/" + data, folder_.file(data));
    }
    fs::create_directories(folder_.file("html"));
    fs::copy_file(std::string(SOURCE_DIR) + "/html/page.html", folder_.file("html/page.html"));
    writeFile(folder_.file("morvalik"), "#!/bin/sh\n" + script);
    ::chmod(folder_.file("morvalik").c_str(), 0755);
  }
  std::string program() const { return folder_.file("morvalik-batch"); }

 private:
  FixtureFolder folder_;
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

// --- What the sweeps remove ----------------------------------------------------

enum class Kind { file, folder };

struct LeftoverCase {
  std::string name;  // below the archive's folder
  Kind kind;
  bool removed;
};

std::vector<LeftoverCase> leftoverCases() {
  const std::string gone = std::to_string(goneProcess());
  const std::string live = std::to_string(::getpid());
  const std::string tag = runnerTag(), other = otherTag();
  const std::string copy = "archive/.morvalik-";
  return {
      // A user's hidden files, shaped as an earlier release named its copies.
      {"archive/.plan.2023-backup", Kind::file, false},
      {"archive/.dopis.19950312-backup", Kind::file, false},
      // An earlier release's copy: it cannot be told from a user's file.
      {"archive/.a.html." + gone + "-AbCdEf", Kind::file, false},
      // Hidden copies: this machine's of a run that is gone, of one that
      // goes on, another machine's, and names of nearly the shape.
      {copy + tag + "-" + gone + "-AbCdEf", Kind::file, true},
      {"archive/.morvalik-batch/.morvalik-" + tag + "-" + gone + "-AbCdEf", Kind::file, true},
      {copy + tag + "-" + live + "-AbCdEf", Kind::file, false},
      {copy + other + "-" + gone + "-AbCdEf", Kind::file, false},
      {copy + tag + "-" + gone + "-AbCdEfG", Kind::file, false},
      {copy + tag + "-0" + gone + "-AbCdEf", Kind::file, false},
      {copy + tag + "-" + gone + "-AbCd.f", Kind::file, false},
      {copy + tag + "-" + gone + "-AbCdEg", Kind::folder, false},
      // Private folders in this user's folder of TMPDIR, alike.
      {userHome + "/" + tag + "-" + gone + "-AbCdEf", Kind::folder, true},
      {userHome + "/" + tag + "-" + live + "-AbCdEf", Kind::folder, false},
      {userHome + "/" + other + "-" + gone + "-AbCdEf", Kind::folder, false},
      {userHome + "/" + tag + "-" + gone + "-AbCdEg", Kind::file, false},
      // In TMPDIR itself: an earlier release's, and one made there while
      // this user's folder could not be used, which is looked for only then.
      {"tmp/morvalik-batch-" + gone + "-AbCdEf", Kind::folder, false},
      {"tmp/morvalik-batch-" + tag + "-" + gone + "-AbCdEf", Kind::folder, false},
  };
}

void addLeftover(const Archive& archive, const LeftoverCase& row) {
  if (row.kind == Kind::folder) {
    archive.addFolder(row.name);
    return;
  }
  archive.add(row.name, "half");
  for (fs::path folder = fs::path(row.name).parent_path(); folder.has_parent_path();
       folder = folder.parent_path()) {
    if (folder.native().starts_with("tmp/")) ::chmod(archive.file(folder.native()).c_str(), 0700);
  }
}

TEST(BatchLeftovers, AreRemovedOnlyWhenTheyAreThisMachinesOwnAndTheirRunIsGone) {
  Archive archive;
  archive.add("archive/a.602", letter);
  std::vector<LeftoverCase> rows = leftoverCases();
  for (const LeftoverCase& row : rows) addLeftover(archive, row);
  // The batch writes the page itself, under a hidden name, into the
  // folder of the outputs and of their records.
  ProcessResult result = runIn(archive, batch, {"--flavour=html", "archive"});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(archive.exists("archive/a.html"));
  for (const LeftoverCase& row : rows) {
    EXPECT_EQ(archive.exists(row.name), !row.removed) << row.name;
  }
}

// Where this user's folder in TMPDIR is not the user's alone (anybody may
// have made it first in a shared /tmp), the run makes its private folders in
// TMPDIR itself, and neither uses nor sweeps what is in that folder; it then
// removes the folders it made there the same way, when their run is gone.
TEST(BatchLeftovers, AreMadeInTmpdirItselfWhenTheUsersFolderThereIsNotItsAlone) {
  struct HomeCase {
    std::string what;
    std::function<void(const Archive&)> make;
    // What the run must leave as it is.
    std::string kept;
  };
  const std::string gone = std::to_string(goneProcess());
  const std::string inside = runnerTag() + "-" + gone + "-AbCdEf";
  const HomeCase cases[] = {
      {"a link to a folder of the user's",
       [&](const Archive& archive) {
         archive.addFolder("elsewhere/" + inside);
         fs::create_symlink(archive.file("elsewhere"), archive.file(userHome));
       },
       "elsewhere/" + inside + "/document.tex"},
      {"a folder open to others",
       [&](const Archive& archive) {
         archive.addFolder(userHome + "/" + inside);
         ::chmod(archive.file(userHome).c_str(), 0755);
       },
       userHome + "/" + inside + "/document.tex"},
      {"a file", [&](const Archive& archive) { archive.add(userHome, "mine"); }, userHome},
  };
  // The stand-in tells where it was asked to write.
  BatchWithStandIn standIn("echo \"$2\" >> \"$SEEN\"\ncp \"$1\" \"$2\"\n");
  const std::regex fallback(".*/tmp/morvalik-batch-" + runnerTag() +
                            "-[0-9]+-[A-Za-z0-9]{6}/document.tex\n");
  for (const HomeCase& row : cases) {
    SCOPED_TRACE(row.what);
    Archive archive;
    archive.add("archive/a.602", letter);
    row.make(archive);
    const std::string left = "tmp/morvalik-batch-" + inside;
    archive.addFolder(left);
    ProcessResult result =
        runIn(archive, standIn.program(), {"archive"}, {"SEEN=" + archive.file("seen")});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_TRUE(std::regex_match(readFile(archive.file("seen")), fallback))
        << readFile(archive.file("seen"));
    EXPECT_FALSE(archive.exists(left));
    EXPECT_TRUE(archive.exists(row.kept));
    for (const std::string& name : archive.temporaryNames()) {
      EXPECT_TRUE(("tmp/" + name).starts_with(userHome)) << name;
    }
  }
}

// The run's private folders are in the user's folder of TMPDIR, named with
// the run's tag and number; the user's folder goes with the last of them.
TEST(BatchLeftovers, PrivateFoldersAreInTheUsersFolderWhichGoesWithTheLastOfThem) {
  Archive archive;
  archive.add("archive/a.602", letter);
  archive.add("archive/b.602", letter);
  BatchWithStandIn standIn("echo \"$2\" >> \"$SEEN\"\ncp \"$1\" \"$2\"\n");
  ProcessResult result =
      runIn(archive, standIn.program(), {"archive"}, {"SEEN=" + archive.file("seen")});
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::regex inHome(".*/" + userHome + "/" + runnerTag() +
                          "-[0-9]+-[A-Za-z0-9]{6}/document.tex\n.*/" + userHome + "/" +
                          runnerTag() + "-[0-9]+-[A-Za-z0-9]{6}/document.tex\n");
  EXPECT_TRUE(std::regex_match(readFile(archive.file("seen")), inHome))
      << readFile(archive.file("seen"));
  EXPECT_EQ(archive.temporaryNames(), std::vector<std::string>{});
}

// --- Two machines on one archive and one TMPDIR ----------------------------------

const std::string unshare = "/usr/bin/unshare";

// Whether this test may make a PID namespace, as a container would have.
bool canMakePidNamespace() {
  return ::geteuid() == 0 && ::access(unshare.c_str(), X_OK) == 0 &&
         std::system((unshare + " --pid --fork --mount-proc true 2>/dev/null").c_str()) == 0;
}

// A run on this machine and one in a PID namespace of its own (a container
// on the same kernel, whose process numbers this machine's runs cannot
// judge) at once, on one folder and one TMPDIR: the second starts while the
// first is within a document, and neither removes what the other is using.
TEST(BatchLeftovers, TwoMachinesShareAnArchiveAndATmpdir) {
  if (!canMakePidNamespace()) {
    GTEST_SKIP() << "no PID namespace can be made here (it takes the superuser; CI runs as root)";
  }
  Archive archive;
  constexpr int count = 4;
  for (int i = 0; i < count; ++i) archive.add("archive/d" + std::to_string(i) + ".602", letter);
  // The first machine's conversions are slow, so that the second machine's
  // run starts, and sweeps, while the first holds a private folder and
  // writes its pages.
  BatchWithStandIn standIn(
      "if [ -n \"$SLOW\" ]; then touch \"$SEEN\"; sleep 0.3; fi\ncp \"$1\" \"$2\"\n");
  ProcessSetup first;
  first.workingFolder = archive.path();
  first.environment = {"TMPDIR=" + archive.file("tmp"), "SLOW=1", "SEEN=" + archive.file("seen")};
  ProcessResult firstResult;
  std::thread firstRun([&] {
    firstResult = runProgram(standIn.program(), {"-j1", "--flavour=html", "archive"}, {}, first);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!archive.exists("seen") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ProcessResult second =
      runIn(archive, unshare,
            {"--pid", "--fork", "--mount-proc", standIn.program(), "--flavour=html", "archive"});
  firstRun.join();
  for (const ProcessResult* result : {&firstResult, &second}) {
    EXPECT_EQ(result->status, 0) << result->errors;
    EXPECT_TRUE(contains(result->errors, "0 failed\n")) << result->errors;
  }
  for (int i = 0; i < count; ++i) {
    std::string page = readFile(archive.file("archive/d" + std::to_string(i) + ".html"));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << i;
  }
  EXPECT_EQ(archive.temporaryNames(), std::vector<std::string>{});
  for (const fs::directory_entry& entry : fs::directory_iterator(archive.file("archive"))) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(!name.starts_with(".") || name == ".morvalik-batch") << name;
  }
}

// --- Where the private folders and hidden copies are --------------------------------

// A relative TMPDIR is taken against the folder the run starts in, also by
// the TeX servers, which typeset in folders of their own.
TEST(BatchLeftovers, ARelativeTmpdirServesTexLoadedOnce) {
  SKIP_WITHOUT_TEX();
  Archive archive;
  archive.add("archive/a.602", letter);
  ProcessSetup setup;
  setup.workingFolder = archive.path();
  setup.environment = {"TMPDIR=tmp"};
  ProcessResult result = runProgram(batch, {"--pdf", "archive"}, {}, setup);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(readFile(archive.file("archive/a.pdf")).starts_with("%PDF-"));
  EXPECT_EQ(archive.temporaryNames(), std::vector<std::string>{});
}

// A hidden copy's name does not grow with the output's, and a record's name
// is shortened where it would pass a name's 255 bytes, so that documents
// whose names take nearly all of them convert in each flavour.
TEST(BatchLeftovers, DocumentsWithLongNamesConvert) {
  struct FlavourCase {
    std::vector<std::string> options;
    std::string extension;
    std::string start;
    bool typesets;
  };
  const FlavourCase flavours[] = {
      {{"--flavour=text"}, ".txt", "", false},
      {{"--flavour=html"}, ".html", "<!DOCTYPE html>", false},
      {{"--pdf"}, ".pdf", "%PDF-", true},
  };
  for (std::size_t length : {230u, 240u, 250u}) {
    for (const FlavourCase& flavour : flavours) {
      if (flavour.typesets && texMissing()) continue;
      const std::string stem(length - 4, 'd');
      SCOPED_TRACE(std::to_string(length) + " bytes, " + flavour.extension);
      Archive archive;
      archive.add("archive/" + stem + ".602", letter);
      std::vector<std::string> arguments = flavour.options;
      arguments.push_back("archive");
      ProcessResult result = runIn(archive, batch, arguments);
      EXPECT_EQ(result.status, 0) << result.errors;
      std::string output = readFile(archive.file("archive/" + stem + flavour.extension));
      EXPECT_FALSE(output.empty());
      EXPECT_TRUE(output.starts_with(flavour.start)) << output.substr(0, 40);
      EXPECT_EQ(archive.temporaryNames(), std::vector<std::string>{});
    }
  }
}

}  // namespace
