// morvalik-batch: converts a whole archive of Text602 documents into TeX, and
// with --pdf into PDF, by running morvalik (and TeX) once for each document.
//
// The pieces, in the order a run uses them: the command line, the data that
// comes with the programs (prepared tables, TeX wrappers), finding the
// documents, reading each one's code page, planning what to do with it, and
// running the plans on several documents at once. Failures of one document
// are part of its plan or its outcome, never of the run: the others go on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// --- Code pages ---

enum class CodePage { kamenicky, cp852, koi8cs };

struct CodePageName {
  CodePage codePage;
  // The name in table file names and in --code-page.
  std::string_view name;
  // The n of a document's "@CT n" line.
  int number;
  std::string_view title;
};

inline constexpr CodePageName codePageNames[] = {
    {CodePage::kamenicky, "kamenicky", 0, "Kamenický"},
    {CodePage::cp852, "cp852", 1, "CP852 (Latin 2)"},
    {CodePage::koi8cs, "koi8cs", 2, "KOI8-ČS"},
};

const CodePageName& nameOf(CodePage codePage);
std::optional<CodePage> codePageNamed(std::string_view name);

// What the header of a document says about its code page.
struct HeaderCodePage {
  enum class Kind { absent, known, unknown };
  Kind kind = Kind::absent;
  // Known: the page named; absent: Kamenický, the word processor's default.
  CodePage codePage = CodePage::kamenicky;
  // Known and unknown: the "@CT" line as written, without its line end.
  std::string line;
};

// The dot-command lines are the lines at the very top of a document that
// begin with "@"; the first line that does not ends them. The first of them
// that is "@CT n" (any case, blanks before n optional) names the code page.
// A line ends at CR or LF; the byte 0x1A ends the document. An n that is not
// one of the numbers in codePageNames is unknown.
HeaderCodePage readCodePage(std::string_view header);

// How many bytes of a document readCodePage needs at most: dot-command lines
// that run on longer than this are taken as ending there.
inline constexpr std::size_t headerLimit = 64 * 1024;

// Reads up to headerLimit bytes from the start of the file into `header`.
// Returns 0, or the system's error number.
int readHeader(const fs::path& document, std::string& header);

// --- Flavours of output ---

enum class TexInput { plain, latex };

// A kind of output: the prepared tables CODEPAGE-NAME.tab write it, and the
// wrapper, under one of the engines, typesets it. A flavour without a wrapper
// has no PDF. The output of a flavour with a page is put into the page
// wrapper (html/page.html among the data), so that a browser reads it whole.
struct Flavour {
  std::string_view name;
  // Of the converted file, which replaces the document's own.
  std::string_view extension;
  std::string_view wrapper;
  TexInput input;
  // The TeX engines that typeset it, the preferred first; empty names unused.
  std::array<std::string_view, 2> engines;
  bool page = false;
};

inline constexpr Flavour flavours[] = {
    {"latex", ".tex", "wrap-latex", TexInput::latex, {"pdflatex", ""}},
    {"csplain", ".tex", "wrap-csplain", TexInput::plain, {"pdfcsplain", ""}},
    {"plain", ".tex", "wrap-plain", TexInput::plain, {"pdfcsplain", "pdftex"}},
    {"text", ".txt", "", TexInput::plain, {"", ""}},
    {"html", ".html", "", TexInput::plain, {"", ""}, true},
};

const Flavour* flavourNamed(std::string_view name);
bool hasPdf(const Flavour& flavour);

// The file name of the prepared table for documents in the code page.
std::string preparedTableName(CodePage codePage, const Flavour& flavour);

// The TeX text that typesets `converted` (a file name without folders, in
// TeX's current folder) through the flavour's wrapper.
std::string texRequest(const Flavour& flavour, std::string_view converted);

// --- The command line ---

// The most documents worked on at once (-j).
inline constexpr int maxJobs = 1024;

struct BatchOptions {
  std::vector<std::string> paths;
  std::optional<CodePage> codePage;
  const Flavour* flavour = &flavours[0];
  // One's own table for every document; empty: the prepared tables.
  fs::path table;
  // Where the prepared tables are; empty: found beside the program.
  fs::path tablesFolder;
  // Where the outputs go, mirroring the tree; empty: beside each document.
  fs::path outputFolder;
  // More names, one a line or NUL-separated; "-" is standard input.
  std::optional<std::string> filesFrom;
  bool nullSeparated = false;
  bool pdf = false;
  bool force = false;
  bool dryRun = false;
  bool quiet = false;
  bool verbose = false;
  bool listTables = false;
  bool help = false;
  bool version = false;
  // 0: the number of processors.
  int jobs = 0;
};

struct ParsedCommandLine {
  BatchOptions options;
  // Not empty: the command line is not usable, and this says why.
  std::string usageError;
};

