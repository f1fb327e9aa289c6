#include "tests/support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TerminalSession::TerminalSession(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingFolder) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  child_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (child_ < 0) throw std::runtime_error("forkpty failed");
  if (child_ == 0) {
    // Output post-processing would turn every LF into CR LF on the screen;
    // it is switched off before the program can write anything.
    struct termios settings;
    if (::tcgetattr(0, &settings) != 0) ::_exit(127);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(0, TCSANOW, &settings) != 0) ::_exit(127);
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

TerminalSession::~TerminalSession() {
  if (!exited_ && child_ > 0) {
    ::kill(child_, SIGKILL);
    int waitStatus = 0;
    ::waitpid(child_, &waitStatus, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalSession::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t written = ::write(master_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::runtime_error("cannot type on the terminal");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool TerminalSession::readScreen(Timeout wait) {
  struct pollfd ready;
  ready.fd = master_;
  ready.events = POLLIN;
  int count = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (count < 0) return errno == EINTR;
  if (count == 0) return true;
  char block[4096];
  ssize_t got = ::read(master_, block, sizeof block);
  if (got < 0 && errno == EINTR) return true;
  // Once the program's side is closed, the master reads EIO.
  if (got <= 0) return false;
  screen_.append(block, static_cast<std::size_t>(got));
  return true;
}

bool TerminalSession::waitFor(std::string_view text, Timeout timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (screen_.find(text) == std::string::npos) {
    int left = millisecondsLeft(deadline);
    if (left == 0 || !readScreen(Timeout(left))) return screen_.find(text) != std::string::npos;
  }
  return true;
}

int TerminalSession::waitForExit(Timeout timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // The screen is drained until the program's side closes, so that nothing
  // it wrote last is missed and it never blocks on a full terminal.
  while (millisecondsLeft(deadline) > 0 && readScreen(Timeout(millisecondsLeft(deadline)))) {
  }
  while (!exited_) {
    int waitStatus = 0;
    if (::waitpid(child_, &waitStatus, WNOHANG) == child_) {
      exited_ = true;
      status_ = statusOf(waitStatus);
      break;
    }
    if (millisecondsLeft(deadline) == 0) return -1;
    ::poll(nullptr, 0, 10);
  }
  return status_;
}
