// A program run on a pseudo-terminal, for the tests of console behaviour:
// prompts that must be on the screen before the answer is read, Enter as the
// terminal delivers it, and Ctrl-C typed on the keyboard.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The terminal keeps its default input handling (line editing, CR typed as
// LF, Ctrl-C raising SIGINT, echo), while output post-processing is off, so
// the screen holds exactly the bytes the program wrote (and the echo).
class TerminalSession {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout defaultTimeout{10000};

  // Starts the program with the arguments (the program name is added) and
  // the terminal as its standard input, output and error.
  TerminalSession(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& workingFolder = {});
  // Kills the program if it still runs.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Types the keys on the terminal's keyboard.
  void type(std::string_view keys);
  // Types Ctrl-C, which the terminal turns into SIGINT for the program.
  void interrupt() { type("\x03"); }

  // Reads the screen until `text` has appeared on it; false after the timeout
  // or when the program closed the terminal without showing it.
  bool waitFor(std::string_view text, Timeout timeout = defaultTimeout);

  // Waits for the program to end, collecting what it still shows. Returns
  // its exit status, 128 + the signal when a signal ended it, or -1 after
  // the timeout (the program is then killed).
  int waitForExit(Timeout timeout = defaultTimeout);

  // Everything that appeared on the screen so far.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what the terminal holds, waiting at most `wait`; false once the
  // program's side of the terminal is closed.
  bool readScreen(Timeout wait);

  pid_t child_ = -1;
  int master_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string screen_;
};
