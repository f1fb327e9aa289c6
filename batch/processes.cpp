#include "batch/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "batch/file_access.h"

extern char** environ;

namespace {

// Written by the handler and read by every thread: lock-free atomics are safe
// in both places.
std::atomic<int> notedInterrupt = 0;
// The children running now, one slot for each worker thread; 0 is free.
std::array<std::atomic<pid_t>, maxChildSlots> runningChildren{};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
thread_local std::size_t childSlot = 0;

void noteInterrupt(int signal) {
  noteInterruptOf(signal);
  for (std::atomic<pid_t>& child : runningChildren) {
    pid_t running = child.load();
    if (running > 0) ::kill(running, SIGTERM);
  }
}

// Waits for the child's end, then frees its slot, then reaps it: until it is
// reaped its number cannot pass to another process, so an interrupt never
// signals a stranger.
void waitFor(pid_t child, ChildResult& result) {
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  runningChildren[childSlot].store(0);
  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
}

bool needsQuotes(std::string_view word) {
  if (word.empty()) return true;
  for (char byte : word) {
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') || std::strchr("-_./=:,+@%", byte) != nullptr;
    if (!plain) return true;
  }
  return false;
}

bool isControl(char byte) {
  return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
}

// A word with control bytes in the $'...' form of bash and zsh, each such
// byte as \ooo: a command shown stays one line and shows what it runs.
std::string escapedWord(std::string_view word) {
  std::string text = "$'";
  for (char byte : word) {
    auto code = static_cast<unsigned char>(byte);
    if (byte == '\'' || byte == '\\') {
      text += '\\';
      text += byte;
    } else if (isControl(byte)) {
      text +=
          {'\\', char('0' + (code >> 6)), char('0' + ((code >> 3) & 7)), char('0' + (code & 7))};
    } else {
      text += byte;
    }
  }
  return text + "'";
}

std::string shellWord(std::string_view word) {
  if (!needsQuotes(word)) return std::string(word);
  if (std::any_of(word.begin(), word.end(), isControl)) return escapedWord(word);
  std::string text = "'";
  for (char byte : word) text += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return text + "'";
}

// What a child is started with, made before vfork: until its exec the child
// shares the run's memory, so it may only make async-signal-safe calls and
// must change nothing but its own descriptors, signals and folder.
struct Start {
  const char* program;
  char** argv;
  char** envp;
  const char* folder;
  // Standard output's new file, or nullptr for /dev/null.
  const char* output;
  // Standard error's pipe end, or -1 for where standard output goes.
  int errors;
  // Where the child writes its errno when it cannot start.
  int report;
  pid_t parent;
};

// In the child, up to its exec. A child whose parent is gone (killed
// with SIGKILL) is killed too, so that no orphan goes on filling the
// temporary folder. The signals the run handles or ignores get their
// defaults back, and standard input and output are /dev/null: a child is
// judged by its exit status and standard error, never by its console.
[[noreturn]] void startChild(const Start& start) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(127);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    ::sigaction(signal, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDWR);
  int output =
      start.output == nullptr ? null : ::open(start.output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool ready = null >= 0 && output >= 0 && ::dup2(null, 0) == 0 && ::dup2(output, 1) == 1 &&
               ::dup2(start.errors >= 0 ? start.errors : 1, 2) == 2 &&
               (start.folder == nullptr || ::chdir(start.folder) == 0);
  if (ready) ::execve(start.program, start.argv, start.envp);
  int error = errno;
  ssize_t ignored = ::write(start.report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Starts the child through vfork, with every signal blocked over it, so that
// no handler of the run runs in the child. vfork copies nothing and lets this
// thread go on at the exec: a fork would copy the page tables of a run with
// many threads, and each of its later writes would fault (96 text documents
// with -j8 took 0.08 s instead of 0.03 s). The child's number, or -1;
// `startError` gets the errno of a child that could not start.
pid_t startThrough(Start& start, int& startError) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    startError = errno;
    return -1;
  }
  start.report = report[1];
  start.parent = ::getpid();
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t child = ::vfork();
  if (child == 0) startChild(start);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (child < 0) startError = forkError;
  // The report's end closes at the exec: nothing read means it started.
  if (child > 0 && readSome(report[0], std::span(reinterpret_cast<char*>(&startError),
                                                 sizeof startError)) != sizeof startError) {
    startError = 0;
  }
  ::close(report[0]);
  return child;
}

// Starts the program; 0, or the system's error number. A child that could
// not start is reaped here.
int spawn(const ChildRun& run, int pipeEnd, pid_t& child) {
  std::vector<std::string> words{run.program.native()};
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> environment = childEnvironment(run.environment);
  std::vector<char*> argv = pointersTo(words);
  std::vector<char*> envp = pointersTo(environment);
  Start start{run.program.c_str(),
              argv.data(),
              envp.data(),
              run.folder.empty() ? nullptr : run.folder.c_str(),
              run.outputFile.empty() ? nullptr : run.outputFile.c_str(),
              pipeEnd,
              -1,
              0};
  int error = 0;
  child = startThrough(start, error);
  if (child > 0 && error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
  }
  return error;
}

// Milliseconds until the deadline for poll, at least 0; -1 without one.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Appends what the pipe holds now; false at its end.
bool readAvailable(int pipe, std::string& errors) {
  char block[4096];
  ssize_t got = readSome(pipe, block);
  if (got <= 0) return false;
  std::size_t room = maxCapturedErrors - std::min(maxCapturedErrors, errors.size());
  errors.append(block, std::min(room, static_cast<std::size_t>(got)));
  return true;
}

// Reads the child's standard error until the child ends, killing it when
// its time limit runs out. A child of the child may keep the pipe open:
// once the child ended, only what is there is read. Without a process
// descriptor (an old kernel) the pipe's end stands for the child's.
void supervise(pid_t child, int pipe, std::chrono::seconds limit, ChildResult& result) {
  int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit.count() > 0 && process >= 0) deadline = std::chrono::steady_clock::now() + limit;
  pollfd watched[2] = {{process, POLLIN, 0}, {pipe, POLLIN, 0}};
  while (watched[0].fd >= 0 || watched[1].fd >= 0) {
    int ready = ::poll(watched, 2, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      ::kill(child, SIGKILL);
      result.timedOut = true;
      deadline.reset();
      continue;
    }
    if (watched[1].revents != 0 && !readAvailable(pipe, result.errors)) watched[1].fd = -1;
    if (watched[0].revents != 0) break;
  }
  if (watched[0].fd >= 0 && watched[1].fd >= 0 && ::fcntl(pipe, F_SETFL, O_NONBLOCK) == 0) {
    while (readAvailable(pipe, result.errors)) {
    }
  }
  if (process >= 0) ::close(process);
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view current = *entry;
    std::string_view name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const std::string& setting : settings) replaced |= setting.starts_with(name);
    if (!replaced) environment.emplace_back(current);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

