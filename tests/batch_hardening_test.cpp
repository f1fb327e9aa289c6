// morvalik-batch under attack, on archives generated for each test: closed
// standard streams, runs that are killed, children that never end, folders
// swapped for links during a run, names with control bytes, a limit on file
// sizes.
// Each case is a way an earlier batch lost or spoiled an output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch/host.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"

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

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A folder that the runs use as their working folder, with archive/ in it,
// tmp/ as their TMPDIR (so that a test sees what is left there) and cache/
// as their XDG_CACHE_HOME: the formats of TeX loaded once, which a run
// under attack may leave damaged, never go into the user's cache.
class Archive {
 public:
  Archive() { fs::create_directories(file("tmp")); }

  // Files are added a day old, so that what a run writes is newer.
  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(fs::path(file(name)).parent_path());
    writeFile(file(name), bytes);
    fs::last_write_time(file(name), fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  // `count` copies of the sample letter as archive/many/dN.602.
  void addLetters(int count) const {
    std::string letter = sample("letter-cp852.602");
    for (int i = 0; i < count; ++i) add("archive/many/d" + std::to_string(i) + ".602", letter);
  }
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  bool exists(const std::string& name) const { return fs::exists(file(name)); }
  std::vector<std::string> environment() const {
    return {"TMPDIR=" + file("tmp"), "XDG_CACHE_HOME=" + file("cache")};
  }

 private:
  FixtureFolder folder_;
};

// How a run's standard streams are set up: captured into a file, closed, or
// (standard output only) a pipe whose reader has gone.
enum class Stream { captured, closed, brokenPipe };

struct Streams {
  Stream input = Stream::captured;
  Stream output = Stream::captured;
  Stream errors = Stream::captured;
  // A limit on the size of the files the run writes, with SIGXFSZ at its
  // default, as a shell's `ulimit -f` leaves it.
  rlim_t fileSizeLimit = RLIM_INFINITY;
};

// In the child: puts `file` (or nothing, for -1) at the descriptor.
void bind(int descriptor, int file) {
  if (file < 0) {
    ::close(descriptor);
    return;
  }
  if (::dup2(file, descriptor) < 0) ::_exit(127);
}

int streamFile(Stream stream, const FixtureFile& file, int flags, int brokenEnd) {
  if (stream == Stream::closed) return -1;
  if (stream == Stream::brokenPipe) return brokenEnd;
  return ::open(file.path().c_str(), flags);
}

// A program started in the folder with the settings added to its
// environment and its streams set up as asked.
class Started {
 public:
  Started(const std::string& program, const std::vector<std::string>& arguments,
          const std::string& folder, const std::vector<std::string>& environment,
          Streams streams = {}) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    ::close(ends[0]);
    int files[3] = {streamFile(streams.input, input_, O_RDONLY, ends[1]),
                    streamFile(streams.output, output_, O_WRONLY, ends[1]),
                    streamFile(streams.errors, errors_, O_WRONLY, ends[1])};
    process_ = ::fork();
    if (process_ < 0) throw std::runtime_error("fork failed");
    if (process_ == 0) {
      for (int descriptor = 0; descriptor < 3; ++descriptor) bind(descriptor, files[descriptor]);
      if (::chdir(folder.c_str()) != 0) ::_exit(127);
      struct rlimit limit {
        streams.fileSizeLimit, streams.fileSizeLimit
      };
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> words{const_cast<char*>(program.c_str())};
      for (const std::string& word : arguments) words.push_back(const_cast<char*>(word.c_str()));
      words.push_back(nullptr);
      ::execv(program.c_str(), words.data());
      ::_exit(127);
    }
    for (int file : files) {
      if (file >= 0 && file != ends[1]) ::close(file);
    }
    ::close(ends[1]);
  }
  ~Started() {
    if (process_ > 0) waitWithTimeout(process_, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t process() const { return process_; }
  // Waits at most a minute for the end (then kills it).
  ProcessResult finish() {
    ProcessResult result;
    result.status = waitWithTimeout(process_, 60000);
    process_ = -1;
    result.output = output_.contents();
    result.errors = errors_.contents();
    return result;
  }

 private:
  FixtureFile input_, output_, errors_;
  pid_t process_ = -1;
};

ProcessResult runWith(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder, const std::vector<std::string>& environment,
                      Streams streams = {}) {
  return Started(program, arguments, folder, environment, streams).finish();
}

ProcessResult runBatch(const Archive& archive, const std::vector<std::string>& arguments,
                       Streams streams = {}) {
  return runWith(batch, arguments, archive.path(), archive.environment(), streams);
}

// A copy of morvalik-batch in a folder of its own, with the prepared tables
// and TeX files beside it and a shell script in place of morvalik.
class BatchWithStandIn {
 public:
  explicit BatchWithStandIn(const std::string& script) {
    fs::copy_file(batch, program());
    fs::create_symlink(tables, folder_.file("tables"));
    fs::create_symlink(std::string(BINARY_DIR) + "/tex", folder_.file("tex"));
    fs::create_symlink(std::string(BINARY_DIR) + "/html", folder_.file("html"));
    writeFile(folder_.file("morvalik"), "#!/bin/sh\n" + script);
    ::chmod(folder_.file("morvalik").c_str(), 0755);
  }
  std::string program() const { return folder_.file("morvalik-batch"); }

 private:
  FixtureFolder folder_;
};

// --- The batch's own lines never reach an output ---------------------------

struct ClosedStreamCase {
  const char* name;
  Streams streams;
  int descriptor;
};

const ClosedStreamCase closedStreamCases[] = {
    {"<&-", {Stream::closed, Stream::captured, Stream::captured}, 0},
    {">&-", {Stream::captured, Stream::closed, Stream::captured}, 1},
    {"2>&-", {Stream::captured, Stream::captured, Stream::closed}, 2},
};

// A descriptor the run was started without would be the next file it opens:
// a pipe, a document or an output, which its messages would then go into.
// The children see what the run holds at 0, 1 and 2 through /proc.
TEST(BatchHardening, HoldsTheNullDeviceWhereAStandardStreamWasClosed) {
  for (const ClosedStreamCase& row : closedStreamCases) {
    SCOPED_TRACE(row.name);
    Archive archive;
    archive.add("archive/a.602", sample("letter-cp852.602"));
    BatchWithStandIn standIn("readlink /proc/$PPID/fd/" + std::to_string(row.descriptor) +
                             " > \"$SEEN\"\ncp \"$1\" \"$2\"\n");
    std::vector<std::string> environment = archive.environment();
    environment.push_back("SEEN=" + archive.file("seen"));
    ProcessResult result =
        runWith(standIn.program(), {"-v", "archive"}, archive.path(), environment, row.streams);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(archive.read("seen"), "/dev/null\n");
  }
}

// --- Runs that are killed ----------------------------------------------------

// Checks the condition every 10 ms for at most `wait`; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = 10s) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether the process has ended (it may wait to be reaped by another).
bool hasEnded(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return true;
  std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'Z';
}

// The names in the folder that begin with a dot, but for the folder of the
// outputs' records.
std::vector<std::string> hiddenNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.starts_with('.') && name != ".morvalik-batch") {
      names.push_back(entry.path().filename());
    }
  }
  return names;
}

