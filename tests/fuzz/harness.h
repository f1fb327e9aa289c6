// What the fuzz harnesses share.
//
// Standard input and standard output are memory files, made so at start
// (LLVMFuzzerInitialize, defined here for every harness): a harness puts its
// input on standard input, the code under test reads and writes streams bound
// to the standard streams as it would read and write files, and the harness
// reads standard output back.
//
// The end of the program is caught. The harnesses link with -Wl,--wrap=_exit,
// so that the `_exit` of `RunTimeError` and `endProgram` reaches
// `__wrap__exit`, which throws the status back to `runUntilEnd` instead of
// ending the process: a run-time error that ends a program by design is an
// outcome the harness checks, not a crash. The exception unwinds the frames in
// between, so what they hold (a program's line buffer, say) is freed as on a
// return. It passes the call of `_exit`, which the C library declares as
// throwing nothing; that holds as long as the functions of the stream layer
// that call it own nothing that needs a destructor, as the layer's rules
// (fixed sizes, no allocation) already demand.
//
// The harnesses also link with -Wl,--wrap=sigaction: while `runUntilEnd`
// runs, the signal handlers that the code under test installs (startProgram's
// for the interrupt and its alarm) stay out, and the fuzzer's own, which
// measure its timeouts on SIGALRM, stay in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Puts the bytes on standard input, to be read from the start, and empties
// standard output.
void startRun(std::string_view input);

// What standard output holds.
std::string standardOutputBytes();

// What `runUntilEnd` returns when the body returned without ending the
// program (every program status is 0 to 255).
inline constexpr int bodyReturned = -1;

// What `__wrap__exit` throws: the status the program ended with.
struct ProgramEnd {
  int status;
};

namespace harness_detail {
// How many `runUntilEnd` calls are running; an `_exit` outside them ends the
// process.
extern int catching;
}  // namespace harness_detail

// Runs the body; returns `bodyReturned`, or the status the program ended
// with.
template <typename Body>
int runUntilEnd(Body&& body) {
  struct Catching {
    Catching() { ++harness_detail::catching; }
    ~Catching() { --harness_detail::catching; }
  } catching;
  try {
    body();
  } catch (const ProgramEnd& end) {
    return end.status;
  }
  return bodyReturned;
}

// Runs a program's entry (its `main`, renamed in this build) with the
// input on standard input, as a fresh process would run, the standard
// streams bound anew. Returns the status the program ended with, or
// `bodyReturned`.
int runProgramEntry(int (*entry)(int, char**), std::string_view input);

// Reports a broken property and aborts, which the fuzzer records as a crash
// and saves the input for.
void require(bool holds, const char* property);

// The bytes as a view of characters, for the fuzzer's input.
inline std::string_view inputBytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
