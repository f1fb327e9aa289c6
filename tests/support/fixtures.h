// Fixtures shared by the tests: temporary files, byte dumps and programs run
// as processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "textstream/textstream.h"

// A temporary file holding the given bytes, removed at scope end.
class FixtureFile {
 public:
  explicit FixtureFile(std::string_view bytes = {});
  ~FixtureFile();
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;

  const std::string& path() const { return path_; }
  ByteView name() const { return asBytes(path_); }
  std::string contents() const;

 private:
  std::string path_;
};

// A temporary folder, removed with what it holds at scope end.
class FixtureFolder {
 public:
  FixtureFolder();
  ~FixtureFolder();
  FixtureFolder(const FixtureFolder&) = delete;
  FixtureFolder& operator=(const FixtureFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The bytes as two-digit hexadecimal numbers separated by spaces ("23 31 0D").
std::string hexBytes(std::string_view bytes);
std::string hexBytes(ByteView bytes);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

struct ProcessResult {
  // The exit status, or 128 + the signal for a process ended by a signal.
  int status = -1;
  // What the process wrote to its standard output.
  std::string output;
};

enum class OutputKind { pipe, file };

// Runs a program with the arguments (the program name is added), standard
// input fed from the bytes (through a file, or /dev/null when `input` is
// null), standard output captured through a pipe or a regular file.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::string_view input = {}, OutputKind outputKind = OutputKind::file,
                         const std::string& workingFolder = {});

// Like runProgram, with standard output bound to the given path (for
// /dev/full and /dev/null); the result's output stays empty.
int runProgramTo(const std::string& program, const std::vector<std::string>& arguments,
                 std::string_view input, const std::string& outputPath,
                 const std::string& workingFolder = {});
