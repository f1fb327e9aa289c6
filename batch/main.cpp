#include <cstddef>
#include <span>

#include "batch/run.h"
#include "batch/standard_streams.h"

int main(int argc, char** argv) {
  // Without the null device there is no stream to report on: 2, as for any
  // run that cannot start.
  if (prepareStandardStreams() != 0) return 2;
  return runBatch(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
