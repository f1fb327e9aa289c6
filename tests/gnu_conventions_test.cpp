// What the three programs share with the other tools of a Linux system: the
// options --help and --version, and a diagnostic line on standard error after
// the report of a failure.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "morvalik/version.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

const std::string morvalik = MORVALIK_PATH;
const std::string tab2txt = TAB2TXT_PATH;
const std::string txt2tab = TXT2TAB_PATH;
const std::string version(morvalik::version);

struct OptionCase {
  std::string program;
  std::vector<std::string> arguments;
  int status;
  // The start of standard output ("" for a help screen that is not checked
  // here), and whether it is the whole output.
  std::string output;
  bool whole = true;
};

// The first line of morvalik's help screen is a single blank, the second
// says how to call it; the filters' usage says it at once.
const OptionCase optionCases[] = {
    {morvalik, {"--version"}, 0, "morvalik " + version + "\r\n"},
    {tab2txt, {"--version"}, 0, "tab2txt " + version + "\r\n"},
    {txt2tab, {"--version"}, 0, "txt2tab " + version + "\r\n"},
    {morvalik, {"--version", "doc", "out"}, 0, "morvalik " + version + "\r\n"},
    {morvalik, {"--help"}, 0, " \r\nVol\xA0n\xA1 programu: \r\n", false},
    {morvalik, {"--help", "doc", "out", "tab"}, 0, " \r\nVol\xA0n\xA1 programu: \r\n", false},
    {tab2txt, {"--help"}, 0, "Pou\x91it\xA1: tab2txt < TABULKA.tab > TABULKA.txt\r\n", false},
    {txt2tab, {"--help"}, 0, "Pou\x91it\xA1: txt2tab < TABULKA.txt > TABULKA.tab\r\n", false},
    // Anything else keeps its meaning: the filters ignore their arguments,
    // and they read the empty standard input.
    {tab2txt, {"-h"}, 0, ""},
    {tab2txt, {"--help=all"}, 0, ""},
    {txt2tab, {"x", "--version"}, 0, ""},
    {txt2tab, {"--VERSION"}, 0, ""},
    // The classic help request keeps its status.
    {morvalik, {"/?"}, 2, " \r\nVol\xA0n\xA1 programu: \r\n", false},
};

TEST(StandardOptions, HelpAndVersionAsTheFirstArgumentEndWithZero) {
  for (const OptionCase& row : optionCases) {
    std::string trace = row.program.substr(row.program.rfind('/') + 1);
    for (const std::string& argument : row.arguments) trace += " " + argument;
    SCOPED_TRACE(trace);
    ProcessResult result = runProgram(row.program, row.arguments, {}, {.inputPath = "/dev/null"});
    EXPECT_EQ(result.status, row.status);
    std::string shown = row.whole ? result.output : result.output.substr(0, row.output.size());
    EXPECT_EQ(hexBytes(shown), hexBytes(row.output));
    EXPECT_EQ(result.errors, "");
  }
}

TEST(StandardOptions, FiltersUsageEndsWithTheOptions) {
  for (const std::string& program : {tab2txt, txt2tab}) {
    SCOPED_TRACE(program);
    ProcessResult result = runProgram(program, {"--help"}, {}, {.inputPath = "/dev/null"});
    EXPECT_NE(result.output.find("--help"), std::string::npos);
    EXPECT_NE(result.output.find("--version"), std::string::npos);
    EXPECT_EQ(result.output.substr(result.output.size() - 2), "\r\n");
  }
}

struct DiagnosticCase {
  std::string program;
  std::vector<std::string> arguments;
  std::string input;
  ProcessSetup setup;
  int status;
  // The whole of standard error.
  std::string errors;
};

