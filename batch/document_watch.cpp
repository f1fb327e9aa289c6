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
  // A folder or document that is gone is no place to write to: putting the
  // outputs there fails, and says why.
  struct stat now {};
  if (::stat(folderOf(document).c_str(), &now) != 0) return {};
  if (!sameFile(now, watched.folder)) {
    return "its folder was replaced during the conversion; nothing written";
  }
  if (::stat(document.c_str(), &now) != 0) return {};
  if (!sameFile(now, watched.document)) {
    return "it was replaced during the conversion; nothing written";
  }
  return {};
}
