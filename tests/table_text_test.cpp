#include "tabletools/table_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixtures.h"
#include "textstream/textstream.h"

namespace {

// What the writing function puts into a fresh stream, read back from its file.
std::string writtenBy(const std::function<void(TextStream&)>& writing) {
  FixtureFile file;
  TextStream output;
  EXPECT_EQ(output.openWrite(file.name()), 0);
  writing(output);
  output.close();
  return file.contents();
}

// The values of all items of the line, decoded from its first byte to its last.
std::vector<std::uint16_t> decodeLine(std::string_view bytes) {
  ByteView line = asBytes(bytes);
  std::vector<std::uint16_t> values;
  for (std::size_t position = 0; position < line.size();) {
    TableTextItem item = decodeTableTextItem(line, position);
    EXPECT_GT(item.next, position);
    values.push_back(item.value);
    position = item.next;
  }
  return values;
}

struct EncodeCase {
  std::uint16_t value;
  std::string_view item;
};
// Each row: a value and the one item written for it. The limits of the plain
// range sit on both sides, and the control bytes that would break a line.
const EncodeCase encodeCases[] = {
    {0, "#0"},     {9, "#9"},     {10, "#10"},     {13, "#13"},       {26, "#26"},
    {31, "#31"},   {32, " "},     {34, "\""},      {35, "##"},        {36, "$"},
    {48, "0"},     {57, "9"},     {65, "A"},       {127, "\x7F"},     {128, "\x80"},
    {255, "\xFF"}, {256, "#256"}, {4464, "#4464"}, {65535, "#65535"},
};

TEST(EncodeTableValue, WritesOneItemForTheValue) {
  for (const EncodeCase& row : encodeCases) {
    SCOPED_TRACE(row.value);
    std::string written =
        writtenBy([&](TextStream& output) { encodeTableValue(row.value, output); });
    EXPECT_EQ(hexBytes(written), hexBytes(row.item));
  }
}

struct LineCase {
  std::vector<std::uint16_t> values;
  std::string_view items;
};
// Each row: the values of one line and the items written for them. A digit
// right after a numeric escape is an escape of its own; after a plain byte or
// an escape pair it stays a plain byte.
const LineCase lineCases[] = {
    {{65, 66, 35, 13, 10}, "AB###13#10"},
    {{13, 49}, "#13#49"},
    {{13, 49, 50}, "#13#49#50"},
    {{0, 48}, "#0#48"},
    {{31, 57}, "#31#57"},
    {{256, 48}, "#256#48"},
    {{65535, 49}, "#65535#49"},
    {{13, 47, 58}, "#13/:"},
    {{13, 65, 49}, "#13A1"},
    {{35, 49}, "##1"},
    {{13, 35, 49}, "#13##1"},
    {{65, 49, 50}, "A12"},
    {{49}, "1"},
};

TEST(TableTextLineWriter, WritesItemsThatReadBackAsTheSameValues) {
  for (const LineCase& row : lineCases) {
    SCOPED_TRACE(hexBytes(row.items));
    std::string written = writtenBy([&](TextStream& output) {
      TableTextLineWriter line(output);
      for (std::uint16_t value : row.values) line.write(value);
    });
    EXPECT_EQ(hexBytes(written), hexBytes(row.items));
    EXPECT_EQ(decodeLine(written), row.values);
  }
}

// The line's last item: a blank is its escape, any other value as inside.
TEST(TableTextLineWriter, WritesABlankAsTheLastItemAsItsEscape) {
  const LineCase rows[] = {
      {{32}, "#32"},    {{65, 32}, "A#32"},   {{32, 32}, " #32"}, {{13, 32}, "#13#32"},
      {{32, 65}, " A"}, {{13, 49}, "#13#49"}, {{65, 35}, "A##"},
  };
  for (const LineCase& row : rows) {
    SCOPED_TRACE(hexBytes(row.items));
    std::string written = writtenBy([&](TextStream& output) {
      TableTextLineWriter line(output);
      for (std::size_t i = 0; i + 1 < row.values.size(); ++i) line.write(row.values[i]);
      line.writeLast(row.values.back());
    });
    EXPECT_EQ(hexBytes(written), hexBytes(row.items));
    EXPECT_EQ(decodeLine(written), row.values);
  }
}

struct DecodeCase {
  std::string_view line;
  std::size_t position;
  std::uint16_t value;
  std::size_t next;
  // Bytes that lie in memory right behind the line's end: none of them may
  // join an item.
  std::string_view behind = {};
};
// Each row: a line, the position of an item in it (from 0), the item's value
// and the position after it.
const DecodeCase decodeCases[] = {
    {"A", 0, 65, 1},
    {std::string_view("\0", 1), 0, 0, 1},
    {"\t\n", 1, 10, 2},
    {"\xE1", 0, 225, 1},
    {"1", 0, 49, 1},
    {"##", 0, 35, 2},
    {"##1", 0, 35, 2},
    {"##1", 2, 49, 3},
    {"###", 2, 0, 3},
    {"#", 0, 0, 1},
    {"A#", 1, 0, 2},
    {"#A", 0, 0, 1},
    {"#-1", 0, 0, 1},
    {"#$41", 0, 0, 1},
    {"# 7", 0, 0, 1},
    {"#13A", 0, 13, 3},
    {"#1#", 0, 1, 2},
    {"#13#49", 0, 13, 3},
    {"#13#49", 3, 49, 6},
    {"x#12y", 1, 12, 4},
    {"#131", 0, 131, 4},
    {"#35", 0, 35, 3},
    {"#065", 0, 65, 4},
    {"#007", 0, 7, 4},
    {"#65535", 0, 65535, 6},
    {"#65536", 0, 0, 6},
    {"#65601", 0, 65, 6},
    {"#99999", 0, 34463, 6},
    // Reduced at every step, so a run of digits wider than any integer type
    // still gives its number modulo 65536.
    {"#4294967361", 0, 65, 11},
    {"#12345678901234567890123", 0, 17611, 24},
    {"#0000000000000000065", 0, 65, 20},
    // The line's end ends an item, whatever follows in memory.
    {"A#", 1, 0, 2, "#"},
    {"#1", 0, 1, 2, "23"},
    {"AA#13", 2, 13, 5, "77"},
};

TEST(DecodeTableTextItem, DecodesTheItemAtThePosition) {
  for (const DecodeCase& row : decodeCases) {
    SCOPED_TRACE(hexBytes(row.line));
    SCOPED_TRACE(row.position);
    std::string memory = std::string(row.line) + std::string(row.behind);
    ByteView line = asBytes(memory).first(row.line.size());
    TableTextItem item = decodeTableTextItem(line, row.position);
    EXPECT_EQ(item.value, row.value);
    EXPECT_EQ(item.next, row.next);
  }
}

}  // namespace
