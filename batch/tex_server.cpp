#include "batch/tex_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include "batch/file_access.h"
#include "batch/host.h"
#include "batch/report.h"
#include "morvalik/version.h"

extern char** environ;

namespace {

// The descriptor number of the server's end of its socket.
constexpr int serverSocket = 3;
// How often a worker waiting for a server looks for an interrupt.
constexpr int interruptPollMilliseconds = 100;

// FNV-1a: a key that is the same in every run, unlike std::hash.
struct KeyHash {
  std::uint64_t value = 0xcbf29ce484222325;
  void add(std::string_view bytes) {
    for (unsigned char byte : bytes) value = (value ^ byte) * 0x100000001b3;
    add(bytes.size());
  }
  void add(std::uint64_t number) {
    for (int shift = 0; shift < 64; shift += 8) {
      value = (value ^ ((number >> shift) & 0xff)) * 0x100000001b3;
    }
  }
};

// The name, size, time and inode of a file: what changes when it is replaced.
void addIdentity(KeyHash& hash, const fs::path& file) {
  struct stat status {};
  hash.add(file.native());
  if (::stat(file.c_str(), &status) != 0) return hash.add(std::uint64_t{0});
  hash.add(static_cast<std::uint64_t>(status.st_size));
  hash.add(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  hash.add(static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
  hash.add(static_cast<std::uint64_t>(status.st_ino));
}

// The names and contents of the files of a folder, in the order of names.
void addFolder(KeyHash& hash, const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string text;
    hash.add(file.filename().native());
    if (!readFile(file, text)) hash.add(text);
  }
}

// What the program writes on standard output (a short text), or empty when
// it fails or outlasts the time limit. Its standard error is read and
// dropped: only the answer may come into the text.
std::string outputOf(const fs::path& program, const std::vector<std::string>& arguments,
                     std::chrono::seconds timeLimit) {
  ChildRun run{.program = program, .arguments = arguments};
  run.captureErrors = true;
  run.captureOutput = true;
  run.timeLimit = timeLimit;
  ChildResult result = runChild(run);
  return result.status == 0 ? result.output : std::string();
}

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// What a TeX run is started with, but for its folder.
std::vector<std::string> commandOf(const ChildRun& run) {
  std::vector<std::string> command{run.program.native()};
  command.insert(command.end(), run.arguments.begin(), run.arguments.end());
  command.insert(command.end(), run.environment.begin(), run.environment.end());
  command.push_back(run.outputFile.filename().native());
  return command;
}

// The links of the document's folder (the TeX files, which TeX finds in its
// current folder) made again in the server's.
bool linkAsIn(const fs::path& documentFolder, const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(documentFolder, error)) {
    if (!entry.is_symlink(error)) continue;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (error) return false;
    fs::create_symlink(target, folder / entry.path().filename(), error);
    if (error) return false;
  }
  return !error;
}

// LD_PRELOAD takes blanks and colons between names: a library whose name
// holds one is named through a link in the folder. Empty when that fails.
fs::path preloadName(const fs::path& library, const fs::path& folder) {
  auto unfit = [](const fs::path& name) {
    return name.native().find_first_of(" :") != std::string::npos;
  };
  if (!unfit(library)) return library;
  fs::path link = folder / library.filename();
  std::error_code error;
  fs::create_symlink(library, link, error);
  return error || unfit(link) ? fs::path() : link;
}

// Whether the setting is "0": a way of the servers switched off, which the
// benchmark compares with the default.
bool switchedOff(const char* setting) {
  const char* value = std::getenv(setting);
  return value != nullptr && std::string_view(value) == "0";
}

// The status, as waitpid gives it, of a process that ended but is no child
// of ours (a clone, which its server waits for only when it ends itself):
// the kernel keeps it in /proc until then. -1 when it cannot be read.
int statusOfEnded(pid_t pid) {
  std::string text;
  if (readFile("/proc/" + std::to_string(pid) + "/stat", text)) return -1;
  // The fields after the name in parentheses: the state (the 3rd field)
  // first, the exit code (the 52nd) last.
  std::size_t name = text.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(text.substr(name + 1));
  std::string field;
  for (int number = 3; number <= 52; ++number) {
    if (!(fields >> field)) return -1;
  }
  return std::atoi(field.c_str());
}

bool isPrivate(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// A temporary copy of the format NAME is ".NAME.TAG-PID": the run's tag
// (host.h) and process number tell a later run whether the one that made it
// is gone.
std::string temporaryName(const std::string& format) {
  return "." + format + "." + runnerTag() + "-" + std::to_string(::getpid());
}

bool isHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
  });
}

