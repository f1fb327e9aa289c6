// The converter as a process: its command line and help screen, the dialogue
// on standard input and output, the opening of the three files with their
// retry and abort rules, the order in which its bytes reach a shared standard
// output, its exit statuses, and its behaviour on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "batch/flavours.h"
#include "tests/support/fixtures.h"
#include "tests/support/plain_byte.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"

namespace {

const std::string morvalik = MORVALIK_PATH;

// The console speaks Kamenický bytes. The tests write the texts in UTF-8 and
// convert them with this table of their own, so that a fault in the
// program's conversion cannot hide in the expectation.
const std::pair<std::string_view, char> kamenickyUpperHalf[] = {
    {"Č", '\x80'}, {"ü", '\x81'}, {"é", '\x82'}, {"ď", '\x83'}, {"ä", '\x84'}, {"Ď", '\x85'},
    {"Ť", '\x86'}, {"č", '\x87'}, {"ě", '\x88'}, {"Ě", '\x89'}, {"Ĺ", '\x8A'}, {"Í", '\x8B'},
    {"ľ", '\x8C'}, {"ĺ", '\x8D'}, {"Ä", '\x8E'}, {"Á", '\x8F'}, {"É", '\x90'}, {"ž", '\x91'},
    {"Ž", '\x92'}, {"ô", '\x93'}, {"ö", '\x94'}, {"Ó", '\x95'}, {"ů", '\x96'}, {"Ú", '\x97'},
    {"ý", '\x98'}, {"Ö", '\x99'}, {"Ü", '\x9A'}, {"Š", '\x9B'}, {"Ľ", '\x9C'}, {"Ý", '\x9D'},
    {"Ř", '\x9E'}, {"ť", '\x9F'}, {"á", '\xA0'}, {"í", '\xA1'}, {"ó", '\xA2'}, {"ú", '\xA3'},
    {"ň", '\xA4'}, {"Ň", '\xA5'}, {"Ů", '\xA6'}, {"Ô", '\xA7'}, {"š", '\xA8'}, {"ř", '\xA9'},
    {"ŕ", '\xAA'}, {"Ŕ", '\xAB'},
};

// The Kamenický bytes of a UTF-8 text; ASCII passes unchanged.
std::string kamenicky(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      bytes += text[i++];
      continue;
    }
    std::size_t before = i;
    for (const auto& [character, byte] : kamenickyUpperHalf) {
      if (text.substr(i, character.size()) != character) continue;
      bytes += byte;
      i += character.size();
      break;
    }
    if (i == before) throw std::invalid_argument("no Kamenický byte for a character");
  }
  return bytes;
}

const char* const helpLines[] = {
    " ",
    "Volání programu: ",
    "morvalik vstup.soubor výstup.soubor tabulka.náhrad ",
    " ",
    "Program transformuje text ve formátu Text602 ",
    "        do formátu TeXu podle tabulky nahrazení ",
    " ",
    "Tabulku nahrazení lze modifikovat dle Vašich přání, ",
    "připravené tabulky předpokládají normu \"KeybCS2\" ",
    " ",
    "Tabulka nahrazení je textový soubor celých čísel ",
    "i-tý řádek obsahuje nahrazení znaku s ordinárním číslem (i-1)",
    "                 znaky s odpovídajícími ordinálními hodnotami",
    "Např.: 14.řádek obsahuje 13 10 13   ",
    "       tj. <CR> je nahrazeno <CR><LF><CR> ",
    "Řádky 257 a dál odpovídají ukončení \"Bold\", \"Kurzivy\" atd.",
    "",
    "Mnoho okouzlujících chvil v TeXurii ",
    "   přejí všem řádným členům VELOSKu ",
    "            autoři programu morvalik a VELOSK ",
};

// The help's last lines: where this build's prepared tables are.
std::vector<std::string> tablesLines() {
  return {"Připravené tabulky (např. cp852-latex.tab) stačí zadat jménem,",
          "jsou ve složce " +
              std::filesystem::canonical(std::filesystem::path(BINARY_DIR) / "tables").native()};
}

std::string helpScreen() {
  std::string screen;
  for (const char* line : helpLines) screen += kamenicky(line) + "\r\n";
  for (const std::string& line : tablesLines()) screen += kamenicky(line) + "\r\n";
  return screen;
}

// Console texts in UTF-8; a row's expected screen is converted as a whole.
const std::string outputPrompt = "Zadejte jméno výstupního souboru: ";
const std::string tablePrompt = "Zadejte jméno transformačního souboru: ";
const std::string documentPrompt = "Zadejte jméno vstupního souboru: ";
const std::string documentNotFound = "Soubor nenalezen. Znovu.\r\n";
const std::string tableNotFound = "Nahrazovací soubor nenalezen. Znovu.\r\n";
const std::string outputFailed =
    "Došlo k závažné chybě při zápisu do výstupního souboru.\r\n"
    "Program ukončuje svou činnost.\r\n";
const std::string done = "Hotovo.\r\n";

std::string banner(const std::string& document, const std::string& output) {
  return "\r\n" + document + "->" + output + "\r\n";
}

