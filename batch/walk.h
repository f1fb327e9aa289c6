// Finding the documents of a run: each PATH word, then each name that
// --files-from lists, and the walk through the folders among them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "batch/file_access.h"
#include "batch/options.h"

// A document as found, or a name that could not be read.
struct FoundDocument {
  // The name to open: a PATH as given, or a folder PATH joined with the
  // folders below it and the file name.
  std::filesystem::path path;
  // Its place under --output: its name relative to the current folder when it
  // lies inside it, otherwise relative to the folder that holds the PATH it
  // was found through.
  std::filesystem::path mirrorName;
  // The system's error number when the name or a folder on the way could
  // not be read; 0 for a document.
  int error = 0;
  // A link found in a folder that leads outside the folder given as a PATH:
  // not followed without --follow-links.
  bool linkOutside = false;
  // Found in a folder as a symbolic link (to a file).
  bool link = false;
  // For a document found in a folder: that folder, held open, in which its
  // outputs go beside it whatever is swapped in on the path meanwhile.
  std::shared_ptr<const Folder> folder = nullptr;
};

// Whether the document belongs to share `number` (1 to `count`): the
// FNV-1a hash of its place under --output, modulo `count`, is `number` - 1.
// The place, not the name as given, so that hosts that reach the tree by
// other names, or split one walk differently, agree on every document.
bool inShard(const FoundDocument& found, int number, int count);

// The documents of a run, one at a time: each PATH, then each name of
// --files-from, in turn. A name that is not a folder is a document whatever
// its extension; a folder is searched through all its sub-folders for files
// ending in ".602" (any kind of file: the plan fails what is not a regular
// one), in the order the folders list them. Symbolic links to folders are not
// followed below a PATH (one given as a PATH is), nor links to files outside
// it, unless --follow-links. Holds one
// open folder for each level of the walk and nothing of the documents already
// handed out, so its memory does not grow with their number. It borrows the
// options for its whole life.
class DocumentFinder {
 public:
  DocumentFinder(const BatchOptions& options, std::filesystem::path currentFolder);
  ~DocumentFinder();
  DocumentFinder(const DocumentFinder&) = delete;
  DocumentFinder& operator=(const DocumentFinder&) = delete;

  // The next document, or nothing at the end.
  std::optional<FoundDocument> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
