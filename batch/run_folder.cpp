#include "batch/run_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "batch/file_access.h"

namespace {

constexpr std::string_view folderPrefix = "morvalik-batch-";
constexpr std::string_view lockName = "lock";
// A note is a file of this prefix and a number, which holds the absolute
// name of a hidden file being written.
constexpr std::string_view notePrefix = "hidden-";

// Set while a RunFolder lives; written before the workers start and read by
// them.
const RunFolder* currentFolder = nullptr;
std::atomic<std::uint64_t> notesMade = 0;

fs::path temporaryVariable() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

// Removes the hidden files that the run of the folder noted and never
// renamed.
void removeHiddenFiles(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!entry->path().filename().native().starts_with(notePrefix)) continue;
    std::string hidden;
    if (!readFile(entry->path(), hidden)) ::unlink(hidden.c_str());
  }
}

// Whether a folder without a lock was made by a process that is gone: its
// name holds the process's number after the prefix, as the private folders
// of earlier batches did. One without a number is left alone.
bool makerIsGone(const fs::path& folder) {
  pid_t maker = std::atoi(folder.filename().c_str() + folderPrefix.size());
  return maker > 0 && ::kill(maker, 0) != 0 && errno == ESRCH;
}

// Whether the folder is a run's folder whose run is gone: its lock can be
// taken (the kernel frees a lock when its holder dies, and a number that
// passed to another process does not fool it), or it has no lock and its
// maker is gone. A folder of another user, or a link, is left alone.
bool isLeftOver(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != ::geteuid()) return false;
  int lock = ::open((folder / lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return errno == ENOENT && makerIsGone(folder);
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
  std::string pattern =
      (base / ("." + std::string(folderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).native();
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
  currentFolder = this;
}

RunFolder::~RunFolder() {
  if (currentFolder == this) currentFolder = nullptr;
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

fs::path temporaryBase() {
  return currentFolder != nullptr ? currentFolder->path() : temporaryVariable();
}

fs::path noteHiddenFile(const fs::path& file) {
  if (currentFolder == nullptr) return {};
  std::error_code error;
  fs::path absolute = fs::absolute(file, error);
  if (error) return {};
  fs::path note = currentFolder->path() / (std::string(notePrefix) + std::to_string(++notesMade));
  int descriptor = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) return {};
  bool written = writeAll(descriptor, absolute.native()) == 0;
  if (::close(descriptor) != 0 || !written) {
    ::unlink(note.c_str());
    return {};
  }
  return note;
}

void forgetHiddenFile(const fs::path& note) {
  if (!note.empty()) ::unlink(note.c_str());
}
