// The child processes of a run (morvalik, TeX, the TeX servers and the tools
// they need): the one way of starting each, waiting for its end, and ending
// the running ones when the run is interrupted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The most children running at once: one for each worker thread.
inline constexpr std::size_t maxChildSlots = 1024;

struct ChildRun {
  std::filesystem::path program;
  // The words after the program name.
  std::vector<std::string> arguments;
  // Empty: the current folder.
  std::filesystem::path folder = {};
  // NAME=VALUE settings that replace or join the environment.
  std::vector<std::string> environment = {};
  // True: standard error goes into a pipe that is read whole; false: where
  // standard output goes. Standard input is /dev/null, and so is standard
  // output unless outputFile names a file or captureOutput is set: a child
  // is judged by its exit status and its standard error, never by its
  // console.
  bool captureErrors = false;
  // Longer than this, and the child is killed; 0: no limit.
  std::chrono::seconds timeLimit{0};
  // Not empty: standard output goes into this new file (mode 0600) instead.
  std::filesystem::path outputFile = {};
  // True: standard output goes into a pipe that is read whole (a short text
  // such as a tool's answer).
  bool captureOutput = false;
  // Not -1: this descriptor of the run is the child's descriptor
  // `passedNumber` (1 puts standard output there, standard error staying
  // where it would go otherwise). The child holds no other descriptor of the
  // run: every other one above 2 is closed at its exec.
  int passedDescriptor = -1;
  int passedNumber = -1;
};

struct ChildResult {
  // The exit status; -1 when a signal ended the child, or when it did not
  // start (startError then says why).
  int status = -1;
  int signal = 0;
  int startError = 0;
  // The time limit ran out: the child was killed (signal is SIGKILL).
  bool timedOut = false;
  // What it wrote on standard error, and on standard output when that was
  // captured, up to maxCapturedErrors bytes each.
  std::string errors;
  std::string output;
};

inline constexpr std::size_t maxCapturedErrors = 64 * 1024;

// The environment of this process with the settings (NAME=VALUE) in place
// of the ones of the same names.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings);

// The words as the C strings of an argument or environment list, ending in
// a null pointer; they point into `words`.
std::vector<char*> pointersTo(std::vector<std::string>& words);

// Starts the program (never through a shell), with the default handling of
// every signal, none blocked, standard input from /dev/null and descriptors
// 0 to 2 only (and the passed one), and waits for it to end or for its time
// limit, reading its standard error meanwhile. The child is killed when the
// run ends without waiting for it (by SIGKILL too). While it runs, it
// stands in the slot of the calling thread, where an interrupt finds it.
ChildResult runChild(const ChildRun& run);

// A child started the same way that runs on while its starter goes on (a
// TeX server). It has no time limit and stands in no slot, and captures
// nothing; it is killed (SIGKILL) when the thread that started it ends, and
// by the destructor when it was not waited for. A thread that starts one
// must live as long as the child is used.
class StartedChild {
 public:
  StartedChild() = default;
  explicit StartedChild(const ChildRun& run);
  ~StartedChild();
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&& other) noexcept;

  // The process number, or -1 when it did not start (startError says why)
  // or was waited for.
  pid_t pid() const { return pid_; }
  int startError() const { return startError_; }
  // Waits for its end; the status as waitpid gives it, or -1 when there is
  // no child.
  int wait();

 private:
  pid_t pid_ = -1;
  int startError_ = 0;
};

// From now on SIGINT, SIGTERM and SIGHUP are noted instead of ending the
// program, and each ends the children running at the time with SIGTERM: a
// signal sent to this program alone would not reach them.
void catchInterrupts();

// The signal of the first interrupt noted, or 0.
int interruptSignal();

// Notes an interrupt seen in the end of a child: the terminal's SIGINT may
// end a child before the handler has run in this program.
void noteInterruptOf(int signal);

// The calling thread's children take the slot, one of maxChildSlots; each worker
// thread takes one of its own.
void useChildSlot(std::size_t slot);

// The command as a shell would read it: each word quoted where it needs it.
std::string shellCommand(const ChildRun& run);
