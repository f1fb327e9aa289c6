// The child processes of a run (morvalik and TeX): starting one, waiting for
// its end, and ending the running ones when the run is interrupted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The most children running at once: one for each worker thread.
inline constexpr std::size_t maxChildSlots = 1024;

struct ChildRun {
  fs::path program;
  // The words after the program name.
  std::vector<std::string> arguments;
  // Empty: the current folder.
  fs::path folder;
  // NAME=VALUE settings that replace or join the environment.
  std::vector<std::string> environment;
  // True: standard error goes into a pipe that is read whole; false: to
  // /dev/null. Standard input is /dev/null, and so is standard output unless
  // outputFile names a file: a child is judged by its exit status and its
  // standard error, never by its console.
  bool captureErrors = false;
  // Longer than this, and the child is killed; 0: no limit.
  std::chrono::seconds timeLimit{0};
  // Not empty: standard output goes into this new file instead.
  fs::path outputFile = {};
};

struct ChildResult {
  // The exit status; -1 when a signal ended the child, or when it did not
  // start (startError then says why).
  int status = -1;
  int signal = 0;
  int startError = 0;
  // The time limit ran out: the child was killed (signal is SIGKILL).
  bool timedOut = false;
  // What it wrote on standard error, up to maxCapturedErrors bytes.
  std::string errors;
};

inline constexpr std::size_t maxCapturedErrors = 64 * 1024;

// The environment of this process with the settings (NAME=VALUE) in place
// of the ones of the same names.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings);

// The words as the C strings of an argument or environment list, ending in
// a null pointer; they point into `words`.
std::vector<char*> pointersTo(std::vector<std::string>& words);

// Starts the program (never through a shell), with the default handling of
// the signals that end a program, and waits for it to end or for its time
// limit, reading its standard error meanwhile. The child is killed when the
// run ends without waiting for it (by SIGKILL too). While it runs, it
// stands in the slot of the calling thread, where an interrupt finds it.
ChildResult runChild(const ChildRun& run);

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
