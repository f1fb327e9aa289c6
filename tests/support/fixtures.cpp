#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Starts the program with its standard input from `inputPath` and standard
// output on `outputDescriptor`; returns its status.
int runWith(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& inputPath, int outputDescriptor, const std::string& workingFolder) {
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int input = ::open(inputPath.c_str(), O_RDONLY);
    if (input < 0) ::_exit(127);
    ::dup2(input, 0);
    ::dup2(outputDescriptor, 1);
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int waitStatus = 0;
  ::waitpid(child, &waitStatus, 0);
  return statusOf(waitStatus);
}

}  // namespace

FixtureFile::FixtureFile(std::string_view bytes) {
  std::string pattern = temporaryFolder() + "/fixture-XXXXXX";
  int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) throw std::runtime_error("mkstemp failed");
  ::close(descriptor);
  path_ = pattern;
  writeFile(path_, bytes);
}

FixtureFile::~FixtureFile() {
  ::unlink(path_.c_str());
}

std::string FixtureFile::contents() const {
  return readFile(path_);
}

FixtureFolder::FixtureFolder() {
  std::string pattern = temporaryFolder() + "/folder-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

FixtureFolder::~FixtureFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

std::string hexBytes(ByteView bytes) {
  return hexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::string_view input, OutputKind outputKind,
                         const std::string& workingFolder) {
  FixtureFile inputFile(input);
  ProcessResult result;
  if (outputKind == OutputKind::file) {
    FixtureFile outputFile;
    int output = ::open(outputFile.path().c_str(), O_WRONLY | O_TRUNC);
    result.status = runWith(program, arguments, inputFile.path(), output, workingFolder);
    ::close(output);
    result.output = outputFile.contents();
    return result;
  }
  // A pipe: the output is read while the program runs, so it never blocks.
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  pid_t reader = ::fork();
  if (reader == 0) {
    ::close(ends[0]);
    ::_exit(runWith(program, arguments, inputFile.path(), ends[1], workingFolder));
  }
  ::close(ends[1]);
  char block[4096];
  for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) > 0;) {
    result.output.append(block, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int waitStatus = 0;
  ::waitpid(reader, &waitStatus, 0);
  result.status = statusOf(waitStatus);
  return result;
}

int runProgramTo(const std::string& program, const std::vector<std::string>& arguments,
                 std::string_view input, const std::string& outputPath,
                 const std::string& workingFolder) {
  FixtureFile inputFile(input);
  int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (output < 0) throw std::runtime_error("cannot open " + outputPath);
  int status = runWith(program, arguments, inputFile.path(), output, workingFolder);
  ::close(output);
  return status;
}
