// Programs run as processes, for the tests of whole programs and of what a
// process does at its end: exit statuses, standard output and error, signals.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The exit status of a waited-for process, or 128 + the signal that ended it.
int statusOf(int waitStatus);

struct ProcessResult {
  int status = -1;
  // What the process wrote to its standard output and to its standard error.
  std::string output;
  std::string errors;
};

enum class OutputKind { pipe, file };

struct ProcessSetup {
  // The folder the program runs in; empty for the test's own.
  std::string workingFolder = {};
  // Standard input: this file (such as /dev/null); when empty, the input
  // bytes, through a regular file or (with `inputThroughPipe`) a pipe that
  // holds them and is then closed.
  std::string inputPath = {};
  bool inputThroughPipe = false;
  // Standard output: captured through a regular file or a pipe that is read
  // while the program runs, or bound to `outputPath` (such as /dev/full),
  // when that is set, and then not captured.
  OutputKind outputKind = OutputKind::file;
  std::string outputPath = {};
  // A limit on the size of the files the program writes; a write past it
  // then falls short or fails (SIGXFSZ is ignored).
  rlim_t fileSizeLimit = RLIM_INFINITY;
  // Settings added to the environment, as NAME=VALUE.
  std::vector<std::string> environment = {};
};

// Runs the program with the arguments (the program name is added) and waits
// for its end.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::string_view input = {}, const ProcessSetup& setup = {});

// Runs `body` in a forked child whose standard input is the null device and
// whose standard output and error both go to one regular file; the child ends
// with 0 when `body` returns. The result's output is what the file holds.
ProcessResult runInChild(const std::function<void()>& body);

// Waits at most `milliseconds` until the process sleeps (waits for a read,
// a write or a signal); whether it did.
bool waitUntilSleeping(pid_t process, int milliseconds);

// Waits at most `milliseconds` for the process to end; its status, or -1
// (the process is then killed and waited for).
int waitWithTimeout(pid_t process, int milliseconds);
