// The rules of the batch library: the code page a header names, the command
// line, the names of outputs and whether they are current, the walk through
// folders, and how failures of morvalik and TeX are told.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/code_pages.h"
#include "batch/data_files.h"
#include "batch/document_steps.h"
#include "batch/file_access.h"
#include "batch/flavours.h"
#include "batch/html_page.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/recipe.h"
#include "batch/report.h"
#include "batch/walk.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

using Kind = HeaderCodePage::Kind;

// `header` is the raw start of a document, handed to readCodePage as it stands; the other three
// members are what must come back. Rows of kind unknown or absent expect kamenicky, the page used
// when the dot commands settle nothing and the text has no letters beyond ASCII.
struct HeaderCase {
  std::string_view header;
  Kind kind;
  CodePage codePage;
  std::string_view line;
};

// Each row: the start of a document, what its header says, the code page
// that follows from it, and the @CT line quoted in messages.
const HeaderCase headerCases[] = {
    {"@CT 0\r\n@LM 1\r\nText", Kind::known, CodePage::kamenicky, "@CT 0"},
    {"@CT 1\r\nText", Kind::known, CodePage::cp852, "@CT 1"},
    {"@LM 1\r\n@RM 60\r\n@CT 2\r\nText", Kind::known, CodePage::koi8cs, "@CT 2"},
    {"@ct 1\r\n", Kind::known, CodePage::cp852, "@ct 1"},
    {"@CT1", Kind::known, CodePage::cp852, "@CT1"},
    {"@CT \t2 \r\n", Kind::known, CodePage::koi8cs, "@CT \t2 "},
    {"@CT 1\n@CT 2\n", Kind::known, CodePage::cp852, "@CT 1"},
    {"@LM 1\n@CT 2\nText", Kind::known, CodePage::koi8cs, "@CT 2"},
    {"@CTX 2\r\n@CT 1\r\n", Kind::known, CodePage::cp852, "@CT 1"},
    {"@CT 9\r\n@CT 1\r\n", Kind::unknown, CodePage::kamenicky, "@CT 9"},
    {"@CT 10\r\n", Kind::unknown, CodePage::kamenicky, "@CT 10"},
    {"@CT 0001\r\n", Kind::unknown, CodePage::kamenicky, "@CT 0001"},
    {"@CT x\r\n", Kind::unknown, CodePage::kamenicky, "@CT x"},
    {"@CT\r\n", Kind::unknown, CodePage::kamenicky, "@CT"},
    {"", Kind::absent, CodePage::kamenicky, ""},
    {"@LM 1\r\n@RM 60\r\nText", Kind::absent, CodePage::kamenicky, ""},
    {"Text\r\n@CT 1\r\n", Kind::absent, CodePage::kamenicky, ""},
    {"\r\n@CT 1\r\n", Kind::absent, CodePage::kamenicky, ""},
    {" @CT 1\r\n", Kind::absent, CodePage::kamenicky, ""},
    {"@LM 1\r\nText\r\n@CT 1\r\n", Kind::absent, CodePage::kamenicky, ""},
    {"@LM 1\x1A\r\n@CT 1\r\n", Kind::absent, CodePage::kamenicky, ""},
};

// The command is matched without regard to case and needs no blank before its value, yet "@CTX" is
// a different command. The first @CT line decides even when its value is unusable: "@CT 9"
// followed by "@CT 1" stays unknown. The search ends at the first line that does not begin with
// "@", be it text, an empty line or one indented by a blank, and also at the byte 0x1A.
TEST(ReadCodePage, TakesTheFirstCtLineAmongTheDotCommandsAtTheTop) {
  for (const HeaderCase& row : headerCases) {
    // The trace shows the header as hex, since rows hold line ends, tabs and the byte 0x1A, which
    // would garble a failure message.
    SCOPED_TRACE(hexBytes(row.header));
    HeaderCodePage found = readCodePage(row.header);
    EXPECT_EQ(found.kind, row.kind);
    EXPECT_EQ(found.codePage, row.codePage);
    EXPECT_EQ(found.line, row.line);
  }
}

// The same lines in two orders show that the limit applies to the bytes read, not to the kind of
// line: a code page named past it goes unseen, one named at the start is found however long the
// header runs on.
TEST(ReadCodePage, ReadsTheHeaderOfAFileUpToItsLimit) {
  std::string dotCommands;
  while (dotCommands.size() < headerLimit) dotCommands += "@LM 1\r\n";
  // Each filler line has 7 bytes and the loop stops at the first multiple of 7 that reaches
  // headerLimit, so this @CT line begins at or after the limit and no byte of it is read.
  FixtureFile lateCodePage(dotCommands + "@CT 1\r\nText");
  FixtureFile earlyCodePage("@CT 1\r\n" + dotCommands + "Text");
  std::string header;
  // readFile returns a FileError that tests true on failure, so ASSERT_FALSE means that the file
  // was read. It is fatal because the checks after it look into `header`.
  ASSERT_FALSE(readFile(lateCodePage.path(), header, headerLimit));
  // The file is longer than the limit, so a read that stops exactly there leaves headerLimit
  // bytes, even if that cuts a line in two.
  EXPECT_EQ(header.size(), headerLimit);
  EXPECT_EQ(readCodePage(header).kind, Kind::absent);
  ASSERT_FALSE(readFile(earlyCodePage.path(), header, headerLimit));
  EXPECT_EQ(readCodePage(header).codePage, CodePage::cp852);
  EXPECT_EQ(readFile("/nonexistent/folder/x.602", header, headerLimit).error, ENOENT);
}

