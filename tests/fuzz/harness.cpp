/*
 * Stands in for a fresh process on each run while the fuzzer's own process lives on: descriptors 0
 * and 1 become memory files once, at start, and each run empties and refills them. `startRun` must
 * come before the code under test reads, and `standardOutputBytes` after its output has reached
 * the descriptor. Both wrappers consult the same count of running `runUntilEnd` calls to choose
 * between stepping in and passing the call on.
 */
#include "tests/fuzz/harness.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "textstream/textstream.h"

namespace harness_detail {
int catching = 0;
}  // namespace harness_detail

extern "C" {
[[noreturn]] void __real__exit(int status);

// Every `_exit` of the code under test comes here (see harness.h).
[[noreturn]] void __wrap__exit(int status) {
  if (harness_detail::catching == 0) __real__exit(status);
  throw ProgramEnd{status};
}

int __real_sigaction(int signal, const struct sigaction* action, struct sigaction* old);

// And every sigaction: the handlers that the code under test installs stay
// out, so that the fuzzer's own (its interrupt, its timeouts on SIGALRM)
// stay in force while it runs.
int __wrap_sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  // With a null action the real call changes nothing but still fills `old` and returns a genuine
  // status.
  if (harness_detail::catching != 0) action = nullptr;
  return __real_sigaction(signal, action, old);
}
}

namespace {

void check(bool done, const char* what) {
  if (done) return;
  std::perror(what);
  std::abort();
}

void makeMemoryFile(const char* name, int descriptor) {
  int file = ::memfd_create(name, 0);
  check(file >= 0, "memfd_create");
  // The duplicate keeps the memory file alive once `file` is closed.
  check(::dup2(file, descriptor) == descriptor, "dup2");
  ::close(file);
}

void empty(int descriptor) {
  check(::ftruncate(descriptor, 0) == 0, "ftruncate");
  // Truncating leaves the offset where the last run stopped; without the seek, new output would
  // begin after a gap of zero bytes.
  check(::lseek(descriptor, 0, SEEK_SET) == 0, "lseek");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeMemoryFile("standard input", 0);
  makeMemoryFile("standard output", 1);
  return 0;
}

void startRun(std::string_view input) {
  empty(0);
  for (std::size_t done = 0; done < input.size();) {
    // `pwrite` leaves the offset at 0, where the code under test starts to read; a short write is
    // continued from `done`.
    ssize_t written =
        ::pwrite(0, input.data() + done, input.size() - done, static_cast<off_t>(done));
    check(written > 0, "pwrite");
    done += static_cast<std::size_t>(written);
  }
  empty(1);
}

std::string standardOutputBytes() {
  struct stat status;
  check(::fstat(1, &status) == 0, "fstat");
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t got = ::pread(1, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    check(got > 0, "pread");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

int runProgramEntry(int (*entry)(int, char**), std::string_view input) {
  static char name[] = "fuzzed";
  static char* arguments[] = {name, nullptr};
  startRun(input);
  return runUntilEnd([entry] {
    if (standardInput.openRead({}) != 0 || standardOutput.openWrite({}) != 0) std::abort();
    entry(1, arguments);
  });
}

void require(bool holds, const char* property) {
  if (holds) return;
  // Standard error, because descriptor 1 is a memory file here.
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}
