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

TextLine lineOf(std::string_view bytes) {
  return TextLine(asBytes(bytes));
}

// The values of all items of the line, decoded from its first byte to its last.
std::vector<std::uint16_t> decodeLine(std::string_view bytes) {
  TextLine line = lineOf(bytes);
  std::vector<std::uint16_t> values;
  for (std::size_t position = 1; position <= line.size();) {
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

struct DecodeCase {
  std::string_view line;
  std::size_t position;
  std::uint16_t value;
  std::size_t next;
};
// Each row: a line, the position of an item in it (from 1), the item's value
// and the position after it.
const DecodeCase decodeCases[] = {
    {"A", 1, 65, 2},
    {std::string_view("\0", 1), 1, 0, 2},
    {"\t\n", 2, 10, 3},
    {"\xE1", 1, 225, 2},
    {"1", 1, 49, 2},
    {"##", 1, 35, 3},
    {"##1", 1, 35, 3},
    {"##1", 3, 49, 4},
    {"###", 3, 0, 4},
    {"#", 1, 0, 2},
    {"A#", 2, 0, 3},
    {"#A", 1, 0, 2},
    {"#-1", 1, 0, 2},
    {"#$41", 1, 0, 2},
    {"# 7", 1, 0, 2},
    {"#13A", 1, 13, 4},
    {"#1#", 1, 1, 3},
    {"#13#49", 1, 13, 4},
    {"#13#49", 4, 49, 7},
    {"x#12y", 2, 12, 5},
    {"#131", 1, 131, 5},
    {"#35", 1, 35, 4},
    {"#065", 1, 65, 5},
    {"#007", 1, 7, 5},
    {"#65535", 1, 65535, 7},
    {"#65536", 1, 0, 7},
    {"#65601", 1, 65, 7},
    {"#99999", 1, 34463, 7},
    // Reduced at every step, so a run of digits wider than any integer type
    // still gives its number modulo 65536.
    {"#4294967361", 1, 65, 12},
    {"#12345678901234567890123", 1, 17611, 25},
    {"#0000000000000000065", 1, 65, 21},
};

TEST(DecodeTableTextItem, DecodesTheItemAtThePosition) {
  for (const DecodeCase& row : decodeCases) {
    SCOPED_TRACE(hexBytes(row.line));
    SCOPED_TRACE(row.position);
    TableTextItem item = decodeTableTextItem(lineOf(row.line), row.position);
    EXPECT_EQ(item.value, row.value);
    EXPECT_EQ(item.next, row.next);
  }
}

TEST(DecodeTableTextItem, NeverLooksPastTheEndOfTheLine) {
  // The bytes of a longer value stay behind the end of a line that was
  // assigned a shorter one; none of them may join an item.
  TextLine pairBehind = lineOf("A##");
  pairBehind.assign(asBytes("A#"));
  TableTextItem lone = decodeTableTextItem(pairBehind, 2);
  EXPECT_EQ(lone.value, 0);
  EXPECT_EQ(lone.next, 3u);

  TextLine digitsBehind = lineOf("#123");
  digitsBehind.assign(asBytes("#1"));
  TableTextItem escape = decodeTableTextItem(digitsBehind, 1);
  EXPECT_EQ(escape.value, 1);
  EXPECT_EQ(escape.next, 3u);
}

TEST(DecodeTableTextItem, EndsAnItemAtTheEndOfAFullLine) {
  // A line holds at most 255 bytes; what a longer line had beyond them is
  // gone, so an escape there ends with the last byte that was kept.
  const std::string filler(252, 'A');
  TextLine digitsCut = lineOf(filler + "#13" + "77");
  ASSERT_EQ(digitsCut.size(), maxLineLength);
  TableTextItem escape = decodeTableTextItem(digitsCut, 253);
  EXPECT_EQ(escape.value, 13);
  EXPECT_EQ(escape.next, 256u);

  TextLine pairCut = lineOf(filler + "AA##");
  ASSERT_EQ(pairCut.size(), maxLineLength);
  TableTextItem lone = decodeTableTextItem(pairCut, 255);
  EXPECT_EQ(lone.value, 0);
  EXPECT_EQ(lone.next, 256u);
}

}  // namespace
