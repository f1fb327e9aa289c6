// What morvalik-batch starts: each child holds the descriptors it needs and
// no other (no folder or file of the archive), and none outlives a run that
// is killed, TeX servers and their children included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string examples = std::string(SOURCE_DIR) + "/examples";
const std::string tables = std::string(BINARY_DIR) + "/tables";

bool texMissing() {
  return std::system("command -v pdflatex >/dev/null 2>&1 && command -v pdftex >/dev/null 2>&1") !=
         0;
}

#define SKIP_WITHOUT_TEX()                                                                   \
  do {                                                                                       \
    if (texMissing()) {                                                                      \
      const char* ci = std::getenv("CI");                                                    \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "pdflatex is not installed"; \
      GTEST_SKIP() << "pdflatex is not installed";                                           \
    }                                                                                        \
  } while (false)

// Checks the condition every 10 ms for at most `wait`; whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A run's folder: archive/ with the documents, tmp/ as its TMPDIR (whose
// name, in every child's environment, marks the run's processes), a cache
// of its own, and bin/ before the PATH for stand-in programs.
class RunFolder {
 public:
  RunFolder() {
    for (const char* name : {"archive", "tmp", "cache", "bin", "seen"}) {
      fs::create_directories(file(name));
    }
  }
  void add(const std::string& name, std::string_view bytes) const {
    fs::create_directories(fs::path(file(name)).parent_path());
    writeFile(file(name), bytes);
  }
  // An executable script in bin/.
  void addProgram(const std::string& name, const std::string& script) const {
    add("bin/" + name, script);
    ::chmod(file("bin/" + name).c_str(), 0755);
  }
  std::string file(const std::string& name) const { return folder_.file(name); }
  const std::string& path() const { return folder_.path(); }
  std::string marker() const { return "TMPDIR=" + file("tmp"); }
  std::vector<std::string> environment(bool servers) const {
    return {marker(), "XDG_CACHE_HOME=" + file("cache"), "SEEN=" + file("seen"),
            "PATH=" + file("bin") + ":" + std::getenv("PATH"),
            std::string("MORVALIK_TEX_SERVER=") + (servers ? "1" : "0")};
  }

 private:
  FixtureFolder folder_;
};

