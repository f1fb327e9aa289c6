// The table tools as processes: tab2txt and txt2tab on standard input and
// output, alone and one after the other.
#include <gtest/gtest.h>
#include <regex.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

const std::string tab2txt = TAB2TXT_PATH;
const std::string txt2tab = TXT2TAB_PATH;
const std::string endMarkerByte = "\x1A";

std::string repeated(std::string_view bytes, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += bytes;
  return text;
}

// Whether the whole text matches the extended regular expression.
bool matchesWhole(const std::string& text, const char* pattern) {
  regex_t expression;
  if (::regcomp(&expression, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool matches = ::regexec(&expression, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&expression);
  return matches;
}

struct FilterCase {
  std::string input;
  std::string output;
};

// Runs the rows through the program: each must end with status 0 and write
// exactly the row's output.
void expectFilterCases(const std::string& program, const std::vector<FilterCase>& rows) {
  for (const FilterCase& row : rows) {
    SCOPED_TRACE(hexBytes(row.input));
    ProcessResult result = runProgram(program, {}, row.input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(hexBytes(result.output), hexBytes(row.output));
  }
}

TEST(Tab2txt, WritesOneLineOfItemsForEachLineOfNumbers) {
  const std::vector<FilterCase> rows = {
      {"", ""},
      {endMarkerByte + "65\r\n", ""},
      {"65 66 35 13 10\r\n", "AB###13#10\r\n"},
      {"0 31 32 127 255 256 65535\r\n", "#0#31 \x7F\xFF#256#65535\r\n"},
      // Numbers are taken by their low 16 bits.
      {"-1 -200 65536 65601 -65471 70000\r\n", "#65535#65336#0AA#4464\r\n"},
      {"+66 $41 $ffffffff\r\n", "BA#65535\r\n"},
      // A digit after a numeric escape is escaped too; the line end resets that.
      {"35 49\r\n13 49 50\r\n65 49\r\n", "##1\r\n#13#49#50\r\nA1\r\n"},
      {"13\r\n49\r\n", "#13\r\n1\r\n"},
      {std::string(32, '0') + "65\r\n", "#0A\r\n"},
      {std::string(32, '0') + "49\r\n", "#0#49\r\n"},
      {repeated("65 ", 300) + "\r\n", std::string(300, 'A') + "\r\n"},
  };
  expectFilterCases(tab2txt, rows);
}

// A blank that ends a line is written as its escape, which no editor strips;
// anywhere else it is a blank.
TEST(Tab2txt, WritesABlankAtTheEndOfALineAsItsEscape) {
  const std::vector<FilterCase> rows = {
      {"65 32\r\n", "A#32\r\n"}, {"32\r\n", "#32\r\n"},       {"32 32\r\n", " #32\r\n"},
      {"32 65\r\n", " A\r\n"},   {"13 32\r\n", "#13#32\r\n"}, {"32 \r\n65 32", "#32\r\nA#32\r\n"},
  };
  expectFilterCases(tab2txt, rows);
}

TEST(Tab2txt, FindsTheLinesThatTheConverterFinds) {
  const std::vector<FilterCase> rows = {
      {"\r\n \t \r\n", "\r\n\r\n"},
      {"65", "A\r\n"},
      {"65\r\n\n", "A\r\n\r\n"},
      {"65\r\r\n66", "A\r\n\r\nB\r\n"},
      {"65\t66\n67\r\n", "ABC\r\n"},
      {"65 " + endMarkerByte + " 66\r\n", "A\r\n"},
      {"65\r\n66" + endMarkerByte + "\r\n67\r\n", "A\r\nB\r\n"},
      // Nothing after the end marker is read, not even a bad token.
      {"65\r\n" + endMarkerByte + "x\r\n", "A\r\n"},
  };
  expectFilterCases(tab2txt, rows);
}

TEST(Tab2txt, IgnoresItsArguments) {
  ProcessResult result = runProgram(tab2txt, {"/?", "table.tab"}, "65\r\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "A\r\n");
}

TEST(Tab2txt, EndsWithRunTimeError106AfterTheItemsInFrontOfABadToken) {
  // The location is that of the failing read, so only its form is fixed.
  const char* report = "^Runtime error 106 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$";
  // Each row: the input, and what is written before the report.
  const FilterCase rows[] = {
      {"65,66\r\n", ""},                      // two numbers joined by a comma
      {"65 6A\r\n", "A"},                     // digits followed by a letter
      {"65\r\n13 66 x 67\r\n", "A\r\n#13B"},  // a word after numbers on a later line
      {"-\r\n", ""},                          // a sign alone
      {"2147483648\r\n", ""},                 // outside the signed 32-bit range
  };
  for (const FilterCase& row : rows) {
    SCOPED_TRACE(hexBytes(row.input));
    ProcessResult result = runProgram(tab2txt, {}, row.input);
    EXPECT_EQ(result.status, 106);
    ASSERT_GE(result.output.size(), row.output.size());
    EXPECT_EQ(hexBytes(result.output.substr(0, row.output.size())), hexBytes(row.output));
    EXPECT_TRUE(matchesWhole(result.output.substr(row.output.size()), report))
        << hexBytes(result.output);
  }
}

TEST(Txt2tab, WritesTheValuesOfEachLineOneSpaceApart) {
  const std::vector<FilterCase> rows = {
      {"", ""},
      {endMarkerByte + "A\r\n", ""},
      {"\r\n", "\r\n"},
      {"AB###13#10\r\n", "65 66 35 13 10\r\n"},
      {"##\r\n###\r\n####\r\n", "35\r\n35 0\r\n35 35\r\n"},
      {"#\r\nA#\r\n#A\r\n#-1\r\n", "0\r\n65 0\r\n0 65\r\n0 45 49\r\n"},
      {"##A\r\n#13A\r\n#1#\r\n", "35 65\r\n13 65\r\n1 0\r\n"},
      {"##1\r\n#131\r\n#13#49\r\n", "35 49\r\n131\r\n13 49\r\n"},
      {"#65601\r\n#65536\r\n#99999\r\n#007\r\n#35\r\n#065\r\n",
       "65\r\n0\r\n34463\r\n7\r\n35\r\n65\r\n"},
      {"A B\r\n\t\r\nA \r\n", "65 32 66\r\n9\r\n65 32\r\n"},
      {std::string("\xE1\x80\xFF\0\r\n", 6), "225 128 255 0\r\n"},
  };
  expectFilterCases(txt2tab, rows);
}

// A line of table text ends at CR, CR LF or a lone LF: a text saved by an
// editor with LF line ends reads as the one tab2txt wrote.
TEST(Txt2tab, EndsALineAtCrCrLfOrALoneLf) {
  const std::vector<FilterCase> rows = {
      {"A\nB\r\n", "65\r\n66\r\n"},         {"D\rE\r\n", "68\r\n69\r\n"},
      {"A\r\n\nB\r\n", "65\r\n\r\n66\r\n"}, {"A\n\nB#10\n", "65\r\n\r\n66 10\r\n"},
      {"A\r\r\nB", "65\r\n\r\n66\r\n"},     {"A", "65\r\n"},
      {"A\r\n   ", "65\r\n32 32 32\r\n"},   {"A" + endMarkerByte + "B\r\nD\r\n", "65\r\n"},
  };
  expectFilterCases(txt2tab, rows);
}

// An editor that strips the blanks at line ends and saves with LF line ends
// changes no entry of any prepared table, although many of their lines end in
// a blank.
TEST(TableTools, KeepEveryPreparedTableThroughAnEditorThatStripsBlanksAndWritesLf) {
  namespace fs = std::filesystem;
  int tables = 0;
  int blankEnds = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(std::string(BINARY_DIR) + "/tables")) {
    if (entry.path().extension() != ".tab") continue;
    ++tables;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string table = readFile(entry.path().string());
    std::istringstream tableLines(table);
    for (std::string line; std::getline(tableLines, line);) {
      if (line == "32\r" || line.ends_with(" 32\r")) ++blankEnds;
    }
    ProcessResult text = runProgram(tab2txt, {}, table);
    ASSERT_EQ(text.status, 0);
    std::string edited;
    std::istringstream lines(text.output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      while (!line.empty() && line.back() == ' ') line.pop_back();
      edited += line + "\n";
    }
    ProcessResult back = runProgram(txt2tab, {}, edited);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.output, table);
  }
  EXPECT_GT(tables, 0);
  EXPECT_GT(blankEnds, 0);
}

TEST(Txt2tab, ReadsEveryLineWhole) {
  // Lines are read in parts of 128 bytes; an item that straddles two parts,
  // or the old limit of 255 bytes, is read whole.
  const std::vector<FilterCase> rows = {
      {std::string(255, 'A') + "\r\n", repeated("65 ", 254) + "65\r\n"},
      {std::string(256, 'A') + "\r\nC\r\n", repeated("65 ", 255) + "65\r\n67\r\n"},
      {std::string(253, 'A') + "#13" + std::string(44, 'B') + "\r\nC\r\n",
       repeated("65 ", 253) + "13 " + repeated("66 ", 43) + "66\r\n67\r\n"},
      {std::string(254, 'A') + "##\r\n", repeated("65 ", 254) + "35\r\n"},
      {std::string(254, 'A') + "#12\r\n", repeated("65 ", 254) + "12\r\n"},
      {std::string(127, 'A') + "##\r\n", repeated("65 ", 127) + "35\r\n"},
      {std::string(126, 'A') + "#65535\r\n", repeated("65 ", 126) + "65535\r\n"},
      {std::string(100000, 'A') + "\r\n", repeated("65 ", 99999) + "65\r\n"},
  };
  expectFilterCases(txt2tab, rows);
}

TEST(TableTools, KeepALineOfFiftyValuesAbove255ThroughTableText) {
  // 50 values of -1 become 300 bytes of table text, and come back as 65535.
  const std::string table = repeated("-1 ", 49) + "-1\r\n";
  ProcessResult text = runProgram(tab2txt, {}, table);
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.output, repeated("#65535", 50) + "\r\n");
  ProcessResult back = runProgram(txt2tab, {}, text.output);
  ASSERT_EQ(back.status, 0);
  EXPECT_EQ(back.output, repeated("65535 ", 49) + "65535\r\n");
}

TEST(Txt2tab, IgnoresItsArguments) {
  ProcessResult result = runProgram(txt2tab, {"/?"}, "A\r\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "65\r\n");
}

// A value for a random table, drawn so that digits often follow values that
// are written as numeric escapes.
std::uint16_t randomValue(std::mt19937& random) {
  switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
      return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 31)(random));
    case 1:
    case 2:
      return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(48, 57)(random));
    case 3:
      return 35;
    case 4:
      return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(32, 255)(random));
    default:
      return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(256, 65535)(random));
  }
}

