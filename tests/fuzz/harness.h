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
// `__wrap__exit`, which jumps back into `runUntilEnd` instead of ending the
// process: a run-time error that ends a program by design is an outcome the
// harness checks, not a crash. The jump skips the frames in between without
// running destructors, so everything the body leaves on its stack must be
// trivially destructible (streams, tables, bounded strings); what must
// outlive a jump lives in statics.
#pragma once

#include <setjmp.h>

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

namespace harness_detail {
extern sigjmp_buf endJump;
extern bool endArmed;
extern volatile int endStatus;
}  // namespace harness_detail

// Runs the body; returns `bodyReturned`, or the status the program ended
// with.
template <typename Body>
int runUntilEnd(Body&& body) {
  using namespace harness_detail;
  if (sigsetjmp(endJump, 0) != 0) {
    endArmed = false;
    return endStatus;
  }
  endArmed = true;
  body();
  endArmed = false;
  return bodyReturned;
}

// Runs a program's entry (its `main`, renamed in this build) with the
// input on standard input, as a fresh process would run: the standard streams
// bound anew, and the interrupt handler that `startProgram` installs taken
// away again afterwards, so that the fuzzer's own stays in force. Returns the
// status the program ended with, or `bodyReturned`.
int runProgramEntry(int (*entry)(int, char**), std::string_view input);

// Reports a broken property and aborts, which the fuzzer records as a crash
// and saves the input for.
void require(bool holds, const char* property);

// The bytes as a view of characters, for the fuzzer's input.
inline std::string_view inputBytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
