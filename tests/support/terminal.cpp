/*
 * Plays the keyboard and screen for a program on a pseudo-terminal: keys are written to the master
 * side, and what comes back is collected in one growing string. Only readScreen extends that
 * string; waitFor searches all of it, while takeScreen and showsMore start at taken_, the count of
 * bytes already handed out. TerminalSession forks a program onto the slave side and gives up its
 * own slave descriptor, so that the program's closing shows on the master.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as waiting without limit. Less than a
// whole millisecond counts as 0.
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PseudoTerminal::PseudoTerminal(bool raw) : raw_(raw) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  char name[256];
  if (::ttyname_r(slave_, name, sizeof name) != 0) throw std::runtime_error("ttyname_r failed");
  name_ = name;
  termios settings;
  ::tcgetattr(slave_, &settings);
  if (raw) ::cfmakeraw(&settings);
  // Cleared for a terminal that is not raw too; otherwise a written LF could reach the screen as
  // CR LF.
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave_, TCSANOW, &settings);
}

PseudoTerminal::~PseudoTerminal() {
  releaseSlave();
  ::close(master_);
}

void PseudoTerminal::releaseSlave() {
  if (slave_ >= 0) ::close(slave_);
  // The -1 lets the destructor call this again without a second close, and tells type() that it
  // can no longer query the slave.
  slave_ = -1;
}

void PseudoTerminal::type(std::string_view keys) {
  std::size_t count = keys.size();
  while (!keys.empty()) {
    ssize_t written = ::write(master_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::runtime_error("cannot type on the terminal");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
  // FIONREAD counts all unread bytes, including keys typed earlier. After 100 tries of 5 ms, about
  // half a second, the function returns without an error.
  for (int tries = 0; raw_ && slave_ >= 0 && tries < 100; ++tries) {
    int queued = 0;
    if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= static_cast<int>(count)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PseudoTerminal::readScreen(Timeout wait) {
  struct pollfd ready;
  ready.fd = master_;
  ready.events = POLLIN;
  int count = ::poll(&ready, 1, static_cast<int>(wait.count()));
  // True means only that the terminal is not known to be closed: an interrupted wait and a timeout
  // return it too. Callers compare the screen's size to learn whether bytes arrived.
  if (count < 0) return errno == EINTR;
  if (count == 0) return true;
  char block[4096];
  ssize_t got = ::read(master_, block, sizeof block);
  if (got < 0 && errno == EINTR) return true;
  // Once the slave side is closed everywhere, the master reads EIO.
  if (got <= 0) return false;
  screen_.append(block, static_cast<std::size_t>(got));
  return true;
}

bool PseudoTerminal::waitFor(std::string_view text, Timeout timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // The search covers the whole screen, so text shown before this call, or already taken, counts
  // as well.
  while (screen_.find(text) == std::string::npos) {
    int left = millisecondsLeft(deadline);
    if (left == 0 || !readScreen(Timeout(left))) return screen_.find(text) != std::string::npos;
  }
  return true;
}

std::string PseudoTerminal::takeScreen(std::size_t count) {
  // With 6 bytes taken and a count of 4, it reads until the screen holds 10. A round that adds
  // nothing ends the wait.
  while (screen_.size() < taken_ + count) {
    std::size_t before = screen_.size();
    if (!readScreen(Timeout(1000)) || screen_.size() == before) break;
  }
  std::string taken = screen_.substr(taken_, count);
  // Advances by what was really returned, so bytes that arrive late go to the next call.
  taken_ += taken.size();
  return taken;
}

bool PseudoTerminal::showsMore(Timeout wait) {
  // Looks without taking: taken_ stays, and a later takeScreen still returns these bytes.
  if (screen_.size() > taken_) return true;
  readScreen(wait);
  return screen_.size() > taken_;
}

TerminalSession::TerminalSession(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingFolder,
                                 const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // A new session whose controlling terminal is the slave side, bound to
    // the three standard streams.
    if (::login_tty(terminal_.slave()) != 0) ::_exit(127);
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(127);
    ::setenv("LC_ALL", "C", 1);
    // Applied after LC_ALL, so that a setting for LC_ALL replaces the "C".
    for (const std::string& setting : environment) {
      std::size_t equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  terminal_.releaseSlave();
}

TerminalSession::~TerminalSession() {
  // A child already reaped must not be signalled, since the system may have given its number to
  // another process.
  if (!exited_ && child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

int TerminalSession::waitForExit(Timeout timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // The screen is drained until the program's side closes, so that nothing
  // it wrote last is missed and it never blocks on a full terminal.
  while (millisecondsLeft(deadline) > 0 &&
         terminal_.readScreen(Timeout(millisecondsLeft(deadline)))) {
  }
  while (!exited_) {
    int waitStatus = 0;
    // The screen can close shortly before the process ends, so its end is polled separately. A
    // later call finds exited_ set and returns the stored status.
    if (::waitpid(child_, &waitStatus, WNOHANG) == child_) {
      exited_ = true;
      status_ = statusOf(waitStatus);
      break;
    }
    // The program is left running here; the destructor kills it, and until then waiting again is
    // possible.
    if (millisecondsLeft(deadline) == 0) return -1;
    ::poll(nullptr, 0, 10);
  }
  return status_;
}
