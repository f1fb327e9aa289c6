// The child processes of a run (morvalik and TeX), the private folder each
// document is worked on in, and moving finished outputs into place. Internal
// to the batch library: its entry point is runBatch in batch/batch.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "batch/batch.h"

struct ChildRun {
  fs::path program;
  // The words after the program name.
  std::vector<std::string> arguments;
  // Empty: the current folder.
  fs::path folder;
  // NAME=VALUE settings that replace or join the environment.
  std::vector<std::string> environment;
  // True: standard output and error go into a pipe that is read whole;
  // false: to /dev/null. Standard input is always /dev/null.
  bool captureOutput = false;
};

struct ChildResult {
  // The exit status; -1 when a signal ended the child, or when it did not
  // start (startError then says why).
  int status = -1;
  int signal = 0;
  int startError = 0;
  // What it wrote, up to maxCapturedOutput bytes.
  std::string output;
};

inline constexpr std::size_t maxCapturedOutput = 64 * 1024;

// Starts the program (never through a shell), with the default handling of
// the signals that end a program, and waits for it to end. While it runs, it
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

// The calling thread's children take the slot, one of maxJobs; each worker
// thread takes one of its own.
void useChildSlot(std::size_t slot);

// The command as a shell would read it: each word quoted where it needs it.
std::string shellCommand(const ChildRun& run);

// A folder of its own under TMPDIR (or /tmp), removed with what it holds
// when the object goes.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // 0 when the folder exists, otherwise the system's error number.
  int error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int error_ = 0;
};

// Puts the finished file `from` in place at `to`, creating the folders above
// `to`: renamed when both are on one file system, otherwise copied to a
// hidden name beside `to` and renamed, so that `to` never holds half a file.
// `fileMode` is given to a copy. Returns 0, or the system's error number.
int installFile(const fs::path& from, const fs::path& to, mode_t fileMode);
