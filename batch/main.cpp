// morvalik-batch: the program, whose work is all in run.h.
#include <cstddef>
#include <span>

#include "batch/run.h"

int main(int argc, char** argv) {
  return runBatch(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
