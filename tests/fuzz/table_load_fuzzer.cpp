// loadReplacementTable on arbitrary bytes: every entry must hold the low
// 8 bits of the first 50 numbers of its line (tests/fuzz/reference.h), lines
// past the table must still have their tokens checked, and a token that is no
// whole number must end the program with 106.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "converter/replacement_table.h"
#include "tests/fuzz/harness.h"
#include "tests/fuzz/reference.h"
#include "textstream/textstream.h"

namespace {

bool entryHolds(const TableEntry& entry, const std::vector<std::int32_t>& numbers) {
  std::size_t count = numbers.size() < maxEntryLength ? numbers.size() : maxEntryLength;
  if (entry.size() != count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (entry[i] != static_cast<std::uint8_t>(numbers[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = inputBytes(data, size);
  TableReading expected = readTableByTheRules(input);
  ReplacementTable table;
  startRun(input);
  int status = runUntilEnd([&] {
    TextStream stream;
    if (stream.openRead({}) != 0) std::abort();
    loadReplacementTable(stream, table);
  });
  require(status == (expected.badToken ? badNumber : bodyReturned),
          "the loader ends the program at the first token that is no whole number, and only there");
  for (std::size_t k = 0; k < tableEntryCount; ++k) {
    static const std::vector<std::int32_t> noNumbers;
    const std::vector<std::int32_t>& numbers =
        k < expected.lines.size() ? expected.lines[k] : noNumbers;
    require(entryHolds(table.entries[k], numbers),
            "entry k holds the low bytes of the first 50 numbers of line k + 1");
  }
  return 0;
}
