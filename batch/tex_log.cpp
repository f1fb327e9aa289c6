/*
 * Counts TeX's box warnings by searching the whole log once for each kind.
 */
#include "batch/tex_log.h"

#include <string>

namespace {

// Each warning begins a line of the log.
int linesStartingWith(std::string_view log, std::string_view start) {
  // The first line follows no newline, so the search below would miss it.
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
