// texfork: a preload library that turns one TeX run into a server of many.
//
// TeX is started as for one document (the same engine, format, options and
// first line), with this library preloaded, in a folder of its own that holds
// an empty file of the converted document's name (the marker). TeX loads its
// format, the class, the packages and the fonts, and begins the document;
// when it opens the marker, that open does not return: the server reads the
// name of a document's folder from its socket, forks, and waits for the child
// to end, and writes back how it ended; then it takes the next folder. The
// child changes into the document's folder, takes its own copy of every open
// file (below), and returns from the open, which now opens that folder's
// converted file: from here on it is the per-document run, with the same
// memory as one that had read the same files up to this point.
//
// What this assumes of TeX, and why it holds:
// - Everything TeX did before the marker's open is the same for every
//   document: it read only the engine's, the wrapper's and the packages'
//   files, and its first line names the converted file by the same name
//   (morvalik-batch gives every document the same name in its own folder).
// - TeX names the files it writes relative to its current folder (the job
//   name, no -output-directory), and it opens the PDF at the first page, in
//   the child. Files it opened for writing before the fork (the log, LaTeX's
//   .aux) lie in the server's folder: the child gets a copy of what they hold
//   in its own folder, and the bytes that TeX's stdio buffers still held are
//   the child's memory, written there later. The server writes nothing after
//   the marker's open and ends with _exit, so that its buffers never reach a
//   file.
// - Files open for reading share their offset with the server and with every
//   other child: each child reopens them (through /proc/self/fd) at the same
//   offset before TeX reads on.
// - The clock: TeX reads the date when it starts, so a child's \time, \day
//   and the log's date are the server's; with SOURCE_DATE_EPOCH and
//   FORCE_SOURCE_DATE=1 both runs read the same fixed date.
// - TeX opens a file by fopen or open (kpathsea, LuaTeX's io library); both
//   kinds are caught here. A program that TeX starts (mktextfm) must not
//   serve: the settings are removed from the environment when the library
//   loads.
//
// Settings: MORVALIK_TEXFORK_MARKER (the marker's name, without folders),
// MORVALIK_TEXFORK_SOCKET (the descriptor of a stream socket) and
// MORVALIK_TEXFORK_LOAD_LIMIT (seconds from the library's load to the
// marker's open, 0 or none: no limit; past it SIGALRM ends the server, so
// that a package load that hangs cannot hang the run). A request is an
// absolute folder name, a tab, the child's time limit in seconds (0: none)
// and a line feed; the answer is "exit N\n" or "signal N\n" (SIGALRM: the
// time limit ran out). The request "clone", with a stream socket's
// descriptor passed along (SCM_RIGHTS), forks a clone: a child of the
// server that serves that socket as the server serves its own, with the same
// memory; the answer is "clone PID\n" (0: none was made). The server ends
// when the socket reaches its end, also while a child typesets: the child
// is then killed, and so are its clones. A child or a clone is killed when
// its server ends.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char marker[256];
int socketFd = -1;
bool armed = false;
char serverFolder[4096];
// The clones this server forked, which end with it; a clone's own list
// starts empty.
pid_t clones[1024];
int cloneCount = 0;

__attribute__((constructor)) void readSettings() {
  const char* name = getenv("MORVALIK_TEXFORK_MARKER");
  const char* descriptor = getenv("MORVALIK_TEXFORK_SOCKET");
  if (name != nullptr && descriptor != nullptr && strlen(name) < sizeof marker &&
      strchr(name, '/') == nullptr) {
    strcpy(marker, name);
    socketFd = atoi(descriptor);
    armed = socketFd > 2 && fcntl(socketFd, F_GETFD) != -1;
  }
  const char* limit = getenv("MORVALIK_TEXFORK_LOAD_LIMIT");
  if (armed && limit != nullptr) alarm(static_cast<unsigned>(strtoul(limit, nullptr, 10)));
  unsetenv("MORVALIK_TEXFORK_MARKER");
  unsetenv("MORVALIK_TEXFORK_SOCKET");
  unsetenv("MORVALIK_TEXFORK_LOAD_LIMIT");
  unsetenv("LD_PRELOAD");
}

bool isMarker(const char* path) {
  if (path[0] == '.' && path[1] == '/') path += 2;
  return strcmp(path, marker) == 0;
}

