#include "batch/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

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

std::string shellWord(std::string_view word) {
  if (!needsQuotes(word)) return std::string(word);
  std::string text = "'";
  for (char byte : word) text += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return text + "'";
}

// Standard input and output from and to /dev/null; standard error into the
// pipe (when `pipeEnd` is one) or to /dev/null; the run's folder.
void prepareFiles(posix_spawn_file_actions_t& actions, const ChildRun& run, int pipeEnd) {
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  prepareFiles(actions, run, ends[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  prepareSignals(attributes);
  pid_t child = -1;
  result.startError =
      ::posix_spawn(&child, run.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result.startError == 0) {
    // An interrupt noted before the slot was taken did not see this child.
    runningChildren[childSlot].store(child);
    if (interruptSignal() != 0) ::kill(child, SIGTERM);
  }
  if (run.captureErrors) {
    ::close(ends[1]);
    if (result.startError == 0) readFrom(ends[0], result.errors, maxCapturedErrors, true);
    ::close(ends[0]);
  }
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
