// The batch's own reading and writing of files, each failure naming its file.
#include "batch/file_access.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "batch/leftover_names.h"

namespace fs = std::filesystem;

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
  // A read failure is put down to the source and a write failure to the place, so the message
  // names the file that really failed. The loop ends at end of file, on a read error, or once a
  // write has set the failure.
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
    // A named file wins over the text of the same piece. With no pieces at all the new file is
    // simply empty.
    if (!piece.file.empty()) {
      if (FileError failure = copyFile(piece.file, output, place)) return failure;
    } else if (int error = writeAll(output, piece.text)) {
      return {error, place, true};
    }
  }
  return {};
}

// Creates a new hidden file in the folder for an output, named
// ".morvalik-TAG-PID-XXXXXX" (about 40 bytes, whatever the output is called,
// so that an output's name may take all of the 255 bytes a name has): its
// descriptor, or -1 with errno set.
int createHidden(int folder, std::string& hidden) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    hidden = leftoverName(hiddenPrefix);
    int output = ::openat(folder, hidden.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output >= 0 || errno != EEXIST) return output;
  }
  return -1;
}

}  // namespace

void useAbsoluteTemporaryFolder(const fs::path& currentFolder) {
  const char* temporary = std::getenv("TMPDIR");
  if (temporary == nullptr || *temporary == '\0' || *temporary == '/') return;
  ::setenv("TMPDIR", (currentFolder / temporary).c_str(), 1);
}

int openPrivateHome(bool create, Folder& home) {
  fs::path path = privateHome();
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT ? ENOENT : EPERM;
  home = Folder(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return errno;
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) return EPERM;
  return 0;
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
    // Without drain no more is asked for than still fits, so bytes past the limit stay unread in
    // the descriptor. With drain whole blocks are read and cut below: at a limit of 100000 and
    // full blocks, the first adds 65536 bytes, the second 34464, and later ones nothing.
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
  // Cleared before the open, so that a failed open leaves no earlier text behind. A read that
  // fails midway leaves the bytes it got.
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
  int output = createHidden(folder, hidden);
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
  // The mode is set before the rename, so that the file does not appear at its place with the
  // wrong one.
  if (::chmod(from.c_str(), mode) != 0) return {errno, from, true};
  if (::renameat(AT_FDCWD, from.c_str(), place.folder.descriptor(), place.name.c_str()) == 0) {
    return {};
  }
  // EXDEV means two file systems, where a rename cannot work. The copy leaves `from` where it is,
  // for its owner to remove.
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
    // The other object is left with -1, so that its destructor does not close the descriptor a
    // second time.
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
  // Close-on-exec, as every descriptor of the run: a child has no business
  // with the archive's folders.
  int current = ::fcntl(base.descriptor(), F_DUPFD_CLOEXEC, 0);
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
  // Another run that ends removes this user's folder when it is empty,
  // perhaps between its opening here and the new folder in it: it is then
  // made again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Folder home;
    if (openPrivateHome(true, home) != 0) break;
    std::string name = leftoverName("");
    if (::mkdirat(home.descriptor(), name.c_str(), 0700) == 0) {
      path_ = privateHome() / name;
      return;
    }
    if (errno != ENOENT && errno != EEXIST) {
      error_ = errno;
      return;
    }
  }
  std::string pattern = (temporaryFolder() / leftoverName(batchPrefix)).native();
  pattern.replace(pattern.size() - suffixLength, suffixLength, "XXXXXX");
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

HeldFile::~HeldFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

namespace {

// Copies bytes [from, to) of `source` to the same places of `output`, or
// those up to its end where it ends sooner.
FileError copyRange(int source, off_t from, off_t to, const fs::path& shown, int output,
                    const fs::path& copy) {
  if (::lseek(output, from, SEEK_SET) < 0) return {errno, copy, true};
  std::string block(blockSize, '\0');
  for (off_t offset = from; offset < to;) {
    std::size_t wanted = std::min(block.size(), static_cast<std::size_t>(to - offset));
    ssize_t got = ::pread(source, block.data(), wanted, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {errno, shown, false};
    if (got == 0) break;
    if (int error = writeAll(output, std::string_view(block.data(), std::size_t(got)))) {
      return {error, copy, true};
    }
    offset += got;
  }
  return {};
}

// Copies bytes [0, size) of `source` to `output`, each at its place. Only the
// parts that hold data are read and written, and the holes between them stay
// holes: a few bytes of text in front of a terabyte of hole cost the copy's
// file system a few bytes. Where the file system tells of no holes, all of it
// is data.
FileError copyPlaces(int source, off_t size, const fs::path& shown, int output,
                     const fs::path& copy) {
  for (off_t offset = 0; offset < size;) {
    off_t data = ::lseek(source, offset, SEEK_DATA);
    // Nothing but a hole is left (or the file now ends sooner).
    if (data < 0 && errno == ENXIO) break;
    if (data < 0) data = offset;
    if (data >= size) break;
    off_t hole = ::lseek(source, data, SEEK_HOLE);
    if (hole <= data || hole > size) hole = size;
    if (FileError failure = copyRange(source, data, hole, shown, output, copy)) return failure;
    offset = hole;
  }
  if (::ftruncate(output, size) != 0) return {errno, copy, true};
  return {};
}

}  // namespace

FileError copyHeldFile(int source, const struct stat& status, const fs::path& shown,
                       const fs::path& copy) {
  int output = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (output < 0) return {errno, copy, true};
  FileError failure = copyPlaces(source, status.st_size, shown, output, copy);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (!failure && ::futimens(output, times) != 0) failure = {errno, copy, true};
  if (::close(output) != 0 && !failure) failure = {errno, copy, true};
  if (failure) ::unlink(copy.c_str());
  return failure;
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
  int created = createHidden(folder, hidden_);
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
