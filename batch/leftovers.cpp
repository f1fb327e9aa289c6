// The clean-up of what killed runs left.
#include "batch/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "batch/leftover_names.h"

namespace fs = std::filesystem;

namespace {

// Whether the process is gone, so that what it left is nobody's.
bool isGone(pid_t process) {
  return process > 0 && ::kill(process, 0) != 0 && errno == ESRCH;
}

// Calls `found` with the name of each entry of the folder. A descriptor of
// its own, opened anew: a duplicate would share its place in the folder with
// the walk's, which may be reading the same folder in another thread, and
// rewinding it would make the walk find its documents again.
void forEachEntry(const Folder& folder, const std::function<void(const char*)>& found) {
  int descriptor = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
  if (entries == nullptr) {
    if (descriptor >= 0) ::close(descriptor);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) found(entry->d_name);
  ::closedir(entries);
}

// Whether the entry is a leftover of this run's tag whose process is gone,
// of this user, and of the type given (S_IFREG, S_IFDIR).
bool isGoneRunsLeftover(const Folder& folder, const char* name, std::string_view prefix,
                        mode_t type) {
  if (!isGone(leftoverMaker(name, prefix))) return false;
  struct stat status {};
  if (::fstatat(folder.descriptor(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return (status.st_mode & S_IFMT) == type && status.st_uid == ::geteuid();
}

// Removes the private folders of gone runs in the folder `path`.
void removeFoldersIn(const Folder& folder, const fs::path& path, std::string_view prefix) {
  forEachEntry(folder, [&](const char* name) {
    std::error_code ignored;
    if (isGoneRunsLeftover(folder, name, prefix, S_IFDIR)) fs::remove_all(path / name, ignored);
  });
}

// Removes the hidden copies of gone runs of this user in the folder.
void removeCopiesIn(const Folder& folder) {
  forEachEntry(folder, [&](const char* name) {
    if (isGoneRunsLeftover(folder, name, hiddenPrefix, S_IFREG)) {
      ::unlinkat(folder.descriptor(), name, 0);
    }
  });
}

}  // namespace

void LeftCopies::removeIn(const Folder& folder) {
  struct stat status {};
  if (::fstat(folder.descriptor(), &status) != 0) return;
  std::uint64_t identity = (static_cast<std::uint64_t>(status.st_dev) << 40) ^ status.st_ino;
  {
    std::lock_guard lock(mutex_);
    if (!swept_.insert(identity).second) return;
  }
  removeCopiesIn(folder);
}

void removeLeftPrivateFolders() {
  Folder home;
  int error = openPrivateHome(false, home);
  if (error == 0) {
    removeFoldersIn(home, privateHome(), "");
    ::rmdir(privateHome().c_str());
    return;
  }
  // Runs make their private folders in TMPDIR itself only while this user's
  // folder there cannot be used.
  Folder temporary;
  if (error == ENOENT || openFolder(temporaryFolder(), temporary)) return;
  removeFoldersIn(temporary, temporaryFolder(), batchPrefix);
}

void leavePrivateHome() {
  ::rmdir(privateHome().c_str());
}