// Whether `name` is a temporary copy a gone run left: one of a run with this
// tag whose process number is free, or one of another tag a day old (a
// format is unpacked in seconds: such a run was of an earlier boot). Any
// other name, a user's too, is not one.
bool isLeftByGoneRun(int folder, std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (!name.starts_with('.') || dot == 0 || dot == std::string_view::npos) return false;
  std::string_view mark = name.substr(dot + 1);
  std::size_t dash = mark.find('-');
  std::string_view tag = mark.substr(0, dash), number = mark.substr(dash + 1);
  if (dash != 12 || !isHexDigits(tag) || number.empty() || number.size() > 9 ||
      !std::all_of(number.begin(), number.end(),
                   [](char byte) { return byte >= '0' && byte <= '9'; })) {
    return false;
  }
  if (tag == runnerTag()) {
    pid_t pid = static_cast<pid_t>(std::stol(std::string(number)));
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
  }
  struct stat status {};
  if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return status.st_mtime < std::time(nullptr) - 24 * 60 * 60;
}

// Removes the temporary copies that gone runs left in the folder: a run
// killed while it unpacked would otherwise leave a whole format behind.
void removeLeftCopies(const fs::path& folder) {
  int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().native();
    if (isLeftByGoneRun(held, name)) ::unlinkat(held, name.c_str(), 0);
  }
  ::close(held);
}

// Removes the formats of the program in the folder but `kept`.
void removeOtherFormats(const fs::path& folder, const std::string& program, const fs::path& kept) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().native();
    if (name.starts_with(program + "-") && name.ends_with(".fmt") && entry.path() != kept &&
        !entry.is_directory(error)) {
      fs::remove(entry.path(), error);
    }
  }
}

// A format that can be used: a file of this user's that no one else may
// write, not a link, and not empty.
bool isUsable(const fs::path& format) {
  struct stat status {};
  return ::lstat(format.c_str(), &status) == 0 && S_ISREG(status.st_mode) && isPrivate(status) &&
         status.st_size > 0;
}

}  // namespace

fs::path cacheFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return fs::path(cache) / "morvalik";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache" / "morvalik";
  return {};
}

std::string preparePrivateFolder(const fs::path& folder) {
  fs::path made;
  for (const fs::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot make " + displayName(made) + ": " + errorText(errno);
    }
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    return "cannot read " + displayName(folder) + ": " + errorText(errno);
  }
  if (!S_ISDIR(status.st_mode) || !isPrivate(status)) {
    return displayName(folder) + " is not a folder of this user's alone (mode 0700)";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot write " + displayName(folder) + ": " + errorText(errno);
  }
  return {};
}

std::string keyDigits(const PreloadKey& key) {
  KeyHash hash;
  hash.add(morvalik::version);
  std::error_code error;
  addIdentity(hash, fs::canonical(key.engine, error));
  hash.add(key.versionText);
  addIdentity(hash, key.systemFormat);
  addFolder(hash, key.texFolder);
  addFolder(hash, key.tablesFolder);
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash.value));
  return digits;
}

fs::path systemFormatOf(const fs::path& engine, std::chrono::seconds timeLimit) {
  fs::path kpsewhich = findOnPath("kpsewhich", pathVariable());
  std::error_code error;
  fs::path executable = fs::canonical(engine, error);
  if (kpsewhich.empty() || error) return {};
  std::string program = engine.filename().native();
  std::string found = withoutLineEnd(outputOf(
      kpsewhich,
      {"-engine=" + executable.filename().native(), "-progname=" + program, program + ".fmt"},
      timeLimit));
  return found;
}