// GNU-style options (long ones with "=VALUE" or the next word, short ones
// bundled, "--" ends them) mixed with PATH words.
ParsedCommandLine parseCommandLine(std::span<const char* const> words);

std::string helpText();

// --- Data that comes with the programs ---

// The folder of the running executable, symbolic links resolved.
fs::path programFolder();

// `<programFolder>/NAME` (the build tree), then
// `<programFolder>/../share/morvalik/NAME` (the installed layout): the first
// that is a folder, or empty.
fs::path findDataFolder(const fs::path& programFolder, std::string_view name);

// The first executable `program` in the folders of a PATH value; empty when
// there is none. A name with a slash is taken as it is.
fs::path findOnPath(std::string_view program, std::string_view pathVariable);

// morvalik beside the program first, then on the PATH value; empty when
// there is neither.
fs::path findMorvalik(const fs::path& programFolder, std::string_view pathVariable);

// --- Finding documents ---

// A document as found, or a name that could not be read.
struct FoundDocument {
  // The name to open: a PATH as given, or a folder PATH joined with the
  // folders below it and the file name.
  fs::path path;
  // Its place under --output: its name relative to the current folder when it
  // lies inside it, otherwise relative to the folder that holds the PATH it
  // was found through.
  fs::path mirrorName;
  // The system's error number when the name or a folder on the way could
  // not be read; 0 for a document.
  int error = 0;
};

// The documents of a run, one at a time: each PATH, then each name of
// --files-from, in turn. A name that is not a folder is a document whatever
// its extension; a folder is searched through all its sub-folders for files
// ending in ".602", in the order the folders list them. Symbolic links to
// folders are not followed below a PATH (one given as a PATH is). Holds one
// open folder for each level of the walk and nothing of the documents already
// handed out, so its memory does not grow with their number. It borrows the
// options for its whole life.
class DocumentFinder {
 public:
  DocumentFinder(const BatchOptions& options, fs::path currentFolder);
  ~DocumentFinder();
  DocumentFinder(const DocumentFinder&) = delete;
  DocumentFinder& operator=(const DocumentFinder&) = delete;

  // The next document, or nothing at the end.
  std::optional<FoundDocument> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- Planning ---

// What the run knows beyond the options: the folders and programs it found.
struct BatchSetup {
  BatchOptions options;
  fs::path currentFolder;
  fs::path tablesFolder;
  // Absolute: TeX runs in another folder.
  fs::path texFolder;
  // For a flavour with a page: the page wrapper.
  fs::path pageWrapper;
  fs::path morvalik;
  // With --pdf: the TeX engine of the flavour.
  fs::path engine;
};

// The outputs of a document: the converted file, and with --pdf the PDF and
// the TeX log that a failure leaves.
struct DocumentOutputs {
  fs::path converted;
  fs::path pdf;
  fs::path log;
};

// Beside the document, or under the output folder at its mirror name; the
// document's extension is replaced (or, without one, added to).
DocumentOutputs outputsOf(const FoundDocument& document, const BatchSetup& setup);

// True when every output exists and was modified after both the document and
// the table (a time equal to theirs is not after: the output may be older).
bool outputsAreCurrent(fs::file_time_type document, fs::file_time_type table,
                       std::span<const std::optional<fs::file_time_type>> outputs);

struct DocumentPlan {
  enum class Step { convert, skip, fail };
  FoundDocument document;
  bool headerRead = false;
  HeaderCodePage header;
  // The page whose table is used: from the header or from --code-page.
  std::optional<CodePage> codePage;
  fs::path table;
  DocumentOutputs outputs;
  Step step = Step::convert;
  // For Step::fail: what is wrong, as one line.
  std::string failure;
  // The document file's identity, to tell the same document named twice.
  std::uint64_t identity = 0;
};

// Reads the document's header and decides; touches no file. With --table the
// code page does not choose anything, so an unknown one is no failure.
DocumentPlan planDocument(const FoundDocument& document, const BatchSetup& setup);

// One line of the dry run: the document, the code page found, the table and
// what would be done.
std::string describePlan(const DocumentPlan& plan, const BatchOptions& options);

// --- Running ---

// The first error line of a TeX log ("! ..."), with the number of the
// document line that it points at when the log gives one; empty when there
// is no error line.
std::string firstTexError(std::string_view log);

// What morvalik's console output and exit status say about a run; empty
// when the run succeeded ("Hotovo.", status 0 and no file "nenalezen").
std::string morvalikFailure(int status, std::string_view console);

// A name written into a message: control bytes as \ooo, so that a message
// stays one line.
std::string displayName(const fs::path& path);

// The whole program: parses the words, finds the data and the documents,
// converts them, reports, and returns the exit status (0 when no document
// failed, 1 when one did, 2 for a usage error).
int runBatch(std::span<const char* const> words);
