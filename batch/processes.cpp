#include "batch/processes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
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

using Clock = std::chrono::steady_clock;
// The time limits of the children in the slots, and whether a child was
// killed at its limit. The lock keeps a slot's child, limit and mark
// together between its worker and the watch; the interrupt handler, which
// must not lock, reads only runningChildren.
std::mutex limitsLock;
std::array<Clock::time_point, maxChildSlots> deadlines{};
std::array<bool, maxChildSlots> killedAtLimit{};

// Kills each child that runs past its time limit.
void killOverdueChildren() {
  std::lock_guard lock(limitsLock);
  Clock::time_point now = Clock::now();
  for (std::size_t slot = 0; slot < maxChildSlots; ++slot) {
    pid_t child = runningChildren[slot].load();
    if (child <= 0 || deadlines[slot] == Clock::time_point{} || now < deadlines[slot]) continue;
    ::kill(child, SIGKILL);
    killedAtLimit[slot] = true;
    deadlines[slot] = {};
  }
}

// A thread that looks every tenth of a second, from its first use to the
// end of the program, which stops and joins it: a thread still running at
// the end would keep a leak checker from looking.
class TimeLimitWatch {
 public:
  TimeLimitWatch()
      : thread_([](std::stop_token stop) {
          std::mutex sleeping;
          std::condition_variable_any woken;
          std::unique_lock lock(sleeping);
          while (!stop.stop_requested()) {
            woken.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
            killOverdueChildren();
          }
        }) {}

 private:
  std::jthread thread_;
};

// The slot's child is `child` (0: none), which must end within `seconds`
// (0: no limit); returns whether the child that was there was killed at its
// limit.
bool takeSlot(pid_t child, int seconds) {
  if (seconds > 0) {
    static TimeLimitWatch watch;
  }
  std::lock_guard lock(limitsLock);
  runningChildren[childSlot].store(child);
  deadlines[childSlot] =
      seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point{};
  return std::exchange(killedAtLimit[childSlot], false);
}

void noteInterrupt(int signal) {
  noteInterruptOf(signal);
  for (std::atomic<pid_t>& child : runningChildren) {
    pid_t running = child.load();
    if (running > 0) ::kill(running, SIGTERM);
  }
}

// The environment of the child: ours, with the run's settings in place of
// the ones of the same name.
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

// Waits for the child's end, then frees its slot, then reaps it: until it is
// reaped its number cannot pass to another process, so an interrupt never
// signals a stranger.
void waitFor(pid_t child, ChildResult& result) {
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  result.timedOut = takeSlot(0, 0);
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
  auto code = static_cast<unsigned char>(byte);
  return code < 0x20 || code == 0x7F;
}

// A word with control bytes in $'...', each of them as \ooo, so that the
// line neither steers the terminal it is shown on nor breaks in two.
std::string escapedWord(std::string_view word) {
  std::string text = "$'";
  for (char byte : word) {
    auto code = static_cast<unsigned char>(byte);
    if (byte == '\'' || byte == '\\') {
      text += '\\';
      text += byte;
    } else if (isControl(byte)) {
      text += {'\\', static_cast<char>('0' + (code >> 6)),
               static_cast<char>('0' + ((code >> 3) & 7)), static_cast<char>('0' + (code & 7))};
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
  // Standard error's pipe end, or -1 for /dev/null.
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
  bool ready = null >= 0 && ::dup2(null, 0) == 0 && ::dup2(null, 1) == 1 &&
               ::dup2(start.errors >= 0 ? start.errors : null, 2) == 2 &&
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
pid_t spawn(Start& start, int& startError) {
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

}  // namespace

ChildResult runChild(const ChildRun& run) {
  ChildResult result;
  std::vector<std::string> words{run.program.native()};
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> environment = childEnvironment(run.environment);
  std::vector<char*> argv = pointersTo(words);
  std::vector<char*> envp = pointersTo(environment);
  // O_CLOEXEC: the pipe must not leak into the children other workers start.
  int ends[2] = {-1, -1};
  if (run.captureErrors && ::pipe2(ends, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Start start{run.program.c_str(),
              argv.data(),
              envp.data(),
              run.folder.empty() ? nullptr : run.folder.c_str(),
              ends[1],
              -1,
              0};
  pid_t child = spawn(start, result.startError);
  if (child > 0) {
    // An interrupt noted before the slot was taken did not see this child.
    takeSlot(child, run.timeLimit);
    if (interruptSignal() != 0) ::kill(child, SIGTERM);
  }
  if (run.captureErrors) {
    ::close(ends[1]);
    if (result.startError == 0) readFrom(ends[0], result.errors, maxCapturedErrors, true);
    ::close(ends[0]);
  }
  if (child > 0) waitFor(child, result);
  if (result.startError != 0) result.status = -1;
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
