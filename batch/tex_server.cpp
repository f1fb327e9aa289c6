#include "batch/tex_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "batch/file_access.h"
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

// Starts the program with standard input from /dev/null, standard output to
// `output` and standard error to /dev/null, and waits; its exit status, or
// -1 when it did not start or a signal ended it.
int runQuietly(const fs::path& program, const std::vector<std::string>& arguments, int output) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the program writes on standard output (a short text), or empty when
// it fails.
std::string outputOf(const fs::path& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  std::string text;
  // The text is read after the end: these programs write a few lines, far
  // less than a pipe holds.
  int status = runQuietly(program, arguments, pipeEnds[1]);
  ::close(pipeEnds[1]);
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  return status == 0 ? text : std::string();
}

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// The socket at its number, standard input from /dev/null, standard output
// and error into the terminal file, the server's folder as the current one.
// The terminal file has the name of the document's, in the server's folder:
// each child gets a copy of it, as of the log, and writes on in its own.
void prepareServerFiles(posix_spawn_file_actions_t& actions, int socket, const fs::path& folder,
                        const fs::path& terminal) {
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, socket, serverSocket);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (terminal.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    fs::path file = folder / terminal.filename();
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
}

// No signal blocked, and the default handling of those that this program
// catches or ignores.
void prepareServerSignals(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

bool isPrivate(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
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

fs::path systemFormatOf(const fs::path& engine) {
  fs::path kpsewhich = findOnPath("kpsewhich", pathVariable());
  std::error_code error;
  fs::path executable = fs::canonical(engine, error);
  if (kpsewhich.empty() || error) return {};
  std::string program = engine.filename().native();
  std::string found =
      withoutLineEnd(outputOf(kpsewhich, {"-engine=" + executable.filename().native(),
                                          "-progname=" + program, program + ".fmt"}));
  return found;
}

fs::path cachedFormat(const fs::path& folder, const PreloadKey& key, std::string& problem) {
  std::string program = key.engine.filename().native();
  fs::path format = folder / (program + "-" + keyDigits(key) + ".fmt");
  struct stat status {};
  if (::lstat(format.c_str(), &status) == 0 && S_ISREG(status.st_mode) && isPrivate(status)) {
    return format;
  }
  std::string temporary = format.native() + ".XXXXXX";
  int output = ::mkstemp(temporary.data());
  if (output < 0) {
    problem = "cannot write " + displayName(folder) + ": " + errorText(errno);
    return {};
  }
  // gzip -f passes a format that is not compressed through as it is.
  fs::path gzip = findOnPath("gzip", pathVariable());
  int status_ = gzip.empty() ? -1 : runQuietly(gzip, {"-dcf", key.systemFormat.native()}, output);
  bool written = ::close(output) == 0 && status_ == 0;
  if (!written || ::rename(temporary.c_str(), format.c_str()) != 0) {
    ::unlink(temporary.c_str());
    problem = "cannot unpack " + displayName(key.systemFormat) + " into " + displayName(folder);
    return {};
  }
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().native();
    if (name.starts_with(program + "-") && name.ends_with(".fmt") && entry.path() != format) {
      fs::remove(entry.path(), error);
    }
  }
  return format;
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
  Server(const ChildRun& perDocument, const fs::path& format, const fs::path& library,
         std::string_view converted);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return pid_ > 0; }
  // How the child typesetting in `folder` ended; nothing when the server
  // ended instead (it could not load TeX, or it was killed).
  std::optional<ChildResult> ask(const fs::path& folder, std::chrono::seconds timeLimit);
  // What is known of the server's end, for a message.
  std::string ending();

 private:
  void spawn(const ChildRun& perDocument, const fs::path& format, const fs::path& library,
             std::string_view converted, int theirs);
  bool send(std::string_view request);
  std::optional<std::string> answer();

  pid_t pid_ = -1;
  int socket_ = -1;
  int status_ = -1;
  int served_ = 0;
  PrivateFolder folder_;
};

TexServers::Server::Server(const ChildRun& perDocument, const fs::path& format,
                           const fs::path& library, std::string_view converted) {
  if (folder_.error() != 0 || !linkAsIn(perDocument.folder, folder_.path())) return;
  // The marker: TeX finds it before it opens it, where the server forks.
  int marker = ::open((folder_.path() / converted).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker < 0) return;
  ::close(marker);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  socket_ = ends[0];
  spawn(perDocument, format, library, converted, ends[1]);
  ::close(ends[1]);
}

