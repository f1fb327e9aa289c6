// Finding the documents of a run: the PATH words, the names of --files-from,
// and the walk through folders.
#include "batch/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "batch/file_access.h"
#include "batch/processes.h"
#include "batch/recipe.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view documentExtension = ".602";
constexpr std::size_t namesBlockSize = 64 * 1024;
// A path holds fewer bytes than this (the system's limit counts its NUL): a
// longer name of a list is no file, and the rest of it is not kept.
constexpr std::size_t nameLimit = PATH_MAX;
// While a list gives no names, the interrupt is looked at this often.
constexpr int interruptCheckMilliseconds = 200;

bool isDocumentName(std::string_view name) {
  return name.size() > documentExtension.size() && name.ends_with(documentExtension);
}

// One folder of the walk, open, with the names it stands for.
struct WalkLevel {
  DIR* folder = nullptr;
  fs::path path;
  fs::path mirrorName;
  // The folder, for its documents: made with the first one.
  std::shared_ptr<const Folder> held = nullptr;
};

// The level's folder held open for its documents (nothing when it cannot be
// duplicated: its documents then go by name).
std::shared_ptr<const Folder> heldFolder(WalkLevel& level) {
  if (!level.held) {
    int descriptor = ::fcntl(::dirfd(level.folder), F_DUPFD_CLOEXEC, 0);
    if (descriptor >= 0) level.held = std::make_shared<const Folder>(descriptor);
  }
  return level.held;
}

// The names of --files-from, read a block at a time.
class NameReader {
 public:
  // Without O_NONBLOCK the open of a FIFO would wait for its writer, and no
  // interrupt would end that wait; the wait for names does it instead.
  NameReader(const std::string& source, char separator) : source_(source), separator_(separator) {
    if (source == "-") return;
    descriptor_ = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0) {
      error_ = errno;
      return;
    }
    int flags = ::fcntl(descriptor_, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) != 0) error_ = errno;
  }
  ~NameReader() {
    if (descriptor_ > 0) ::close(descriptor_);
  }
  NameReader(const NameReader&) = delete;
  NameReader& operator=(const NameReader&) = delete;

  // The next name that is not empty; nothing at the end, or once the run is
  // interrupted while the list has no more to give. A read error returns the
  // source's own name with the error number set; a name of nameLimit bytes or
  // more returns its first nameLimit bytes with ENAMETOOLONG, and the rest of
  // it is skipped.
  std::optional<FoundDocument> next() {
    std::string name;
    while (error_ == 0) {
      if (position_ == filled_ && !refill()) break;
      const char* start = block_.data() + position_;
      const void* found = std::memchr(start, separator_, filled_ - position_);
      std::size_t length = found ? static_cast<const char*>(found) - start : filled_ - position_;
      name.append(start, std::min(length, nameLimit - name.size()));
      position_ += length;
      if (!found) continue;
      ++position_;
      if (!name.empty()) return named(std::move(name));
    }
    // The last name needs no end; a name cut short by the interrupt is none.
    if (!name.empty() && !interrupted_) return named(std::move(name));
    if (error_ > 0) return FoundDocument{source_, {}, std::exchange(error_, -1)};
    return std::nullopt;
  }

 private:
  static FoundDocument named(std::string name) {
    int error = name.size() >= nameLimit ? ENAMETOOLONG : 0;
    return FoundDocument{std::move(name), {}, error};
  }

  bool refill() {
    block_.resize(namesBlockSize);
    ssize_t got = -1;
    do {
      if (!namesReady()) {
        interrupted_ = true;
        error_ = -1;
        return false;
      }
      got = ::read(descriptor_, block_.data(), block_.size());
    } while (got < 0 && errno == EINTR);
    // A terminal gives more after its end: the end is kept.
    if (got <= 0) error_ = got < 0 ? errno : -1;
    if (got <= 0) return false;
    position_ = 0;
    filled_ = static_cast<std::size_t>(got);
    return true;
  }

  // Waits until the list gives bytes, its end or a failure (true), or until
  // the run is interrupted while it gives nothing (false). The signal may
  // come to another thread of the run and leave a read here waiting for
  // ever, so the wait looks at the interrupt itself from time to time.
  bool namesReady() const {
    pollfd watch{descriptor_, POLLIN, 0};
    while (true) {
      int timeout = interruptSignal() != 0 ? 0 : interruptCheckMilliseconds;
      int ready = ::poll(&watch, 1, timeout);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
      if (ready == 0 && interruptSignal() != 0) return false;
    }
  }

  std::string source_;
  char separator_;
  int descriptor_ = 0;
  // 0 while reading; the error number once a read failed; -1 at the end, once
  // the run was interrupted, or once the error is reported.
  int error_ = 0;
  bool interrupted_ = false;
  std::string block_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

// The place of a PATH under the output folder: relative to the current
// folder when inside it, otherwise its own last name. The current folder
// itself has the empty place.
fs::path mirrorNameOf(const fs::path& name, const fs::path& currentFolder) {
  fs::path absolute = (currentFolder / name).lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  fs::path relative = absolute.lexically_relative(currentFolder);
  if (relative == ".") return {};
  if (!relative.empty() && *relative.begin() != "..") return relative;
  return absolute.filename();
}

}  // namespace

