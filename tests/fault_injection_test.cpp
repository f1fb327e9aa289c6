// morvalik when the system fails it: a realistic conversion (a sample
// document, a prepared table, the output into a file) while strace makes one
// system call fail, each read, write, open and close of the run and the
// emptying of the output (once the table has loaded) in turn, with
// each of the errors below; then the same conversion against a file size
// limit and on a full medium.
//
// Every point must end as documented: a document or table that does not open
// is asked for again, an output that cannot be created ends with 2, any other
// failure ends with its code and the report "Runtime error NNN at XXXX:XXXX."
// as the last line of standard output; a run cut short is never reported as
// success (status 0 comes only with the whole output), and a call cut short
// by a signal (EINTR) is made again without a trace. Where strace is missing,
// or a tmpfs cannot be mounted, the test says so and is skipped (a failure
// where CI=true).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

const std::string morvalik = MORVALIK_PATH;
const std::string sourceFolder = SOURCE_DIR;
const std::string binaryFolder = BINARY_DIR;

// The conversion: files in a folder of their own, named as a user would.
const std::vector<std::string> conversion = {"letter.602", "letter.tex", "table.tab"};

class Conversion {
 public:
  explicit Conversion(std::string_view document = {}) {
    std::string sample = readFile(sourceFolder + "/examples/letter-kamenicky.602");
    writeFile(folder_.file("letter.602"), document.empty() ? sample : std::string(document));
    writeFile(folder_.file("table.tab"), readFile(binaryFolder + "/tables/kamenicky-csplain.tab"));
  }
  const std::string& folder() const { return folder_.path(); }
  std::string output() const { return readFile(folder_.file("letter.tex")); }

 private:
  FixtureFolder folder_;
};

std::string findStrace() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool inContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The last line of the text, its CR LF included.
std::string lastLine(const std::string& text) {
  if (text.size() < 2) return text;
  std::size_t previous = text.rfind('\n', text.size() - 2);
  return previous == std::string::npos ? text : text.substr(previous + 1);
}

// Whether the line is "Runtime error NNN at XXXX:XXXX." and CR LF for the code.
bool isReport(const std::string& line, int code) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", code);
  std::string front = std::string("Runtime error ") + digits + " at ";
  if (line.size() != front.size() + 12 || !line.starts_with(front) || !line.ends_with(".\r\n")) {
    return false;
  }
  std::string_view location = std::string_view(line).substr(front.size(), 9);
  for (std::size_t i = 0; i < location.size(); ++i) {
    char c = location[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hex) return false;
  }
  return true;
}

// What the program's files are to a system call.
enum class Target { document, output, table, standardInput, standardOutput, other };

struct SystemCall {
  std::string name;
  Target target = Target::other;
};

// The calls of the traced kinds in a trace that strace wrote, and how many of
// each kind came before the program's own start (the loader's, the runtime
// libraries'): the program starts when it catches the interrupt.
struct Trace {
  std::vector<SystemCall> calls;
  std::map<std::string, int> beforeStart;
};

Target targetOfName(std::string_view line) {
  if (line.find("\"letter.602\"") != std::string_view::npos) return Target::document;
  if (line.find("\"letter.tex\"") != std::string_view::npos) return Target::output;
  if (line.find("\"table.tab\"") != std::string_view::npos) return Target::table;
  return Target::other;
}

Trace readTrace(const std::string& text) {
  Trace trace;
  std::map<int, Target> descriptors = {{0, Target::standardInput}, {1, Target::standardOutput}};
  bool started = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t open = line.find('(');
    if (open == std::string::npos) continue;
    SystemCall call{line.substr(0, open)};
    if (call.name == "rt_sigaction") {
      started = started || line.starts_with("rt_sigaction(SIGINT,");
      continue;
    }
    if (!started) {
      ++trace.beforeStart[call.name];
      continue;
    }
    std::size_t result = line.rfind("= ");
    if (call.name == "openat") {
      call.target = targetOfName(line);
      if (result != std::string::npos)
        descriptors[std::atoi(line.c_str() + result + 2)] = call.target;
    } else {
      auto known = descriptors.find(std::atoi(line.c_str() + open + 1));
      if (known != descriptors.end()) call.target = known->second;
    }
    trace.calls.push_back(call);
  }
  return trace;
}

struct Injection {
  const char* error;
  // The failure code the program reports; 0 for EINTR, which it retries.
  int code;
};
const Injection injections[] = {
    {"EIO", EIO},
    {"ENOSPC", 101},
    {"EDQUOT", 101},
    {"EINTR", 0},
};

const char* const tracedCalls[] = {"read", "write", "openat", "close", "ftruncate"};

class FaultInjection : public testing::TestWithParam<const char*> {};

