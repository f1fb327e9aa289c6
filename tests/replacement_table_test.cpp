#include "converter/replacement_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"
#include "textstream/textstream.h"

namespace {

using namespace std::string_literals;

// Every entry starts out holding this, so that an entry the loader reached
// (and emptied first) can be told from one that no line reached.
const std::string untouched = "?";

ReplacementTable loadFrom(const FixtureFile& file) {
  ReplacementTable table;
  for (TableEntry& entry : table.entries) entry.assign(asBytes(untouched));
  TextStream stream;
  EXPECT_EQ(stream.openRead(file.name()), 0);
  loadReplacementTable(stream, table);
  stream.close();
  return table;
}

// The numbers first to last, separated by `separator`.
std::string numbers(int first, int last, const std::string& separator = " ") {
  std::string text;
  for (int n = first; n <= last; ++n) text += std::to_string(n) + (n < last ? separator : "");
  return text;
}

// Lines 1 to count of a table file, line i holding the number i.
std::string numberedLines(int count) {
  return numbers(1, count, "\r\n") + "\r\n";
}

// The bytes that the numbers first to last give.
std::string bytesOf(int first, int last) {
  std::string bytes;
  for (int n = first; n <= last; ++n) bytes += static_cast<char>(n & 0xFF);
  return bytes;
}

// A trace that stays short for files of many lines.
std::string traceOf(const std::string& bytes) {
  constexpr std::size_t shown = 40;
  if (bytes.size() <= shown) return hexBytes(bytes);
  return hexBytes(std::string_view(bytes).substr(0, shown)) + " ... (" +
         std::to_string(bytes.size()) + " bytes)";
}

using Entries = std::vector<std::pair<std::size_t, std::string>>;

struct LoadCase {
  std::string file;
  // Entries 0 to linesRead - 1 were reached; the others keep `untouched`.
  std::size_t linesRead;
  // The reached entries that are not empty.
  Entries entries;
};

// Entry k of a table file whose line i holds the number i.
Entries numberedEntries(std::size_t count) {
  Entries entries;
  for (std::size_t k = 0; k < count; ++k) entries.push_back({k, bytesOf(int(k) + 1, int(k) + 1)});
  return entries;
}

std::vector<LoadCase> loadCases() {
  return {
      {"", 0, {}},
      {"\x1A"s + "65 66\r\n", 0, {}},
      {"65", 1, {{0, "A"}}},
      {"65\r\n", 1, {{0, "A"}}},
      {"65\r\n\r\n", 2, {{0, "A"}}},
      // Blanks after the last line end are one more line, an empty one.
      {"65\r\n \t ", 2, {{0, "A"}}},
      {"65 66 \t \r\n67\r\n", 2, {{0, "AB"}, {1, "C"}}},
      {"\t65\x00\x0C"s + "66 \n 67\x0B\r\n", 1, {{0, "ABC"}}},
      // CR CR LF: the line between the two CRs is empty.
      {"65\r\r\n66\r\n", 3, {{0, "A"}, {2, "B"}}},
      {"65\r66\r", 2, {{0, "A"}, {1, "B"}}},
      // An LF alone ends no line.
      {"65\n66\n67\n", 1, {{0, "ABC"}}},
      {numbers(1, 60, "\n") + "\n", 1, {{0, bytesOf(1, 50)}}},
      // The end marker ends the table, also in the middle of a line; nothing
      // after it is read, not even a bad token.
      {"65 66 \x1A"s + " 67\r\n68\r\n", 1, {{0, "AB"}}},
      {"65\r\n66\x1A"s + "zz", 2, {{0, "A"}, {1, "B"}}},
      {"65\r\n\x1A"s + "66\r\n", 1, {{0, "A"}}},
      // Each number gives its low 8 bits.
      {"256 321 -1 $41 +7 007 -0 $ff -$10 $FFFFFFFF -2147483648 2147483647\r\n",
       1,
       {{0, "\x00\x41\xFF\x41\x07\x07\x00\xFF\xF0\xFF\x00\xFF"s}}},
      // A token is at most 32 bytes; the rest of the run is a token of its own.
      {std::string(32, '0') + "12\r\n", 1, {{0, "\x00\x0C"s}}},
      {std::string(31, '0') + "712\r\n", 1, {{0, "\x07\x0C"s}}},
      {std::string(13, '\r') + "13 10 13\r\n", 14, {{13, "\r\n\r"}}},
      {numbers(1, 50) + "\r\n", 1, {{0, bytesOf(1, 50)}}},
      {numbers(1, 51) + "\r\n", 1, {{0, bytesOf(1, 50)}}},
      {numbers(1, 60) + "\r\n", 1, {{0, bytesOf(1, 50)}}},
      {numberedLines(288), 288, numberedEntries(288)},
      {numberedLines(289), 289, numberedEntries(289)},
      // Lines past the 289th are read and their bytes go nowhere.
      {numberedLines(290), 289, numberedEntries(289)},
      {numberedLines(300) + numbers(1, 60) + "\r\n", 289, numberedEntries(289)},
  };
}

TEST(LoadReplacementTable, FillsOneEntryPerLine) {
  for (const LoadCase& row : loadCases()) {
    SCOPED_TRACE(traceOf(row.file));
    FixtureFile file(row.file);
    ReplacementTable table = loadFrom(file);
    std::vector<std::string> expected(tableEntryCount, "");
    for (std::size_t k = row.linesRead; k < tableEntryCount; ++k) expected[k] = untouched;
    for (const auto& [k, bytes] : row.entries) expected[k] = bytes;
    for (std::size_t k = 0; k < tableEntryCount; ++k) {
      EXPECT_EQ(hexBytes(table.entries[k].view()), hexBytes(expected[k])) << "entry " << k;
    }
  }
}

struct BadTableCase {
  std::string what;
  std::string file;
};

TEST(LoadReplacementTable, EndsWith106OnABadTokenEvenWhereItsByteIsDropped) {
  const BadTableCase rows[] = {
      {"a word on the first line", "65 zz\r\n"},
      {"two numbers joined by a comma", "65\r\n66,67\r\n"},
      {"digits and a letter among numbers 51 to 60", numbers(1, 55) + " 56a " + numbers(57, 60)},
      {"a bad token on line 300", numberedLines(299) + "$\r\n"},
  };
  for (const BadTableCase& row : rows) {
    SCOPED_TRACE(row.what);
    FixtureFile file(row.file);
    // The report goes to standard output; a death test matches standard error.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          loadFrom(file);
        },
        testing::ExitedWithCode(badNumber), "Runtime error 106 at ");
  }
}

}  // namespace