fs::path unpackFormat(const fs::path& folder, const PreloadKey& key, std::chrono::seconds timeLimit,
                      std::string& problem) {
  std::string program = key.engine.filename().native();
  std::string name = program + "-" + keyDigits(key) + ".fmt";
  fs::path format = folder / name;
  fs::path temporary = folder / temporaryName(name);
  ::unlink(temporary.c_str());
  int output =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (output < 0) {
    problem = "cannot write " + displayName(folder) + ": " + errorText(errno);
    return {};
  }
  // gzip -f passes a format that is not compressed through as it is.
  ChildRun gzip{.program = findOnPath("gzip", pathVariable()),
                .arguments = {"-dcf", key.systemFormat.native()}};
  gzip.captureErrors = true;
  gzip.timeLimit = timeLimit;
  gzip.passedDescriptor = output;
  gzip.passedNumber = STDOUT_FILENO;
  ChildResult unpacked = gzip.program.empty() ? ChildResult{} : runChild(gzip);
  bool written = ::close(output) == 0 && unpacked.status == 0;
  if (!written || ::rename(temporary.c_str(), format.c_str()) != 0) {
    ::unlink(temporary.c_str());
    problem = "cannot unpack " + displayName(key.systemFormat) + " into " + displayName(folder);
    return {};
  }
  removeOtherFormats(folder, program, format);
  return format;
}

fs::path cachedFormat(const fs::path& folder, const PreloadKey& key, std::chrono::seconds timeLimit,
                      std::string& problem) {
  removeLeftCopies(folder);
  fs::path format = folder / (key.engine.filename().native() + "-" + keyDigits(key) + ".fmt");
  if (isUsable(format)) return format;
  return unpackFormat(folder, key, timeLimit, problem);
}

fs::path findPreloadLibrary(const fs::path& programFolder) {
  if (programFolder.empty()) return {};
  for (const fs::path& library : {programFolder / "texfork" / "texfork.so",
                                  programFolder / ".." / "lib" / "morvalik" / "texfork.so"}) {
    if (::access(library.c_str(), R_OK) == 0) return library.lexically_normal();
  }
  return {};
}

// One TeX process that waits at the converted file's opening, in a folder of
// its own, and forks a child for each folder it is given.
class TexServers::Server {
 public:
  // `generation` counts the cached formats made before `format`.
  Server(const ChildRun& perDocument, const fs::path& format, const fs::path& library,
         std::string_view converted, std::chrono::seconds loadLimit, int generation);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return pid() > 0; }
  int generation() const { return generation_; }
  // A new server forked from this one, with the same memory, a child of
  // this one that ends with it; nothing when this one cannot make it (it
  // ended, or could not load TeX).
  std::unique_ptr<Server> clone();
  // How the child typesetting in `folder` ended; nothing when the server
  // ended instead (it could not load TeX, or it was killed).
  std::optional<ChildResult> ask(const fs::path& folder, std::chrono::seconds timeLimit);
  // What is known of the server's end, for a message.
  std::string ending();
  // Whether it ended by itself before its first document, as one that
  // finds its format damaged does (not at its time limit, nor at an
  // interrupt).
  bool failedToLoad();

 private:
  // A clone of a server, of the process `pid`, at the other end of `socket`.
  Server(int socket, pid_t pid, std::chrono::seconds loadLimit, int generation);
  pid_t pid() const { return clone_ ? clonePid_ : child_.pid(); }
  // Stops it at an interrupt (SIGTERM); its children end with it.
  void stop();
  // Waits for the end of a clone, after its socket was shut down.
  void waitForClone();
  void spawn(const ChildRun& perDocument, const fs::path& format, const fs::path& library,
             std::string_view converted, int theirs);
  // Sends the request, with the descriptor `passed` when it is not -1.
  bool send(std::string_view request, int passed = -1);
  std::optional<std::string> answer();

  StartedChild child_;
  // A clone is not our child: it is known by its number and a process
  // descriptor (pidfd), which stay its own while its server lives.
  bool clone_ = false;
  bool cloneEnded_ = false;
  pid_t clonePid_ = -1;
  int process_ = -1;
  int socket_ = -1;
  int status_ = -1;
  int served_ = 0;
  std::chrono::seconds loadLimit_;
  int generation_;
  // The server's folder, where its clones' children find the log and the
  // terminal file; a clone has none.
  std::unique_ptr<PrivateFolder> folder_;
};