void TexServers::Server::spawn(const ChildRun& perDocument, const fs::path& format,
                               const fs::path& library, std::string_view converted, int theirs) {
  std::vector<std::string> words{perDocument.program.native(), "-fmt=" + format.native()};
  words.insert(words.end(), perDocument.arguments.begin(), perDocument.arguments.end());
  std::vector<std::string> settings = perDocument.environment;
  fs::path preload = preloadName(library, folder_.path());
  if (preload.empty()) return;
  settings.push_back("LD_PRELOAD=" + preload.native());
  settings.push_back("MORVALIK_TEXFORK_MARKER=" + std::string(converted));
  settings.push_back("MORVALIK_TEXFORK_SOCKET=" + std::to_string(serverSocket));
  std::vector<std::string> environment = childEnvironment(settings);
  std::vector<char*> argv = pointersTo(words);
  std::vector<char*> envp = pointersTo(environment);
  // Through a number of its own, so that dup2 leaves it open across exec.
  int spare = ::fcntl(theirs, F_DUPFD_CLOEXEC, serverSocket + 1);
  if (spare < 0) return;
  posix_spawn_file_actions_t actions;
  prepareServerFiles(actions, spare, folder_.path(), perDocument.outputFile);
  posix_spawnattr_t attributes;
  prepareServerSignals(attributes);
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0) {
    pid_ = child;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(spare);
}

TexServers::Server::~Server() {
  ending();
  if (socket_ >= 0) ::close(socket_);
}

std::string TexServers::Server::ending() {
  if (pid_ > 0) {
    // The socket's end ends it; a server that does not go is ended.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (status_ == -1) return "it did not start";
  if (WIFSIGNALED(status_)) return "it was ended by signal " + std::to_string(WTERMSIG(status_));
  return "it ended with status " + std::to_string(WEXITSTATUS(status_)) +
         (served_ == 0 ? " before the first document" : "");
}

bool TexServers::Server::send(std::string_view request) {
  while (!request.empty()) {
    ssize_t put = ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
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
      ::kill(pid_, SIGTERM);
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
    : setup_(setup), freeTurns_(jobs), enabled_(enabled) {}

TexServers::~TexServers() = default;

void TexServers::close() {
  std::lock_guard lock(mutex_);
  idle_.clear();
}

bool TexServers::fallBack(std::string_view why) {
  if (!enabled_) return false;
  enabled_ = false;
  printProblem("TeX is started for each document: " + std::string(why));
  return false;
}

bool TexServers::prepare(const ChildRun& perDocument) {
  if (prepared_) return enabled_;
  prepared_ = true;
  command_ = commandOf(perDocument);
  library_ = findPreloadLibrary(programFolder());
  if (library_.empty()) return fallBack("texfork.so is not installed");
  fs::path folder = cacheFolder();
  if (folder.empty()) return fallBack("neither XDG_CACHE_HOME nor HOME names a folder");
  if (std::string problem = preparePrivateFolder(folder); !problem.empty()) {
    return fallBack(problem);
  }
  PreloadKey key{perDocument.program, outputOf(perDocument.program, {"--version"}),
                 systemFormatOf(perDocument.program), setup_.texFolder, setup_.tablesFolder};
  if (key.systemFormat.empty()) {
    return fallBack("the format of " + displayName(perDocument.program.filename()) +
                    " was not found");
  }
  std::string problem;
  format_ = cachedFormat(folder, key, problem);
  if (format_.empty()) return fallBack(problem);
  return true;
}

std::unique_ptr<TexServers::Server> TexServers::takeServer(const ChildRun& perDocument,
                                                           std::string_view converted) {
  std::lock_guard lock(mutex_);
  if (!enabled_ || !prepare(perDocument) || commandOf(perDocument) != command_) return nullptr;
  if (!idle_.empty()) {
    std::unique_ptr<Server> server = std::move(idle_.back());
    idle_.pop_back();
    return server;
  }
  auto server = std::make_unique<Server>(perDocument, format_, library_, converted);
  if (!server->started()) {
    fallBack("cannot start " + displayName(perDocument.program.filename()));
    return nullptr;
  }
  return server;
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

ChildResult TexServers::typesetInTurn(const ChildRun& perDocument, std::string_view converted) {
  if (perDocument.folder.native().find_first_of("\t\n") != std::string::npos) {
    return runChild(perDocument);
  }
  std::unique_ptr<Server> server = takeServer(perDocument, converted);
  if (!server) return runChild(perDocument);
  std::optional<ChildResult> result = server->ask(perDocument.folder, perDocument.timeLimit);
  if (result) {
    giveBack(std::move(server));
    return *result;
  }
  std::string why = displayName(perDocument.program.filename()) +
                    " could not be loaded once: " + server->ending();
  {
    std::lock_guard lock(mutex_);
    fallBack(why);
  }
  return runChild(perDocument);
}
