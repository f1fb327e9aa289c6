// A whole conversion as morvalik makes it: the input is a table file, the end
// marker, then the document. The table is loaded (a token that is no whole
// number ends the program with 106, an expected outcome), then the document is
// converted; nothing else may end the program, and no byte of the document may
// write more than two entries (a line break) of at most 50 bytes each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "converter/conversion_engine.h"
#include "converter/replacement_table.h"
#include "tests/fuzz/harness.h"
#include "textstream/textstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReplacementTable table;
  bool converting = false;
  startRun(inputBytes(data, size));
  int status = runUntilEnd([&] {
    TextStream input;
    TextStream output;
    if (input.openRead({}) != 0 || output.openWrite({}) != 0) std::abort();
    loadReplacementTable(input, table);
    converting = true;
    input.readByte();
    convertDocument(input, output, table);
    output.close();
  });
  require(status == bodyReturned || (status == badNumber && !converting),
          "only a bad token of the table ends the program");
  if (status != bodyReturned) return 0;
  // The byte that a look-ahead meets at the physical end is written too.
  std::size_t limit = (size + 1) * 2 * maxEntryLength;
  require(standardOutputBytes().size() <= limit, "each document byte writes at most two entries");
  return 0;
}