TEST(Diagnostics, NameTheProgramTheStreamAndTheFailureOnStandardError) {
  FixtureFolder folder;
  // Entry 0 is "A": the document of two zero bytes writes "AA".
  writeFile(folder.file("doc"), std::string(2, '\0'));
  writeFile(folder.file("tab"), "65\r\n");
  writeFile(folder.file("bad.tab"), "65\r\n\r\n 66   x1 67\r\n");
  writeFile(folder.file("long.tab"), "66 " + std::string(40, '7') + "\r\n");
  ProcessSetup inFolder{.workingFolder = folder.path()};
  ProcessSetup toFullDevice{.workingFolder = folder.path(), .outputPath = "/dev/full"};
  const DiagnosticCase rows[] = {
      // A bad number: the table's name, its line counted from 1 (blank lines
      // and line ends crossed on the way count), the token as read, cut at 32
      // bytes as the reader cuts it.
      {morvalik,
       {"doc", "out", "bad.tab"},
       "",
       inFolder,
       106,
       "morvalik: bad.tab: line 3: \"x1\" is not a whole number\n"},
      {morvalik,
       {"doc", "out", "long.tab"},
       "",
       inFolder,
       106,
       "morvalik: long.tab: line 1: \"" + std::string(32, '7') + "\" is not a whole number\n"},
      {morvalik,
       {"doc", "out", ""},
       "1\r\n2 3\r\n\r\n$G\r\n",
       inFolder,
       106,
       "morvalik: standard input: line 4: \"$G\" is not a whole number\n"},
      {tab2txt,
       {},
       "65\r\n66 6A\r\n",
       {},
       106,
       "tab2txt: standard input: line 2: \"6A\" is not a whole number\n"},
      // A full medium, under the stream's name or as standard output.
      {morvalik,
       {"doc", "/dev/full", "tab"},
       "",
       inFolder,
       101,
       "morvalik: /dev/full: No space left on device\n"},
      {morvalik,
       {"doc", "", "tab"},
       "",
       toFullDevice,
       101,
       "morvalik: standard output: No space left on device\n"},
      {tab2txt,
       {},
       "65\r\n",
       toFullDevice,
       101,
       "tab2txt: standard output: No space left on device\n"},
      {txt2tab,
       {},
       "A\r\n",
       toFullDevice,
       101,
       "txt2tab: standard output: No space left on device\n"},
      // A name that does not open, once for each time it is asked, whether the
      // run then goes on or ends at the next prompt.
      {morvalik,
       {"nodoc", "out", "tab"},
       "",
       inFolder,
       2,
       "morvalik: nodoc: No such file or directory\n"},
      {morvalik,
       {"nodoc", "out", "tab"},
       "no doc\r\ndoc\r\n",
       inFolder,
       0,
       "morvalik: nodoc: No such file or directory\nmorvalik: no doc: No such file or "
       "directory\n"},
      {morvalik, {".", "out", "tab"}, "", inFolder, 2, "morvalik: .: Is a directory\n"},
      {morvalik,
       {"doc", "out", "notab"},
       "tab\r\n",
       inFolder,
       0,
       "morvalik: notab: No such file or directory\n"},
      {morvalik,
       {"doc", "nodir/out", "tab"},
       "",
       inFolder,
       2,
       "morvalik: nodir/out: No such file or directory\n"},
      {morvalik,
       {"doc", "tab", "tab"},
       "",
       inFolder,
       2,
       "morvalik: tab: not overwritten: the document, the table, or an existing .602 or .tab "
       "file\n"},
      // A run that succeeds says nothing there.
      {morvalik, {"doc", "out", "tab"}, "", inFolder, 0, ""},
  };
  for (const DiagnosticCase& row : rows) {
    std::string trace = row.program.substr(row.program.rfind('/') + 1);
    for (const std::string& argument : row.arguments) trace += " [" + argument + "]";
    SCOPED_TRACE(trace);
    ProcessResult result = runProgram(row.program, row.arguments, row.input, row.setup);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.errors, row.errors);
  }
}

TEST(Diagnostics, ReportAReadFailureUnderTheDocumentsName) {
  // A folder opens, but cannot be read: standard input bound to one.
  FixtureFolder folder;
  writeFile(folder.file("tab"), "65\r\n");
  ProcessResult result = runProgram(morvalik, {"", "out", "tab"}, {},
                                    {.workingFolder = folder.path(), .inputPath = folder.path()});
  EXPECT_EQ(result.status, 21);
  EXPECT_EQ(result.errors, "morvalik: standard input: Is a directory\n");
  EXPECT_NE(result.output.find("Runtime error 021 at "), std::string::npos);
}

}  // namespace