// A table file in the form that txt2tab writes: decimal values one space
// apart, CR LF after every line, some lines empty, some lines of table text
// far longer than 255 bytes.
std::string randomCanonicalTable(std::mt19937& random, int lineCount) {
  std::string table;
  for (int line = 0; line < lineCount; ++line) {
    int valueCount = std::uniform_int_distribution<int>(0, 9)(random) == 0
                         ? 0
                         : std::uniform_int_distribution<int>(1, 120)(random);
    for (int i = 0; i < valueCount; ++i) {
      if (i > 0) table += ' ';
      table += std::to_string(randomValue(random));
    }
    table += "\r\n";
  }
  return table;
}

TEST(TableTools, BringATableFileBackThroughTableText) {
  std::mt19937 random(20240602);
  const std::string table = randomCanonicalTable(random, 400);
  ProcessResult text = runProgram(tab2txt, {}, table);
  ASSERT_EQ(text.status, 0);
  ProcessResult back = runProgram(txt2tab, {}, text.output);
  ASSERT_EQ(back.status, 0);
  // Compared line by line, so that a failure shows the line that changed.
  std::size_t start = 0;
  for (int line = 1; start < table.size(); ++line) {
    std::size_t end = table.find('\n', start) + 1;
    SCOPED_TRACE(line);
    ASSERT_EQ(back.output.substr(start, end - start), table.substr(start, end - start));
    start = end;
  }
  EXPECT_EQ(back.output.size(), table.size());
}

TEST(TableTools, KeepWhatTheDemoTableMakesOfTheDemoDocument) {
  const std::string table = std::string(BINARY_DIR) + "/tables/kamenicky-plain.tab";
  const std::string document = std::string(SOURCE_DIR) + "/examples/letter-kamenicky.602";
  ASSERT_TRUE(std::filesystem::exists(table)) << table;
  ProcessResult text = runProgram(tab2txt, {}, readFile(table));
  ASSERT_EQ(text.status, 0);
  ProcessResult back = runProgram(txt2tab, {}, text.output);
  ASSERT_EQ(back.status, 0);

  FixtureFolder folder;
  writeFile(folder.file("back.tab"), back.output);
  ASSERT_EQ(runProgram(MORVALIK_PATH, {document, folder.file("direct.tex"), table}).status, 0);
  ASSERT_EQ(runProgram(MORVALIK_PATH, {document, folder.file("back.tex"), folder.file("back.tab")})
                .status,
            0);
  const std::string direct = readFile(folder.file("direct.tex"));
  EXPECT_FALSE(direct.empty());
  EXPECT_EQ(readFile(folder.file("back.tex")), direct);
}

}  // namespace
