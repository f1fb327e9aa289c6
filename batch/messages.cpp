// The words of every message the batch writes.
#include "batch/messages.h"

#include <unistd.h>

#include <system_error>

namespace fs = std::filesystem;

std::string displayName(const fs::path& path) {
  std::string text;
  for (char byte : path.native()) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the test below; as
    // unsigned, the bytes of UTF-8 letters pass unchanged.
    auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code != 0x7F) {
      text += byte;
      continue;
    }
    text += '\\';
    // Three octal digits from the top bits down: a line feed, 10, has 0, 1 and 2, and gives \012.
    text += static_cast<char>('0' + (code >> 6));
    text += static_cast<char>('0' + ((code >> 3) & 7));
    text += static_cast<char>('0' + (code & 7));
  }
  return text;
}

std::string errorText(int error) {
  return std::generic_category().message(error);
}

std::string describe(const FileError& failure) {
  return std::string(failure.writing ? "cannot write " : "cannot read ") +
         displayName(failure.file) + ": " + errorText(failure.error);
}

void printProblem(std::string_view message, bool hintHelp) {
  // Built whole first, so that message and hint go out in one call.
  std::string text = std::string(programName) + ": " + std::string(message) + "\n";
  if (hintHelp) text += "Try '" + std::string(programName) + " --help' for more information.\n";
  writeAll(STDERR_FILENO, text);
}
