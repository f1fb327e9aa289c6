/*
 * Asks the system about names without opening them and answers false whenever a call fails; two
 * names count as one file by device and inode, not by spelling, so hard links match too.
 */
#include "textstream/file_identity.h"

#include <sys/stat.h>

#include "textstream/layer.h"

namespace {

bool isRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A regular file by name (links followed), or, for the empty name, standard
// input.
bool statRegular(ByteView name, bool emptyIsStandardInput, struct stat& status) {
  if (name.empty()) {
    // Input redirected from a file passes here; a pipe or a terminal is not regular and gives
    // false.
    return emptyIsStandardInput && ::fstat(0, &status) == 0 && isRegularFile(status);
  }
  layer::SystemName path(name);
  return ::stat(path.text, &status) == 0 && isRegularFile(status);
}

}  // namespace

bool namesFileOf(ByteView name, const TextStream& stream) {
  struct stat named, bound;
  if (name.empty() || !statRegular(name, false, named)) return false;
  // A closed stream has descriptor -1 and so matches no name.
  int descriptor = StreamAccess::descriptor(stream);
  return descriptor >= 0 && ::fstat(descriptor, &bound) == 0 && isRegularFile(bound) &&
         sameFile(named, bound);
}

bool namesSameFile(ByteView writeName, ByteView readName) {
  struct stat written, read;
  if (writeName.empty() || !statRegular(writeName, false, written)) return false;
  return statRegular(readName, true, read) && sameFile(written, read);
}

bool nameExists(ByteView name) {
  if (name.empty()) return false;
  layer::SystemName path(name);
  struct stat status;
  // Unlike stat, lstat does not follow a final link, so a dangling link still counts as existing.
  return ::lstat(path.text, &status) == 0;
}
