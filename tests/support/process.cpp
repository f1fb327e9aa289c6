/*
 * Starts programs or test code in forked children and hands back the exit status and the bytes
 * written. runProgram opens the descriptors in the parent, forks, and lets startInChild bind them
 * and exec; the parent then closes its copies, drains the output pipe if there is one, waits, and
 * only then reads the capture files. runInChild does the like for a function, without exec. The
 * last two functions poll a process that the test forked itself.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/fixtures.h"

namespace {

// In the child: binds the standard streams and the limits of the setup and
// starts the program; never returns.
[[noreturn]] void startInChild(const std::string& program,
                               const std::vector<std::string>& arguments, int input, int output,
                               int errors, const ProcessSetup& setup) {
  // A negative input means the parent could not open the input file. The child reports that as
  // 127, as it does a failed chdir, setrlimit or execv.
  if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) {
    ::_exit(127);
  }
  if (!setup.workingFolder.empty() && ::chdir(setup.workingFolder.c_str()) != 0) ::_exit(127);
  // An ignored signal stays ignored across execv, so a write at the limit returns an error instead
  // of killing the program. The limit also covers the regular files that capture output and
  // errors.
  if (setup.fileSizeLimit != RLIM_INFINITY) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = setup.fileSizeLimit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  }
  for (const std::string& setting : setup.environment) {
    // Split at the first equals sign, so A=b=c sets A to "b=c"; an inherited value is replaced.
    std::size_t equals = setting.find('=');
    ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

int openForWriting(const std::string& path) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (descriptor < 0) throw std::runtime_error("cannot open " + path);
  return descriptor;
}

int waitFor(pid_t child) {
  int waitStatus = 0;
  // A signal handled by the test can interrupt the wait, which is then simply repeated.
  while (::waitpid(child, &waitStatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return statusOf(waitStatus);
}

}  // namespace

int statusOf(int waitStatus) {
  // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::string_view input, const ProcessSetup& setup) {
  // The fixtures live until this function returns, so their files outlast the program. The child
  // leaves by execv or _exit and never runs their destructors, so only the parent deletes the
  // files.
  FixtureFile inputFile(input);
  int inputEnd = -1;
  if (setup.inputThroughPipe) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // Nobody reads the pipe yet, so input beyond its capacity would block this write for ever; the
    // size is therefore checked before writing.
    if (input.size() > 65536 ||
        ::write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      throw std::runtime_error("the input does not fit into a pipe");
    }
    ::close(ends[1]);
    inputEnd = ends[0];
  } else {
    inputEnd =
        ::open((setup.inputPath.empty() ? inputFile.path() : setup.inputPath).c_str(), O_RDONLY);
  }
  FixtureFile outputFile;
  FixtureFile errorFile;
  // Errors go to a file even when output goes through a pipe, so there is only one pipe to drain.
  int errors = openForWriting(errorFile.path());
  int output = -1;
  int pipeEnds[2] = {-1, -1};
  if (!setup.outputPath.empty()) {
    output = openForWriting(setup.outputPath);
  } else if (setup.outputKind == OutputKind::file) {
    output = openForWriting(outputFile.path());
  } else {
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    output = pipeEnds[1];
  }
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
    startInChild(program, arguments, inputEnd, output, errors, setup);
  }
  // The parent's copy of the pipe's write end must be closed before the loop below: read reports
  // the end only when no write descriptor is left.
  if (inputEnd >= 0) ::close(inputEnd);
  ::close(output);
  ::close(errors);
  ProcessResult result;
  if (pipeEnds[0] >= 0) {
    // The pipe is read while the program runs, so that it never blocks.
    char block[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], block, sizeof block)) > 0;) {
      result.output.append(block, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
  }
  result.status = waitFor(child);
  if (setup.outputPath.empty() && setup.outputKind == OutputKind::file) {
    result.output = outputFile.contents();
  }
  result.errors = errorFile.contents();
  return result;
}

ProcessResult runInChild(const std::function<void()>& body) {
  FixtureFile output;
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int input = ::open("/dev/null", O_RDONLY);
    // Both output streams are duplicates of this one descriptor and share its file offset, so
    // their bytes follow each other instead of overwriting.
    int descriptor = ::open(output.path().c_str(), O_WRONLY | O_TRUNC);
    if (input < 0 || descriptor < 0) ::_exit(250);
    ::dup2(input, 0);
    ::dup2(descriptor, 1);
    ::dup2(descriptor, 2);
    ::close(input);
    ::close(descriptor);
    // The body works on the child's copy of the test's memory: what it changes there is lost, and
    // only the status and the output file reach the parent.
    body();
    ::_exit(0);
  }
  ProcessResult result;
  result.status = waitFor(child);
  result.output = output.contents();
  return result;
}

namespace {

// The scheduling state of a process ('S' while it sleeps), from /proc.
char processState(pid_t process) {
  std::ifstream file("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  std::getline(file, line);
  // The program name stands in parentheses and may itself contain blanks or a parenthesis, so the
  // last one counts: in "42 (a) b) S 1" the state is two bytes after it. A vanished process gives
  // an empty line and '?'.
  std::size_t nameEnd = line.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? '?' : line[nameEnd + 2];
}

}  // namespace

bool waitUntilSleeping(pid_t process, int milliseconds) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The state is checked before the deadline, so even a timeout of 0 looks once.
  while (processState(process) != 'S') {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int waitWithTimeout(pid_t process, int milliseconds) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int waitStatus = 0;
    // WNOHANG makes waitpid return 0 while the process still runs, so the loop can watch the
    // deadline.
    if (::waitpid(process, &waitStatus, WNOHANG) == process) return statusOf(waitStatus);
    std::this_thread::sleep_for(5ms);
  }
  ::kill(process, SIGKILL);
  ::waitpid(process, nullptr, 0);
  // The killed process was reaped, but its status is dropped: a timeout gives -1, not 137.
  return -1;
}