// SIGKILL gives the run no chance to clean up. Its children die with it
// (here one that would sleep for a minute), and the next run removes the
// temporary folder the killed one left.
TEST(BatchHardening, AKilledRunsChildrenEndAndTheNextRunRemovesItsTemporaryFolder) {
  Archive archive;
  archive.add("archive/a.602", sample("letter-cp852.602"));
  BatchWithStandIn sleeping("echo $$ > \"$SEEN\"\nexec sleep 60\n");
  std::vector<std::string> environment = archive.environment();
  environment.push_back("SEEN=" + archive.file("seen"));
  Started run(sleeping.program(), {"archive"}, archive.path(), environment);
  ASSERT_TRUE(eventually([&] { return archive.read("seen").ends_with('\n'); }));
  pid_t child = std::stoi(archive.read("seen"));
  ::kill(run.process(), SIGKILL);
  EXPECT_EQ(run.finish().status, 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return hasEnded(child); })) << "the child goes on";
  EXPECT_FALSE(fs::is_empty(archive.file("tmp")));
  ProcessResult next = runBatch(archive, {"archive"});
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
}

// A run killed while it writes an output under its hidden name leaves that
// file in the archive, named with its tag and process number; the next
// run removes it, and only it: the hidden file of a run that still goes on
// (this test's own process) stays.
TEST(BatchHardening, TheNextRunRemovesTheHiddenHalfCopiesAKilledRunLeft) {
  Archive archive;
  archive.add("archive/a.602", sample("letter-cp852.602"));
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string left = ".morvalik-" + runnerTag() + "-" + std::to_string(gone) + "-Ab3xYz";
  const std::string running =
      ".morvalik-" + runnerTag() + "-" + std::to_string(::getpid()) + "-Ab3xYz";
  archive.add("archive/" + left, "<p>half a pa");
  archive.add("archive/" + running, "<p>half a pa");
  ProcessResult next = runBatch(archive, {"--flavour=html", "archive"});
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_EQ(hiddenNames(archive.file("archive")), std::vector<std::string>{running});
  EXPECT_TRUE(archive.exists("archive/a.html"));
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
}

