#include "textstream/program.h"

#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "textstream/layer.h"
#include "textstream/textstream.h"

namespace layer {

volatile std::sig_atomic_t interruptRequested = 0;
bool ending = false;

}  // namespace layer

namespace {

using layer::failureCode;
using layer::interruptRequested;

int savedArgc = 0;
char** savedArgv = nullptr;
const char* programName = "";
bool utf8Console = false;

// The interrupt also starts an alarm that repeats every second while the
// program ends: a hand-over to a reader that has stopped reading is cut short
// by it, so that no write of the ending waits without end.
constexpr unsigned endingWaitSeconds = 1;

void recordInterrupt(int) {
  interruptRequested = 1;
  ::alarm(endingWaitSeconds);
}

void repeatAlarm(int) {
  if (interruptRequested != 0) ::alarm(endingWaitSeconds);
}

// The line that a failure of a stream adds on standard error, after the
// report; empty when the failure concerns no stream.
struct Diagnostic {
  void start(ByteView streamName, bool reading) {
    length = 0;
    add(programName);
    add(": ");
    if (!streamName.empty()) {
      add(streamName);
    } else {
      add(reading ? "standard input" : "standard output");
    }
    add(": ");
  }
  void add(std::string_view piece) { add(asBytes(piece)); }
  void add(ByteView bytes) {
    std::size_t room = sizeof text - 1 - length;
    std::size_t count = bytes.size() < room ? bytes.size() : room;
    std::memcpy(text + length, bytes.data(), count);
    length += count;
  }
  void addNumber(std::uint64_t value) {
    char digits[24];
    int count =
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    add(std::string_view(digits, static_cast<std::size_t>(count)));
  }
  char text[maxNameLength + 256];
  std::size_t length = 0;
};
Diagnostic diagnostic;

void writeAllQuietly(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR && interruptRequested == 0) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

// Closes the two standard streams; returns the system error number of the
// output's final hand-over, or 0.
int closeStandardStreams() {
  layer::ending = true;
  StreamAccess::closeQuietly(standardInput);
  return StreamAccess::closeQuietly(standardOutput);
}

void writeDiagnostic() {
  if (diagnostic.length == 0) return;
  diagnostic.add("\n");
  writeAllQuietly(2, diagnostic.text, diagnostic.length);
}

// The last part of the program's path: the name a user calls it by.
const char* nameOfProgram(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return "";
  const char* name = argv[0];
  for (const char* c = argv[0]; *c != '\0'; ++c) {
    if (*c == '/' && c[1] != '\0') name = c + 1;
  }
  return name;
}

// The locale of the environment tells the terminal's character set; the
// program itself keeps the "C" locale.
bool terminalReadsUtf8() {
  if (::isatty(1) != 1) return false;
  if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
  bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
  (void)std::setlocale(LC_CTYPE, "C");  // the C locale is always there
  return utf8;
}

// A standard descriptor that the program was started without is opened on
// the null device, so that no file the program opens takes its number: the
// output would otherwise get the console texts or the diagnostics (2>&-),
// and be written through a descriptor the program believes is its console.
// It is opened the other way round (standard input for writing, standard
// output and error for reading), so that the stream still fails at its first
// use, as a closed one did, instead of taking the null device's silence for
// an answer or a success. The system gives the lowest free number, and the
// ones below this descriptor are open by then, so the open takes its number.
void openStandardDescriptors(Where where) {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // The only failure of F_GETFD is a descriptor that is not open.
    if (::fcntl(descriptor, F_GETFD) >= 0) continue;
    int mode = descriptor == 0 ? O_WRONLY : O_RDONLY;
    int opened = layer::systemCall([&] { return ::open("/dev/null", mode); });
    if (opened < 0) layer::failStream(asBytes("/dev/null"), false, errno, where);
  }
}

void catchSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read that waits for the console returns with EINTR, so
  // the request is seen at once.
  action.sa_flags = 0;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

namespace layer {

int failureCode(int error) {
  if (error == ENOSPC || error == EDQUOT) return mediumFull;
  if (error < 1) return 254;
  return error > 254 ? 254 : error;
}

void endByInterrupt() {
  closeStandardStreams();
  ::_exit(interruptStatus);
}

void failStream(ByteView name, bool reading, int error, Where where) {
  diagnostic.start(name, reading);
  diagnostic.add(std::strerror(error));
  RunTimeError(failureCode(error), where);
}

void failNumber(ByteView name, std::uint64_t line, ByteView token, Where where) {
  diagnostic.start(name, true);
  diagnostic.add("line ");
  diagnostic.addNumber(line);
  diagnostic.add(": \"");
  diagnostic.add(token);
  diagnostic.add("\" is not a whole number");
  RunTimeError(badNumber, where);
}

}  // namespace layer

void startProgram(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  programName = nameOfProgram(argc, argv);
  openStandardDescriptors(Where::current());
  catchSignal(SIGINT, recordInterrupt);
  catchSignal(SIGALRM, repeatAlarm);
  (void)::signal(SIGPIPE, SIG_IGN);  // fails only for a signal that is not one
  // A file size limit reached by a write then fails it with EFBIG, which is
  // reported, instead of ending the program without a word.
  (void)::signal(SIGXFSZ, SIG_IGN);
  StreamAccess::learnTarget(standardInput);
  StreamAccess::learnTarget(standardOutput);
  utf8Console = terminalReadsUtf8();
}

bool consoleUsesUtf8() {
  return utf8Console;
}

int argumentCount() {
  return savedArgc > 0 ? savedArgc - 1 : 0;
}

ByteView argument(int k) {
  if (k < 1 || k > argumentCount()) return {};
  return asBytes(savedArgv[k]);
}

void endProgram(int status, Where where) {
  int error = closeStandardStreams();
  if (interruptRequested != 0) ::_exit(interruptStatus);
  if (status == 0 && error != 0) {
    diagnostic.start({}, false);
    diagnostic.add(std::strerror(error));
    RunTimeError(failureCode(error), where);
  }
  ::_exit(status);
}

void reportFileFailure(ByteView name, bool reading, int error) {
  reportFileProblem(name, reading, std::strerror(error));
}

void reportFileProblem(ByteView name, bool reading, std::string_view problem) {
  Diagnostic line;
  line.start(name, reading);
  line.add(problem);
  line.add("\n");
  writeAllQuietly(2, line.text, line.length);
}

void RunTimeError(int code, Where where) {
  closeStandardStreams();
  if (interruptRequested != 0) ::_exit(interruptStatus);
  char report[64];
  int length = std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\r\n",
                             code & 0xFF, where.line() & 0xFFFFu, where.column() & 0xFFFFu);
  writeAllQuietly(1, report, static_cast<std::size_t>(length));
  writeDiagnostic();
  ::_exit(code);
}
