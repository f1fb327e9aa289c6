#include "batch/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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

// Standard input and output from and to /dev/null; standard error into the
// pipe (when `pipeEnd` is one) or to /dev/null; the run's folder.
void prepareFiles(posix_spawn_file_actions_t& actions, const ChildRun& run, int pipeEnd) {
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (run.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, run.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (pipeEnd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeEnd, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!run.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
}

// The run handles the signals that end a program itself; its children must
// end on them as any program does, with none of them blocked.
void prepareSignals(posix_spawnattr_t& attributes) {
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    sigaddset(&signals, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts the program; 0, or the system's error number.
int spawn(const ChildRun& run, int pipeEnd, pid_t& child) {
  std::vector<std::string> words{run.program.native()};
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> environment = childEnvironment(run.environment);
  std::vector<char*> argv = pointersTo(words);
  std::vector<char*> envp = pointersTo(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  prepareFiles(actions, run, pipeEnd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  prepareSignals(attributes);
  int error =
      ::posix_spawn(&child, run.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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