TexServers::Server::Server(const ChildRun& perDocument, const fs::path& format,
                           const fs::path& library, std::string_view converted,
                           std::chrono::seconds loadLimit, int generation)
    : loadLimit_(loadLimit), generation_(generation), folder_(std::make_unique<PrivateFolder>()) {
  if (folder_->error() != 0 || !linkAsIn(perDocument.folder, folder_->path())) return;
  // The marker: TeX finds it before it opens it, where the server forks.
  int marker = ::open((folder_->path() / converted).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker < 0) return;
  ::close(marker);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  socket_ = ends[0];
  spawn(perDocument, format, library, converted, ends[1]);
  ::close(ends[1]);
}

TexServers::Server::Server(int socket, pid_t pid, std::chrono::seconds loadLimit, int generation)
    : clone_(true),
      clonePid_(pid),
      process_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      socket_(socket),
      loadLimit_(loadLimit),
      generation_(generation) {}

std::unique_ptr<TexServers::Server> TexServers::Server::clone() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  bool sent = send("clone\n", ends[1]);
  ::close(ends[1]);
  std::optional<std::string> line = sent ? answer() : std::nullopt;
  int number = 0;
  if (!line || std::sscanf(line->c_str(), "clone %d", &number) != 1 || number <= 0) {
    ::close(ends[0]);
    return nullptr;
  }
  ++served_;
  return std::unique_ptr<Server>(new Server(ends[0], number, loadLimit_, generation_));
}

// Started as TeX for the document would be, in the server's folder, the
// socket at its number, standard output and error into the terminal file.
// The terminal file has the name of the document's, in the server's folder:
// each child gets a copy of it, as of the log, and writes on in its own. The
// load has the run's time limit, from the library's start to the marker.
void TexServers::Server::spawn(const ChildRun& perDocument, const fs::path& format,
                               const fs::path& library, std::string_view converted, int theirs) {
  ChildRun server{
      perDocument.program, {"-fmt=" + format.native()}, folder_->path(), perDocument.environment};
  server.arguments.insert(server.arguments.end(), perDocument.arguments.begin(),
                          perDocument.arguments.end());
  fs::path preload = preloadName(library, folder_->path());
  if (preload.empty()) return;
  server.environment.push_back("LD_PRELOAD=" + preload.native());
  server.environment.push_back("MORVALIK_TEXFORK_MARKER=" + std::string(converted));
  server.environment.push_back("MORVALIK_TEXFORK_SOCKET=" + std::to_string(serverSocket));
  server.environment.push_back("MORVALIK_TEXFORK_LOAD_LIMIT=" + std::to_string(loadLimit_.count()));
  if (!perDocument.outputFile.empty()) {
    server.outputFile = folder_->path() / perDocument.outputFile.filename();
  }
  server.passedDescriptor = theirs;
  server.passedNumber = serverSocket;
  child_ = StartedChild(server);
}

TexServers::Server::~Server() {
  ending();
  if (socket_ >= 0) ::close(socket_);
}

void TexServers::Server::waitForClone() {
  if (process_ < 0) return;
  // It ends at once when its socket does; one that does not within a few
  // seconds is killed.
  for (int tries = 0; tries < 2; ++tries) {
    pollfd ended{process_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&ended, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) break;
    ::syscall(SYS_pidfd_send_signal, process_, SIGKILL, nullptr, 0);
  }
  status_ = statusOfEnded(clonePid_);
  ::close(process_);
  process_ = -1;
  clonePid_ = -1;
  cloneEnded_ = true;
}

void TexServers::Server::stop() {
  if (clone_) {
    ::syscall(SYS_pidfd_send_signal, process_, SIGTERM, nullptr, 0);
  } else if (child_.pid() > 0) {
    ::kill(child_.pid(), SIGTERM);
  }
}

std::string TexServers::Server::ending() {
  if (pid() > 0) {
    // The socket's end ends it, and its child with it.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (clone_) {
      waitForClone();
    } else {
      status_ = child_.wait();
    }
  }
  if (status_ == -1) return cloneEnded_ ? "it ended" : "it did not start";
  if (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGALRM && served_ == 0) {
    return "it did not load within " + std::to_string(loadLimit_.count()) + " s (--time-limit)";
  }
  if (WIFSIGNALED(status_)) return "it was ended by signal " + std::to_string(WTERMSIG(status_));
  return "it ended with status " + std::to_string(WEXITSTATUS(status_)) +
         (served_ == 0 ? " before the first document" : "");
}

