#include "converter/conversion_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "converter/replacement_table.h"
#include "tests/support/fixtures.h"
#include "tests/support/plain_byte.h"
#include "textstream/textstream.h"

namespace {

using namespace std::string_literals;

// A table whose entry k is "[k]", so that the output names every entry it
// was made of: "[1][13][10]" is the opening string of code 1 and a line break.
ReplacementTable markerTable() {
  ReplacementTable table;
  for (std::size_t k = 0; k < tableEntryCount; ++k) {
    table.entries[k].assign(asBytes("[" + std::to_string(k) + "]"));
  }
  return table;
}

// Converts the document file into the output file through the streams and
// returns what the output file holds once the output stream is closed.
std::string convertFile(const FixtureFile& input, const FixtureFile& output,
                        const ReplacementTable& table) {
  TextStream in;
  TextStream out;
  EXPECT_EQ(in.openRead(input.name()), 0);
  EXPECT_EQ(out.openWrite(output.name()), 0);
  convertDocument(in, out, table);
  EXPECT_TRUE(in.atEnd());
  out.close();
  in.close();
  return output.contents();
}

std::string convert(const std::string& document, const ReplacementTable& table) {
  FixtureFile input(document);
  FixtureFile output;
  return convertFile(input, output, table);
}

// Names the first difference only, empty when there is none: some outputs
// are half a megabyte long.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return {};
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::size_t from = at < 20 ? 0 : at - 20;
  return "outputs differ at byte " + std::to_string(at) + " (lengths " +
         std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ")\n  actual:   " + actual.substr(from, 80) + "\n  expected: " + expected.substr(from, 80);
}

