// What the user is told while a run works and when it ends.
#include "batch/report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "batch/code_pages.h"

namespace fs = std::filesystem;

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
    // Only a character's first byte counts, so the loop stops at one: with 2 columns, "žluť" steps
    // back over the two bytes of ť and the one of u, giving "uť".
    if ((text[start] & 0xC0) != 0x80) ++kept;
  }
  return text.substr(start);
}

// The text's start that fits in `columns` characters, ending before a
// character.
std::string_view firstCharacters(std::string_view text, std::size_t columns) {
  std::size_t end = 0;
  for (std::size_t kept = 0; end < text.size(); ++end) {
    // Breaking at the first byte of the next character keeps the continuation bytes of the last
    // one that fits: with 1 column, "žlu" stops at l and gives "ž".
    if ((text[end] & 0xC0) != 0x80 && kept++ == columns) break;
  }
  return text.substr(0, end);
}

std::string counted(std::size_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what);
}

// The documents being worked on, in `room` characters: one by its whole
// name (its end, when long), several by their names, or by their file names
// when those do not fit, cut with "..." when even those do not.
std::string activeNames(const std::vector<std::string>& names,
                        const std::vector<std::string>& fileNames, std::size_t room) {
  auto joined = [](const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
  };
  std::string whole = joined(names);
  if (characterCount(whole) <= room) return whole;
  if (names.size() == 1) {
    // With room for 10, "docs/letter.602" becomes "...ter.602". With room for 3 or fewer nothing
    // is shown, which also keeps the unsigned room - 3 from wrapping.
    return room > 3 ? "..." + std::string(lastCharacters(whole, room - 3)) : "";
  }
  std::string shortened = joined(fileNames);
  if (characterCount(shortened) <= room) return shortened;
  std::string_view start = firstCharacters(shortened, room > 3 ? room - 3 : 0);
  return room > 3 ? std::string(start) + "..." : "";
}

// Bytes as a JSON string: the quote, the backslash and control characters
// escaped, a byte that is not UTF-8 (a tag from another system) as U+FFFD,
// so that the line stays JSON; other characters as they are.
std::string jsonString(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    std::size_t length = utf8SequenceLength(text);
    auto code = static_cast<unsigned char>(text[0]);
    if (length == 0 || length > text.size()) {
      quoted += "\\ufffd";
      length = 1;
    } else if (length == 1 && (code < 0x20 || code == 0x7F || code == '"' || code == '\\')) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", code);  // 6 bytes and a NUL
      quoted += escaped;
    } else {
      quoted += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return quoted + "\"";
}

}  // namespace

Reporter::Reporter(const BatchOptions& options, std::optional<std::size_t> total)
    : options_(options), total_(total) {
  statusLine_ = !options.quiet && !options.dryRun && ::isatty(STDERR_FILENO) == 1;
}

void Reporter::started(const fs::path& document) {
  std::lock_guard lock(mutex_);
  active_.push_back({displayName(document), displayName(document.filename())});
  showStatus();
}

void Reporter::finished(const fs::path& document, Outcome outcome) {
  std::lock_guard lock(mutex_);
  std::string name = displayName(document);
  auto found = std::find_if(active_.begin(), active_.end(),
                            [&name](const Active& active) { return active.name == name; });
  if (found != active_.end()) active_.erase(found);
  if (outcome == Outcome::interrupted) {
    ++notDone_;
    return;
  }
  ++finished_;
  if (outcome == Outcome::converted) ++converted_;
  if (outcome == Outcome::skipped) ++skipped_;
  if (outcome == Outcome::failed) ++failed_;
  showStatus();
}

void Reporter::notStarted(std::size_t count) {
  std::lock_guard lock(mutex_);
  notDone_ += count;
}

// Only prints: the failed count rises in finished, so a caller needs both. printLine locks the
// mutex, which is not recursive, so it must not be held here.
void Reporter::failure(const fs::path& document, std::string_view what) {
  printLine(STDERR_FILENO,
            std::string(programName) + ": " + displayName(document) + ": " + std::string(what));
}

void Reporter::standardOutputLine(std::string_view line) {
  printLine(STDOUT_FILENO, line);
}

void Reporter::boxes(const fs::path& document, const BoxCounts& counts) {
  std::lock_guard lock(mutex_);
  boxes_.emplace_back(displayName(document), counts);
}

