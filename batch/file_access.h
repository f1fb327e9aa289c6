// The batch's own reading and writing of files. Every file batch/ reads or
// writes goes through these, so that a read or write cut short by a signal
// is made again, a short write goes on, a failure at close counts, and each
// failure names the file it concerns.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The end of a file operation: no failure, or the system's error number with
// the file it concerns and whether it was being written.
struct FileError {
  int error = 0;
  std::filesystem::path file;
  bool writing = false;
  explicit operator bool() const { return error != 0; }
};

// Reads the descriptor into `text` (which it replaces) until its end or until
// `text` holds `limit` bytes. With `drain` it reads on to the end and drops
// what is past the limit, so that a child writing into a pipe never blocks.
// Returns 0, or the system's error number.
int readFrom(int descriptor, std::string& text, std::size_t limit, bool drain = false);

// Reads once into `buffer`: the bytes read (0 at the end), or -1 with errno.
ssize_t readSome(int descriptor, std::span<char> buffer);

// Writes all of the text; 0, or the system's error number.
int writeAll(int descriptor, std::string_view text);

inline constexpr std::size_t wholeFile = std::numeric_limits<std::size_t>::max();

// Reads the file into `text`: the whole of it, or its first `limit` bytes
// (the head of a document).
FileError readFile(const std::filesystem::path& file, std::string& text,
                   std::size_t limit = wholeFile);

// A piece of a new file: the text, or (when `file` is not empty) the bytes of
// that file.
struct FilePiece {
  std::string_view text;
  std::filesystem::path file;
};

// Writes the pieces one after another into a hidden file beside `place` and
// renames it to `place`, so that `place` holds either what it held or the
// whole new file, never a part of it. The new file gets `mode`, and its
// bytes reach the disk before the rename. On failure nothing is left beside
// `place`.
FileError writeNewFile(const std::filesystem::path& place, std::span<const FilePiece> pieces,
                       mode_t mode);

// Puts the finished file `from` at `place` with `mode`: renamed when both are
// on one file system, otherwise copied there by writeNewFile. The folder of
// `place` must exist.
FileError moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& place,
                        mode_t mode);

// A folder held open: a name inside it is found in this folder even when a
// folder on the path to it is swapped for a link meanwhile.
class Folder {
 public:
  Folder() = default;
  // Takes the descriptor, which it closes.
  explicit Folder(int descriptor) : descriptor_(descriptor) {}
  ~Folder();
  Folder(Folder&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Folder& operator=(Folder&& other) noexcept;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// Opens the folder as named (links followed: the names a user gives).
FileError openFolder(const std::filesystem::path& path, Folder& folder);

// Opens the folder `relative` below `base`, following no link on the way;
// with `create`, makes the folders that are missing. `shown` is the name
// failures give for `base`.
FileError openFolderBelow(const Folder& base, const std::filesystem::path& relative, bool create,
                          const std::filesystem::path& shown, Folder& folder);

// A file in a folder held open, with the name that failures give for it.
struct FileIn {
  const Folder& folder;
  std::string name;
  std::filesystem::path shown;
};

// writeNewFile and moveIntoPlace for a place in a folder held open; a link
// at the place is replaced, never followed.
FileError writeNewFile(const FileIn& place, std::span<const FilePiece> pieces, mode_t mode);
FileError moveIntoPlace(const std::filesystem::path& from, const FileIn& place, mode_t mode);

// Removes the file, if there is one (a link itself, not what it names).
FileError removeFile(const FileIn& file);

// A finished file put beside its place under a hidden name, with its mode
// and its bytes synced to the disk, so that taking the place is a rename
// that cannot run out of room. The hidden file goes with the object unless
// it took its place. The folder must outlive the object.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;

  // `from`: a file that nothing else writes (in a private folder); renamed
  // beside the place when both are on one file system, otherwise copied.
  FileError stage(const std::filesystem::path& from, const FileIn& place, mode_t mode);
  // Renames it to its place; with `onlyIfFree`, only while nothing is there
  // (EEXIST otherwise).
  FileError place(bool onlyIfFree);
  // The file's status now, of the file itself wherever it is.
  int status(struct stat& status) const;

 private:
  const Folder* folder_ = nullptr;
  std::string hidden_;
  std::string name_;
  std::filesystem::path shown_;
  int descriptor_ = -1;
  bool placed_ = false;
};

// A lock on one name of a folder, between the threads of a run and between
// runs (of this machine or, where the file system passes locks on, of
// others) alike, held until the object goes: runs that work on one folder at
// once take it for a record while they read it, place outputs and write it
// again. Where the file system has no locks, nothing is held.
class NameLock {
 public:
  NameLock() = default;
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

  // Waits for the lock of `name`, kept in the file `lockFile` of the folder
  // (made when missing).
  FileError lock(const Folder& folder, std::string_view lockFile, std::string_view name,
                 const std::filesystem::path& shown);

 private:
  int descriptor_ = -1;
};

// Syncs the folder's entries (the renames done in it) to the disk.
FileError syncFolder(const Folder& folder, const std::filesystem::path& shown);

// A folder of its own for the run, `TAG-PID-XXXXXX` (the run's tag and
// process number) in this user's folder `morvalik-batch-UID` of TMPDIR (or
// /tmp), which is made 0700 when missing and removed at the end of a run when
// it is empty (leavePrivateHome, leftovers.h). Where that folder of the
// user's is not a folder of the user's alone (a link, another user's, open to
// others), the folder is made in TMPDIR itself, as
// `morvalik-batch-TAG-PID-XXXXXX`. Removed with what it holds when the object
// goes.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // 0 when the folder exists, otherwise the system's error number.
  int error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

// Makes a relative TMPDIR absolute, against the folder the run started in,
// so that children working in other folders (the TeX servers) find the
// private folders too. Call before any thread starts.
void useAbsoluteTemporaryFolder(const std::filesystem::path& currentFolder);

// Opens this user's folder of private folders (with `create`, made when
// missing) into `home`: 0, or the system's error number. A link, or a folder
// of another user or with any permission for others, is refused (EPERM): on
// a shared TMPDIR anybody could have made it first.
int openPrivateHome(bool create, Folder& home);

// A file held open for reading, closed when the object goes.
class HeldFile {
 public:
  // Takes the descriptor, which it closes.
  explicit HeldFile(int descriptor) : descriptor_(descriptor) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

// Copies the open file `source`, as `status` (its fstat) found it, into the
// new file `copy` (mode 0600), which gets its times: `status.st_size` bytes
// from its start whatever its offset, so that a file that grows meanwhile
// never fills the copy's file system (where it now ends sooner, the rest of
// the copy is NUL bytes). The holes of a sparse file stay holes in the copy.
// A failure to read names the source as `shown`; on failure no copy is left.
FileError copyHeldFile(int source, const struct stat& status, const std::filesystem::path& shown,
                       const std::filesystem::path& copy);
