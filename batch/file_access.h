// The batch's own reading and writing of files. Every file batch/ reads or
// writes goes through these, so that a read or write cut short by a signal
// is made again, a short write goes on, a failure at close counts, and each
// failure names the file it concerns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// The end of a file operation: no failure, or the system's error number with
// the file it concerns and whether it was being written.
struct FileError {
  int error = 0;
  fs::path file;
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
FileError readFile(const fs::path& file, std::string& text, std::size_t limit = wholeFile);

// A piece of a new file: the text, or (when `file` is not empty) the bytes of
// that file.
struct FilePiece {
  std::string_view text;
  fs::path file;
};

// Writes the pieces one after another into a hidden file beside `place` and
// renames it to `place`, so that `place` holds either what it held or the
// whole new file, never a part of it. The new file gets `mode`. On failure
// nothing is left beside `place`.
FileError writeNewFile(const fs::path& place, std::span<const FilePiece> pieces, mode_t mode);

// Puts the finished file `from` at `place`: renamed when both are on one file
// system, otherwise copied there by writeNewFile. The folder of
// `place` must exist.
FileError moveIntoPlace(const fs::path& from, const fs::path& place, mode_t mode);

// A folder of its own under TMPDIR (or /tmp), removed with what it holds
// when the object goes.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // 0 when the folder exists, otherwise the system's error number.
  int error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int error_ = 0;
};