std::string repeated(const std::string& text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

const std::string lineBreak = "[13][10]";
const std::string hyphen = "\\-";

// Plain bytes in the rows are X, Y, Z and x (entries 88, 89, 90 and 120),
// which no hexadecimal escape before them can swallow.
struct ConversionCase {
  std::string document;
  std::string output;
};

void expectConversions(std::span<const ConversionCase> rows,
                       const ReplacementTable& table = markerTable()) {
  for (const ConversionCase& row : rows) {
    SCOPED_TRACE(hexBytes(row.document.substr(0, 40)));
    std::string difference = firstDifference(convert(row.document, table), row.output);
    EXPECT_TRUE(difference.empty()) << difference;
  }
}

void expectConversions(std::initializer_list<ConversionCase> rows,
                       const ReplacementTable& table = markerTable()) {
  expectConversions(std::span(rows.begin(), rows.size()), table);
}

// Each control byte with no rule of its own, in a row.
ConversionCase everyPlainControlByte() {
  ConversionCase row;
  for (int byte = 0; byte < 0x20; ++byte) {
    if (!isPlainControlByte(static_cast<std::uint8_t>(byte))) continue;
    row.document += static_cast<char>(byte);
    row.output += "[" + std::to_string(byte) + "]";
  }
  return row;
}

TEST(ConvertDocument, WritesEachByteThroughItsEntry) {
  expectConversions({
      {"", ""},
      {"XY", "[88][89]"},
      everyPlainControlByte(),
      {"\x7F\x8D\xFF"s, "[127][141][255]"},
      // The end marker that the main loop meets ends the document.
      {"\x1A"s + "XY", ""},
      {"X\x1A"s + "Y\r\n", "[88]"},
  });
}

TEST(ConvertDocument, SwitchesAttributesWithTheirOpeningAndClosingStrings) {
  const std::string allCodes = "\x01\x02\x03\x04\x0E\x0F\x10\x13\x14\x16\x1D";
  expectConversions({
      {"\x01X\x01Y", "[1][88][257][89]"},
      {allCodes + allCodes,
       "[1][2][3][4][14][15][16][19][20][22][29]"
       "[257][258][259][260][270][271][272][275][276][278][285]"},
      {"\x01\x02\x01\x02", "[1][2][257][258]"},
      {"\x1D\x1D\x1D", "[29][285][29]"},
      // Attributes still open at the end are left unclosed.
      {"\x01\x16X", "[1][22][88]"},
  });
}

TEST(ConvertDocument, WritesLineEndsAsTheyStandWithNoAttributeOpen) {
  expectConversions({
      {"\r\n", "[13][10]"},
      {"\r\r\n", "[13][13][10]"},
      // A lone LF after a CR, the first line end, is a byte like any other.
      {"\r\n\n", "[13][10][10]"},
      {"\r", "[13]"},
      {"X\rY\n\nZ", "[88][13][89][10][10][90]"},
      {"\x01\x01\r\nX", "[1][257][13][10][88]"},
      // The attribute code ends the line start, so the "@" is written.
      {"\r\n\x01@", "[13][10][1][64]"},
      {"\r\xAD\x8D\n", "[13]" + hyphen},
  });
}

TEST(ConvertDocument, GathersTheLineEndsAfterACarriageReturnWhileAnAttributeIsOpen) {
  expectConversions({
      {"\x01\r\nX", "[1]" + lineBreak + "[88]"},
      {"\x01\rX", "[1]" + lineBreak + "[88]"},
      {"\x01\r\r\nX", "[1]" + lineBreak + lineBreak + "[88]"},
      {"\x01\r\n\nX", "[1]" + lineBreak + "[88]"},
      {"\x01\r\n\r\n\r\nX", "[1]" + lineBreak + lineBreak + lineBreak + "[88]"},
      // Dot-command lines inside the run are dropped and not counted.
      {"\x01\r\n@x\r\nX", "[1]" + lineBreak + "[88]"},
      {"\x01\r\n@x\r\n@x\r\n\r\nX", "[1]" + lineBreak + lineBreak + "[88]"},
      // An attribute code that ends the run moves in front of the line breaks,
      // and the byte after it is at line start.
      {"\x01\r\n\x01X", "[1][257]" + lineBreak + "[88]"},
      {"\x01\r\n\x02X", "[1][2]" + lineBreak + "[88]"},
      {"\x01\r\r\n\x01", "[1][257]" + lineBreak + lineBreak},
      {"\x01\r\n\x01@x\r\nX", "[1][257]" + lineBreak + "[88]"},
      {"\x01\r\n\x01\x02X", "[1][257]" + lineBreak + "[2][88]"},
      // Any other byte that ends the run is written after the line breaks and
      // ends the line start.
      {"\x01\r\nX@", "[1]" + lineBreak + "[88][64]"},
  });
}

TEST(ConvertDocument, DropsDotCommandLines) {
  expectConversions({
      {"@x\r\nX", "[88]"},
      {"@x\r\n@x\r\nX", "[88]"},
      {"@x\rX", "[88]"},
      {"@x", ""},
      {"@x\x1A"s + "X", ""},
      {"X\r\n@x\r\nY", "[88][13][10][89]"},
      {"\r\n\n@x\r\nY", "[13][10][10][89]"},
      {"\r@x\r\nY", "[13][89]"},
      // Not at line start, "@" is a plain byte.
      {"X@Y", "[88][64][89]"},
      {"\x01@x\r\nY", "[1][64][120]" + lineBreak + "[89]"},
  });
}

TEST(ConvertDocument, TurnsTheHyphenPairIntoADiscretionaryHyphenAndDropsTheByteAfterIt) {
  expectConversions({
      {"\xAD", "[173]"},
      {"\xAD\x8D", hyphen},
      {"X\xAD\x8D\nY", "[88]" + hyphen + "[89]"},
      {"\xAD\x8DXY", hyphen + "[89]"},
      {"\xAD\x8D\x1A"s + "X", hyphen + "[88]"},
      {"\xAD\x8D\xAD\x8DX", hyphen + "[141][88]"},
      // A dropped attribute code leaves its flag as it was.
      {"\xAD\x8D\x01X\x01", hyphen + "[88][1]"},
      {"\x01\xAD\x8D\x01X\x01", "[1]" + hyphen + "[88][257]"},
      // A dropped CR still puts the next byte at line start.
      {"\xAD\x8D\r@x\r\nX", hyphen + "[88]"},
      {"\xAD\xAD\x8D", "[173]" + hyphen},
  });
}

// The byte after a lone 0xAD, and the byte that ends a run of line ends, are
// handled next as the main loop handles any byte it reads, at the line start
// that the byte before them leaves.
TEST(ConvertDocument, HandlesTheByteAfterAReadAheadByItsOwnRule) {
  expectConversions({
      // An attribute code after 0xAD switches, closed or open.
      {"\xAD\x02X\x02", "[173][2][88][258]"},
      {"\x02\xAD\x02X", "[2][173][258][88]"},
      {"\x01\xAD\x01\x01", "[1][173][257][1]"},
      // The line start after 0xAD: an attribute code ends it, an LF or CR
      // begins a new one, and an "@" right after 0xAD is no line start.
      {"\xAD\x01@x", "[173][1][64][120]"},
      {"\r\xAD\n@x\r\nX", "[13][173][10][88]"},
      {"\xAD\r@x\r\nX", "[173][13][88]"},
      {"\xAD@x", "[173][64][120]"},
      // A CR after 0xAD is a line end like any other: with an attribute open
      // it gathers the line ends that follow.
      {"\x01\xAD\r\x02X", "[1][173][2]" + lineBreak + "[88]"},
      {"\x01\xAD\r\r\nX", "[1][173]" + lineBreak + lineBreak + "[88]"},
      {"\x01\xAD\r@x\r\nX", "[1][173]" + lineBreak + "[88]"},
      // 0xAD after 0xAD pairs with the 0x8D after it.
      {"\xAD\xAD\x8D\nX", "[173]" + hyphen + "[88]"},
      {"\xAD\xAD\xAD\x8D\nX", "[173][173]" + hyphen + "[88]"},
      // The end marker or the physical end after 0xAD ends the document.
      {"X\xAD", "[88][173]"},
      {"\xAD\x1A"s + "X", "[173]"},
      {"\x01\xAD\x1A"s + "X", "[1][173]"},
      // A run of line ends that ends on 0xAD 0x8D: the pair, then the dropped
      // byte, and after a dropped LF the next byte is at line start.
      {"\x01\r\xAD\x8D\n", "[1]" + lineBreak + hyphen},
      {"\x01\r\n\xAD\x8D\x01X", "[1]" + lineBreak + hyphen + "[88]"},
      {"\x01\r\xAD\x8D\n@x\r\nX", "[1]" + lineBreak + hyphen + "[88]"},
      {"\x01\r\n\xADX", "[1]" + lineBreak + "[173][88]"},
      {"\x01\r\n\xAD@x", "[1]" + lineBreak + "[173][64][120]"},
      // The end marker or the physical end inside the run ends the document
      // after the line breaks gathered so far.
      {"\x02\r\x1A"s + "X", "[2]" + lineBreak},
      {"\x01\r\n\x1A"s + "X", "[1]" + lineBreak},
      {"\x01\r\n@x\x1A"s + "X", "[1]" + lineBreak},
      {"\x01\r", "[1]" + lineBreak},
      {"\x01\r\n", "[1]" + lineBreak},
      {"\x01\r\n\r", "[1]" + lineBreak + lineBreak},
      {"\x01\r\n@x", "[1]" + lineBreak},
  });
}

// A long chain of read-aheads, each handing its byte to the next rule, takes
// no more room than one.
TEST(ConvertDocument, HandlesALongChainOfLoneHyphenBytes) {
  constexpr std::size_t count = 300000;
  expectConversions(
      {{std::string(count, '\xAD') + "\x8D\nX", repeated("[173]", count - 1) + hyphen + "[88]"}});
}

// Converts in a child process whose files may not grow past a few megabytes,
// since a line-end count that wraps can write without end. Exits with 0 when
// the output is the expected one, else names the difference on standard error.
[[noreturn]] void convertWithinLimit(const FixtureFile& input, const FixtureFile& output,
                                     const std::string& expected) {
  constexpr rlim_t outputLimit = 4 << 20;
  const rlimit limit{outputLimit, outputLimit};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::string difference = firstDifference(convertFile(input, output, markerTable()), expected);
  std::fputs(difference.c_str(), stderr);
  std::_Exit(difference.empty() ? 0 : 1);
}

TEST(ConvertDocument, WritesEveryLineBreakOfALongRun) {
  const ConversionCase rows[] = {
      {"\x01" + std::string(40000, '\r') + "X", "[1]" + repeated(lineBreak, 40000) + "[88]"},
      {"\x01" + repeated("\r\n", 65537) + "X", "[1]" + repeated(lineBreak, 65537) + "[88]"},
      {"\x01" + std::string(40000, '\r') + "\x01", "[1][257]" + repeated(lineBreak, 40000)},
  };
  for (const ConversionCase& row : rows) {
    SCOPED_TRACE(hexBytes(row.document.substr(0, 40)));
    FixtureFile input(row.document);
    FixtureFile output;
    EXPECT_EXIT(convertWithinLimit(input, output, row.output), testing::ExitedWithCode(0), "");
  }
}

TEST(ConvertDocument, WritesNothingForAnEmptyEntry) {
  ReplacementTable sparse = markerTable();
  for (std::size_t k : {2, 13, 26, 64, 173, 257}) sparse.entries[k].clear();
  expectConversions(
      {
          {"\x01X\x01Y", "[1][88][89]"},
          {"\x02X\x02", "[88][258]"},
          {"X\r\nY", "[88][10][89]"},
          {"\x01\r\nX", "[1][10][88]"},
          {"\x01\r", "[1][10]"},
          {"X@Y", "[88][89]"},
          {"\xAD", ""},
          {"\xADY", "[89]"},
          {"\xAD\x8D", hyphen},
      },
      sparse);
  // With every entry empty only the hyphen pairs are written.
  expectConversions({{"X\r\n\x01\xAD\x8DY\xAD\x8D\x01@\r\n", hyphen + hyphen}}, ReplacementTable{});
}

TEST(ConvertDocument, WritesTheTablesOwnFormattingHyphenWhenEntry287BeginsWithZero) {
  struct Row {
    std::string entry287;
    std::string written;
  };
  const Row rows[] = {
      {""s, hyphen}, {"[287]"s, hyphen},    {"x\0"s, hyphen},
      {"\0"s, ""},   {"\0&shy;"s, "&shy;"}, {"\0\0"s, "\0"s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(hexBytes(row.entry287));
    ReplacementTable table = markerTable();
    table.entries[287].assign(asBytes(row.entry287));
    expectConversions({{"X\xAD\x8D\nY", "[88]" + row.written + "[89]"},
                       {"\x01\r\n\xAD\x8D\n\x01", "[1]" + lineBreak + row.written + "[257]"},
                       {"\xAD\xAD\x8D", "[173]" + row.written}},
                      table);
  }
}

ReplacementTable dotLineTable(const std::string& entry256, const std::string& entry288) {
  ReplacementTable table = markerTable();
  table.entries[256].assign(asBytes(entry256));
  table.entries[288].assign(asBytes(entry288));
  return table;
}

TEST(ConvertDocument, WritesDotCommandLinesThroughTheTableWhenEntry256BeginsWithZero) {
  expectConversions(
      {
          {"@PA\r\nX", "<[80][65]>[88]"},
          {"X\r\n@RM 60\r\nY", "[88][13][10]<[82][77][32][54][48]>[89]"},
          {"@\r\nX", "<>[88]"},
          {"@x\rX", "<[120]>[88]"},
          // The line ends at the document's end and in front of the end marker.
          {"@x", "<[120]>"},
          {"@x\x1A"s + "Y", "<[120]>"},
          {"@x\r\x1A"s + "Y", "<[120]>"},
          // No rule acts inside the line: an attribute code writes nothing and
          // switches nothing, the hyphen pair, "@" and a lone LF are bytes.
          {"@\x01x\x02\r\n\x01X", "<[120]>[1][88]"},
          {"@\xAD\x8D\nx\r\nX", "<[173][141][10][120]>[88]"},
          {"\r\n@@x\ny\r\nX", "[13][10]<[64][120][10][121]>[88]"},
          // Not at line start, "@" is a plain byte.
          {"X@Y", "[88][64][89]"},
          // Inside a run of line ends with an attribute open, the breaks before
          // the line are written in front of it, and a switch after it moves in
          // front of the breaks after it only.
          {"\x01X\r\n@PA\r\nY", "[1][88]" + lineBreak + "<[80][65]>[89]"},
          {"\x01X\r\n@x\r\n\x01Y", "[1][88]" + lineBreak + "<[120]>[257][89]"},
          {"\x01\r\n@x\r\n@y\r\n\r\n\x01X",
           "[1]" + lineBreak + "<[120]><[121]>[257]" + lineBreak + "[88]"},
          {"\x01\r\n@x", "[1]" + lineBreak + "<[120]>"},
      },
      dotLineTable("\0<"s, "\0>"s));
  // The closing string only where entry 288 begins with the byte 0.
  expectConversions(
      {{"@x\r\nX", "[120][88]"}, {"\x01\r\n@x\r\nX", "[1]" + lineBreak + "[120][88]"}},
      dotLineTable("\0"s, "[288]"));
  // Otherwise dot lines are dropped, whatever entry 288 holds.
  for (const std::string& entry256 : {""s, "[256]"s, "x\0"s}) {
    SCOPED_TRACE(hexBytes(entry256));
    expectConversions({{"@x\r\nX", "[88]"}, {"\x01\r\n@x\r\nX", "[1]" + lineBreak + "[88]"}},
                      dotLineTable(entry256, "\0>"s));
  }
}

// A page-break line in the table's own string, and every other dot line as
// the table says otherwise: dropped, or through entries 256 and 288.
TEST(ConvertDocument, WritesPageBreakLinesAsEntry286WhenItBeginsWithZero) {
  const std::vector<ConversionCase> pageBreaks = {
      {"@PA\r\nX", "^[88]"},
      {"@pa\r\nX", "^[88]"},
      {"@Pa", "^"},
      {"@pA\rX", "^[88]"},
      {"@PA 2\r\nX", "^[88]"},
      {"@PA\t\x01x\r\nX", "^[88]"},
      {"@PA\x1A"s + "X", "^"},
      {"X\r\n@PA\r\n@PA\r\nY", "[88]" + lineBreak + "^^[89]"},
      // Inside a run of line ends with an attribute open, the breaks before
      // it are written in front of it.
      {"\x01X\r\n@PA\r\n\x01Y", "[1][88]" + lineBreak + "^[257][89]"},
  };
  // Only "PA" followed by a blank or the line end.
  const std::vector<ConversionCase> otherLines = {
      {"@PAGE\r\nX", "[88]"},   {"@P\r\nX", "[88]"},
      {"@PA\x01\r\nX", "[88]"}, {"@ PA\r\nX", "[88]"},
      {"@QA\r\nX", "[88]"},     {"\x01\r\n@PB\r\n\x01X", "[1][257]" + lineBreak + "[88]"},
  };
  ReplacementTable dropping = markerTable();
  dropping.entries[286].assign(asBytes("\0^"s));
  expectConversions(pageBreaks, dropping);
  expectConversions(otherLines, dropping);
  ReplacementTable writing = dotLineTable("\0<"s, "\0>"s);
  writing.entries[286].assign(asBytes("\0^"s));
  expectConversions(pageBreaks, writing);
  expectConversions({{"@PAGE\r\nX", "<[80][65][71][69]>[88]"},
                     {"@P\rX", "<[80]>[88]"},
                     {"@PA\x01", "<[80][65]>"},
                     {"@pa\x8D\n", "<[112][97][141][10]>"}},
                    writing);
  // Without the mark a page-break line is a dot line like any other.
  for (const std::string& entry286 : {""s, "[286]"s, "x\0"s}) {
    SCOPED_TRACE(hexBytes(entry286));
    ReplacementTable table = markerTable();
    table.entries[286].assign(asBytes(entry286));
    expectConversions({{"@PA\r\nX", "[88]"}}, table);
    table = dotLineTable("\0<"s, "\0>"s);
    table.entries[286].assign(asBytes(entry286));
    expectConversions({{"@PA\r\nX", "<[80][65]>[88]"}}, table);
  }
}

ReplacementTable nestingTable(const std::string& entry261) {
  ReplacementTable table = markerTable();
  table.entries[261].assign(asBytes(entry261));
  return table;
}

TEST(ConvertDocument, KeepsAttributesNestedWhenEntry261BeginsWithZero) {
  expectConversions(
      {
          {"\x01X\x02Y\x02Z\x01", "[1][88][2][89][258][90][257]"},
          // Crossing switches: the attributes opened after the one closed are
          // closed first, innermost first, and opened again in their order.
          {"\x01X\x02Y\x01Z\x02", "[1][88][2][89][258][257][2][90][258]"},
          {"\x01\x02\x04X\x01Y\x04Z\x02", "[1][2][4][88][260][258][257][2][4][89][260][90][258]"},
          {"\x01\x02\x04\x13X\x02Y\x01\x04\x13Z",
           "[1][2][4][19][88][275][260][258][4][19][89][275][260][257][90]"},
          // An opening waits for the next bytes written: an attribute switched
          // off before them writes nothing, nor do those opened after it.
          {"\x01", ""},
          {"\x04\r\n\x04X", lineBreak + "[88]"},
          {"\x01\x02\x01X\x02", "[2][88][258]"},
          {"\x01X\x02\x04\x01Y", "[1][88][257][2][4][89][260][258]"},
          {"\x01X\x02\x04\x01\x04\x02Y", "[1][88][257][89]"},
          // Left open at the end: closed, innermost first, at the physical
          // end, at the end marker and after a run of line ends.
          {"\x01X\x02Y", "[1][88][2][89][258][257]"},
          {"\x01X\x1A"s + "\x01Y", "[1][88][257]"},
          {"\x1D\x14X\r\n\r\n", "[29][20][88]" + lineBreak + lineBreak + "[276][285]"},
          // A switch moved in front of line ends crosses as any other.
          {"\x01\x02X\r\n\x01Y\x02", "[1][2][88][258][257][2]" + lineBreak + "[89][258]"},
          {"\x01\x02X\r\n@x\r\n\x01", "[1][2][88][258][257][2]" + lineBreak + "[258]"},
      },
      nestingTable("\0"s));
  // Without the mark the switches write what they say, and nothing closes the
  // attributes left open.
  for (const std::string& entry261 : {""s, "[261]"s, "x\0"s}) {
    SCOPED_TRACE(hexBytes(entry261));
    expectConversions(
        {{"\x01X\x02Y\x01Z\x02", "[1][88][2][89][257][90][258]"}, {"\x01X\x02Y", "[1][88][2][89]"}},
        nestingTable(entry261));
  }
}

// The copy that Unix tools make: every CR LF becomes a lone LF, while the
// soft line ends 0x8D LF stay.
std::string unixCopy(const std::string& document) {
  std::string copy;
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i] != '\r' || i + 1 == document.size() || document[i + 1] != '\n') {
      copy += document[i];
    }
  }
  return copy;
}

