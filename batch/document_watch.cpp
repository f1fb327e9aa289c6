#include "batch/document_watch.h"

#include <cerrno>

namespace {

fs::path folderOf(const fs::path& document) {
  return document.has_parent_path() ? document.parent_path() : fs::path(".");
}

bool sameFile(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool sameContent(const struct stat& first, const struct stat& second) {
  return first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
         first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

}  // namespace

int watchDocument(const fs::path& document, WatchedDocument& watched) {
  if (::stat(folderOf(document).c_str(), &watched.folder) != 0) return errno;
  if (::stat(document.c_str(), &watched.document) != 0) return errno;
  return 0;
}

std::string changeOf(const fs::path& document, const WatchedDocument& watched) {
  WatchedDocument now;
  if (watchDocument(document, now) != 0 || !sameFile(now.folder, watched.folder)) {
    return "its folder was replaced during the conversion; nothing written";
  }
  if (!sameFile(now.document, watched.document)) {
    return "it was replaced during the conversion; nothing written";
  }
  if (!sameContent(now.document, watched.document)) {
    return "it changed during the conversion; nothing written, convert it again";
  }
  return {};
}
