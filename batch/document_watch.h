// A document watched over its conversion: the file and the folder it was
// found in, as they were when the conversion started. morvalik reads the
// document by its name, and the outputs are put beside it by name, so a
// folder swapped for a link during the conversion would make the batch read
// a file outside the tree and write its outputs there. (A document written
// to meanwhile is converted again by the next run: its record keeps the size
// and time it had when it was planned.)
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

struct WatchedDocument {
  struct stat document {};
  struct stat folder {};
};

// Notes the document and its folder: 0, or the system's error number.
int watchDocument(const fs::path& document, WatchedDocument& watched);

// Empty while the name leads through the same folder to the same file, or
// to none; otherwise one line that says what was replaced.
std::string changeOf(const fs::path& document, const WatchedDocument& watched);