// The batch started in the folder, its streams on /dev/null and a file.
class Started {
 public:
  Started(const RunFolder& folder, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const std::string& program = batch) {
    process_ = ::fork();
    if (process_ < 0) throw std::runtime_error("fork failed");
    if (process_ == 0) {
      std::string errors = folder.file("errors");
      if (std::freopen("/dev/null", "r", stdin) == nullptr ||
          std::freopen(errors.c_str(), "w", stdout) == nullptr ||
          ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0 || ::chdir(folder.path().c_str()) != 0) {
        ::_exit(127);
      }
      for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
      std::vector<char*> words{const_cast<char*>(program.c_str())};
      for (const std::string& word : arguments) words.push_back(const_cast<char*>(word.c_str()));
      words.push_back(nullptr);
      ::execv(program.c_str(), words.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (process_ > 0) waitWithTimeout(process_, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t process() const { return process_; }
  // Waits at most two minutes for the end (then kills it); its status.
  int finish() {
    int status = waitWithTimeout(process_, 120000);
    process_ = -1;
    return status;
  }

 private:
  pid_t process_ = -1;
};

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The processes (not yet ended) whose environment holds the setting and
// whose command line holds `word`, which may be empty.
std::vector<pid_t> processesWith(const std::string& setting, const std::string& word = "") {
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = fileText(entry.path() / "environ");
    std::string command = fileText(entry.path() / "cmdline");
    bool marked = ('\0' + environment).find('\0' + setting + '\0') != std::string::npos;
    if (marked && command.find(word) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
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

// What a stand-in writes for each start into seen/: its process number's
// file, a first line "server" when it is a TeX server, then a line for each
// descriptor the shell holds, "NUMBER TARGET".
const std::string listDescriptors =
    "list=\"$SEEN/$$\"\n"
    "[ -n \"$MORVALIK_TEXFORK_SOCKET\" ] && echo server >\"$list\"\n"
    "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n' >>\"$list\"\n";

struct Listing {
  bool server = false;
  std::map<int, std::string> descriptors;
};

// The listings of the stand-in `script`, but for the descriptor of the
// script itself, which the shell opened.
std::vector<Listing> listings(const RunFolder& folder, const std::string& script) {
  std::string own = fs::canonical(script);
  std::vector<Listing> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.file("seen"))) {
    std::istringstream lines(fileText(entry.path()));
    Listing listing;
    for (std::string line; std::getline(lines, line);) {
      if (line == "server") {
        listing.server = true;
        continue;
      }
      std::size_t blank = line.find(' ');
      if (line.substr(blank + 1) != own) {
        listing.descriptors[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
      }
    }
    found.push_back(listing);
  }
  return found;
}

// Every child starts with standard input from /dev/null, standard output and
// error, and nothing else of the run: no folder of the archive it walks, no
// spare /dev/null; a TeX server holds its socket at 3 besides.
struct DescriptorCase {
  const char* name;
  // Which program the stand-in takes the place of, and whether TeX is
  // loaded once.
  bool morvalik;
  bool servers;
};

const DescriptorCase descriptorCases[] = {
    {"morvalik", true, false},
    {"TeX for each document", false, false},
    {"TeX servers", false, true},
};

// The program's file on the PATH, or empty.
std::string onPath(const std::string& program) {
  std::istringstream folders(std::getenv("PATH"));
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((folder + "/" + program).c_str(), X_OK) == 0) return folder + "/" + program;
  }
  return {};
}

// pdflatex as a script around pdftex (whose name finds the format) that
// runs `first` before.
std::string engineStandIn(const std::string& first) {
  return "#!/bin/bash\n" + first + "exec -a pdflatex " + onPath("pdftex") + " \"$@\"\n";
}

TEST(BatchChildren, HoldTheStandardStreamsAndNothingElseOfTheRun) {
  SKIP_WITHOUT_TEX();
  for (const DescriptorCase& row : descriptorCases) {
    SCOPED_TRACE(row.name);
    RunFolder folder;
    std::string letter = readFile(examples + "/letter-cp852.602");
    for (const char* name : {"archive/a.602", "archive/deep/er/b.602", "archive/deep/c.602"}) {
      folder.add(name, letter);
    }
    std::vector<std::string> arguments{"-j", "2", "archive"};
    if (row.morvalik) {
      // A copy of the batch beside the data files, with the stand-in as its
      // morvalik.
      for (const char* name : {"tables", "tex", "html"}) {
        fs::create_symlink(std::string(BINARY_DIR) + "/" + name, folder.file(name));
      }
      folder.addProgram("../morvalik", "#!/bin/bash\n" + listDescriptors + "cp \"$1\" \"$2\"\n");
    } else {
      folder.addProgram("pdftex", engineStandIn(listDescriptors));
      fs::create_symlink("pdftex", folder.file("bin/pdflatex"));
      arguments.insert(arguments.begin(), "--pdf");
    }
    std::string program = batch;
    if (row.morvalik) {
      program = folder.file("morvalik-batch");
      fs::copy_file(batch, program);
    }
    Started run(folder, arguments, folder.environment(row.servers), program);
    ASSERT_EQ(run.finish(), 0) << readFile(folder.file("errors"));
    std::vector<Listing> seen =
        listings(folder, folder.file(row.morvalik ? "morvalik" : "bin/pdftex"));
    ASSERT_FALSE(seen.empty());
    bool anyServer = false;
    for (const Listing& listing : seen) {
      anyServer |= listing.server;
      std::map<int, std::string> others = listing.descriptors;
      EXPECT_EQ(others[0], "/dev/null");
      others.erase(0);
      others.erase(1);
      others.erase(2);
      if (listing.server) {
        EXPECT_TRUE(others[3].starts_with("socket:")) << others[3];
        others.erase(3);
      }
      for (const auto& [number, target] : others) ADD_FAILURE() << number << " -> " << target;
    }
    EXPECT_EQ(anyServer, row.servers);
  }
}

// SIGKILL gives the run no chance to end what it started: each child ends
// with it by itself, within a second. A TeX that loops for ever (the run's
// time limit is ten minutes) typesets the one document, in a TeX server's
// child or in a TeX run of its own.
TEST(BatchChildren, NoneOutlivesARunKilledWhileTeXTypesets) {
  SKIP_WITHOUT_TEX();
  for (bool servers : {true, false}) {
    SCOPED_TRACE(servers ? "TeX servers" : "TeX for each document");
    RunFolder folder;
    folder.add("looping.tab", tableWithDelete("\\loop\\iftrue\\repeat "));
    folder.add("archive/loop.602", "@CT 0\r\nText\x7F\r\n");
    Started run(folder, {"--pdf", "-j", "1", "--table=looping.tab", "archive"},
                folder.environment(servers));
    // The server and its child, or TeX alone.
    std::size_t typesetting = servers ? 2 : 1;
    ASSERT_TRUE(eventually(
        [&] { return processesWith(folder.marker(), "-jobname=document").size() == typesetting; },
        60s))
        << readFile(folder.file("errors"));
    std::this_thread::sleep_for(200ms);
    ::kill(run.process(), SIGKILL);
    EXPECT_EQ(run.finish(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return processesWith(folder.marker()).empty(); }, 1s))
        << processesWith(folder.marker()).size() << " processes of the run are left";
    for (pid_t left : processesWith(folder.marker())) ::kill(left, SIGKILL);
  }
}

// Any worker may typeset with a server another worker's thread started, and
// a server is killed when that thread ends. Here the first document is
// quick and the second slow: the worker that started the server for the
// first one runs out of documents while the other typesets the second with
// it. No server may end before the run is done with it.
TEST(BatchChildren, AServerLivesWhileAnyWorkerMayUseIt) {
  SKIP_WITHOUT_TEX();
  RunFolder folder;
  folder.add("slow.tab", tableWithDelete("\\loop\\advance\\day1 \\ifnum\\day<6000000\\repeat "));
  folder.add("archive/a.602", "@CT 0\r\nText\r\n");
  folder.add("archive/b.602", "@CT 0\r\nText\x7F\r\n");
  Started run(folder, {"--pdf", "-j", "1", "--table=slow.tab", "archive"},
              folder.environment(true));
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(readFile(folder.file("errors")), "2 documents: 2 converted, 0 skipped, 0 failed\n");
}

}  // namespace

namespace {

// At two jobs the servers that typeset are clones of the first, children of
// its and not of the run: killed, the run takes the first server with it,
// which takes its clones, which take their children. Two documents that
// loop for ever: the first server, two clones and their two children.
TEST(BatchChildren, NoClonedServerOutlivesARunKilledWhileTeXTypesets) {
  SKIP_WITHOUT_TEX();
  RunFolder folder;
  folder.add("looping.tab", tableWithDelete("\\loop\\iftrue\\repeat "));
  folder.add("archive/a.602", "@CT 0\r\nText\x7F\r\n");
  folder.add("archive/b.602", "@CT 0\r\nText\x7F\r\n");
  Started run(folder, {"--pdf", "-j", "2", "--table=looping.tab", "archive"},
              folder.environment(true));
  ASSERT_TRUE(eventually(
      [&] { return processesWith(folder.marker(), "-jobname=document").size() == 5; }, 60s))
      << processesWith(folder.marker(), "-jobname=document").size() << " TeX processes\n"
      << readFile(folder.file("errors"));
  std::this_thread::sleep_for(200ms);
  ::kill(run.process(), SIGKILL);
  EXPECT_EQ(run.finish(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return processesWith(folder.marker()).empty(); }, 1s))
      << processesWith(folder.marker()).size() << " processes of the run are left";
  for (pid_t left : processesWith(folder.marker())) ::kill(left, SIGKILL);
}

}  // namespace