bool isLocationDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// The report's location depends on the program's source lines; only its
// form is pinned: a well-formed location is replaced by "XXXX:XXXX".
std::string maskLocation(std::string screen) {
  static constexpr std::string_view reportStart = "Runtime error ";
  std::size_t report = screen.find(reportStart);
  if (report == std::string::npos) return screen;
  std::size_t location = report + reportStart.size() + 3 + 4;  // the code and " at "
  if (screen.size() < location + 10 || screen.compare(location - 4, 4, " at ") != 0) return screen;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = screen[location + i];
    if (i == 4 ? c != ':' : !isLocationDigit(c)) return screen;
  }
  if (screen[location + 9] != '.') return screen;
  return screen.replace(location, 9, "XXXX:XXXX");
}

// Line i gives entry i - 1 the single byte i - 1, so a document without
// attribute codes, "@" lines and hyphen pairs converts to itself.
std::string identityTable() {
  std::string table;
  for (int byte = 0; byte < 256; ++byte) table += std::to_string(byte) + "\r\n";
  return table;
}

const std::string staleOutput = "stale";

// A working folder with the document "doc", the identity table "tab", a
// table "bad" with a token that is no number and an earlier output "out".
// The rows name files relative to it.
class ConverterFolder {
 public:
  explicit ConverterFolder(std::string_view document = "ab",
                           const std::string& documentName = "doc") {
    writeFile(file(documentName), document);
    writeFile(file("tab"), identityTable());
    writeFile(file("bad"), "65\r\n66 x\r\n");
    writeFile(file("out"), staleOutput);
  }
  const std::string& path() const { return folder_.path(); }
  std::string file(std::string_view name) const { return folder_.file(name); }
  std::string read(std::string_view name) const { return readFile(file(name)); }
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

 private:
  FixtureFolder folder_;
};

// Runs the converter in the folder; standard input holds the bytes, and
// standard output is captured in a regular file.
ProcessResult runInFolder(const std::vector<std::string>& arguments, const ConverterFolder& folder,
                          std::string_view input = {}, ProcessSetup setup = {}) {
  setup.workingFolder = folder.path();
  return runProgram(morvalik, arguments, input, setup);
}

std::string traceOf(const std::vector<std::string>& arguments, std::string_view input) {
  std::string trace = "arguments:";
  for (const std::string& argument : arguments) trace += " [" + argument + "]";
  return trace + " input: " + hexBytes(input);
}