// --- Files ---

TEST(FileAccess, ReadsAFileWholeOrItsHead) {
  // The NUL at 150 KiB lies deep inside the 200 KiB file: a reader that took the bytes for a C
  // string would stop there and fail the comparison.
  std::string bytes(200 * 1024, 'x');
  bytes[150 * 1024] = '\0';
  FixtureFile file(bytes);
  std::string text;
  EXPECT_FALSE(readFile(file.path(), text));
  EXPECT_EQ(text, bytes);
  // `text` still holds 200 KiB from the read before. Ending up with 10 bytes shows that the string
  // is replaced, not added to.
  EXPECT_FALSE(readFile(file.path(), text, 10));
  EXPECT_EQ(text, bytes.substr(0, 10));
  // The error keeps the errno value and the name of the file; describe() joins both to a message
  // with the system's own wording.
  FileError missing = readFile("/nonexistent/x", text);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(describe(missing), "cannot read /nonexistent/x: No such file or directory");
}

// Writing is checked through three outcomes at one place: an old file replaced, a failure in
// reading a piece, and a failure in reaching the place. After a failure the earlier contents must
// still be there, so a half-written page never stands for a finished one.
TEST(FileAccess, WritesANewFileWholeOrLeavesThePlaceAsItWas) {
  FixtureFolder folder;
  FixtureFile piece("<body>");
  const std::string place = folder.file("page.html");
  // The place is filled beforehand, so the success below must replace a file and not merely create
  // one.
  writeFile(place, "old");
  // A piece is either text, in its first member, or the path of a file to copy, in its second. The
  // last piece has neither and must add nothing.
  const FilePiece pieces[] = {{"<head>", {}}, {{}, piece.path()}, {"", {}}};
  EXPECT_FALSE(writeNewFile(place, pieces, 0640));
  EXPECT_EQ(readFile(place), "<head><body>");
  struct stat status {};
  ASSERT_EQ(::stat(place.c_str(), &status), 0);
  // st_mode holds the file's type as well as its permissions; the mask leaves the nine permission
  // bits to compare with the 0640 asked for.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  // A piece that cannot be read: the failure names it, and nothing changes.
  const FilePiece missing[] = {{"<head>", {}}, {{}, folder.file("none")}};
  // The readable piece comes first on purpose: the failure strikes when part of the contents is
  // already at hand, and that part must not reach the place.
  FileError failure = writeNewFile(place, missing, 0644);
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_EQ(failure.file, folder.file("none"));
  // `writing` tells which side failed, and so whether the message reads "cannot read" or "cannot
  // write". Here the fault lies with a source, not with the place.
  EXPECT_FALSE(failure.writing);
  EXPECT_EQ(readFile(place), "<head><body>");
  std::vector<std::string> names;
  // Listing the folder reveals anything left behind under another name, such as a partial copy
  // from the failed attempt.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(names, std::vector<std::string>{"page.html"});
  // A place whose folder is missing: the failure names the place.
  failure = writeNewFile(folder.file("none/page.html"), pieces, 0644);
  // The pieces are the good ones from above, so the missing folder is the sole cause, and the
  // message must name the output and not a piece.
  EXPECT_EQ(describe(failure),
            "cannot write " + folder.file("none/page.html") + ": No such file or directory");
}

// --- The command line ---

ParsedCommandLine parse(std::vector<const char*> words) {
  // The command line begins with the program's name, as in main's argv, so it is put in front here
  // and the rows below can leave it out. `words` is taken by value, which lets the insertion leave
  // the caller's list alone.
  words.insert(words.begin(), "morvalik-batch");
  return parseCommandLine(words);
}

// `error` is a part of the message to look for, not the whole of it, so a row can name just the
// piece that matters to it.
struct UsageCase {
  std::vector<const char*> words;
  std::string_view error;
};

// The flavours' names in their order, as the usage error lists them.
const std::string flavourError = [] {
  // The list is built from `flavours` itself, so a flavour added or moved there changes the
  // expected message too. The separator is left out before the first name, while `names` is still
  // empty.
  std::string names;
  for (const Flavour& flavour : flavours)
    names += (names.empty() ? "" : ", ") + std::string(flavour.name);
  return "unknown flavour 'context' (" + names + ")";
}();

// Each row: the words after the program name and a part of the usage error.
const UsageCase usageCases[] = {
    {{}, "no PATH given"},
    {{"--pdf"}, "no PATH given"},
    {{"--bogus", "a"}, "unknown option '--bogus'"},
    {{"-x", "a"}, "unknown option '-x'"},
    {{"--code-page=latin2", "a"}, "unknown code page 'latin2' (kamenicky, cp852, koi8cs)"},
    {{"--flavour=context", "a"}, flavourError},
    {{"-j", "0", "a"}, "-j takes a whole number from 1 to 1024, not '0'"},
    {{"-j1025", "a"}, "not '1025'"},
    {{"--jobs=4x", "a"}, "not '4x'"},
    {{"--jobs=", "a"}, "not ''"},
    {{"a", "-j"}, "option '-j' needs a value"},
    {{"a", "--table"}, "option '--table' needs a value"},
    {{"--table=", "a"}, "--table needs a name"},
    {{"--output=", "a"}, "--output needs a name"},
    {{"-0", "a"}, "-0 goes with --files-from"},
    {{"--time-limit=1x", "a"}, "--time-limit takes a whole number from 0 to 604800, not '1x'"},
    {{"--layout=screen", "a"}, "unknown layout 'screen' (document, typewriter)"},
    {{"--layout=typewriter", "--flavour=html", "a"}, "the html flavour has no layout of its own"},
};