TEST_P(FaultInjection, EveryFailingCallEndsAsDocumented) {
  std::string strace = findStrace();
  if (strace.empty()) {
    if (inContinuousIntegration()) FAIL() << "strace is missing";
    GTEST_SKIP() << "strace is not installed (Debian package strace)";
  }
  const std::string kind = GetParam();
  Conversion baseline;
  FixtureFile traceFile;
  std::vector<std::string> tracing = {
      "-o", traceFile.path(), "-e",    "trace=read,write,openat,close,ftruncate,rt_sigaction",
      "-e", "signal=none",    morvalik};
  tracing.insert(tracing.end(), conversion.begin(), conversion.end());
  ProcessResult expected = runProgram(strace, tracing, {}, {.workingFolder = baseline.folder()});
  ASSERT_EQ(expected.status, 0) << expected.output;
  ASSERT_TRUE(expected.output.ends_with("Hotovo.\r\n"));
  Trace trace = readTrace(traceFile.contents());
  int first = trace.beforeStart[kind] + 1;
  int point = first;
  for (const SystemCall& call : trace.calls) {
    if (call.name != kind) continue;
    for (const Injection& injection : injections) {
      SCOPED_TRACE(kind + " " + std::to_string(point - first + 1) + " (call " +
                   std::to_string(point) + ", target " +
                   std::to_string(static_cast<int>(call.target)) + ") fails with " +
                   injection.error);
      Conversion run;
      std::string inject =
          "inject=" + kind + ":error=" + injection.error + ":when=" + std::to_string(point);
      std::vector<std::string> arguments = {
          "-o", "/dev/null", "-e", "trace=" + kind, "-e", "signal=none", "-e", inject, morvalik};
      arguments.insert(arguments.end(), conversion.begin(), conversion.end());
      // A name asked for again is answered with the same name.
      bool reopened = kind == "openat" && injection.code != 0 && call.target != Target::output;
      std::string answer = call.target == Target::document ? "letter.602\r\n" : "table.tab\r\n";
      ProcessResult result =
          runProgram(strace, arguments, reopened ? answer : "", {.workingFolder = run.folder()});
      if (result.status == 0) {
        EXPECT_EQ(hexBytes(run.output()), hexBytes(baseline.output()));
      }
      if (injection.code == 0) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(hexBytes(result.output), hexBytes(expected.output));
      } else if (reopened) {
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.output.find(" nenalezen. Znovu.\r\n"), std::string::npos);
        EXPECT_TRUE(result.output.ends_with("Hotovo.\r\n"));
      } else if (kind == "openat") {
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(lastLine(result.output).starts_with("Program ukon")) << result.output;
      } else {
        EXPECT_EQ(result.status, injection.code);
        EXPECT_TRUE(isReport(lastLine(result.output), injection.code)) << result.output;
      }
    }
    ++point;
  }
  EXPECT_GT(point, first) << "no " << kind << " call after the start";
}

INSTANTIATE_TEST_SUITE_P(EachCall, FaultInjection, testing::ValuesIn(tracedCalls),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The sample letter twenty times over: an output of more than 20 KB.
std::string longDocument() {
  std::string letter = readFile(sourceFolder + "/examples/letter-kamenicky.602");
  std::string document;
  for (int i = 0; i < 20; ++i) document += letter;
  return document;
}

TEST(ResourceLimits, AFileSizeLimitReachedByTheOutputIsReported) {
  // Two blocks of 512 bytes: the hand-over after the eighth of 128 bytes
  // starts at the limit and fails with EFBIG, where the system would send
  // SIGXFSZ, which ends a process that does not ignore it.
  Conversion run;
  std::string command = "trap - XFSZ; ulimit -f 2; exec \"$0\" \"$@\"";
  std::vector<std::string> arguments = {"-c", command, morvalik};
  arguments.insert(arguments.end(), conversion.begin(), conversion.end());
  // The report goes into a pipe, which no file size limit applies to.
  ProcessResult result = runProgram(
      "/bin/sh", arguments, {}, {.workingFolder = run.folder(), .outputKind = OutputKind::pipe});
  EXPECT_EQ(result.status, EFBIG);
  EXPECT_TRUE(isReport(lastLine(result.output), EFBIG)) << result.output;
  EXPECT_EQ(run.output().size(), 1024u);
}

TEST(ResourceLimits, AFullMediumIsReportedAs101) {
  // A tmpfs of 8 KiB, mounted in a mount namespace of the test's own, takes
  // the output.
  Conversion run(longDocument());
  std::string command =
      "mkdir medium && mount -t tmpfs -o size=8k morvalik-test medium || exit 77; "
      "\"$0\" letter.602 medium/letter.tex table.tab; status=$?; "
      "cp medium/letter.tex written.tex; exit $status";
  ProcessResult result =
      runProgram("/usr/bin/unshare",
                 {"--mount", "--propagation", "private", "/bin/sh", "-c", command, morvalik}, {},
                 {.workingFolder = run.folder()});
  if (result.status == 77 || (result.status == 1 && result.output.empty())) {
    if (inContinuousIntegration()) FAIL() << "mounting a tmpfs in a mount namespace was refused";
    GTEST_SKIP() << "mounting a tmpfs in a mount namespace is refused here";
  }
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(isReport(lastLine(result.output), 101)) << result.output;
  EXPECT_EQ(result.output.find("Hotovo."), std::string::npos);
  EXPECT_EQ(readFile(run.folder() + "/written.tex").size(), 8192u);
}

}  // namespace