TEST(MorvalikHelp, ShowsTheHelpLinesAndEndsWithTwo) {
  const std::vector<std::string> helpRequests[] = {{}, {"/?"}};
  for (const std::vector<std::string>& arguments : helpRequests) {
    SCOPED_TRACE(traceOf(arguments, ""));
    ConverterFolder folder;
    // Nothing is asked: a name on standard input would be read as an answer.
    ProcessResult result = runInFolder(arguments, folder, "doc\r\nout\r\ntab\r\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(hexBytes(result.output), hexBytes(helpScreen()));
    EXPECT_EQ(folder.read("out"), staleOutput);
  }
}

struct DialogueCase {
  std::vector<std::string> arguments;
  std::string input;
  // The whole standard output, console texts in UTF-8.
  std::string screen;
  int status = 0;
  // A file that the run must leave with these contents.
  std::string outputName;
  std::string outputContents;
};

// Names of 80 bytes and more are used whole: the folder holds a copy of the
// document under an 80-byte name, and a file under its first 79 bytes that
// a cut name would open or empty.
const std::string longName = std::string(80, 'd');
const std::string cutName = longName.substr(0, 79);
const std::string longAnswer = std::string(80, 'o');
// Longer than the system's limit on a path: cut to 4096 bytes, which the
// system refuses as too long.
const std::string overlongName = std::string(5000, 'n');

// Standard input at its end at a prompt: the run ends there.
const std::string noAnswer = "\r\nProgram ukončuje svou činnost.\r\n";

const std::string bothAskedThenDocumentMissing =
    outputPrompt + tablePrompt + documentNotFound + documentPrompt + noAnswer;

// The folder holds "doc" and its copy under an 80-byte name, "tab", "bad"
// and "out"; the identity table makes the output file the document's copy.
// Standard output is a regular file, which keeps the console text until 128
// bytes have gathered or the end.
const DialogueCase dialogueCases[] = {
    // One argument, whatever it looks like, is the document: both other names
    // are asked before the document is found missing.
    {{"/h"}, "out\r\ntab\r\n", bothAskedThenDocumentMissing, 2, "out", staleOutput},
    {{"-?"}, "out\r\ntab\r\n", bothAskedThenDocumentMissing, 2, "out", staleOutput},
    {{"/??"}, "out\r\ntab\r\n", bothAskedThenDocumentMissing, 2, "out", staleOutput},
    {{"--Help"}, "out\r\ntab\r\n", bothAskedThenDocumentMissing, 2, "out", staleOutput},
    // "/?" with a second argument asks for no help: it is a document name,
    // and no such file exists.
    {{"/?", "out"},
     "tab\r\n",
     tablePrompt + documentNotFound + documentPrompt + noAnswer,
     2,
     "out",
     staleOutput},
    {{"doc", "out"}, "tab\r\n", tablePrompt + banner("doc", "out") + done, 0, "out", "ab"},
    {{"doc", "out", "tab"}, "", banner("doc", "out") + done, 0, "out", "ab"},
    {{"doc", "out", "tab", "ignored"}, "", banner("doc", "out") + done, 0, "out", "ab"},
    // Long names are used whole, in the banner too.
    {{longName, "out", "tab"}, "", banner(longName, "out") + done, 0, "out", "ab"},
    {{"doc", cutName + "X", "tab"}, "", banner("doc", cutName + "X") + done, 0, cutName, "79"},
    {{"doc"},
     longAnswer + "\r\ntab\r\n",
     outputPrompt + tablePrompt + banner("doc", longAnswer) + done,
     0,
     longAnswer,
     "ab"},
    // A name longer than the system's limit opens nothing, and the rest of
    // an answer's line beyond 4096 bytes is dropped, not taken as the next
    // answer.
    {{overlongName, "out", "tab"},
     "doc\r\n",
     documentNotFound + documentPrompt + banner("doc", "out") + done,
     0,
     "out",
     "ab"},
    {{"nodoc", "out", "tab"},
     overlongName + "\r\ndoc\r\n",
     documentNotFound + documentPrompt + documentNotFound + documentPrompt + banner("doc", "out") +
         done,
     0,
     "out",
     "ab"},
    {{"doc", overlongName, "tab"}, "", outputFailed, 2, "out", staleOutput},
    {{"doc"},
     " out \r\ntab\r\n",
     outputPrompt + tablePrompt + banner("doc", " out ") + done,
     0,
     " out ",
     "ab"},
    // The empty answer is standard output; the converted text is handed over
    // at its close, before the console text still kept for the end.
    {{"doc"},
     "\r\ntab\r\n",
     "ab" + outputPrompt + tablePrompt + banner("doc", "") + done,
     0,
     "out",
     staleOutput},
    // Enter alone is still the empty name: here the table is standard input,
    // at its end, so the table is empty and writes nothing.
    {{"doc", "out"}, "\r", tablePrompt + banner("doc", "out") + done, 0, "out", ""},
    {{"", "", "tab"}, "", banner("", "") + done, 0, "out", staleOutput},
    {{"nodoc", "out", "tab"},
     "nodoc2\r\ndoc\r\n",
     documentNotFound + documentPrompt + documentNotFound + documentPrompt + banner("doc", "out") +
         done,
     0,
     "out",
     "ab"},
    {{".", "out", "tab"},
     "doc\r\n",
     documentNotFound + documentPrompt + banner("doc", "out") + done,
     0,
     "out",
     "ab"},
    {{"doc", "out", "notab"},
     "notab2\r\ntab\r\n",
     tableNotFound + tablePrompt + tableNotFound + tablePrompt + banner("doc", "out") + done,
     0,
     "out",
     "ab"},
    // Standard input at its end before any byte of an answer, at every prompt
    // and in both loops: nothing is converted. The output is open when the
    // table is asked again, and stays as it was.
    {{"doc"}, "", outputPrompt + noAnswer, 2, "out", staleOutput},
    {{"doc"},
     "\x1A"
     "out\r\n",
     outputPrompt + noAnswer,
     2,
     "out",
     staleOutput},
    {{"doc"}, "out\r\n", outputPrompt + tablePrompt + noAnswer, 2, "out", staleOutput},
    {{"doc", "out"}, "", tablePrompt + noAnswer, 2, "out", staleOutput},
    {{"nodoc", "out", "tab"},
     "",
     documentNotFound + documentPrompt + noAnswer,
     2,
     "out",
     staleOutput},
    {{"nodoc", "out", "tab"},
     "nodoc2\r\n",
     documentNotFound + documentPrompt + documentNotFound + documentPrompt + noAnswer,
     2,
     "out",
     staleOutput},
    {{"doc", "out", "notab"}, "", tableNotFound + tablePrompt + noAnswer, 2, "out", staleOutput},
    {{"doc", "new", "notab"}, "", tableNotFound + tablePrompt + noAnswer, 2, "new", ""},
    // No retry for the output, and the table is then never opened.
    {{"doc", "nodir/out"}, "notab\r\n", tablePrompt + outputFailed, 2, "out", staleOutput},
    // The table is loaded before the banner, and the output is created
    // before the table is opened, but emptied only once the table has loaded.
    {{"doc", "out", "bad"}, "", "Runtime error 106 at XXXX:XXXX.\r\n", 106, "out", staleOutput},
    {{"doc", "new", "bad"}, "", "Runtime error 106 at XXXX:XXXX.\r\n", 106, "new", ""},
    // A device is handed every write at once, and this one is always full.
    {{"doc", "/dev/full", "tab"},
     "",
     banner("doc", "/dev/full") + "Runtime error 101 at XXXX:XXXX.\r\n",
     101,
     "out",
     staleOutput},
    {{"doc", "/dev/null", "tab"}, "", banner("doc", "/dev/null") + done, 0, "out", staleOutput},
};

TEST(MorvalikDialogue, GathersTheNamesThenOpensDocumentOutputAndTable) {
  for (const DialogueCase& row : dialogueCases) {
    SCOPED_TRACE(traceOf(row.arguments, row.input));
    ConverterFolder folder;
    writeFile(folder.file(longName), "ab");
    writeFile(folder.file(cutName), "79");
    ProcessResult result = runInFolder(row.arguments, folder, row.input);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(hexBytes(maskLocation(result.output)), hexBytes(kamenicky(row.screen)));
    ASSERT_TRUE(folder.exists(row.outputName));
    EXPECT_EQ(folder.read(row.outputName), row.outputContents);
  }
}

struct SharedOutputCase {
  std::vector<std::string> arguments;
  std::string input;
  std::string documentName;
  std::string document;
  std::string screen;
};

const std::string longDocument = [] {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "0123456789";
  return text;
}();

// The output stream and the console each have a 128-byte buffer on the same
// file and hand it over when it is full and at their close; the console is
// closed last.
const SharedOutputCase sharedOutputCases[] = {
    {{"doc", "", "tab"}, "", "doc", "ab", "ab" + banner("doc", "") + done},
    // The prompts take 73 bytes, the banner 6 and its name. With a name of 45
    // bytes the console's buffer fills within "Hotovo.", after the output's
    // first 128 bytes and before the rest that its close hands over.
    {{std::string(45, 'n')},
     "\r\ntab\r\n",
     std::string(45, 'n'),
     longDocument,
     longDocument.substr(0, 128) + outputPrompt + tablePrompt + banner(std::string(45, 'n'), "") +
         "Hoto" + longDocument.substr(128) + "vo.\r\n"},
    // With a name of 40 bytes it is full, and so handed over, at the end of
    // "Hotovo.", before the output is closed.
    {{std::string(40, 'n')},
     "\r\ntab\r\n",
     std::string(40, 'n'),
     longDocument,
     longDocument.substr(0, 128) + outputPrompt + tablePrompt + banner(std::string(40, 'n'), "") +
         done + longDocument.substr(128)},
};

TEST(MorvalikOutput, ConvertedTextAndConsoleShareStandardOutputBlockByBlock) {
  for (const SharedOutputCase& row : sharedOutputCases) {
    SCOPED_TRACE(traceOf(row.arguments, row.input));
    ConverterFolder folder(row.document, row.documentName);
    ProcessResult result = runInFolder(row.arguments, folder, row.input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(hexBytes(result.output), hexBytes(kamenicky(row.screen)));
  }
}

struct SharedInputCase {
  std::vector<std::string> arguments;
  std::string input;
  std::string output;
};

// Fills the first 128 bytes of standard input: what a stream reads past its
// own text in that block is lost to the next stream, and the padding shows in
// the output if a stream reads less than 128 bytes, and the text after the
// block vanishes if it reads more.
std::string firstBlock(const std::string& text, char padding) {
  return text + std::string(128 - text.size(), padding);
}

// The entry of a byte with no rule is "BB"; every other entry is empty.
// Padded with that byte.
const char plainByte = static_cast<char>(plainControlByte);
const std::string tableThenDocument =
    firstBlock(std::string(plainControlByte, '\r') + "66 66\r\x1A", plainByte) +
    std::string(3, plainByte);
// The answers and then the document, padded with a byte the table keeps.
const std::string answersThenDocument = firstBlock("out\r\ntab\r\n", 'J') + "ab";

const SharedInputCase sharedInputCases[] = {
    // The table is loaded before the document is read.
    {{"", "out", ""}, tableThenDocument, "BBBBBB"},
    {{""}, answersThenDocument, "ab"},
};

TEST(MorvalikInput, StreamsOnStandardInputReadAtMost128BytesAtATime) {
  for (const SharedInputCase& row : sharedInputCases) {
    SCOPED_TRACE(traceOf(row.arguments, row.input));
    ConverterFolder folder;
    ProcessResult result = runInFolder(row.arguments, folder, row.input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(hexBytes(folder.read("out")), hexBytes(row.output));
  }
}

struct ClosedDescriptorCase {
  // The shell's redirection that closes one standard descriptor.
  std::string closing;
  std::vector<std::string> arguments;
  std::string input;
  int status;
  std::string outputContents;
};

// Started without one of its standard descriptors, the converter opens no
// file on that number: the document, the output or the table would get the
// console texts and diagnostics, or be read as the answers. The folder holds
// "doc", "tab", "bad" and the old output "out"; standard input holds the
// input bytes.
const ClosedDescriptorCase closedDescriptorCases[] = {
    // The line on standard error about the bad number would replace the old
    // output, which a failing table leaves as it was.
    {"2>&-", {"", "out", "bad"}, "ab", 106, staleOutput},
    // The line about the table not found would stand before the text.
    {"2>&-", {"", "out", "notab"}, firstBlock("tab\r\n", 'J') + "ab", 0, "ab"},
    // The fatal report would replace the old output.
    {">&-", {"", "out", "bad"}, "ab", 106, staleOutput},
    // The console cannot be written, as before any file was opened: the
    // banner fails, after the table has emptied the output.
    {">&-", {"", "out", "tab"}, "ab", 9, ""},
    // The table on standard input would be the document.
    {"<&-", {"doc", "out", ""}, "", 9, staleOutput},
};

TEST(MorvalikStart, OpensNoFileOnAStandardDescriptorItWasStartedWithout) {
  for (const ClosedDescriptorCase& row : closedDescriptorCases) {
    SCOPED_TRACE(row.closing + " " + traceOf(row.arguments, row.input));
    ConverterFolder folder;
    std::vector<std::string> words = {"-c", "exec \"$0\" \"$@\" " + row.closing, morvalik};
    words.insert(words.end(), row.arguments.begin(), row.arguments.end());
    ProcessResult result =
        runProgram("/bin/sh", words, row.input, {.workingFolder = folder.path()});
    EXPECT_EQ(result.status, row.status) << result.errors;
    EXPECT_EQ(hexBytes(folder.read("out")), hexBytes(row.outputContents));
    EXPECT_EQ(folder.read("doc"), "ab");
    EXPECT_EQ(folder.read("tab"), identityTable());
  }
}

struct SameFileCase {
  std::vector<std::string> arguments;
  // The file of the folder that standard input is read from ("" for none).
  std::string inputName;
  bool refused;
};

const SameFileCase sameFileCases[] = {
    {{"doc", "doc", "tab"}, "", true},
    {{"doc", "./doc", "tab"}, "", true},
    {{"doc", "symlink", "tab"}, "", true},
    {{"doc", "hardlink", "tab"}, "", true},
    {{"doc", "tab", "tab"}, "", true},
    // A stream on standard input counts through the file it was redirected from.
    {{"", "doc", "tab"}, "doc", true},
    {{"doc", "tab", ""}, "tab", true},
    {{"", "out", "tab"}, "doc", false},
    {{"doc", "", "tab"}, "", false},
    // Devices are no files that could be lost.
    {{"/dev/null", "/dev/null", "tab"}, "", false},
};

TEST(MorvalikOutput, RefusesToEmptyTheDocumentOrTheTable) {
  for (const SameFileCase& row : sameFileCases) {
    SCOPED_TRACE(traceOf(row.arguments, row.inputName));
    ConverterFolder folder;
    std::filesystem::create_symlink("doc", folder.file("symlink"));
    std::filesystem::create_hard_link(folder.file("doc"), folder.file("hardlink"));
    ProcessResult result = runInFolder(
        row.arguments, folder, {},
        {.inputPath = row.inputName.empty() ? "/dev/null" : folder.file(row.inputName)});
    EXPECT_EQ(folder.read("doc"), "ab");
    EXPECT_EQ(folder.read("tab"), identityTable());
    if (row.refused) {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(hexBytes(result.output), hexBytes(kamenicky(outputFailed)));
    } else {
      EXPECT_EQ(result.status, 0);
    }
  }
}

struct KeptFileCase {
  std::vector<std::string> arguments;
  // The file of the folder that must keep its contents, and them.
  std::string keptName;
  std::string keptContents;
  int status;
  std::string screen;
};

// The folder holds, besides "doc", "tab" and "out", a document "dopis.602",
// an old output "dopis.tex" and a table "t.tab", and the same names in other
// cases of their endings.
const KeptFileCase keptFileCases[] = {
    // The document and its output swapped: the archived document is kept.
    {{"dopis.tex", "dopis.602", "t.tab"}, "dopis.602", "ab", 2, outputFailed},
    {{"dopis.tex", "DOPIS.602", "t.tab"}, "DOPIS.602", "ab", 2, outputFailed},
    {{"doc", "t.tab", "tab"}, "t.tab", "65\r\n", 2, outputFailed},
    {{"doc", "T.Tab", "tab"}, "T.Tab", "65\r\n", 2, outputFailed},
    // Without an old output, the swapped run finds no document; with
    // standard input at its end it then ends without touching anything.
    {{"nic.tex", "dopis.602", "t.tab"},
     "dopis.602",
     "ab",
     2,
     documentNotFound + documentPrompt + noAnswer},
    // A new file of such a name may be created.
    {{"doc", "novy.602", "tab"}, "novy.602", "ab", 0, banner("doc", "novy.602") + done},
    {{"doc", "novy.tab", "tab"}, "novy.tab", "ab", 0, banner("doc", "novy.tab") + done},
    // Other names are emptied as ever; ".602" must be the end of the name.
    {{"doc", "dopis.602.tex", "tab"},
     "dopis.602.tex",
     "ab",
     0,
     banner("doc", "dopis.602.tex") + done},
};

TEST(MorvalikOutput, NeverEmptiesAnExistingDocumentOrTable) {
  for (const KeptFileCase& row : keptFileCases) {
    SCOPED_TRACE(traceOf(row.arguments, ""));
    ConverterFolder folder;
    for (const char* name : {"dopis.602", "DOPIS.602", "dopis.602.tex"}) {
      writeFile(folder.file(name), "ab");
    }
    for (const char* name : {"t.tab", "T.Tab"}) writeFile(folder.file(name), "65\r\n");
    writeFile(folder.file("dopis.tex"), "old output");
    ProcessResult result = runInFolder(row.arguments, folder, {}, {.inputPath = "/dev/null"});
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(hexBytes(result.output), hexBytes(kamenicky(row.screen)));
    EXPECT_EQ(folder.read(row.keptName), row.keptContents);
  }
}

struct AnswerCase {
  std::string input;
  std::string outputName;
};

// Every answer ends at CR, CR LF or a lone LF, whatever standard input is;
// the rest of a line beyond 4096 bytes is dropped with its line end.
const AnswerCase answerCases[] = {
    {"out\r\ntab\r\n", "out"},
    {"out\ntab\n", "out"},
    {"out\rtab\r", "out"},
    {"out\ntab", "out"},
    {"out\r\ntab\n", "out"},
    {"out\rtab\r\n", "out"},
    {std::string(4096, 'o') + "rest\ntab\n", std::string(4096, 'o')},
    {std::string(4096, 'o') + "rest\rtab\r", std::string(4096, 'o')},
};

TEST(MorvalikDialogue, AnAnswerEndsAtCrCrLfOrALoneLf) {
  for (bool throughPipe : {true, false}) {
    for (const AnswerCase& row : answerCases) {
      SCOPED_TRACE(hexBytes(row.input.substr(row.input.size() > 20 ? row.input.size() - 20 : 0)));
      SCOPED_TRACE(throughPipe ? "pipe" : "file");
      ConverterFolder folder;
      ProcessResult result =
          runInFolder({"doc"}, folder, row.input, {.inputThroughPipe = throughPipe});
      // The 4096-byte name is too long for the system: the output fails.
      bool creatable = row.outputName.size() < 4096;
      EXPECT_EQ(
          hexBytes(result.output),
          hexBytes(kamenicky(outputPrompt + tablePrompt +
                             (creatable ? banner("doc", row.outputName) + done : outputFailed))));
      EXPECT_EQ(result.status, creatable ? 0 : 2);
      if (creatable) {
        EXPECT_EQ(folder.read(row.outputName), "ab");
      }
    }
  }
}

TEST(MorvalikDialogue, EndOfInputAtAPromptEndsWithTwoWhateverStandardInputIs) {
  const std::string endOfAnswers = kamenicky(outputPrompt + noAnswer);
  ConverterFolder folder;
  const ProcessSetup ends[] = {
      {.inputPath = "/dev/null"},
      {.inputThroughPipe = true},
      {},
  };
  for (const ProcessSetup& setup : ends) {
    ProcessResult result = runInFolder({"doc"}, folder, {}, setup);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(hexBytes(result.output), hexBytes(endOfAnswers));
    EXPECT_EQ(folder.read("out"), staleOutput);
  }
}

TEST(MorvalikEnd, FinalHandOverThatFallsShortIsNoSuccess) {
  struct LimitCase {
    rlim_t fileSizeLimit;
    int status;
    std::string screen;
  };
  // The console text is 22 bytes; the output file gets only the 2 of "ab".
  const LimitCase rows[] = {
      {10, 101, "\r\ndoc->out"},
      {4096, 0, "\r\ndoc->out\r\nHotovo.\r\n"},
  };
  for (const LimitCase& row : rows) {
    SCOPED_TRACE(row.fileSizeLimit);
    ConverterFolder folder;
    ProcessResult result =
        runInFolder({"doc", "out", "tab"}, folder, {}, {.fileSizeLimit = row.fileSizeLimit});
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(hexBytes(result.output), hexBytes(row.screen));
    EXPECT_EQ(folder.read("out"), "ab");
  }
}

TEST(MorvalikEnd, ConsoleThatCannotBeWrittenIsReported) {
  const std::vector<std::string> runs[] = {{}, {"doc", "out", "tab"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(traceOf(arguments, ""));
    ConverterFolder folder;
    ProcessResult result = runInFolder(arguments, folder, {}, {.outputPath = "/dev/full"});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.errors, "morvalik: standard output: No space left on device\n");
  }
}

TEST(MorvalikTerminal, ShowsEachPromptBeforeReadingTheAnswerTypedWithEnter) {
  ConverterFolder folder;
  TerminalSession terminal(morvalik, {"doc"}, folder.path());
  ASSERT_TRUE(terminal.waitFor(kamenicky(outputPrompt))) << hexBytes(terminal.screen());
  EXPECT_EQ(hexBytes(terminal.screen()), hexBytes(kamenicky(outputPrompt)));
  // Enter is CR on the keyboard; the terminal delivers it as LF.
  terminal.type("out\r");
  ASSERT_TRUE(terminal.waitFor(kamenicky(tablePrompt))) << hexBytes(terminal.screen());
  terminal.type("tab\r");
  std::string ending = banner("doc", "out") + done;
  ASSERT_TRUE(terminal.waitFor(ending)) << hexBytes(terminal.screen());
  EXPECT_EQ(terminal.waitForExit(), 0);
  EXPECT_EQ(folder.read("out"), "ab");
}

// On a terminal that shows both, the line on standard error comes first.
TEST(MorvalikTerminal, TellsWhyANameDidNotOpenBeforeAskingAgain) {
  ConverterFolder folder;
  TerminalSession terminal(morvalik, {"nodoc", "out", "tab"}, folder.path());
  std::string asked =
      "morvalik: nodoc: No such file or directory\n" + kamenicky(documentNotFound + documentPrompt);
  ASSERT_TRUE(terminal.waitFor(asked)) << hexBytes(terminal.screen());
  EXPECT_EQ(hexBytes(terminal.screen()), hexBytes(asked));
  terminal.type("doc\r");
  EXPECT_EQ(terminal.waitForExit(), 0);
  EXPECT_EQ(folder.read("out"), "ab");
}

TEST(MorvalikTerminal, CtrlCAtAPromptEndsWith255AndNoReport) {
  struct InterruptCase {
    std::vector<std::string> arguments;
    std::string prompt;
    std::string outputContents;
  };
  const InterruptCase rows[] = {
      {{"doc"}, outputPrompt, staleOutput},
      // The output is open while the table is asked for, and stays as it was.
      {{"doc", "out", "notab"}, tableNotFound + tablePrompt, staleOutput},
  };
  for (const InterruptCase& row : rows) {
    SCOPED_TRACE(traceOf(row.arguments, ""));
    ConverterFolder folder;
    TerminalSession terminal(morvalik, row.arguments, folder.path());
    ASSERT_TRUE(terminal.waitFor(kamenicky(row.prompt))) << hexBytes(terminal.screen());
    terminal.interrupt();
    EXPECT_EQ(terminal.waitForExit(), 255);
    EXPECT_EQ(terminal.screen().find("Runtime error"), std::string::npos) << terminal.screen();
    EXPECT_EQ(folder.read("out"), row.outputContents);
  }
}

TEST(MorvalikTerminal, ShowsTheHelpScreen) {
  TerminalSession terminal(morvalik, {});
  EXPECT_EQ(terminal.waitForExit(), 2);
  EXPECT_EQ(hexBytes(terminal.screen()), hexBytes(helpScreen()));
}

TEST(MorvalikTerminal, CtrlDAtAPromptEndsWithTwo) {
  ConverterFolder folder;
  TerminalSession terminal(morvalik, {"doc"}, folder.path());
  ASSERT_TRUE(terminal.waitFor(kamenicky(outputPrompt))) << hexBytes(terminal.screen());
  terminal.type("\x04");
  EXPECT_EQ(terminal.waitForExit(), 2);
  EXPECT_EQ(hexBytes(terminal.screen()), hexBytes(kamenicky(outputPrompt + noAnswer)));
  EXPECT_EQ(folder.read("out"), staleOutput);
}

struct CharacterSetCase {
  std::vector<std::string> environment;
  bool utf8;
};

// The locale is taken from the environment as the C library does: LC_ALL
// first, then LC_CTYPE, then LANG.
const CharacterSetCase characterSetCases[] = {
    {{"LC_ALL=C.UTF-8"}, true},
    {{"LC_ALL=", "LC_CTYPE=C.UTF-8", "LANG=C"}, true},
    {{"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, true},
    {{"LC_ALL=C"}, false},
    {{"LC_ALL=POSIX"}, false},
    {{"LC_ALL=", "LC_CTYPE=C", "LANG=C.UTF-8"}, false},
};

TEST(MorvalikTerminal, SpeaksTheTerminalsCharacterSet) {
  for (const CharacterSetCase& row : characterSetCases) {
    std::string trace;
    for (const std::string& setting : row.environment) trace += setting + " ";
    SCOPED_TRACE(trace);
    ConverterFolder folder;
    TerminalSession terminal(morvalik, {"doc"}, folder.path(), row.environment);
    std::string prompt = row.utf8 ? outputPrompt : kamenicky(outputPrompt);
    ASSERT_TRUE(terminal.waitFor(prompt)) << hexBytes(terminal.screen());
    terminal.type("out\r");
    terminal.type("tab\r");
    std::string ending = banner("doc", "out") + done;
    ASSERT_TRUE(terminal.waitFor(row.utf8 ? ending : kamenicky(ending)))
        << hexBytes(terminal.screen());
    EXPECT_EQ(terminal.waitForExit(), 0);
    EXPECT_EQ(folder.read("out"), "ab");
  }
}

TEST(MorvalikTerminal, ShowsTheHelpScreenInUtf8AndTheNamesAsTheyAre) {
  TerminalSession help(morvalik, {"--help"}, {}, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(help.waitForExit(), 0);
  std::string screen;
  for (const char* line : helpLines) screen += std::string(line) + "\r\n";
  for (const std::string& line : tablesLines()) screen += line + "\r\n";
  EXPECT_EQ(help.screen(), screen);
  // A name is never recoded: its Kamenický bytes stay as they are.
  ConverterFolder folder;
  const std::string name = kamenicky("dopis-č");
  writeFile(folder.file(name), "ab");
  TerminalSession run(morvalik, {name, "out", "tab"}, folder.path(), {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(run.waitForExit(), 0);
  EXPECT_EQ(hexBytes(run.screen()), hexBytes(banner(name, "out") + done));
}

TEST(MorvalikOutput, KeepsKamenickyIntoAFileUnderAUtf8Locale) {
  ConverterFolder folder;
  ProcessResult result =
      runInFolder({"doc"}, folder, "out\r\ntab\r\n", {.environment = {"LC_ALL=C.UTF-8"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(hexBytes(result.output),
            hexBytes(kamenicky(outputPrompt + tablePrompt + banner("doc", "out") + done)));
}

// A pipe whose reader has stopped reading, filled to the brim: the next
// write to it waits until the reader reads again.
struct StalledPipe {
  StalledPipe() {
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'x');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    while (::write(ends[1], block.data(), 1) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);
  }
  ~StalledPipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2];
};

TEST(MorvalikInterrupt, EndsAtOnceWhenStandardOutputIsAStalledPipe) {
  // The converted text goes to a file and the console to the pipe (held back
  // in its buffer until the end), or both go to the pipe.
  const std::vector<std::string> runs[] = {{"doc", "out", "tab"}, {"doc", "", "tab"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(traceOf(arguments, ""));
    ConverterFolder folder(std::string(100000, 'a'));
    StalledPipe pipe;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int input = ::open("/dev/null", O_RDONLY);
      ::dup2(input, 0);
      ::dup2(pipe.ends[1], 1);
      ::close(pipe.ends[0]);
      if (::chdir(folder.path().c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(morvalik.c_str())};
      for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(morvalik.c_str(), argv.data());
      ::_exit(127);
    }
    // Once it waits for the pipe, one request must end it.
    ASSERT_TRUE(waitUntilSleeping(child, 2000));
    ::kill(child, SIGINT);
    EXPECT_EQ(waitWithTimeout(child, 5000), 255);
  }
}

// An empty document, and one of only the header lines that Text602 writes
// for an empty document (also as a Unix copy), convert to an empty output.
TEST(MorvalikEmptyDocument, ConvertsToAnEmptyOutputWithStatusZero) {
  for (const std::string document :
       {"", "@CT 0\r\n@LM 1\r\n@RM 60\r\n@PL 60\r\n", "@CT 1\n@LM 1\n@RM 60\n"}) {
    SCOPED_TRACE(hexBytes(document));
    ConverterFolder folder(document);
    ProcessResult result =
        runInFolder({"doc", "out", "tab"}, folder, {}, {.inputPath = "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, banner("doc", "out") + done);
    EXPECT_EQ(folder.read("out"), "");
  }
  // With every prepared table, the empty document.
  namespace fs = std::filesystem;
  for (const fs::directory_entry& table : fs::directory_iterator(fs::path(BINARY_DIR) / "tables")) {
    if (table.path().extension() != ".tab") continue;
    SCOPED_TRACE(table.path().filename().string());
    ConverterFolder folder("");
    ProcessResult result =
        runInFolder({"doc", "out", table.path().string()}, folder, {}, {.inputPath = "/dev/null"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(folder.read("out"), "");
  }
}

// The copy that Unix tools make of a document: every CR LF becomes a lone LF,
// while the soft line ends 0x8D LF stay.
std::string unixCopyOf(const std::string& document) {
  std::string copy;
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i] != '\r' || i + 1 == document.size() || document[i + 1] != '\n') {
      copy += document[i];
    }
  }
  return copy;
}

// Every sample with every prepared table of its code page, in all flavours.
TEST(MorvalikUnixCopy, ConvertsEverySampleToTheBytesOfTheOriginal) {
  namespace fs = std::filesystem;
  const fs::path examples = fs::path(SOURCE_DIR) / "examples";
  const fs::path tables = fs::path(BINARY_DIR) / "tables";
  int samples = 0;
  int conversions = 0;
  for (const fs::directory_entry& sample : fs::directory_iterator(examples)) {
    if (sample.path().extension() != ".602") continue;
    ++samples;
    std::string stem = sample.path().stem().string();
    std::string codePage = stem.substr(stem.rfind('-') + 1);
    ConverterFolder folder;
    std::string original = readFile(sample.path().string());
    ASSERT_NE(unixCopyOf(original), original);
    writeFile(folder.file("original.602"), original);
    writeFile(folder.file("copy.602"), unixCopyOf(original));
    for (const fs::directory_entry& table : fs::directory_iterator(tables)) {
      std::string name = table.path().filename().string();
      if (!name.starts_with(codePage + "-") || table.path().extension() != ".tab") continue;
      SCOPED_TRACE(stem + " with " + name);
      ProcessSetup setup;
      setup.inputPath = "/dev/null";
      for (const char* document : {"original", "copy"}) {
        ProcessResult result = runInFolder(
            {std::string(document) + ".602", std::string(document) + ".out", table.path().string()},
            folder, {}, setup);
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
      }
      EXPECT_FALSE(folder.read("original.out").empty());
      EXPECT_EQ(folder.read("copy.out"), folder.read("original.out"));
      ++conversions;
    }
  }
  // Every flavour for every sample's code page.
  EXPECT_GT(samples, 0);
  EXPECT_EQ(conversions, static_cast<int>(std::size(flavours)) * samples);
}

}  // namespace