bool writeAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The server's end: its clones are killed and waited for first, so that
// none outlives it, even for a moment.
[[noreturn]] void end(int status) {
  for (int i = 0; i < cloneCount; ++i) kill(clones[i], SIGKILL);
  for (int i = 0; i < cloneCount; ++i) {
    while (waitpid(clones[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  _exit(status);
}

// Keeps the first descriptor the message passed in `passed`, and closes
// any other.
void takePassed(msghdr& message, int& passed) {
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
      if (passed < 0) {
        passed = fd;
      } else {
        close(fd);
      }
    }
  }
}

// One line from the socket, without its line feed, and the descriptor that
// came with it (-1: none); false at its end.
bool readRequest(char* line, size_t room, int& passed) {
  passed = -1;
  size_t used = 0;
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec byte{line + used, 1};
    msghdr message{};
    message.msg_iov = &byte;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    takePassed(message, passed);
    if (line[used] == '\n') break;
    if (++used == room - 1) return false;
  }
  line[used] = '\0';
  return true;
}

// A copy, in the current folder, of the file `fd` that the server opened for
// writing in its own folder; -1 for a file elsewhere, which stays shared.
int copyWritten(int fd, off_t size) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t length = readlink(self, path, sizeof path - 1);
  if (length <= 0) _exit(3);
  path[length] = '\0';
  const char* slash = strrchr(path, '/');
  size_t folderLength = static_cast<size_t>(slash - path);
  if (folderLength != strlen(serverFolder) || strncmp(path, serverFolder, folderLength) != 0) {
    return -1;
  }
  // The server opened it for writing only: its bytes are read by name.
  int source = open(path, O_RDONLY);
  int copy = open(slash + 1, O_RDWR | O_CREAT | O_TRUNC, 0666);
  off_t from = 0;
  if (source < 0 || copy < 0 || sendfile(copy, source, &from, static_cast<size_t>(size)) < 0) {
    _exit(3);
  }
  close(source);
  return copy;
}

// The child's own copy of the open file `fd`: a file written in the server's
// folder is copied into the current one; any other regular file is opened
// again. The new one takes the old one's number, offset and flags.
void takeOwnCopy(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  int flags = fcntl(fd, F_GETFL);
  off_t offset = lseek(fd, 0, SEEK_CUR);
  int copy = -1;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    copy = open(self, O_RDONLY);
    if (copy < 0) _exit(3);
  } else {
    copy = copyWritten(fd, status.st_size);
    if (copy < 0) return;
  }
  lseek(copy, offset, SEEK_SET);
  int descriptorFlags = fcntl(fd, F_GETFD);
  dup2(copy, fd);
  close(copy);
  fcntl(fd, F_SETFD, descriptorFlags);
  if (flags & O_APPEND) fcntl(fd, F_SETFL, flags);
}

// The open descriptors but the socket, at most 1024; their count.
int listDescriptors(int* numbers) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) _exit(3);
  int listing = dirfd(folder);
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == listing || fd == socketFd || count == 1024) continue;
    numbers[count++] = fd;
  }
  closedir(folder);
  return count;
}

void takeOwnFiles() {
  int numbers[1024];
  int count = listDescriptors(numbers);
  // Descriptors that share one open file (standard output and error on the
  // terminal file) share the copy, as they shared the original: the same
  // file, offset and flags, taken before any copy is made.
  struct stat originals[1024];
  off_t offsets[1024];
  int flags[1024];
  for (int i = 0; i < count; ++i) {
    if (fstat(numbers[i], &originals[i]) != 0) originals[i].st_ino = 0;
    offsets[i] = lseek(numbers[i], 0, SEEK_CUR);
    flags[i] = fcntl(numbers[i], F_GETFL);
  }
  for (int i = 0; i < count; ++i) {
    int same = -1;
    for (int j = 0; j < i && same < 0; ++j) {
      if (originals[j].st_ino != 0 && originals[j].st_ino == originals[i].st_ino &&
          originals[j].st_dev == originals[i].st_dev && offsets[j] == offsets[i] &&
          flags[j] == flags[i]) {
        same = numbers[j];
      }
    }
    if (same < 0) {
      takeOwnCopy(numbers[i]);
    } else {
      int descriptorFlags = fcntl(numbers[i], F_GETFD);
      dup2(same, numbers[i]);
      fcntl(numbers[i], F_SETFD, descriptorFlags);
    }
  }
}