bool TexServers::Server::failedToLoad() {
  // A clone was made of a server that had loaded TeX.
  if (clone_) return false;
  ending();
  bool timedOut = WIFSIGNALED(status_) && WTERMSIG(status_) == SIGALRM;
  return status_ != -1 && served_ == 0 && !timedOut && interruptSignal() == 0;
}

bool TexServers::Server::send(std::string_view request, int passed) {
  while (!request.empty()) {
    iovec part{const_cast<char*>(request.data()), request.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The descriptor goes with the first byte.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    }
    ssize_t put = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    passed = -1;
    request.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::optional<std::string> TexServers::Server::answer() {
  std::string line;
  while (!line.ends_with('\n')) {
    pollfd waiting{socket_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, interruptPollMilliseconds);
    if (interruptSignal() != 0) {
      stop();
      return std::nullopt;
    }
    if (ready <= 0) continue;
    char buffer[64];
    ssize_t got = ::read(socket_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

std::optional<ChildResult> TexServers::Server::ask(const fs::path& folder,
                                                   std::chrono::seconds timeLimit) {
  if (!send(folder.native() + "\t" + std::to_string(timeLimit.count()) + "\n")) {
    return std::nullopt;
  }
  std::optional<std::string> line = answer();
  ChildResult result;
  if (!line) {
    if (interruptSignal() == 0) return std::nullopt;
    result.signal = interruptSignal();
    return result;
  }
  int number = 0;
  if (std::sscanf(line->c_str(), "exit %d", &number) == 1) {
    result.status = number;
  } else if (std::sscanf(line->c_str(), "signal %d", &number) == 1) {
    result.signal = number;
    // The child's alarm is its time limit, and ends it as SIGKILL would.
    result.timedOut = number == SIGALRM && timeLimit.count() > 0;
    if (result.timedOut) result.signal = SIGKILL;
  } else {
    return std::nullopt;
  }
  ++served_;
  return result;
}

TexServers::TexServers(const BatchSetup& setup, bool enabled, int jobs)
    : setup_(setup),
      clones_(jobs > 1 && !switchedOff("MORVALIK_TEX_CLONE")),
      freeTurns_(jobs),
      enabled_(enabled) {}

TexServers::~TexServers() = default;

void TexServers::close() {
  {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }
  // The first server's end kills any clone still at work.
  std::lock_guard lock(cloning_);
  first_.reset();
}

std::chrono::seconds TexServers::timeLimit() const {
  return std::chrono::seconds(setup_.options.timeLimit);
}

bool TexServers::fallBack(std::string_view why) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return false;
  enabled_ = false;
  printProblem("TeX is started for each document: " + std::string(why));
  return false;
}

std::string TexServers::makeFormat(const ChildRun& perDocument) {
  library_ = findPreloadLibrary(programFolder());
  if (library_.empty()) return "texfork.so is not installed";
  fs::path top = cacheFolder();
  if (top.empty()) return "neither XDG_CACHE_HOME nor HOME names a folder";
  // Each machine that shares the home has formats of its own: their TeX may
  // differ, and none removes the other's.
  fs::path folder = top / machineName();
  for (const fs::path& private_ : {top, folder}) {
    if (std::string problem = preparePrivateFolder(private_); !problem.empty()) return problem;
  }
  key_ = {perDocument.program, outputOf(perDocument.program, {"--version"}, timeLimit()),
          systemFormatOf(perDocument.program, timeLimit()), setup_.texFolder, setup_.tablesFolder};
  if (key_.systemFormat.empty()) {
    return "the format of " + displayName(perDocument.program.filename()) + " was not found";
  }
  std::string problem;
  format_ = cachedFormat(folder, key_, timeLimit(), problem);
  // What the versions before the per-machine folders left directly in the
  // cache.
  if (!format_.empty()) removeOtherFormats(top, perDocument.program.filename().native(), {});
  return problem;
}

bool TexServers::prepare(const ChildRun& perDocument) {
  std::lock_guard lock(preparing_);
  if (!prepared_) {
    prepared_ = true;
    command_ = commandOf(perDocument);
    if (std::string problem = makeFormat(perDocument); !problem.empty()) return fallBack(problem);
  }
  return commandOf(perDocument) == command_;
}

bool TexServers::rebuildFormat(int generation) {
  std::lock_guard lock(preparing_);
  if (generation != formatGeneration_) return true;
  if (formatGeneration_ > 0) return false;
  std::string problem;
  fs::path format = unpackFormat(format_.parent_path(), key_, timeLimit(), problem);
  if (format.empty()) return false;
  format_ = format;
  ++formatGeneration_;
  return true;
}

std::unique_ptr<TexServers::Server> TexServers::takeServer(const ChildRun& perDocument,
                                                           std::string_view converted) {
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
  }
  if (!prepare(perDocument)) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    if (!idle_.empty()) {
      std::unique_ptr<Server> server = std::move(idle_.back());
      idle_.pop_back();
      return server;
    }
  }
  return clones_ ? cloneServer(perDocument, converted) : startServer(perDocument, converted);
}

std::unique_ptr<TexServers::Server> TexServers::startServer(const ChildRun& perDocument,
                                                            std::string_view converted) {
  fs::path format;
  int generation = 0;
  {
    std::lock_guard lock(preparing_);
    format = format_;
    generation = formatGeneration_;
  }
  auto server =
      std::make_unique<Server>(perDocument, format, library_, converted, timeLimit(), generation);
  if (!server->started()) {
    fallBack("cannot start " + displayName(perDocument.program.filename()));
    return nullptr;
  }
  return server;
}

// The workers that want a server while the first loads wait for it here,
// rather than each loading TeX.
std::unique_ptr<TexServers::Server> TexServers::cloneServer(const ChildRun& perDocument,
                                                            std::string_view converted) {
  std::lock_guard lock(cloning_);
  for (bool retried = false;; retried = true) {
    {
      std::lock_guard enabledLock(mutex_);
      if (!enabled_) return nullptr;
    }
    if (!first_) first_ = startServer(perDocument, converted);
    if (!first_) return nullptr;
    if (std::unique_ptr<Server> clone = first_->clone()) return clone;
    if (interruptSignal() != 0) return nullptr;
    std::unique_ptr<Server> failed = std::move(first_);
    if (retried || !failed->failedToLoad() || !rebuildFormat(failed->generation())) {
      fallBack(displayName(perDocument.program.filename()) +
               " could not be loaded once: " + failed->ending());
      return nullptr;
    }
  }
}

void TexServers::giveBack(std::unique_ptr<Server> server) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(server));
}