// Each row must give a message that contains its text. The edges of -j are tried from both sides,
// 0 and 1025 against a range of 1 to 1024, and a number followed by a letter, as in "4x", is
// refused whole rather than read as 4.
TEST(ParseCommandLine, RejectsWhatItCannotUse) {
  for (const UsageCase& row : usageCases) {
    ParsedCommandLine parsed = parse(row.words);
    // The first row has no words at all, so words[0] may be read only after this check.
    SCOPED_TRACE(row.words.empty() ? "(none)" : row.words[0]);
    EXPECT_NE(parsed.usageError.find(row.error), std::string::npos) << parsed.usageError;
  }
}

// One line mixes the spellings: a value joined to its option ("-j8", "--output=out"), a value in
// the next word ("--flavour" "plain"), two short options in one word ("-nq") and a long option cut
// short ("--verb" for verbose). "archive" stands before the options and is still taken as a path.
TEST(ParseCommandLine, TakesOptionsInAnyPlaceAndPathsAfterTheDoubleDash) {
  ParsedCommandLine parsed =
      parse({"archive", "--pdf", "-j8", "--flavour", "plain", "--code-page=cp852", "-nq",
             "--output=out", "--tables=t", "--verb", "--", "-dash.602", "--force"});
  // Fatal, so that the checks below do not go through options from a line that was refused.
  ASSERT_EQ(parsed.usageError, "");
  const BatchOptions& options = parsed.options;
  // After "--" even "-dash.602" and "--force" are paths, in the order given. That is why `force`
  // must be false two lines below.
  EXPECT_EQ(options.paths, (std::vector<std::string>{"archive", "-dash.602", "--force"}));
  EXPECT_TRUE(options.pdf);
  EXPECT_FALSE(options.force);
  EXPECT_EQ(options.jobs, 8);
  EXPECT_EQ(options.flavour->name, "plain");
  EXPECT_EQ(options.codePage, CodePage::cp852);
  EXPECT_TRUE(options.dryRun);
  EXPECT_TRUE(options.quiet);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.outputFolder, "out");
  EXPECT_EQ(options.tablesFolder, "t");
  EXPECT_EQ(options.layout, Layout::document);
  // The line above gave no layout and got `document`; this one names the other layout, with its
  // value in a separate word.
  EXPECT_EQ(parse({"--layout", "typewriter", "a"}).options.layout, Layout::typewriter);
}

// These lines name no path and are still accepted: a list of files supplies the documents, and
// help, version and the list of tables need none. "-0" is accepted here because --files-from goes
// with it.
TEST(ParseCommandLine, NeedsNoPathForFilesFromHelpVersionOrTheTableList) {
  for (std::vector<const char*> words : std::vector<std::vector<const char*>>{
           {"--files-from=-", "-0"}, {"--help"}, {"-h"}, {"--version"}, {"--list-tables"}}) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(parse(words).usageError, "");
  }
  ParsedCommandLine parsed = parse({"--files-from", "list", "-0"});
  EXPECT_EQ(parsed.options.filesFrom, "list");
  EXPECT_TRUE(parsed.options.nullSeparated);
  EXPECT_EQ(parsed.options.flavour->name, "latex");
  // -j refuses 0, so this value can only mean that no number of jobs was given.
  EXPECT_EQ(parsed.options.jobs, 0);
}

// --- Outputs ---

BatchSetup setupWith(std::vector<std::string> options) {
  std::vector<const char*> words{"morvalik-batch"};
  // The loop takes each option by reference because `words` keeps pointers into the strings. With
  // a copy in the loop, they would dangle before the line is parsed.
  for (const std::string& option : options) words.push_back(option.c_str());
  // A path is needed or the line would be refused for lack of one. Its name does not matter to the
  // rows, which hand their document to outputsOf directly.
  words.push_back("archive");
  BatchSetup setup;
  setup.options = parseCommandLine(words).options;
  setup.currentFolder = "/home/user";
  return setup;
}

// `document` decides the names of outputs placed beside the document, `mirrorName` those under an
// output folder. An empty `pdf` or `log` means that the output is not made, as in the rows without
// --pdf.
struct OutputCase {
  std::string_view document;
  std::string_view mirrorName;
  std::vector<std::string> options;
  std::string_view converted;
  std::string_view pdf;
  std::string_view log;
};

// Each row: the document as found, its mirror name, the options, and the
// names of the outputs.
const OutputCase outputCases[] = {
    {"a/b.602", "a/b.602", {}, "a/b.tex", "", ""},
    {"a/b", "a/b", {}, "a/b.tex", "", ""},
    {"a.x/b.c.602", "a.x/b.c.602", {}, "a.x/b.c.tex", "", ""},
    {"/m/a/b c.602", "a/b c.602", {"--pdf"}, "/m/a/b c.tex", "/m/a/b c.pdf", "/m/a/b c.log"},
    {"/m/a/b.602", "a/b.602", {"--output=out"}, "out/a/b.tex", "", ""},
    {"../x/b.602", "b.602", {"--output=/o", "--pdf"}, "/o/b.tex", "/o/b.pdf", "/o/b.log"},
};