// In the child: into the document's folder, with files of its own and its
// time limit; it ends when the server does (a server that ended before the
// prctl is no longer its parent).
void becomeChild(const char* folder, unsigned seconds, pid_t server) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server) _exit(3);
  if (chdir(folder) != 0) _exit(3);
  takeOwnFiles();
  close(socketFd);
  armed = false;
  signal(SIGALRM, SIG_DFL);
  alarm(seconds);
}

void answer(int status) {
  char line[32];
  int length = WIFSIGNALED(status) ? snprintf(line, sizeof line, "signal %d\n", WTERMSIG(status))
                                   : snprintf(line, sizeof line, "exit %d\n", WEXITSTATUS(status));
  if (!writeAll(socketFd, line, static_cast<size_t>(length))) end(0);
}

// Whether the run closed its end of the socket (it ended, or was killed).
bool runGone(short events) {
  return (events & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Waits for the child's end; its status. When the run closes the socket
// meanwhile, the child is killed and the server ends: a run that is gone
// wants no more typesetting. Without a process descriptor (an old kernel)
// the socket is looked at ten times a second.
int waitFor(pid_t child) {
  int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (process >= 0) close(process);
      return status;
    }
    if (ended < 0 && errno != EINTR) end(3);
    pollfd watched[2] = {{socketFd, POLLRDHUP, 0}, {process, POLLIN, 0}};
    if (poll(watched, 2, process >= 0 ? -1 : 100) > 0 && runGone(watched[0].revents)) {
      kill(child, SIGKILL);
      end(0);
    }
  }
}

// Forks a clone that serves the socket `passed` (closed here) and answers
// with its number. The clone returns, as the server's own, with no clones of
// its own; `server` is then its own number.
void startClone(int passed, pid_t& server) {
  pid_t clone = passed < 0 || cloneCount == 1024 ? -1 : fork();
  if (clone == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) _exit(3);
    // The server's socket is closed here: only the server reads its
    // requests.
    int flags = fcntl(socketFd, F_GETFD);
    if (dup2(passed, socketFd) < 0) _exit(3);
    fcntl(socketFd, F_SETFD, flags);
    close(passed);
    cloneCount = 0;
    server = getpid();
    return;
  }
  if (passed >= 0) close(passed);
  if (clone > 0) clones[cloneCount++] = clone;
  char line[32];
  int length = snprintf(line, sizeof line, "clone %d\n", clone > 0 ? clone : 0);
  if (!writeAll(socketFd, line, static_cast<size_t>(length))) end(0);
}

// Returns in each child; the server itself ends here.
void serve() {
  alarm(0);
  if (getcwd(serverFolder, sizeof serverFolder) == nullptr) end(3);
  pid_t server = getpid();
  char request[4200];
  int passed = -1;
  while (readRequest(request, sizeof request, passed)) {
    if (strcmp(request, "clone") == 0) {
      startClone(passed, server);
      continue;
    }
    if (passed >= 0) close(passed);
    char* tab = strchr(request, '\t');
    if (tab == nullptr) end(3);
    *tab = '\0';
    unsigned seconds = static_cast<unsigned>(strtoul(tab + 1, nullptr, 10));
    pid_t child = fork();
    if (child == 0) return becomeChild(request, seconds, server);
    answer(child < 0 ? 3 << 8 : waitFor(child));
  }
  if (passed >= 0) close(passed);
  end(0);
}

void check(const char* path) {
  if (armed && path != nullptr && isMarker(path)) serve();
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, int) : 0;
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  check(path);
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  check(path);
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  return real(path, mode);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int mode = modeOf(flags, arguments);
  va_end(arguments);
  check(path);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int mode = modeOf(flags, arguments);
  va_end(arguments);
  check(path);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int mode = modeOf(flags, arguments);
  va_end(arguments);
  if (folder == AT_FDCWD) check(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  int mode = modeOf(flags, arguments);
  va_end(arguments);
  if (folder == AT_FDCWD) check(path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return real(folder, path, flags, mode);
}

}  // extern "C"
