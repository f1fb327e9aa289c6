#include "batch/file_access.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

}  // namespace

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
  std::string hidden =
      (place.parent_path() / ("." + place.filename().native() + ".XXXXXX")).native();
  int output = ::mkostemp(hidden.data(), O_CLOEXEC);
  if (output < 0) return {errno, place, true};
  FileError failure = writePieces(output, pieces, place);
  if (!failure && ::fchmod(output, mode) != 0) failure = {errno, place, true};
  // A file system may report a failed write only at close.
  if (::close(output) != 0 && !failure) failure = {errno, place, true};
  if (!failure && ::rename(hidden.c_str(), place.c_str()) != 0) failure = {errno, place, true};
  if (failure) ::unlink(hidden.c_str());
  return failure;
}

FileError moveIntoPlace(const fs::path& from, const fs::path& place, mode_t mode) {
  if (::rename(from.c_str(), place.c_str()) == 0) return {};
  if (errno != EXDEV) return {errno, place, true};
  const FilePiece copy[] = {{{}, from}};
  return writeNewFile(place, copy, mode);
}

PrivateFolder::PrivateFolder() {
  const char* temporary = std::getenv("TMPDIR");
  fs::path base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  std::string pattern = (base / "morvalik-batch-XXXXXX").native();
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