// The last extension of the file name is replaced, not one in a folder's name: "a.x/b.c.602"
// becomes "a.x/b.c.tex", and "a/b" without an extension gains ".tex". With an output folder the
// mirror name is joined to it, so "../x/b.602", mirrored as "b.602", lands in "/o/b.tex" and does
// not climb out through "..".
TEST(OutputsOf, ReplaceTheExtensionBesideTheDocumentOrUnderTheOutputFolder) {
  for (const OutputCase& row : outputCases) {
    SCOPED_TRACE(row.document);
    DocumentOutputs outputs =
        outputsOf({fs::path(row.document), fs::path(row.mirrorName), 0}, setupWith(row.options));
    EXPECT_EQ(outputs.converted, row.converted);
    EXPECT_EQ(outputs.pdf, row.pdf);
    EXPECT_EQ(outputs.log, row.log);
  }
}

// A recipe is turned to text, read back and compared with changed ones. An empty list of changes
// means that the outputs are current, so a record that cannot be relied on must yield a reason of
// its own and never an empty list.
TEST(Recipe, TellsEachPartThatChangedAndADamagedRecord) {
  const Recipe recipe{
      1234,   1'700'000'000'123'456'789, "00ff", "latex", "cp852", "pdflatex", "kept", "ab12",
      "1.0.0"};
  // The second name holds a blank, a percent sign and a line end, the characters that would
  // otherwise break a record made of lines with fields parted by blanks.
  const PlacedOutput outputs[] = {{"b.tex", 10, "0123456789abcdef", 77, 1'700'000'000'000'000'001},
                                  {"a b%\n.pdf", 0, "fedcba9876543210", 78, 5}};
  const std::string record = recordText(recipe, outputs);
  // The text is compared byte for byte, which fixes the order of the lines, the spelling of the
  // keywords and the escapes: blank, percent sign and line end become %20, %25 and %0A.
  EXPECT_EQ(record,
            "morvalik-batch recipe 2\ndocument 1234 1700000000123456789\ntable 00ff\n"
            "flavour latex\ncode-page cp852\nengine pdflatex\nlogs kept\nwrappers ab12\n"
            "version 1.0.0\noutput 10 0123456789abcdef 77 1700000000000000001 b.tex\n"
            "output 0 fedcba9876543210 78 5 a%20b%25%0A.pdf\n");
  // Reading the record back must undo the escapes and keep the numbers exact, including times in
  // nanoseconds.
  std::optional<Record> read = readRecord(record);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outputs, std::vector<PlacedOutput>(std::begin(outputs), std::end(outputs)));
  using Changes = std::vector<std::string_view>;
  EXPECT_EQ(recipeChanges(record, recipe), Changes{});
  Recipe other = recipe;
  // A step of one in the last digit is the smallest change there is; it must count, so times are
  // not rounded before they are compared.
  other.documentTime -= 1;
  other.table = "00fe";
  other.engine = "";
  // Changes are named in the order of the record's lines, whatever the order of the assignments
  // above.
  EXPECT_EQ(recipeChanges(record, other), (Changes{"document", "table", "engine"}));
  other = recipe;
  other.flavour = "csplain";
  other.codePage = "";
  other.logs = "";
  other.wrappers = "";
  other.version = "1.0.1";
  // The five parts left out of the first comparison, so that between the two each line of the
  // recipe has been seen to change. A part that became empty counts as changed too.
  EXPECT_EQ(recipeChanges(record, other),
            (Changes{"flavour", "code page", "logs", "wrappers", "version"}));
  // The damage in turn: nothing at all, the last line end lost, a cut after 30 bytes (the 24 of
  // the first line and "docume" of the second), a line too many, a byte in front, a misspelt
  // keyword, a letter inside a number and an escape with one digit.
  for (std::string damaged : {std::string(), record.substr(0, record.size() - 1),
                              record.substr(0, 30), record + "more 1\n", "x" + record,
                              std::string(record).replace(record.find("table"), 5, "tabel"),
                              std::string(record).replace(record.find("77"), 2, "7x"),
                              std::string(record).replace(record.find("%0A"), 3, "%0")}) {
    SCOPED_TRACE(damaged);
    // Damage is reported as the single reason. Parts that could still be read are not compared.
    EXPECT_EQ(recipeChanges(damaged, recipe), Changes{damagedRecord});
  }
  // An earlier release's record, which lists no outputs, and one written
  // while outputs took their places, are never current.
  const std::string earlier =
      "morvalik-batch recipe 1\ndocument 1234 1700000000123456789\ntable 00ff\n"
      "flavour latex\ncode-page cp852\nengine pdflatex\nwrappers ab12\nversion 1.0.0\n";
  // The old format still has to be readable, for otherwise it would be reported as damaged and not
  // as earlier. The assertion also guards the access through the optional in the next check.
  ASSERT_TRUE(readRecord(earlier));
  EXPECT_EQ(readRecord(earlier)->format, 1);
  EXPECT_EQ(recipeChanges(earlier, recipe), Changes{earlierRecord});
  // The last argument tells whether the outputs have taken their places. With false the record
  // still lists both of them and can be read, but is not current; with true it equals the finished
  // record byte for byte.
  std::string unfinished = recordWith(*read, outputs, false);
  EXPECT_EQ(recipeChanges(unfinished, recipe), Changes{unfinishedRecord});
  EXPECT_EQ(readRecord(unfinished)->outputs.size(), 2u);
  EXPECT_EQ(recordWith(*read, outputs, true), record);

  // The record lies in a folder of its own next to the output, and ".recipe" is added after the
  // whole name, so outputs that differ only in their extension keep separate records.
  EXPECT_EQ(recordOf("out/a/b.tex"), "out/a/.morvalik-batch/b.tex.recipe");
  EXPECT_EQ(recordOf("b.tex"), ".morvalik-batch/b.tex.recipe");
  // Written out in full, this value exposes a change of the hash function, which a comparison of
  // two fresh hashes would not.
  EXPECT_EQ(contentHash(""), "cbf29ce484222325");
  EXPECT_NE(contentHash("a"), contentHash("b"));
}