bool inShard(const FoundDocument& found, int number, int count) {
  if (count <= 1) return true;
  std::string hash = contentHash(found.mirrorName.native());
  std::uint64_t value = 0;
  std::from_chars(hash.data(), hash.data() + hash.size(), value, 16);
  return value % static_cast<std::uint64_t>(count) == static_cast<std::uint64_t>(number - 1);
}

struct DocumentFinder::State {
  const BatchOptions& options;
  fs::path currentFolder;
  std::size_t nextPath = 0;
  std::unique_ptr<NameReader> names;
  std::vector<WalkLevel> walk;
  // The folder of the walk, its links resolved.
  fs::path tree;

  State(const BatchOptions& options, fs::path currentFolder)
      : options(options), currentFolder(std::move(currentFolder)) {}

  ~State() {
    for (WalkLevel& level : walk) ::closedir(level.folder);
  }

  std::optional<FoundDocument> nextName() {
    if (nextPath < options.paths.size()) return FoundDocument{options.paths[nextPath++], {}, 0};
    if (!options.filesFrom) return std::nullopt;
    if (!names) {
      names = std::make_unique<NameReader>(*options.filesFrom, options.nullSeparated ? '\0' : '\n');
    }
    return names->next();
  }

  // A document named directly, or the start of the walk of a folder.
  std::optional<FoundDocument> start(FoundDocument named) {
    named.mirrorName = mirrorNameOf(named.path, currentFolder);
    if (named.error != 0) return named;
    struct stat status {};
    if (::stat(named.path.c_str(), &status) != 0) named.error = errno;
    if (named.error != 0 || !S_ISDIR(status.st_mode)) return named;
    DIR* folder = ::opendir(named.path.c_str());
    if (folder == nullptr) {
      named.error = errno;
      return named;
    }
    walk.push_back({folder, named.path, named.mirrorName});
    std::error_code error;
    tree = fs::canonical(named.path, error);
    return std::nullopt;
  }

  // Whether the link of the folder leads to a file inside the tree walked.
  bool leadsInside(const WalkLevel& level, std::string_view name) const {
    std::error_code error;
    fs::path target = fs::canonical(level.path / name, error);
    if (error || tree.empty()) return false;
    fs::path relative = target.lexically_relative(tree);
    return !relative.empty() && *relative.begin() != "..";
  }

  // The next document of the walk, or nothing when the level at its top
  // holds no more entries (it is then closed).
  std::optional<FoundDocument> step() {
    WalkLevel& level = walk.back();
    errno = 0;
    const dirent* entry = ::readdir(level.folder);
    if (entry == nullptr) {
      int error = errno;
      FoundDocument failed{level.path, level.mirrorName, error};
      ::closedir(level.folder);
      walk.pop_back();
      if (error != 0) return failed;
      return std::nullopt;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") return std::nullopt;
    return visit(level, name, entry->d_type);
  }

  std::optional<FoundDocument> visit(WalkLevel& level, std::string_view name, unsigned char type) {
    int folderDescriptor = ::dirfd(level.folder);
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(folderDescriptor, entryName(name), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return FoundDocument{level.path / name, level.mirrorName / name, errno};
      }
      type = S_ISDIR(status.st_mode)   ? DT_DIR
             : S_ISREG(status.st_mode) ? DT_REG
             : S_ISLNK(status.st_mode) ? DT_LNK
                                       : DT_UNKNOWN;
    }
    if (type == DT_DIR) return enter(level, name);
    if (!isDocumentName(name)) return std::nullopt;
    FoundDocument found{level.path / name, level.mirrorName / name, 0};
    found.folder = heldFolder(level);
    // Anything but a link is a document, or a file the plan says is none.
    if (type != DT_LNK) return found;
    // A link to a document counts; one to a folder is not followed.
    struct stat target {};
    if (::fstatat(folderDescriptor, entryName(name), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      return std::nullopt;
    }
    found.link = true;
    found.linkOutside = !options.followLinks && !leadsInside(level, name);
    return found;
  }

  std::optional<FoundDocument> enter(WalkLevel& level, std::string_view name) {
    fs::path path = level.path / name;
    fs::path mirrorName = level.mirrorName / name;
    int descriptor = ::openat(::dirfd(level.folder), entryName(name),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* folder = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
    if (folder == nullptr) {
      int error = errno;
      if (descriptor >= 0) ::close(descriptor);
      return FoundDocument{path, mirrorName, error};
    }
    walk.push_back({folder, std::move(path), std::move(mirrorName)});
    return std::nullopt;
  }

  // Entry names come from readdir, NUL-terminated in its buffer.
  static const char* entryName(std::string_view name) { return name.data(); }
};

DocumentFinder::DocumentFinder(const BatchOptions& options, fs::path currentFolder)
    : state_(std::make_unique<State>(options, std::move(currentFolder))) {}

DocumentFinder::~DocumentFinder() = default;

std::optional<FoundDocument> DocumentFinder::next() {
  State& state = *state_;
  while (true) {
    if (!state.walk.empty()) {
      if (std::optional<FoundDocument> found = state.step()) return found;
      continue;
    }
    std::optional<FoundDocument> named = state.nextName();
    if (!named) return std::nullopt;
    if (std::optional<FoundDocument> found = state.start(std::move(*named))) return found;
  }
}