// Each row: a document as Text602 writes it and what it converts to. Its Unix
// copy converts to the same bytes.
void expectUnixCopiesToConvertAsTheOriginals(const std::vector<ConversionCase>& rows,
                                             const ReplacementTable& table = markerTable()) {
  std::vector<ConversionCase> copies;
  for (const ConversionCase& row : rows) {
    ASSERT_NE(unixCopy(row.document), row.document);
    copies.push_back({unixCopy(row.document), row.output});
  }
  expectConversions(rows, table);
  expectConversions(copies, table);
}

// "X", a line end, padding, then the line end `lineEnd` and "Y" with a line
// end, where `lineEnd`'s LF is at `offset` of the document's Unix copy (which
// is 1 byte shorter before it). The stream reads 128-byte blocks: at 127 the
// LF ends one, at 128 it begins the next, and at 129 it follows that block's
// first byte; a rule that judged an LF by a byte of the wrong block would
// take a soft line end, or a CR LF left in the copy, for a hard one.
ConversionCase lineEndAt(std::size_t offset, const std::string& firstLineEnd,
                         const std::string& lineEnd, const std::string& converted) {
  std::size_t padding = offset - 2 - (lineEnd.size() - 1);
  return {"X" + firstLineEnd + std::string(padding, 'x') + lineEnd + "Y" + firstLineEnd,
          "[88]" + lineBreak + repeated("[120]", padding) + converted + "[89]" + lineBreak};
}

