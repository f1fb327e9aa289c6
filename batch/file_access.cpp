#include "batch/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>

namespace {

constexpr std::size_t blockSize = 64 * 1024;

// Closes a descriptor that was only read: nothing of it can be lost.
void closeRead(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

// Appends the bytes of the file `source` to the descriptor.
FileError copyFile(const fs::path& source, int output, const fs::path& place) {
  int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return {errno, source, false};
  std::string block(blockSize, '\0');
  FileError failure;
  while (!failure) {
    ssize_t got = readSome(input, block);
    if (got < 0) failure = {errno, source, false};
    if (got <= 0) break;
    if (int error = writeAll(output, std::string_view(block.data(), std::size_t(got)))) {
      failure = {error, place, true};
    }
  }
  closeRead(input);
  return failure;
}

FileError writePieces(int output, std::span<const FilePiece> pieces, const fs::path& place) {
  for (const FilePiece& piece : pieces) {
    if (!piece.file.empty()) {
      if (FileError failure = copyFile(piece.file, output, place)) return failure;
    } else if (int error = writeAll(output, piece.text)) {
      return {error, place, true};
    }
  }
  return {};
}

constexpr std::string_view privatePrefix = "morvalik-batch-";

fs::path temporaryFolder() {
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

// Whether the process is gone, so that what it left is nobody's.
bool isGone(pid_t process) {
  return process > 0 && ::kill(process, 0) != 0 && errno == ESRCH;
}

// The process that made a private folder of this name and user and is gone,
// or 0.
pid_t goneMaker(const fs::path& folder) {
  std::string name = folder.filename().native();
  if (!name.starts_with(privatePrefix)) return 0;
  pid_t maker = std::atoi(name.c_str() + privatePrefix.size());
  struct stat status {};
  if (maker <= 0 || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
  if (status.st_uid != ::getuid()) return 0;
  return isGone(maker) ? maker : 0;
}

// Creates a new hidden file ".NAME.PID-XXXXXX" beside `name` in the folder:
// its descriptor, or -1 with errno set.
int createHidden(int folder, std::string_view name, std::string& hidden) {
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned value = counter++ * 2654435761u ^ unsigned(::getpid()) ^ unsigned(attempt * 40503);
    // The maker's number tells a later run a copy whose run is gone.
    hidden = '.';
    hidden += name;
    hidden += '.';
    hidden += std::to_string(::getpid());
    hidden += '-';
    for (int i = 0; i < 6; ++i, value /= 62) hidden += letters[value % 62];
    int output = ::openat(folder, hidden.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output >= 0 || errno != EEXIST) return output;
  }
  return -1;
}

// The maker of a hidden copy named ".NAME.PID-XXXXXX", or 0 for another name.
pid_t copyMaker(std::string_view name) {
  constexpr std::size_t suffix = 7;  // "-XXXXXX"
  if (!name.starts_with('.') || name.size() < suffix + 3) return 0;
  std::string_view front = name.substr(0, name.size() - suffix);
  if (name[front.size()] != '-') return 0;
  std::size_t dot = front.rfind('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == front.size()) return 0;
  std::string_view digits = front.substr(dot + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return static_cast<pid_t>(std::atol(std::string(digits).c_str()));
}

// Removes the hidden copies of gone runs of this user in the folder.
void removeCopiesIn(const Folder& folder) {
  // A descriptor of its own, opened anew: a duplicate would share its place
  // in the folder with the walk's, which may be reading the same folder in
  // another thread, and rewinding it would make the walk find its documents
  // again.
  int descriptor = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
  if (entries == nullptr) {
    if (descriptor >= 0) ::close(descriptor);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    struct stat status {};
    if (!isGone(copyMaker(entry->d_name))) continue;
    if (::fstatat(folder.descriptor(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode) && status.st_uid == ::getuid()) {
      ::unlinkat(folder.descriptor(), entry->d_name, 0);
    }
  }
  ::closedir(entries);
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
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(temporaryFolder(), error)) {
    if (goneMaker(entry.path()) != 0) fs::remove_all(entry.path(), error);
  }
}

ssize_t readSome(int descriptor, std::span<char> buffer) {
  while (true) {
    ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

int readFrom(int descriptor, std::string& text, std::size_t limit, bool drain) {
  text.clear();
  std::string block(blockSize, '\0');
  while (drain || text.size() < limit) {
    std::size_t wanted = drain ? block.size() : std::min(block.size(), limit - text.size());
    ssize_t got = readSome(descriptor, std::span(block.data(), wanted));
    if (got < 0) return errno;
    if (got == 0) return 0;
    std::size_t room = limit - std::min(limit, text.size());
    text.append(block.data(), std::min(room, static_cast<std::size_t>(got)));
  }
  return 0;
}

int writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(descriptor, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

FileError readFile(const fs::path& file, std::string& text, std::size_t limit) {
  text.clear();
  int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {errno, file, false};
  int error = readFrom(descriptor, text, limit);
  closeRead(descriptor);
  if (error != 0) return {error, file, false};
  return {};
}

FileError writeNewFile(const fs::path& place, std::span<const FilePiece> pieces, mode_t mode) {
  Folder folder;
  if (FileError failure = openFolder(place.has_parent_path() ? place.parent_path() : ".", folder)) {
    return {failure.error, place, true};
  }
  return writeNewFile(FileIn{folder, place.filename().native(), place}, pieces, mode);
}

FileError writeNewFile(const FileIn& place, std::span<const FilePiece> pieces, mode_t mode) {
  int folder = place.folder.descriptor();
  std::string hidden;
  int output = createHidden(folder, place.name, hidden);
  if (output < 0) return {errno, place.shown, true};
  FileError failure = writePieces(output, pieces, place.shown);
  if (!failure && ::fchmod(output, mode) != 0) failure = {errno, place.shown, true};
  // After a power cut, a rename that reached the disk before the bytes did
  // would leave an empty file at the place.
  if (!failure && ::fsync(output) != 0) failure = {errno, place.shown, true};
  // A file system may report a failed write only at close.
  if (::close(output) != 0 && !failure) failure = {errno, place.shown, true};
  if (!failure && ::renameat(folder, hidden.c_str(), folder, place.name.c_str()) != 0) {
    failure = {errno, place.shown, true};
  }
  if (failure) ::unlinkat(folder, hidden.c_str(), 0);
  return failure;
}

FileError moveIntoPlace(const fs::path& from, const fs::path& place, mode_t mode) {
  Folder folder;
  if (FileError failure = openFolder(place.has_parent_path() ? place.parent_path() : ".", folder)) {
    return {failure.error, place, true};
  }
  return moveIntoPlace(from, FileIn{folder, place.filename().native(), place}, mode);
}

FileError moveIntoPlace(const fs::path& from, const FileIn& place, mode_t mode) {
  if (::chmod(from.c_str(), mode) != 0) return {errno, from, true};
  if (::renameat(AT_FDCWD, from.c_str(), place.folder.descriptor(), place.name.c_str()) == 0) {
    return {};
  }
  if (errno != EXDEV) return {errno, place.shown, true};
  const FilePiece copy[] = {{{}, from}};
  return writeNewFile(place, copy, mode);
}

FileError removeFile(const FileIn& file) {
  if (::unlinkat(file.folder.descriptor(), file.name.c_str(), 0) != 0 && errno != ENOENT) {
    return {errno, file.shown, true};
  }
  return {};
}

Folder::~Folder() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FileError openFolder(const fs::path& path, Folder& folder) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return {errno, path, false};
  folder = Folder(descriptor);
  return {};
}

FileError openFolderBelow(const Folder& base, const fs::path& relative, bool create,
                          const fs::path& shown, Folder& folder) {
  int current = ::dup(base.descriptor());
  if (current < 0) return {errno, shown, false};
  Folder held(current);
  fs::path reached = shown;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    reached /= part;
    if (create && ::mkdirat(held.descriptor(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return {errno, reached, true};
    }
    int next =
        ::openat(held.descriptor(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return {errno, reached, create};
    held = Folder(next);
  }
  folder = std::move(held);
  return {};
}

PrivateFolder::PrivateFolder() {
  std::string pattern =
      (temporaryFolder() / (std::string(privatePrefix) + std::to_string(::getpid()) + "-XXXXXX"))
          .native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = errno;
    return;
  }
  path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_),
      hidden_(std::move(other.hidden_)),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      placed_(std::exchange(other.placed_, true)) {}

StagedFile::~StagedFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!placed_ && folder_ != nullptr && !hidden_.empty()) {
    ::unlinkat(folder_->descriptor(), hidden_.c_str(), 0);
  }
}

FileError StagedFile::stage(const fs::path& from, const FileIn& place, mode_t mode) {
  folder_ = &place.folder;
  name_ = place.name;
  shown_ = place.shown;
  int folder = folder_->descriptor();
  int created = createHidden(folder, place.name, hidden_);
  if (created < 0) {
    hidden_.clear();
    return {errno, shown_, true};
  }
  FileError failure;
  // The rename replaces the empty file just made, whose name is this run's.
  if (::renameat(AT_FDCWD, from.c_str(), folder, hidden_.c_str()) == 0) {
    if (::close(created) != 0) failure = {errno, shown_, true};
    descriptor_ = ::openat(folder, hidden_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!failure && descriptor_ < 0) failure = {errno, shown_, true};
  } else if (errno == EXDEV) {
    descriptor_ = created;
    failure = copyFile(from, descriptor_, shown_);
  } else {
    failure = {errno, shown_, true};
    ::close(created);
  }
  if (!failure && ::fchmod(descriptor_, mode) != 0) failure = {errno, shown_, true};
  if (!failure && ::fsync(descriptor_) != 0) failure = {errno, shown_, true};
  return failure;
}

FileError StagedFile::place(bool onlyIfFree) {
  int folder = folder_->descriptor();
  unsigned flags = onlyIfFree ? RENAME_NOREPLACE : 0;
  int done = ::renameat2(folder, hidden_.c_str(), folder, name_.c_str(), flags);
  // A file system without the flag: the place is looked at first.
  if (done != 0 && errno == EINVAL && onlyIfFree) {
    struct stat status {};
    if (::fstatat(folder, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return {EEXIST, shown_, true};
    }
    done = ::renameat(folder, hidden_.c_str(), folder, name_.c_str());
  }
  if (done != 0) return {errno, shown_, true};
  placed_ = true;
  return {};
}

int StagedFile::status(struct stat& status) const {
  return ::fstat(descriptor_, &status) == 0 ? 0 : errno;
}

FileError syncFolder(const Folder& folder, const fs::path& shown) {
  if (::fsync(folder.descriptor()) != 0 && errno != EINVAL) return {errno, shown, true};
  return {};
}

NameLock::~NameLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

FileError NameLock::lock(const Folder& folder, std::string_view lockFile, std::string_view name,
                         const fs::path& shown) {
  std::string file(lockFile);
  int descriptor =
      ::openat(folder.descriptor(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) return {errno, shown, true};
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return {EINVAL, shown, true};
  }
  // One byte of the file for each name, found by a hash: two names that
  // share one only wait for each other a little. A lock of the open file
  // (not of the process) keeps the threads of a run apart too.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(std::hash<std::string_view>{}(name)&0x3FFFFFFF);
  range.l_len = 1;
  int done;
  while ((done = ::fcntl(descriptor, F_OFD_SETLKW, &range)) != 0 && errno == EINTR) {
  }
  if (done != 0 && errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) {
    int error = errno;
    ::close(descriptor);
    return {error, shown, true};
  }
  descriptor_ = descriptor;
  return {};
}