// The documents with overfull or underfull boxes, each with its counts.
std::string Reporter::boxLines() {
  std::sort(boxes_.begin(), boxes_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  for (const auto& [document, counts] : boxes_) {
    lines += document + ": " + counted(static_cast<std::size_t>(counts.overfull), "overfull, ") +
             counted(static_cast<std::size_t>(counts.underfull), "underfull boxes\n");
  }
  return lines;
}

// The human summary's start: "TAG: N documents of shard K/N: ".
std::string Reporter::summaryStart(std::size_t documents) const {
  std::string line = options_.tag ? displayName(*options_.tag) + ": " : "";
  line += std::to_string(documents) + (documents == 1 ? " document" : " documents");
  if (options_.shardCount > 1) line += " of shard " + shardText();
  return line + ": ";
}

std::string Reporter::shardText() const {
  return std::to_string(options_.shardNumber) + "/" + std::to_string(options_.shardCount);
}

// One schema for a run and a dry run, so that the lines of many runs add up:
// a dry run converts nothing and counts what it would convert as to_convert.
std::string Reporter::jsonSummary(std::size_t documents, std::string_view stopped) const {
  bool dry = options_.dryRun;
  auto field = [](std::string_view name, std::size_t value) {
    return ",\"" + std::string(name) + "\":" + std::to_string(value);
  };
  return "{\"tag\":" + (options_.tag ? jsonString(*options_.tag) : "null") + ",\"shard\":\"" +
         shardText() + "\",\"dry_run\":" + (dry ? "true" : "false") +
         field("documents", documents) + field("converted", dry ? 0 : converted_) +
         field("current", skipped_) + field("failed", failed_) +
         field("to_convert", dry ? converted_ : 0) + field("not_done", notDone_) +
         ",\"stopped\":" + (stopped.empty() ? "null" : jsonString(stopped)) + "}\n";
}

void Reporter::summary(std::string_view stopped) {
  std::lock_guard lock(mutex_);
  clearStatus();
  statusLine_ = false;
  std::size_t documents = converted_ + skipped_ + failed_ + notDone_;
  if (!options_.quiet) writeSummaryLines(documents, stopped);
  // Last, so that it stays the last line on standard output even when the
  // summary lines went there.
  if (options_.jsonSummary) {
    int error = writeAll(STDOUT_FILENO, jsonSummary(documents, stopped));
    if (error != 0 && outputError_ == 0) outputError_ = error;
  }
}

void Reporter::writeSummaryLines(std::size_t documents, std::string_view stopped) {
  writeAll(errorsError_ == 0 ? STDERR_FILENO : STDOUT_FILENO, boxLines());
  std::string line = summaryStart(documents);
  if (options_.dryRun) {
    line += counted(converted_, "to convert, ") + counted(skipped_, "up to date, ") +
            counted(failed_, "would fail");
  } else {
    line += counted(converted_, "converted, ") + counted(skipped_, "skipped, ") +
            counted(failed_, "failed");
  }
  if (!stopped.empty()) line += ", " + counted(notDone_, "not done (") + std::string(stopped) + ")";
  line += "\n";
  writeAll(errorsError_ == 0 ? STDERR_FILENO : STDOUT_FILENO, line);
}

void Reporter::printLine(int descriptor, std::string_view line) {
  std::lock_guard lock(mutex_);
  clearStatus();
  int error = writeAll(descriptor, std::string(line) + "\n");
  std::atomic<int>& streamError = descriptor == STDOUT_FILENO ? outputError_ : errorsError_;
  // The first error of a stream is kept. It is atomic because streamFailed reads it without the
  // lock.
  if (error != 0 && streamError == 0) streamError = error;
  showStatus();
}

void Reporter::showStatus() {
  if (!statusLine_) return;
  std::string counter = std::string("[").append(std::to_string(finished_));
  // The total comes from an earlier walk, so documents that appeared since can push finished_ past
  // it: 12 finished of 10 shows as [12/12].
  if (total_) counter.append("/").append(std::to_string(std::max(*total_, finished_)));
  counter += "] ";
  // A line that wraps could not be redrawn in place.
  std::size_t room = terminalColumns() - 1;
  // The sizes are unsigned, so a counter too wide for the line must give 0. With 80 columns, 79
  // are usable and "[3/10] " takes 7, leaving 72.
  room = room > counter.size() ? room - counter.size() : 0;
  std::vector<std::string> names, fileNames;
  for (const Active& active : active_) {
    names.push_back(active.name);
    fileNames.push_back(active.fileName);
  }
  // The carriage return draws over the old line; the closing escape erases what a longer one left.
  writeAll(STDERR_FILENO, "\r" + counter + activeNames(names, fileNames, room) + "\x1b[K");
  statusShown_ = true;
}

void Reporter::clearStatus() {
  if (!statusShown_) return;
  writeAll(STDERR_FILENO, "\r\x1b[K");
  statusShown_ = false;
}
