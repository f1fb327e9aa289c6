#include "batch/report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace {

constexpr std::size_t defaultColumns = 80;

std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return defaultColumns;
}

// Counts characters as UTF-8 lays them out: every byte but a continuation.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char byte) { return (byte & 0xC0) != 0x80; }));
}

// The text's end that fits in `columns` characters, starting at a character.
std::string_view lastCharacters(std::string_view text, std::size_t columns) {
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < columns;) {
    --start;
    if ((text[start] & 0xC0) != 0x80) ++kept;
  }
  return text.substr(start);
}

std::string counted(std::size_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what);
}

}  // namespace

std::string displayName(const fs::path& path) {
  std::string text;
  for (char byte : path.native()) {
    auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code != 0x7F) {
      text += byte;
      continue;
    }
    text += '\\';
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
  std::string text = std::string(programName) + ": " + std::string(message) + "\n";
  if (hintHelp) text += "Try '" + std::string(programName) + " --help' for more information.\n";
  writeAll(STDERR_FILENO, text);
}

Reporter::Reporter(const BatchOptions& options, std::optional<std::size_t> total)
    : options_(options), total_(total) {
  statusLine_ = !options.quiet && !options.dryRun && ::isatty(STDERR_FILENO) == 1;
}

void Reporter::started(const fs::path& document) {
  std::lock_guard lock(mutex_);
  current_ = displayName(document);
  showStatus();
}

void Reporter::finished(Outcome outcome) {
  std::lock_guard lock(mutex_);
  ++finished_;
  if (outcome == Outcome::converted) ++converted_;
  if (outcome == Outcome::skipped) ++skipped_;
  if (outcome == Outcome::failed) ++failed_;
  showStatus();
}

void Reporter::failure(const fs::path& document, std::string_view what) {
  printLine(STDERR_FILENO,
            std::string(programName) + ": " + displayName(document) + ": " + std::string(what));
}

void Reporter::standardOutputLine(std::string_view line) {
  printLine(STDOUT_FILENO, line);
}

void Reporter::summary() {
  std::lock_guard lock(mutex_);
  clearStatus();
  statusLine_ = false;
  if (options_.quiet) return;
  std::size_t documents = converted_ + skipped_ + failed_;
  std::string line = std::to_string(documents) + (documents == 1 ? " document: " : " documents: ");
  if (options_.dryRun) {
    line += counted(converted_, "to convert, ") + counted(skipped_, "skipped, ") +
            counted(failed_, "would fail\n");
  } else {
    line += counted(converted_, "converted, ") + counted(skipped_, "skipped, ") +
            counted(failed_, "failed\n");
  }
  writeAll(STDERR_FILENO, line);
}

void Reporter::printLine(int descriptor, std::string_view line) {
  std::lock_guard lock(mutex_);
  clearStatus();
  int error = writeAll(descriptor, std::string(line) + "\n");
  if (error != 0 && descriptor == STDOUT_FILENO && outputError_ == 0) outputError_ = error;
  showStatus();
}

void Reporter::showStatus() {
  if (!statusLine_) return;
  std::string counter = "[" + std::to_string(finished_);
  if (total_) counter += "/" + std::to_string(std::max(*total_, finished_));
  counter += "] ";
  // A line that wraps could not be redrawn in place: a long name shows its
  // end.
  std::size_t room = terminalColumns() - 1;
  room = room > counter.size() ? room - counter.size() : 0;
  std::string shown = current_;
  if (characterCount(shown) > room) {
    shown = room > 3 ? "..." + std::string(lastCharacters(current_, room - 3)) : "";
  }
  writeAll(STDERR_FILENO, "\r" + counter + shown + "\x1b[K");
  statusShown_ = true;
}

void Reporter::clearStatus() {
  if (!statusShown_) return;
  writeAll(STDERR_FILENO, "\r\x1b[K");
  statusShown_ = false;
}