TEST(ConvertDocument, ConvertsAUnixCopyAsTheOriginal) {
  expectUnixCopiesToConvertAsTheOriginals({
      {"XY\r\nZ\r\n", "[88][89]" + lineBreak + "[90]" + lineBreak},
      {"\r\n\r\nX", lineBreak + lineBreak + "[88]"},
      // The dot-command line ends at its lone LF, and the next line begins.
      {"@CT 1\r\nXY\r\n@x\r\nZ", "[88][89]" + lineBreak + "[90]"},
      {"@CT 1\r\n", ""},
      // The LF of a soft line end is none, even before the first hard one.
      {"X\x8D\nY\r\nZ\x8D\n", "[88][141][10][89]" + lineBreak + "[90][141][10]"},
      {"X\xAD\x8D\nY\r\n@x\r\nZ", "[88]" + hyphen + "[89]" + lineBreak + "[90]"},
      // A lone CR stays what it is.
      {"X\r\nY\rZ\r\n", "[88]" + lineBreak + "[89][13][90]" + lineBreak},
      // While an attribute is open the line ends are gathered, dot-command
      // lines among them dropped, and a switch moves in front of them.
      {"\x01X\r\n\r\n\x01Y", "[1][88][257]" + lineBreak + lineBreak + "[89]"},
      {"\x01X\r\n@x\r\n\r\n\x02Y", "[1][88][2]" + lineBreak + lineBreak + "[89]"},
      {"\x01X\r\n\xAD\x8D\nY", "[1][88]" + lineBreak + hyphen + "[89]"},
      // Past the first block, and with every byte of a block a line end.
      {std::string(200, 'x') + "\r\n" + repeated("\r\n", 300) + "X",
       repeated("[120]", 200) + repeated(lineBreak, 301) + "[88]"},
      // The LF of a soft line end about the edge of a read block.
      lineEndAt(127, "\r\n", "\x8D\n", "[141][10]"),
      lineEndAt(128, "\r\n", "\x8D\n", "[141][10]"),
      lineEndAt(129, "\r\n", "\x8D\n", "[141][10]"),
  });
  // Dot-command lines that the table writes end there too.
  expectUnixCopiesToConvertAsTheOriginals(
      {{"@PA\r\nX\r\n@RM 6\r\nY", "<[80][65]>[88]" + lineBreak + "<[82][77][32][54]>[89]"},
       {"\x01X\r\n@PA\r\n\x01Y", "[1][88]" + lineBreak + "<[80][65]>[257][89]"}},
      dotLineTable("\0<"s, "\0>"s));
}

// The first line end decides: a CR, and every lone LF after it is an LF; a
// lone LF, and every lone LF after it is a hard line end.
TEST(ConvertDocument, TakesTheFormOfItsLineEndsFromTheFirst) {
  expectConversions({
      {"X\rY\nZ\n", "[88][13][89][10][90][10]"},
      {"X\x8D\nY\rZ\n", "[88][141][10][89][13][90][10]"},
      {"X\nY\rZ\n", "[88]" + lineBreak + "[89][13][90]" + lineBreak},
      // A CR LF left in a Unix copy is a line end as before.
      {"X\nY\r\nZ\n", "[88]" + lineBreak + "[89]" + lineBreak + "[90]" + lineBreak},
      {"\x01X\nY\r\n\n\x01", "[1][88]" + lineBreak + "[89][257]" + lineBreak + lineBreak},
      // About the edge of a read block too.
      lineEndAt(127, "\n", "\r\n", lineBreak),
      lineEndAt(128, "\n", "\r\n", lineBreak),
      lineEndAt(129, "\n", "\r\n", lineBreak),
  });
}

}  // namespace