// A record's name stays within recordNameLimit bytes, so that its hidden
// copy fits in a file name too, and different long names keep different
// records; a UTF-8 sequence is not cut in two.
TEST(Recipe, ShortensTheNamesOfRecordsOfLongNames) {
  // ".recipe" has 7 bytes, so this is the longest name that is kept whole. One byte more, as in
  // `longer`, has to be shortened.
  std::string fits(recordNameLimit - 7, 'a');
  EXPECT_EQ(recordName(fits), fits + ".recipe");
  std::string longer = fits + "b";
  // Among the names are two that differ in their last byte alone, and one whose tail is 65 lead
  // bytes of UTF-8 without their continuation bytes: looking for a place to cut must end well in
  // broken text too.
  for (const std::string& name : {longer, std::string(255, 'a'), std::string(254, 'a') + "c",
                                  std::string(120, 'x') + std::string(130 / 2, '\xC5')}) {
    SCOPED_TRACE(name.size());
    std::string record = recordName(name);
    EXPECT_LE(record.size(), recordNameLimit);
    EXPECT_TRUE(record.ends_with(".recipe"));
    // The first 100 bytes survive the shortening, so a person can still tell which output a record
    // belongs to.
    EXPECT_TRUE(record.starts_with(name.substr(0, 100)));
  }
  // The names share their first 254 bytes, so a plain cut would give both the same record. What
  // follows the kept part has to tell them apart.
  EXPECT_NE(recordName(std::string(255, 'a')), recordName(std::string(254, 'a') + "c"));
  std::string accented;
  while (accented.size() < 250) accented += "\xC5\xBE";
  // A shortened name has a "~" after the part kept from the original. The letters here take two
  // bytes each, so a kept part of odd length would end in half a letter.
  std::string record = recordName(accented);
  std::string prefix = record.substr(0, record.find('~'));
  EXPECT_EQ(prefix.size() % 2, 0u);
  EXPECT_TRUE(accented.starts_with(prefix));
}