// Two runs at once: neither takes the other's folder for a left-over.
TEST(BatchHardening, ARunningRunsTemporaryFolderIsLeftAlone) {
  Archive archive;
  archive.add("archive/a.602", sample("letter-cp852.602"));
  archive.add("other/b.602", sample("letter-cp852.602"));
  BatchWithStandIn slow("touch \"$SEEN\"\nsleep 1\ncp \"$1\" \"$2\"\n");
  std::vector<std::string> environment = archive.environment();
  environment.push_back("SEEN=" + archive.file("seen"));
  Started first(slow.program(), {"archive"}, archive.path(), environment);
  ASSERT_TRUE(eventually([&] { return archive.exists("seen"); }));
  ProcessResult second = runBatch(archive, {"other"});
  EXPECT_EQ(second.status, 0) << second.errors;
  ProcessResult result = first.finish();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(archive.exists("archive/a.tex"));
  EXPECT_TRUE(fs::is_empty(archive.file("tmp")));
  // A folder without a lock may belong to a running batch of an older
  // version, which makes its private folders there directly.
  archive.add("tmp/morvalik-batch-Ab12Cd/document.tex", "");
  EXPECT_EQ(runBatch(archive, {"other"}).status, 0);
  EXPECT_TRUE(archive.exists("tmp/morvalik-batch-Ab12Cd/document.tex"));
}

// --- Children that never end -------------------------------------------------

bool texMissing() {
  return std::system("command -v pdflatex >/dev/null 2>&1") != 0;
}

// The Kamenický latex table with the entry of byte 0x7F replaced by the text.
std::string tableWithDelete(std::string_view entry) {
  std::string table = readFile(tables + "/kamenicky-latex.tab");
  std::string numbers;
  for (char byte : entry) numbers += std::to_string(static_cast<unsigned char>(byte)) + " ";
  std::size_t line = 0;
  for (int i = 0; i < 0x7F; ++i) line = table.find("\r\n", line) + 2;
  std::size_t end = table.find("\r\n", line);
  return table.substr(0, line) + numbers.substr(0, numbers.size() - 1) + table.substr(end);
}

// A table that makes TeX loop for ever: that document fails, with the
// reason, and the other one is typeset.
TEST(BatchHardening, ALoopingTeXFailsItsDocumentAloneWhenItsTimeIsUp) {
  if (texMissing()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << "pdflatex is not installed";
    }
    GTEST_SKIP() << "pdflatex is not installed";
  }
  Archive archive;
  archive.add("looping.tab", tableWithDelete("\\loop\\iftrue\\repeat "));
  archive.add("archive/loop.602", "@CT 0\r\nText\x7F\r\n");
  archive.add("archive/plain.602", "@CT 0\r\nText\r\n");
  ProcessResult result =
      runBatch(archive, {"--pdf", "--time-limit=2", "--table=looping.tab", "archive"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.errors,
                       "morvalik-batch: archive/loop.602: typesetting failed (pdflatex did not "
                       "end within 2 s (--time-limit))"))
      << result.errors;
  EXPECT_TRUE(archive.exists("archive/plain.pdf"));
  EXPECT_FALSE(archive.exists("archive/loop.pdf"));
}

// --- Names with control bytes ------------------------------------------------

// Whether the text holds a control byte other than the line end.
bool holdsControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char byte) {
    auto code = static_cast<unsigned char>(byte);
    return (code < 0x20 && byte != '\n') || code == 0x7F;
  });
}

