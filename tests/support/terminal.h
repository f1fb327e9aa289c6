// Pseudo-terminals for the tests of console behaviour: prompts that must be
// on the screen before the answer is read, Enter as the terminal delivers it,
// Ctrl-C typed on the keyboard, and the character set a terminal reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

using Timeout = std::chrono::milliseconds;

// A terminal pair: a program uses the slave side (by name or as its standard
// streams), the test types and watches the screen on the master side. The
// slave keeps its default input handling (line editing, CR typed as LF,
// Ctrl-C raising SIGINT, echo) unless it is raw; output post-processing is
// off, so the screen holds exactly the bytes the program wrote (and the echo).
class PseudoTerminal {
 public:
  explicit PseudoTerminal(bool raw = false);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The slave side's file name, and its descriptor in this process.
  const std::string& name() const { return name_; }
  int slave() const { return slave_; }
  // Closes this process's descriptor of the slave side, once a child holds it,
  // so that the master sees the end when the child closes it.
  void releaseSlave();

  // Types the keys. On a raw terminal it waits (briefly) until the slave
  // side has them all, so that a reader gets them in the blocks it asks for.
  void type(std::string_view keys);

  // Reads what the screen shows, waiting at most `wait`; false once the
  // slave side is closed everywhere.
  bool readScreen(Timeout wait);
  // Everything that appeared on the screen so far.
  const std::string& screen() const { return screen_; }
  // Reads the screen until `text` has appeared on it; false after the
  // timeout or when the slave side was closed without showing it.
  bool waitFor(std::string_view text, Timeout timeout);
  // The next `count` bytes of the screen after those taken before, waiting
  // at most a second for each block; fewer when no more arrive.
  std::string takeScreen(std::size_t count);
  // Whether the screen shows bytes beyond those taken, within `wait`.
  bool showsMore(Timeout wait);

 private:
  bool raw_;
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::string screen_;
  std::size_t taken_ = 0;
};

// A program run on a pseudo-terminal as its standard input, output and
// error, and as its controlling terminal.
class TerminalSession {
 public:
  static constexpr Timeout defaultTimeout{10000};

  // Starts the program with the arguments (the program name is added) in
  // the folder, with the settings (NAME=VALUE) added to its environment. The
  // locale is "C" unless a setting names another.
  TerminalSession(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& workingFolder = {},
                  const std::vector<std::string>& environment = {});
  // Kills the program if it still runs.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(std::string_view keys) { terminal_.type(keys); }
  // Types Ctrl-C, which the terminal turns into SIGINT for the program.
  void interrupt() { type("\x03"); }
  bool waitFor(std::string_view text, Timeout timeout = defaultTimeout) {
    return terminal_.waitFor(text, timeout);
  }
  const std::string& screen() const { return terminal_.screen(); }

  // Waits for the program to end, collecting what it still shows. Returns
  // its exit status, 128 + the signal when a signal ended it, or -1 after
  // the timeout (the program is then killed).
  int waitForExit(Timeout timeout = defaultTimeout);

 private:
  PseudoTerminal terminal_;
  pid_t child_ = -1;
  bool exited_ = false;
  int status_ = -1;
};
