#include "batch/document_watch.h"

#include <cerrno>

namespace {

fs::path folderOf(const fs::path& document) {
  return document.has_parent_path() ? document.parent_path() : fs::path(".");
}

bool sameFile(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

int watchDocument(const fs::path& document, WatchedDocument& watched) {
  if (::stat(folderOf(document).c_str(), &watched.folder) != 0) return errno;
  if (::stat(document.c_str(), &watched.document) != 0) return errno;
  return 0;
}

std::string changeOf(const fs::path& document, const WatchedDocument& watched) {
  // A name that leads to no file gave morvalik nothing else to read, and a
  // folder swapped after it read is harmless: the outputs go into the folder
  // held open.
  struct stat now {};
  if (::stat(document.c_str(), &now) != 0 || sameFile(now, watched.document)) return {};
  struct stat folder {};
  if (::stat(folderOf(document).c_str(), &folder) == 0 && !sameFile(folder, watched.folder)) {
    return "its folder was replaced during the conversion; nothing written";
  }
  return "it was replaced during the conversion; nothing written";
}