struct NamesCase {
  const char* name;
  std::vector<std::string> arguments;
  // Where the name shows, escaped.
  std::string escaped;
};

// An escape sequence in a file name would steer the terminal that shows it,
// and a line end would forge a line: every line the batch writes shows
// them as \ooo, the command lines of --verbose as a shell reads them.
TEST(BatchHardening, ShowsTheControlBytesOfNamesEscaped) {
  const NamesCase rows[] = {
      {"--verbose", {"-v", "archive"}, " $'archive/a\\033[31mred\\012.602' "},
      {"failure", {"archive"}, "morvalik-batch: archive/b\\011x\\007.602: unknown code page"},
      {"dry run", {"-n", "archive"}, "archive/a\\033[31mred\\012.602"},
  };
  for (const NamesCase& row : rows) {
    SCOPED_TRACE(row.name);
    Archive archive;
    archive.add("archive/a\x1b[31mred\n.602", sample("letter-cp852.602"));
    archive.add("archive/b\tx\a.602", "@CT 9\r\n");
    ProcessResult result = runBatch(archive, row.arguments);
    EXPECT_FALSE(holdsControlBytes(result.output + result.errors))
        << result.output << result.errors;
    EXPECT_TRUE(contains(result.output + result.errors, row.escaped))
        << result.output << result.errors;
  }
}

// --- A document or folder swapped during the run -----------------------------

struct SwapCase {
  const char* name;
  // What morvalik's stand-in does to the archive before it "converts".
  std::string swap;
  // Where the output is then.
  std::string output;
};

// Every file below the folder, by its name relative to it.
std::vector<std::string> namesBelow(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// While a document converts, its folder is swapped for a link to a folder
// outside the tree, or the document for a link to a file outside it. The
// batch would have read the outside file and written the output outside:
// morvalik converts the copy of the document made before (the stand-in's
// output is its input), and the output goes beside the document alone.
TEST(BatchHardening, ConvertsTheDocumentNotWhatIsSwappedInWhileItConverts) {
  const SwapCase rows[] = {
      {"folder swapped", "mv archive/sub archive/sub.away && ln -s ../outside archive/sub\n",
       "archive/sub.away/x.tex"},
      {"document swapped",
       "mv archive/sub/x.602 archive/sub/x.away && ln -s ../../outside/x.602 archive/sub/x.602\n",
       "archive/sub/x.tex"},
  };
  for (const SwapCase& row : rows) {
    SCOPED_TRACE(row.name);
    Archive archive;
    archive.add("archive/sub/x.602", sample("letter-cp852.602"));
    archive.add("outside/x.602", "@CT 0\r\nSECRET\r\n");
    BatchWithStandIn swapping(row.swap + "cp \"$1\" \"$2\"\n");
    ProcessResult result =
        runWith(swapping.program(), {"archive"}, archive.path(), archive.environment());
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "1 document: 1 converted, 0 skipped, 0 failed\n");
    EXPECT_EQ(archive.read(row.output), sample("letter-cp852.602"));
    EXPECT_EQ(namesBelow(archive.file("outside")), std::vector<std::string>{"x.602"});
  }
}

// --- Writes that fail ----------------------------------------------------------

// Under `ulimit -f` the write of a page fails: the document fails with the
// reason, and SIGXFSZ does not end the run.
TEST(BatchHardening, FailsTheDocumentWhoseOutputPassesTheFileSizeLimit) {
  Archive archive;
  // Its fragment is within the limit, and the page (the wrapper and the
  // fragment) past it.
  archive.add("archive/a.602", "@CT 1\r\n" + std::string(300, 'x') + "\r\n");
  ProcessResult limited = runBatch(archive, {"--flavour=html", "archive"}, {.fileSizeLimit = 1024});
  EXPECT_EQ(limited.status, 1) << limited.errors;
  EXPECT_EQ(limited.errors,
            "morvalik-batch: archive/a.602: cannot write archive/a.html: File too large\n"
            "1 document: 0 converted, 0 skipped, 1 failed\n");
  EXPECT_EQ(hiddenNames(archive.file("archive")), std::vector<std::string>{});
  EXPECT_FALSE(archive.exists("archive/a.html"));
}

}  // namespace