namespace {

// The parent of a process, from /proc; 0 when it is gone.
pid_t parentOf(pid_t process) {
  std::string stat = fileText("/proc/" + std::to_string(process) + "/stat");
  std::size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// A clone killed while its child typesets: the run says so in the one line
// of the fall-back, with how the clone ended, and typesets that document
// and the rest with TeX for each.
TEST(BatchChildren, AKilledCloneIsToldAndItsDocumentTypesetAlone) {
  SKIP_WITHOUT_TEX();
  RunFolder folder;
  folder.add("slow.tab", tableWithDelete("\\loop\\advance\\day1 \\ifnum\\day<6000000\\repeat "));
  for (const char* name : {"archive/a.602", "archive/b.602"}) {
    folder.add(name, "@CT 0\r\nText\x7F\r\n");
  }
  Started run(folder, {"--pdf", "-j", "2", "--table=slow.tab", "archive"},
              folder.environment(true));
  // A clone: a TeX process whose parent is the first server, a child of the
  // run.
  pid_t clone = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (pid_t process : processesWith(folder.marker(), "-jobname=document")) {
          pid_t parent = parentOf(process);
          if (parent != run.process() && parentOf(parent) == run.process()) clone = process;
        }
        return clone != 0 && processesWith(folder.marker(), "-jobname=document").size() == 5;
      },
      60s))
      << readFile(folder.file("errors"));
  ::kill(clone, SIGKILL);
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(readFile(folder.file("errors")),
            "morvalik-batch: TeX is started for each document: pdflatex could not be loaded "
            "once: it was ended by signal 9\n"
            "2 documents: 2 converted, 0 skipped, 0 failed\n");
  for (const char* name : {"archive/a.pdf", "archive/b.pdf"}) {
    EXPECT_TRUE(fs::exists(folder.file(name))) << name;
  }
}

}  // namespace
