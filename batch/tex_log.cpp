// Reading what TeX wrote: its log and its terminal text.
#include "batch/tex_log.h"

#include <string>

namespace {

// Each warning begins a line of the log.
int linesStartingWith(std::string_view log, std::string_view start) {
  // The search below needs a line break before the text, so a match at the very start is counted
  // here.
  int count = log.starts_with(start) ? 1 : 0;
  std::string marked = std::string("\n").append(start);
  for (std::size_t at = log.find(marked); at != std::string_view::npos;
       at = log.find(marked, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

BoxCounts countBoxes(std::string_view log) {
  return {linesStartingWith(log, "Overfull \\"), linesStartingWith(log, "Underfull \\")};
}

std::string firstTexError(std::string_view log) {
  std::size_t start = log.starts_with('!') ? 0 : log.find("\n!");
  if (start == std::string_view::npos) return {};
  // A match from the search begins at the line break; without this step the next find would stop
  // there and the error would be empty.
  if (log[start] == '\n') ++start;
  std::size_t end = log.find('\n', start);
  std::string error(log.substr(start, end == std::string_view::npos ? end : end - start));
  // TeX shows where it stopped as "l.18 " and the text read so far.
  std::size_t place = log.find("\nl.", start);
  // An "l." line after the next error belongs to that one; with no next error, npos exceeds any
  // place found.
  std::size_t nextError = log.find("\n!", start);
  if (place == std::string_view::npos || place > nextError) return error;
  std::size_t digits = place + 3;
  std::size_t digitsEnd = digits;
  while (digitsEnd < log.size() && log[digitsEnd] >= '0' && log[digitsEnd] <= '9') ++digitsEnd;
  if (digitsEnd == digits) return error;
  // For "l.18 " this adds " (l.18)".
  return error + " (l." + std::string(log.substr(digits, digitsEnd - digits)) + ")";
}

std::string terminalError(std::string_view terminal) {
  for (std::size_t mark = terminal.find("! "); mark != std::string_view::npos;
       mark = terminal.find("! ", mark + 2)) {
    if (mark + 2 < terminal.size() && terminal[mark + 2] >= 'A' && terminal[mark + 2] <= 'Z') {
      // Cut at the mark, the text starts with '!', which firstTexError accepts even when other
      // text preceded it on its line.
      return firstTexError(terminal.substr(mark));
    }
  }
  return {};
}

bool saysNoPages(std::string_view log) {
  // The line break ties the match to a line's start.
  return log.find("\nNo pages of output.") != std::string_view::npos;
}