ChildResult runChild(const ChildRun& run) {
  ChildResult result;
  // O_CLOEXEC: the pipe must not leak into the children other workers start.
  int ends[2] = {-1, -1};
  if (run.captureErrors && ::pipe2(ends, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  pid_t child = -1;
  result.startError = spawn(run, ends[1], child);
  if (result.startError == 0) {
    // An interrupt noted before the slot was taken did not see this child.
    runningChildren[childSlot].store(child);
    if (interruptSignal() != 0) ::kill(child, SIGTERM);
  }
  if (ends[1] >= 0) ::close(ends[1]);
  if (result.startError == 0) supervise(child, ends[0], run.timeLimit, result);
  if (ends[0] >= 0) ::close(ends[0]);
  if (result.startError == 0) waitFor(child, result);
  return result;
}

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int interruptSignal() {
  return notedInterrupt.load();
}

void noteInterruptOf(int signal) {
  int none = 0;
  notedInterrupt.compare_exchange_strong(none, signal);
}

void useChildSlot(std::size_t slot) {
  childSlot = slot;
}

std::string shellCommand(const ChildRun& run) {
  std::string command;
  if (!run.folder.empty()) command = "cd " + shellWord(run.folder.native()) + " && ";
  for (const std::string& setting : run.environment) command += shellWord(setting) + " ";
  command += shellWord(run.program.native());
  for (const std::string& word : run.arguments) {
    command += ' ';
    command += shellWord(word);
  }
  return command;
}
