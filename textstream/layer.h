// What the parts of the text-stream layer share: the interrupt, the way a
// system call is made, the failures of streams, and the private parts of a
// stream that the program's start and end use. Internal to the layer.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "textstream/textstream.h"

namespace layer {

// Set by the console interrupt.
extern volatile std::sig_atomic_t interruptRequested;
// Set once the program has begun to end: from then on an interrupt no longer
// starts another ending, and failures are only collected.
extern bool ending;

// Closes the standard streams and ends the process with 255.
[[noreturn]] void endByInterrupt();

// Called before every system call and after every EINTR.
inline void checkInterrupt() {
  if (interruptRequested != 0 && !ending) endByInterrupt();
}

// The failure code for a system error number: a full medium is 101, every
// other number passes on as it is, kept within 1 to 254.
int failureCode(int error);

// Retries a system call that was cut short by a signal, unless the signal was
// the interrupt, which ends the program (or, while ending, makes the call
// fail).
template <typename Call>
auto systemCall(Call call) {
  for (;;) {
    checkInterrupt();
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    if (interruptRequested != 0) {
      checkInterrupt();
      return result;
    }
  }
}

// The name as the system wants it: its first 4096 bytes, then a NUL.
struct SystemName {
  explicit SystemName(ByteView name) {
    std::size_t length = name.size() < maxNameLength ? name.size() : maxNameLength;
    std::memcpy(text, name.data(), length);
    text[length] = '\0';
  }
  char text[maxNameLength + 1];
};

// Ends the program with the failure code of the system error number and a
// diagnostic line that names the stream (empty name: a standard stream,
// reading or writing).
[[noreturn]] void failStream(ByteView name, bool reading, int error, Where where);

// Ends the program with 106 and a diagnostic line that names the stream, the
// line and the token that is not a whole number.
[[noreturn]] void failNumber(ByteView name, std::uint64_t line, ByteView token, Where where);

}  // namespace layer

// The layer's own access to the private parts of a stream.
struct StreamAccess {
  static constexpr TextStream make(int descriptor, TextStream::Mode mode) {
    return TextStream(descriptor, mode);
  }
  static int descriptor(const TextStream& stream) { return stream.descriptor_; }
  // Learns what the stream's descriptor is bound to.
  static void learnTarget(TextStream& stream);
  // Closes without raising anything; returns the system error number of the
  // failure, or 0.
  static int closeQuietly(TextStream& stream);
};