bool TexServers::takeTurn() {
  std::unique_lock lock(mutex_);
  while (freeTurns_ == 0) {
    if (interruptSignal() != 0) return false;
    turnGiven_.wait_for(lock, std::chrono::milliseconds(interruptPollMilliseconds));
  }
  --freeTurns_;
  return true;
}

void TexServers::giveTurn() {
  {
    std::lock_guard lock(mutex_);
    ++freeTurns_;
  }
  turnGiven_.notify_one();
}

ChildResult TexServers::typeset(const ChildRun& perDocument, std::string_view converted) {
  if (!takeTurn()) {
    ChildResult interrupted;
    interrupted.signal = interruptSignal();
    return interrupted;
  }
  ChildResult result = typesetInTurn(perDocument, converted);
  giveTurn();
  return result;
}

// A server that ends before its first document may have found the cached
// format damaged (cut short, or spoiled on the disk): it is made again once,
// and a new server tried, before the run falls back.
ChildResult TexServers::typesetInTurn(const ChildRun& perDocument, std::string_view converted) {
  if (perDocument.folder.native().find_first_of("\t\n") != std::string::npos) {
    return runChild(perDocument);
  }
  for (bool retried = false;; retried = true) {
    std::unique_ptr<Server> server = takeServer(perDocument, converted);
    if (!server && interruptSignal() != 0) {
      ChildResult interrupted;
      interrupted.signal = interruptSignal();
      return interrupted;
    }
    if (!server) return runChild(perDocument);
    std::optional<ChildResult> result = server->ask(perDocument.folder, perDocument.timeLimit);
    if (result) {
      giveBack(std::move(server));
      return *result;
    }
    if (!retried && server->failedToLoad() && rebuildFormat(server->generation())) continue;
    fallBack(displayName(perDocument.program.filename()) +
             " could not be loaded once: " + server->ending());
    return runChild(perDocument);
  }
}
