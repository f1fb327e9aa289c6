#include "batch/run_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "batch/file_access.h"

namespace {

constexpr std::string_view folderPrefix = "morvalik-batch-";
constexpr std::string_view lockName = "lock";
// The hidden files' absolute names, each ended by a NUL byte: a name may hold
// any other byte.
constexpr std::string_view hiddenListName = "hidden";

// Set while a RunFolder lives; written before the workers start and read by
// them.
const RunFolder* currentFolder = nullptr;
int currentHiddenList = -1;

fs::path temporaryVariable() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

// Removes the hidden files that the listed run made and never renamed.
void removeHiddenFiles(const fs::path& folder) {
  std::string list;
  if (readFile(folder / hiddenListName, list)) return;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) break;
    ::unlink(list.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Whether the folder is a run's folder whose run is gone: its lock can be
// taken (the kernel frees a lock when its holder dies). A folder without a
// lock may be a private folder of a running older batch, and is left alone,
// as is a folder of another user, or a link.
bool isLeftOver(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != ::geteuid()) return false;
  int lock = ::open((folder / lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return false;
  bool free = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
  ::close(lock);
  return free;
}

void removeLeftOvers(const fs::path& base) {
  std::error_code error;
  for (fs::directory_iterator entry(base, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& folder = entry->path();
    if (!folder.filename().native().starts_with(folderPrefix) || !isLeftOver(folder)) continue;
    removeHiddenFiles(folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace

RunFolder::RunFolder() {
  fs::path base = temporaryVariable();
  removeLeftOvers(base);
  // Made under a name the sweep above passes over, and given its own only
  // once locked, so that another run starting at the same time never takes
  // it for a left-over.
  std::string pattern = (base / ("." + std::string(folderPrefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = errno;
    return;
  }
  fs::path made = pattern;
  lock_ = ::open((made / lockName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) error_ = errno;
  path_ = base / made.filename().native().substr(1);
  if (error_ == 0 &&
      ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    error_ = errno;
  }
  if (error_ != 0) {
    std::error_code ignored;
    fs::remove_all(made, ignored);
    path_.clear();
    return;
  }
  hiddenList_ =
      ::open((path_ / hiddenListName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  currentFolder = this;
  currentHiddenList = hiddenList_;
}

RunFolder::~RunFolder() {
  if (currentFolder == this) {
    currentFolder = nullptr;
    currentHiddenList = -1;
  }
  if (hiddenList_ >= 0) ::close(hiddenList_);
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

fs::path temporaryBase() {
  return currentFolder != nullptr ? currentFolder->path() : temporaryVariable();
}

void noteHiddenFile(const fs::path& file) {
  if (currentHiddenList < 0) return;
  std::error_code error;
  fs::path absolute = fs::absolute(file, error);
  if (error) return;
  // One write with O_APPEND: the names of several workers never mix.
  std::string entry = absolute.native();
  entry += '\0';
  writeAll(currentHiddenList, entry);
}
