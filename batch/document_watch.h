// A document watched over its conversion: the file and the folder it was
// found in, as they were just before morvalik started. morvalik opens the
// document by its name, so a folder swapped for a link meanwhile would give
// it a file outside the tree to read, whose text would land in an output.
// (The outputs themselves go into the folder held open since the walk; a
// document written to meanwhile is converted again by the next run, as its
// record keeps the size and time it had when it was planned.)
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

// Empty while the name leads to the same file, or to none; otherwise one
// line that says whether the folder or the file was replaced.
std::string changeOf(const fs::path& document, const WatchedDocument& watched);