// A format is known by its first bytes, never by the same letters further on: a text that begins
// "PK a %PDF-" stays a text. NUL bytes count when they come before the end byte 0x1A and are
// ignored after it. An empty answer means that nothing foreign was seen.
TEST(ForeignFormat, KnowsCommonBinaryFormatsAndNulBytesButNotText) {
  using namespace std::string_literals;
  // The smallest head that passes for a Windows program: "MZ" and 0x3A fillers make 0x3C bytes,
  // then come four bytes for the offset of the PE header. They are set to 0x40, low byte first,
  // which is just where the signature is appended. "MZ" alone is not enough, or the text "MZDY za
  // rok 1994" would be refused.
  std::string windows = "MZ" + std::string(0x3A, 'x') + "\x40\x01\x01\x01"s;
  windows.replace(0x3C, 4, "\x40\x00\x00\x00"s);
  windows += "PE\0\0"s;
  struct Row {
    std::string head;
    std::string_view format;
  };
  const Row rows[] = {
      {"\x7F"
       "ELF\x02\x01\x01"s,
       "an ELF program"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "a PNG picture"},
      {"\xFF\xD8\xFF\xE0"s, "a JPEG picture"},
      {"GIF89a\x01\x02"s, "a GIF picture"},
      {"GIF87a"s, "a GIF picture"},
      {"%PDF-1.4\n%\xE2\xE3\n"s, "a PDF document"},
      {"PK\x03\x04\x14"s, "a ZIP archive"},
      {windows, "a Windows program"},
      {"@CT 1\r\nText\0more\r\n"s, "NUL bytes"},
      {"@CT 1\r\nText\0\x1A\0\0"s, "NUL bytes"},
      // A floppy's padding after the end byte is no part of the text.
      {"@CT 1\r\nText\r\n\x1A\0\0\0"s, ""},
      {"\x1A\0"s, ""},
      {"@CT 1\r\nText \x01\x02\x1B\xFF\r\n\x1A"s, ""},
      {"MZDY za rok 1994\r\n"s, ""},
      {"PK a %PDF- GIF89a\r\n"s, ""},
      {""s, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(hexBytes(row.head));
    EXPECT_EQ(foreignFormat(row.head), row.format);
  }
}

// --- Finding documents ---

void makeTree(const std::string& root, const std::vector<std::string>& files) {
  // Missing parents are made on the way, so a list of files is enough to describe a tree. The
  // contents are the same everywhere.
  for (const std::string& file : files) {
    fs::path path = fs::path(root) / file;
    fs::create_directories(path.parent_path());
    writeFile(path, "@CT 0\r\n");
  }
}

// The documents found, as "path | mirror name" or "path ! error", sorted.
std::vector<std::string> found(BatchOptions options, const std::string& currentFolder) {
  // The finder is asked until it returns nothing. A path that fails arrives as a document with an
  // error and does not end the loop.
  DocumentFinder finder(options, currentFolder);
  std::vector<std::string> lines;
  while (std::optional<FoundDocument> document = finder.next()) {
    lines.push_back(document->path.native() +
                    (document->error != 0 ? " ! " + std::to_string(document->error)
                                          : " | " + document->mirrorName.native()) +
                    (document->linkOutside ? " (outside)" : ""));
  }
  // The order in which a folder yields its entries is not specified, so the lines are sorted
  // before they are compared. Duplicates stay, and the tests count on that.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Walking takes names that end in ".602" but not ".602" itself, "a.602.bak" or "notes.txt". A
// folder called "folder.602" is walked, not taken. "elsewhere/e" is found because it was named,
// and the missing "/none" becomes an entry with ENOENT.
TEST(DocumentFinder, WalksFoldersForDocumentsAndTakesNamedFilesAsTheyAre) {
  FixtureFolder folder;
  const std::string root = folder.path();
  makeTree(root, {"here/a.602", "here/sub/deeper/b.602", "here/notes.txt", "here/.602",
                  "here/a.602.bak", "here/folder.602/c.602", "elsewhere/d.602", "elsewhere/e"});
  fs::create_symlink(root + "/elsewhere", root + "/here/linked-folder");
  fs::create_symlink(root + "/elsewhere/d.602", root + "/here/linked.602");
  // The target is relative to the link's own folder and so stays within the folder walked, which
  // is why this link gets no "(outside)".
  fs::create_symlink("sub/deeper/b.602", root + "/here/inside.602");
  ASSERT_EQ(::mkfifo((root + "/here/pipe.602").c_str(), 0600), 0);
  BatchOptions options;
  options.paths = {root + "/here", root + "/elsewhere/e", root + "/elsewhere", root + "/none"};
  // A link to a file outside the folder walked is marked; a FIFO is found,
  // for the plan to tell that it is no document.
  std::vector<std::string> expected{
      root + "/elsewhere/d.602 | elsewhere/d.602",
      root + "/elsewhere/e | elsewhere/e",
      root + "/here/a.602 | here/a.602",
      root + "/here/folder.602/c.602 | here/folder.602/c.602",
      root + "/here/inside.602 | here/inside.602",
      root + "/here/linked.602 | here/linked.602 (outside)",
      root + "/here/pipe.602 | here/pipe.602",
      root + "/here/sub/deeper/b.602 | here/sub/deeper/b.602",
      root + "/none ! " + std::to_string(ENOENT),
  };
  EXPECT_EQ(found(options, root), expected);
  // Following links lifts the mark from the linked file and changes nothing else: "linked-folder"
  // is still not walked, so "elsewhere/d.602" does not turn up a second time beneath "here".
  options.followLinks = true;
  expected[5] = root + "/here/linked.602 | here/linked.602";
  EXPECT_EQ(found(options, root), expected);
}

// Inside the current folder, mirror names start from that folder: "work/c.602" gives "c.602". A
// folder outside it keeps its own last name, with or without a slash at its end, and a file named
// directly keeps just its file name. "b.602" is therefore found twice, under two mirror names.
TEST(DocumentFinder, MirrorsNamesOutsideTheCurrentFolderFromTheFolderAboveThePath) {
  FixtureFolder folder;
  const std::string root = folder.path();
  makeTree(root, {"archive/sub/a.602", "archive/b.602", "work/c.602"});
  BatchOptions options;
  options.paths = {root + "/archive/", root + "/archive/b.602", root + "/work"};
  EXPECT_EQ(found(options, root + "/work"), (std::vector<std::string>{
                                                root + "/archive/b.602 | archive/b.602",
                                                root + "/archive/b.602 | b.602",
                                                root + "/archive/sub/a.602 | archive/sub/a.602",
                                                root + "/work/c.602 | c.602",
                                            }));
}

// Names from the command line and from the list are both used, and a repeated document is reported
// each time. By line that makes six entries: one path, two names and three from the walk; by NUL
// it makes seven.
TEST(DocumentFinder, ReadsTheNamesOfAListByLineOrByNul) {
  FixtureFolder folder;
  const std::string root = folder.path();
  makeTree(root, {"a.602", "b c.602", "d\n.602"});
  for (bool nullSeparated : {false, true}) {
    SCOPED_TRACE(nullSeparated);
    char end = nullSeparated ? '\0' : '\n';
    // An empty name is passed over; the last name needs no end.
    std::string list = root + "/a.602" + end + end + root + "/b c.602" + end;
    // A name with a line end in it can be listed only when NUL ends the names; in a list by line
    // it would fall apart into two.
    if (nullSeparated) list += root + "/d\n.602" + end;
    list += root;
    FixtureFile names(list);
    BatchOptions options;
    options.paths = {root + "/a.602"};
    options.filesFrom = names.path();
    options.nullSeparated = nullSeparated;
    std::vector<std::string> expected{root + "/a.602 | a.602", root + "/a.602 | a.602",
                                      root + "/b c.602 | b c.602"};
    // The folder at the end is walked: all three documents again.
    for (std::string name : {"a.602", "b c.602", "d\n.602"}) {
      expected.push_back(root + "/" + name + " | " + name);
    }
    if (nullSeparated) expected.push_back(root + "/d\n.602 | d\n.602");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found(options, root), expected);
  }
}

// --- Data and programs ---

TEST(FindDataFolder, LooksBesideTheProgramThenInTheInstalledShareFolder) {
  // The two layouts are a build folder, with "tables" right beside the program, and an installed
  // prefix, where the way leads from "bin" to "share/morvalik". A folder found in neither place
  // gives an empty answer.
  FixtureFolder folder;
  const std::string root = folder.path();
  fs::create_directories(root + "/build/tables");
  fs::create_directories(root + "/prefix/bin");
  fs::create_directories(root + "/prefix/share/morvalik/tables");
  EXPECT_EQ(findDataFolder(root + "/build", "tables"), root + "/build/tables");
  EXPECT_EQ(findDataFolder(root + "/prefix/bin", "tables"), root + "/prefix/share/morvalik/tables");
  EXPECT_EQ(findDataFolder(root + "/prefix/bin", "tex"), "");
}

// Each folder before "two" has a candidate that must be passed over. A name that contains a slash
// is returned as given, without a search and without a check that it exists.
TEST(FindOnPath, TakesTheFirstExecutableFileOfTheFolders) {
  FixtureFolder folder;
  const std::string root = folder.path();
  makeTree(root, {"one/tool", "two/tool", "three/tool", "three/other"});
  fs::create_directories(root + "/four/tool");
  ::chmod((root + "/two/tool").c_str(), 0755);
  ::chmod((root + "/three/tool").c_str(), 0755);
  // "four/tool" comes first because folders usually carry execute bits too, so a test of
  // permission alone would accept it. "one/tool" is a file without that permission.
  std::string path = root + "/four:" + root + "/one:" + root + "/two:" + root + "/three";
  EXPECT_EQ(findOnPath("tool", path), root + "/two/tool");
  EXPECT_EQ(findOnPath("other", path), "");
  EXPECT_EQ(findOnPath("some/where", path), "some/where");
}

// The colon in "bin:one" matters: in a PATH it parts two folders, so the program's own folder has
// to be looked into by itself and cannot simply be put in front of the path.
TEST(FindMorvalik, TakesTheOneBesideTheProgramBeforeTheOneOnThePath) {
  FixtureFolder folder;
  const std::string root = folder.path();
  makeTree(root, {"bin:one/morvalik", "elsewhere/morvalik", "empty/.keep"});
  for (std::string name : {"bin:one/morvalik", "elsewhere/morvalik"}) {
    ::chmod((root + "/" + name).c_str(), 0755);
  }
  EXPECT_EQ(findMorvalik(root + "/bin:one", root + "/elsewhere"), root + "/bin:one/morvalik");
  EXPECT_EQ(findMorvalik(root + "/empty", root + "/elsewhere"), root + "/elsewhere/morvalik");
  EXPECT_EQ(findMorvalik(root + "/empty", root + "/empty"), "");
}

// The lists of code pages and flavours are the batch's; the build makes a
// table of each pair and a wrapper for each flavour with a PDF, no more.
TEST(PreparedTables, AreOneForEachCodePageAndFlavourOfTheBatch) {
  // Both sides are gathered and sorted, then compared as a whole, so a table that was not built
  // fails the test and so does one left over from a flavour or code page since removed.
  std::vector<std::string> expected, built;
  for (const CodePageName& codePage : codePageNames) {
    for (const Flavour& flavour : flavours) {
      expected.push_back(preparedTableName(codePage.codePage, flavour));
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(BINARY_DIR "/tables")) {
    built.push_back(entry.path().filename().native());
  }
  std::sort(expected.begin(), expected.end());
  std::sort(built.begin(), built.end());
  EXPECT_EQ(built, expected);
  std::vector<std::string> wrappers, builtWrappers;
  for (const Flavour& flavour : flavours) {
    if (hasPdf(flavour)) wrappers.push_back(std::string(flavour.wrapper) + ".tex");
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(BINARY_DIR "/tex")) {
    std::string name = entry.path().filename().native();
    // The folder may hold other TeX files, so the comparison is limited to names with the
    // wrappers' prefix.
    if (name.starts_with("wrap-")) builtWrappers.push_back(name);
  }
  std::sort(wrappers.begin(), wrappers.end());
  std::sort(builtWrappers.begin(), builtWrappers.end());
  EXPECT_EQ(builtWrappers, wrappers);
}

// TeX reads the request from left to right, so the definitions must precede the \input of the
// wrapper that uses them. LaTeX takes the name in braces; the plain formats take it bare after a
// blank.
TEST(TexRequest, DefinesTheConvertedFileAndInputsTheWrapper) {
  EXPECT_EQ(texRequest(*flavourNamed("latex"), "document.tex"),
            "\\def\\convertedfile{document.tex}\\input{wrap-latex}");
  EXPECT_EQ(texRequest(*flavourNamed("plain"), "document.tex"),
            "\\def\\convertedfile{document.tex}\\input wrap-plain");
  EXPECT_EQ(preparedTableName(CodePage::koi8cs, *flavourNamed("csplain")), "koi8cs-csplain.tab");
  // A document with nothing to typeset ends with an empty box, which makes
  // one empty page.
  EXPECT_EQ(texRequest(*flavourNamed("latex"), "document.tex", true),
            "\\def\\convertedfile{document.tex}\\AtEndDocument{\\null}\\input{wrap-latex}");
  // The plain formats have no \AtEndDocument, so \bye is defined anew: the empty box first, then
  // the steps that plain TeX's own \bye performs. It stays \outer, as it is there.
  EXPECT_EQ(
      texRequest(*flavourNamed("csplain"), "document.tex", true),
      "\\def\\convertedfile{document.tex}\\outer\\def\\bye{\\null\\par\\vfill\\supereject\\end}"
      "\\input wrap-csplain");
  // The typewriter layout is defined before the wrapper reads the macros.
  EXPECT_EQ(texRequest(*flavourNamed("latex"), "document.tex", false, Layout::typewriter),
            "\\def\\morvaliklayout{typewriter}\\def\\convertedfile{document.tex}"
            "\\input{wrap-latex}");
  EXPECT_EQ(texRequest(*flavourNamed("plain"), "document.tex", false, Layout::typewriter),
            "\\def\\morvaliklayout{typewriter}\\def\\convertedfile{document.tex}"
            "\\input wrap-plain");
}

// --- The HTML page ---

TEST(HtmlPage, TitlesTheWrapperWithTheDocumentsNameEscaped) {
  // The second title stands outside the head and must survive: just the first one is replaced. A
  // wrapper without a title comes back unchanged.
  const std::string wrapper = "<head><title>Dokument</title></head>\n<title>Dokument</title>";
  EXPECT_EQ(titledWrapper(wrapper, "dopis"),
            "<head><title>dopis</title></head>\n<title>Dokument</title>");
  // The five characters with a meaning in HTML are escaped in one pass; escaping "&" after "<"
  // would turn "&lt;" into "&amp;lt;".
  EXPECT_EQ(titledWrapper(wrapper, "a<b>&\"c'"),
            "<head><title>a&lt;b&gt;&amp;&quot;c&#39;</title></head>\n<title>Dokument</title>");
  EXPECT_EQ(titledWrapper("<pre>\n", "dopis"), "<pre>\n");
  // A name in a DOS code page, and control bytes, still make UTF-8 text.
  EXPECT_EQ(escapedForHtml("p\x9Fi\xC5\x99\x01\t\xE2\x82"), "p\uFFFDiř\uFFFD\uFFFD");
  // None of these four bytes can be part of valid UTF-8 here: C0 AF is an overlong form, F5 starts
  // no sequence and 80 continues nothing. Each gives one replacement character.
  EXPECT_EQ(escapedForHtml("\xC0\xAF\xF5\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");
}

struct TieCase {
  std::string_view fragment;
  std::string_view tied;
};

// Czech typography does not leave a one-letter preposition or conjunction at the end of a line. A
// tie needs a listed letter that begins a word and a blank right after it. Neighbours are judged
// one by one, so in "a v Brně" both blanks are replaced, while in "(v lese)" the bracket before
// the letter prevents it.
TEST(HtmlPage, TiesOneLetterWordsToTheNextWord) {
  const TieCase rows[] = {
      {"jdu k lesu", "jdu k&nbsp;lesu"},
      {"v Praze a v Brně", "v&nbsp;Praze a&nbsp;v&nbsp;Brně"},
      {"S pozdravem<br>\nA pak I tak", "S&nbsp;pozdravem<br>\nA&nbsp;pak I&nbsp;tak"},
      {"<b>z domu</b>", "<b>z&nbsp;domu</b>"},
      {"x&nbsp;o tom", "x&nbsp;o&nbsp;tom"},
      // A run of blanks (the page keeps their width) is tied whole.
      {"u   nás", "u&nbsp;&nbsp;&nbsp;nás"},
      // Not inside a tag, not at the end of a word or before anything but a
      // blank, and not other letters.
      {"<span class=\"at-RM 60\">&zwnj;</span>", "<span class=\"at-RM 60\">&zwnj;</span>"},
      {"<a b=\"i j\">i</a> x", "<a b=\"i j\">i</a> x"},
      {"bez a", "bez a"},
      {"ba v", "ba v"},
      {"v<br>\nlese", "v<br>\nlese"},
      {"&amp;a b", "&amp;a b"},
      {"x b c y", "x b c y"},
      {"(v lese)", "(v lese)"},
  };
  for (const TieCase& row : rows) {
    SCOPED_TRACE(row.fragment);
    EXPECT_EQ(withCzechTies(row.fragment), row.tied);
  }
}

// --- Failures ---

TEST(FirstTexError, TakesTheFirstErrorLineAndTheLineItPointsAt) {
  struct Row {
    std::string_view log;
    std::string_view error;
  };
  const Row rows[] = {
      {"(./document.tex\n! Undefined control sequence.\nl.18 oznamujeme, \\nic\n\n! Emergency",
       "! Undefined control sequence. (l.18)"},
      {"! LaTeX Error: File `x.sty' not found.\n\nType X to quit.\n",
       "! LaTeX Error: File `x.sty' not found."},
      {"text\n! First.\n! Second.\nl.3 x\n", "! First."},
      {"This is pdfTeX\nOutput written on document.pdf\n", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    EXPECT_EQ(firstTexError(row.log), row.error);
  }
}

// Success needs both a status of 0 and an empty standard error; a status of 0 with something
// written is still a failure. Of several lines the first that is not empty is quoted, without its
// line end and with control bytes escaped.
TEST(MorvalikFailure, TellsWhatTheStatusAndTheStandardErrorSay) {
  struct Row {
    int status;
    std::string_view errors;
    std::string_view failure;
  };
  const Row rows[] = {
      {0, "", ""},
      {1, "", "morvalik ended with status 1"},
      {255, "", "morvalik ended with status 255"},
      {2, "morvalik: a.602: No such file or directory\n",
       "morvalik ended with status 2: morvalik: a.602: No such file or directory"},
      {106, "\nmorvalik: t.tab: line 3: \"x\" is not a whole number\nmorvalik: more\n",
       "morvalik ended with status 106: morvalik: t.tab: line 3: \"x\" is not a whole number"},
      {0, "morvalik: odd\x01\r\n", "morvalik ended with status 0 but wrote: morvalik: odd\\001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errors);
    EXPECT_EQ(morvalikFailure(row.status, row.errors), row.failure);
  }
}

TEST(DisplayName, WritesControlBytesAsOctalEscapes) {
  EXPECT_EQ(displayName("a b/č.602"), "a b/č.602");
  // Escapes have three octal digits: the line end, 10, becomes \012 and 0x7F becomes \177. The
  // bytes of "č" in the line above are no control bytes and pass unchanged.
  EXPECT_EQ(displayName("a\nb\x7F\x01.602"), "a\\012b\\177\\001.602");
}

}  // namespace
