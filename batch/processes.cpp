// The child processes of a run: the one way the batch starts a program.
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
#include <utility>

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
  // Standard output's new file, or nullptr.
  const char* output;
  // Standard output's pipe end, or -1: the file, or else /dev/null.
  int outputPipe;
  // Standard error's pipe end, or -1 for where standard output goes.
  int errors;
  // A descriptor the child gets at `passedNumber`, or -1.
  int passed;
  int passedNumber;
  // Where the child writes its errno when it cannot start.
  int report;
  pid_t parent;
};

// Every signal at its default handling, none blocked: the run catches
// SIGINT, SIGTERM and SIGHUP, ignores SIGPIPE and SIGXFSZ, and may have been
// started with others ignored; a child must see each as a program alone
// would. SIGKILL, SIGSTOP and the C library's own refuse, which is harmless.
void resetSignals() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Marks the descriptors from `first` to `last` close-on-exec. An old kernel
// that cannot leaves them as they are: every descriptor of the run is opened
// close-on-exec, and this is only the second guard.
void closeAtExec(unsigned first, unsigned last) {
  if (first <= last) ::close_range(first, last, CLOSE_RANGE_CLOEXEC);
}

// Every descriptor above 2 but the passed one closes at the exec, whatever
// the run opened it with: a child sees no folder or file of the archive.
// The passed one stays open across it (dup2 clears the flag; a descriptor
// that is already at its number gets it cleared).
bool placePassed(const Start& start) {
  if (start.passed >= 0) {
    bool placed = start.passed == start.passedNumber
                      ? ::fcntl(start.passed, F_SETFD, 0) == 0
                      : ::dup2(start.passed, start.passedNumber) == start.passedNumber;
    if (!placed) return false;
  }
  auto kept = static_cast<unsigned>(start.passed >= 0 ? start.passedNumber : 2);
  if (kept <= 2) {
    closeAtExec(3, ~0U);
  } else {
    closeAtExec(3, kept - 1);
    closeAtExec(kept + 1, ~0U);
  }
  return true;
}

// Standard input from /dev/null, standard output into the pipe, the file or
// /dev/null, standard error into its pipe or where standard output goes.
// What is opened here closes at the exec, but for its copies at 0 to 2.
bool placeStandardStreams(const Start& start) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int output = start.outputPipe;
  if (output < 0) {
    output = start.output == nullptr
                 ? null
                 : ::open(start.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  return null >= 0 && output >= 0 && ::dup2(null, 0) == 0 && ::dup2(output, 1) == 1 &&
         ::dup2(start.errors >= 0 ? start.errors : 1, 2) == 2;
}

// In the child, up to its exec. A child whose parent thread is gone (killed
// with SIGKILL) is killed too, so that no orphan goes on filling the
// temporary folder.
[[noreturn]] void startChild(const Start& start) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start.parent) ::_exit(127);
  resetSignals();
  bool ready = placeStandardStreams(start) && placePassed(start) &&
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

// The ends of the pipes a child writes into: [0] read here, [1] its.
struct Pipes {
  int errors[2] = {-1, -1};
  int output[2] = {-1, -1};
  ~Pipes() {
    for (int end : {errors[0], errors[1], output[0], output[1]}) {
      if (end >= 0) ::close(end);
    }
  }
  // 0, or the system's error number. O_CLOEXEC: a pipe must not leak into
  // the children other workers start.
  int open(const ChildRun& run) {
    if (run.captureErrors && ::pipe2(errors, O_CLOEXEC) != 0) return errno;
    if (run.captureOutput && ::pipe2(output, O_CLOEXEC) != 0) return errno;
    return 0;
  }
  // Closes the child's ends, once it has them.
  void closeTheirs() {
    for (int* end : {&errors[1], &output[1]}) {
      if (*end >= 0) ::close(*end);
      *end = -1;
    }
  }
};

// Starts the program; 0, or the system's error number. A child that could
// not start is reaped here.
int spawn(const ChildRun& run, const Pipes& pipes, pid_t& child) {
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
              pipes.output[1],
              pipes.errors[1],
              run.passedDescriptor,
              run.passedNumber,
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
bool readAvailable(int pipe, std::string& text) {
  char block[4096];
  ssize_t got = readSome(pipe, block);
  if (got <= 0) return false;
  std::size_t room = maxCapturedErrors - std::min(maxCapturedErrors, text.size());
  text.append(block, std::min(room, static_cast<std::size_t>(got)));
  return true;
}

// Reads the child's standard error and output until the child ends, killing
// it when its time limit runs out. A child of the child may keep a pipe
// open: once the child ended, only what is there is read. Without a process
// descriptor (an old kernel) the pipes' ends stand for the child's.
void supervise(pid_t child, const Pipes& pipes, std::chrono::seconds limit, ChildResult& result) {
  int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit.count() > 0 && process >= 0) deadline = std::chrono::steady_clock::now() + limit;
  pollfd watched[3] = {
      {process, POLLIN, 0}, {pipes.errors[0], POLLIN, 0}, {pipes.output[0], POLLIN, 0}};
  std::string* texts[3] = {nullptr, &result.errors, &result.output};
  bool ended = false;
  while (!ended && (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0)) {
    int ready = ::poll(watched, 3, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      ::kill(child, SIGKILL);
      result.timedOut = true;
      deadline.reset();
      continue;
    }
    for (int i = 1; i < 3; ++i) {
      if (watched[i].revents != 0 && !readAvailable(watched[i].fd, *texts[i])) watched[i].fd = -1;
    }
    ended = watched[0].revents != 0;
  }
  for (int i = 1; i < 3; ++i) {
    if (ended && watched[i].fd >= 0 && ::fcntl(watched[i].fd, F_SETFL, O_NONBLOCK) == 0) {
      while (readAvailable(watched[i].fd, *texts[i])) {
      }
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
  Pipes pipes;
  result.startError = pipes.open(run);
  if (result.startError != 0) return result;
  pid_t child = -1;
  result.startError = spawn(run, pipes, child);
  if (result.startError != 0) return result;
  // An interrupt noted before the slot was taken did not see this child.
  runningChildren[childSlot].store(child);
  if (interruptSignal() != 0) ::kill(child, SIGTERM);
  pipes.closeTheirs();
  supervise(child, pipes, run.timeLimit, result);
  waitFor(child, result);
  return result;
}

StartedChild::StartedChild(const ChildRun& run) {
  startError_ = spawn(run, Pipes{}, pid_);
}

StartedChild::~StartedChild() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  wait();
}

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), startError_(other.startError_) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
    pid_ = std::exchange(other.pid_, -1);
    startError_ = other.startError_;
  }
  return *this;
}

int StartedChild::wait() {
  if (pid_ <= 0) return -1;
  int status = -1;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  pid_ = -1;
  return status;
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
