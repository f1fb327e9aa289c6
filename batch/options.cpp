// The command line of morvalik-batch and its help text.
#include "batch/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>

namespace {

// What getopt_long returns for the options without a letter. They start at 256, above every
// character code, so that none can be taken for a short option or for the '?' and ':' that report
// errors.
enum LongOnly {
  codePageOption = 256,
  flavourOption,
  engineOption,
  tableOption,
  tablesOption,
  listTablesOption,
  outputOption,
  pdfOption,
  forceOption,
  anyFileOption,
  followLinksOption,
  timeLimitOption,
  filesFromOption,
  versionOption,
  layoutOption,
  languageOption,
  noAttachOption,
  keepLogsOption,
  indexOption,
  replaceForeignOption,
  shardOption,
  summaryOption,
  tagOption,
};

// The leading colon makes getopt return ':' for a missing value instead of '?', so that
// parseCommandLine can tell the two errors apart. Only j takes a value.
constexpr char shortOptions[] = ":j:n0qvh";

// With a null third field getopt_long returns the fourth, so a long option with a short twin
// yields the letter and both take the same path. The row of zeros ends the table for getopt_long
// and must stay last.
constexpr option longOptions[] = {
    {"code-page", required_argument, nullptr, codePageOption},
    {"flavour", required_argument, nullptr, flavourOption},
    {"layout", required_argument, nullptr, layoutOption},
    {"engine", required_argument, nullptr, engineOption},
    {"table", required_argument, nullptr, tableOption},
    {"tables", required_argument, nullptr, tablesOption},
    {"list-tables", no_argument, nullptr, listTablesOption},
    {"output", required_argument, nullptr, outputOption},
    {"pdf", no_argument, nullptr, pdfOption},
    {"force", no_argument, nullptr, forceOption},
    {"any-file", no_argument, nullptr, anyFileOption},
    {"follow-links", no_argument, nullptr, followLinksOption},
    {"time-limit", required_argument, nullptr, timeLimitOption},
    {"jobs", required_argument, nullptr, 'j'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"files-from", required_argument, nullptr, filesFromOption},
    {"null", no_argument, nullptr, '0'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, versionOption},
    {"language", required_argument, nullptr, languageOption},
    {"no-attach", no_argument, nullptr, noAttachOption},
    {"keep-logs", no_argument, nullptr, keepLogsOption},
    {"index", no_argument, nullptr, indexOption},
    {"replace-foreign", no_argument, nullptr, replaceForeignOption},
    {"shard", required_argument, nullptr, shardOption},
    {"summary", required_argument, nullptr, summaryOption},
    {"tag", required_argument, nullptr, tagOption},
    {nullptr, 0, nullptr, 0},
};

// Joins the names with the separator between them: "a" and "b" with ", " give "a, b". An empty
// list so far marks the first entry, so the names themselves must not be empty.
template <typename Entries, typename NameOf>
std::string listOf(const Entries& entries, NameOf nameOf, std::string_view separator) {
  std::string list;
  for (const auto& entry : entries) {
    if (!list.empty()) list += separator;
    list += nameOf(entry);
  }
  return list;
}

// Used by both the usage error and the help, so that an entry added to codePageNames shows in the
// two alike.
std::string codePageList(std::string_view separator) {
  return listOf(
      codePageNames, [](const CodePageName& entry) { return entry.name; }, separator);
}

std::string flavourList(std::string_view separator) {
  return listOf(
      flavours, [](const Flavour& flavour) { return flavour.name; }, separator);
}

// The long name for a returned code: tablesOption gives "tables", without the dashes. The code
// must not be 0, which is the value of the closing row, whose name is null.
std::string optionName(int code) {
  for (const option& entry : longOptions) {
    if (entry.val == code) return entry.name;
  }
  return {};
}

// Reads a whole number from `least` to `most`; a usage error, or empty.
std::string checkedNumber(std::string_view option, std::string_view value, int least, int most,
                          int& number) {
  // from_chars takes no leading blank or plus sign, and an empty value is an error to it. It stops
  // at the first byte that is no digit, so the test of `end` is what refuses "8x". A number out of
  // range has already been stored in `number` when the error is returned; callers must not use it
  // then.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error == std::errc() && end == value.data() + value.size() && number >= least &&
      number <= most) {
    return {};
  }
  return std::string(option) + " takes a whole number from " + std::to_string(least) + " to " +
         std::to_string(most) + ", not '" + std::string(value) + "'";
}

// Reads --shard's K/N; a usage error, or empty.
std::string takeShard(std::string_view value, BatchOptions& options) {
  // "3/8" splits into "3" and "8". Without a slash the whole value is the number and the count is
  // empty, which checkedNumber refuses; in "3/8/2" the count is "8/2", refused for its tail.
  std::size_t slash = value.find('/');
  std::string_view number = value.substr(0, slash);
  std::string_view count = slash == std::string_view::npos ? "" : value.substr(slash + 1);
  int k = 0;
  int n = 0;
  // Only the verdict of checkedNumber matters here: its text is dropped, hence the empty option
  // name, and one message covers each way to fail. The two settings are stored together after all
  // the tests, so a refused value changes neither.
  if (checkedNumber("", number, 1, maxShards, k).empty() &&
      checkedNumber("", count, 1, maxShards, n).empty() && k <= n) {
    options.shardNumber = k;
    options.shardCount = n;
    return {};
  }
  return "--shard takes K/N, whole numbers with 1 <= K <= N <= " + std::to_string(maxShards) +
         ", not '" + std::string(value) + "'";
}

// Sets --shard, --summary or --tag; a usage error, or empty.
std::string takeRunValue(int option, std::string_view value, BatchOptions& options) {
  if (option == shardOption) return takeShard(value, options);
  if (option == tagOption) {
    // An empty text is accepted and still counts as a tag given, since the optional then holds an
    // empty string.
    options.tag = value;
    return {};
  }
  // Set from the value each time, so that a later --summary=text undoes an earlier --summary=json.
  options.jsonSummary = value == "json";
  if (value == "json" || value == "text") return {};
  return "unknown summary '" + std::string(value) + "' (text, json)";
}

// Sets an option that takes a value; returns a usage error, or empty.
std::string takeValue(int option, std::string_view value, BatchOptions& options) {
  // Each case of this first switch returns, with its own check of the value. Options that only
  // need a value that is not empty pass through to the second switch.
  switch (option) {
    case codePageOption:
      options.codePage = codePageNamed(value);
      if (options.codePage) return {};
      return "unknown code page '" + std::string(value) + "' (" + codePageList(", ") + ")";
    case flavourOption:
      options.flavour = flavourNamed(value);
      if (options.flavour != nullptr) return {};
      // Back to the default, so that the pointer is not left null in the options returned with the
      // error; checkTogether dereferences it untested.
      options.flavour = &flavours[0];
      return "unknown flavour '" + std::string(value) + "' (" + flavourList(", ") + ")";
    case layoutOption:
      if (std::optional<Layout> layout = layoutNamed(value)) {
        options.layout = *layout;
        return {};
      }
      return "unknown layout '" + std::string(value) + "' (document, typewriter)";
    case engineOption:
      // Not checked here, because --flavour may still follow on the command line; checkTogether
      // compares the two once all words are read.
      options.engine = value;
      return {};
    case 'j':
      // The least is 1, so 0 cannot be asked for and keeps its meaning as the default, the number
      // of processors. For the time limit below, 0 is a value one may give.
      return checkedNumber("-j", value, 1, maxJobs, options.jobs);
    case timeLimitOption:
      return checkedNumber("--time-limit", value, 0, maxTimeLimit, options.timeLimit);
    case languageOption:
      options.language = value;
      if (value == "cs" || value == "sk") return {};
      return "unknown language '" + std::string(value) + "' (cs, sk)";
    case shardOption:
    case summaryOption:
    case tagOption:
      return takeRunValue(option, value, options);
  }
  // For the table and the two folders an empty path means "not given", so "--output=" would be
  // silently ignored if it were let through. The name in the message comes from longOptions, as
  // one test serves four options.
  if (value.empty()) return "--" + optionName(option) + " needs a name";
  switch (option) {
    case tableOption:
      options.table = value;
      break;
    case tablesOption:
      options.tablesFolder = value;
      break;
    case outputOption:
      options.outputFolder = value;
      break;
    case filesFromOption:
      options.filesFrom = value;
      break;
  }
  return {};
}

// The options that take no value, each with the setting it turns on.
struct Flag {
  int option;
  bool BatchOptions::*setting;
};

// A new option without a value needs a row here besides its row in longOptions: takeFlag passes
// over a code it does not find, without an error.
constexpr Flag flags[] = {
    {listTablesOption, &BatchOptions::listTables},
    {pdfOption, &BatchOptions::pdf},
    {forceOption, &BatchOptions::force},
    {anyFileOption, &BatchOptions::anyFile},
    {followLinksOption, &BatchOptions::followLinks},
    {'n', &BatchOptions::dryRun},
    {'0', &BatchOptions::nullSeparated},
    {'q', &BatchOptions::quiet},
    {'v', &BatchOptions::verbose},
    {'h', &BatchOptions::help},
    {versionOption, &BatchOptions::version},
    {keepLogsOption, &BatchOptions::keepLogs},
    {indexOption, &BatchOptions::index},
    {replaceForeignOption, &BatchOptions::replaceForeign},
};

void takeFlag(int option, BatchOptions& options) {
  // The one flag that turns a setting off, so it cannot be a row of the table, whose rows can only
  // set true.
  if (option == noAttachOption) {
    options.attachSource = false;
    return;
  }
  for (const Flag& flag : flags) {
    if (flag.option == option) options.*flag.setting = true;
  }
}

// What the options say together that none says alone.
std::string checkTogether(const BatchOptions& options) {
  // These print something and convert nothing, so "--help" alone must not fail for want of a PATH.
  // Errors in single values have been reported before this point all the same.
  if (options.help || options.version || options.listTables) return {};
  // With --files-from the paths may all come from the list, so none need stand on the command
  // line.
  if (options.paths.empty() && !options.filesFrom) return "no PATH given";
  if (options.nullSeparated && !options.filesFrom) return "-0 goes with --files-from";
  if (options.layout != Layout::document && !hasPdf(*options.flavour)) {
    return "the " + std::string(options.flavour->name) + " flavour has no layout of its own";
  }
  if (options.pdf && !hasPdf(*options.flavour)) {
    return "the " + std::string(options.flavour->name) + " flavour has no PDF";
  }
  // Only the resulting value is known here, not whether the option was given: "--language=cs"
  // without --pdf equals the default and passes, while "--language=sk" is refused.
  if (!options.pdf && (options.keepLogs || !options.attachSource || options.language != "cs")) {
    return "--keep-logs, --no-attach and --language go with --pdf";
  }
  const auto& engines = options.flavour->engines;
  // An empty engine leaves the choice open and passes. Any other must be in the flavour's own
  // list, so pdftex with a flavour that lists only pdflatex and lualatex is a usage error even
  // without --pdf.
  if (!options.engine.empty() &&
      (!hasPdf(*options.flavour) ||
       std::find(engines.begin(), engines.end(), options.engine) == engines.end())) {
    return "the " + std::string(options.flavour->name) + " flavour is not typeset with '" +
           options.engine + "'";
  }
  return {};
}

}  // namespace

// Runs getopt_long over a copy of the words, sending each option to takeFlag or takeValue, and
// stops at the first error; the options read up to then stay in the result beside it. getopt's
// state is global, so two calls must not overlap.
ParsedCommandLine parseCommandLine(std::span<const char* const> words) {
  ParsedCommandLine parsed;
  // getopt_long wants writable pointers and may reorder them, which the caller's constant words do
  // not allow. A fixed first word stands for the program's name, so an empty `words` works too.
  std::vector<std::string> copies{"morvalik-batch"};
  for (std::size_t i = 1; i < words.size(); ++i) copies.emplace_back(words[i]);
  // Pointers are taken only once all copies are in place: a vector that grows moves its strings,
  // and short ones hold their text inside themselves, so earlier pointers would dangle.
  std::vector<char*> argv;
  for (std::string& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  int count = static_cast<int>(copies.size());

  // getopt keeps its place in globals: 0 starts it afresh.
  optind = 0;
  // Keeps getopt from printing messages of its own; the error goes back to the caller in
  // usageError.
  opterr = 0;
  for (int option;
       (option = getopt_long(count, argv.data(), shortOptions, longOptions, nullptr)) != -1;) {
    // The word getopt has just passed. When a value is missing, this is the option itself, as in
    // "--output" at the end of the line.
    std::string_view word = argv[optind - 1];
    if (option == '?') {
      // For an unknown letter optopt holds it, so "-nx" names just '-x'. For an unknown long
      // option it is 0, and the whole word is quoted.
      parsed.usageError = optopt != 0 ? "unknown option '-" + std::string(1, char(optopt)) + "'"
                                      : "unknown option '" + std::string(word) + "'";
      return parsed;
    }
    if (option == ':') {
      parsed.usageError = "option '" + std::string(word) + "' needs a value";
      return parsed;
    }
    // Null means that the option takes no value. An empty value, as in "--tag=", is a pointer to
    // an empty string and goes to takeValue.
    if (optarg == nullptr) {
      takeFlag(option, parsed.options);
      continue;
    }
    parsed.usageError = takeValue(option, optarg, parsed.options);
    if (!parsed.usageError.empty()) return parsed;
  }
  // getopt has moved the words that are not options behind the rest, in their order, so "a.602
  // --pdf b.602" leaves a.602 and b.602 here. Words after "--" are among them, even if they start
  // with a dash.
  for (int i = optind; i < count; ++i) parsed.options.paths.emplace_back(argv[i]);
  parsed.usageError = checkTogether(parsed.options);
  return parsed;
}

// The names of code pages and flavours, the default flavour and the time limit come from the
// tables and constants the parser uses. The rest, such as the engines and languages, is plain text
// to be kept in step by hand.
std::string helpText() {
  return "Usage: morvalik-batch [OPTION]... PATH...\n"
         "Convert Text602 documents into TeX with morvalik, and with --pdf into PDF.\n"
         "Each PATH is a document, or a folder searched with its sub-folders for *.602.\n"
         "Each document's table is chosen by the code page of its @CT line\n"
         "(0 kamenicky, 1 cp852, 2 koi8cs; none: the one its letters read best in).\n"
         "A document whose outputs were made from what this run would use is skipped.\n"
         "\n"
         "      --code-page=NAME   take every document as in NAME: " +
         codePageList(", ") +
         "\n"
         "      --flavour=NAME     the kind of output: " +
         flavourList(", ") + "\n                         (default " +
         std::string(flavours[0].name) +
         ")\n"
         "      --layout=NAME      how TeX sets the PDF: document (the page's measure,\n"
         "                         default) or typewriter (the screen's lines)\n"
         "      --engine=NAME      typeset with NAME: pdflatex or lualatex for latex,\n"
         "                         pdfcsplain for csplain, pdfcsplain or pdftex for plain\n"
         "      --table=FILE       convert with this table instead of the prepared ones\n"
         "      --tables=DIR       find the prepared tables in DIR\n"
         "      --list-tables      print the prepared tables found, and exit\n"
         "      --output=DIR       write the outputs under DIR, mirroring the tree\n"
         "      --pdf              also typeset each document into NAME.pdf, a PDF/A-3\n"
         "                         with the document attached as its source\n"
         "      --language=LANG    the language the PDFs name: cs (default) or sk\n"
         "      --no-attach        do not attach the document to its PDF\n"
         "      --keep-logs        keep TeX's log NAME.log beside each PDF\n"
         "      --index            write index.html at the top of the outputs\n"
         "      --force            convert documents whose outputs are current too\n"
         "      --replace-foreign  replace files in the outputs' places that this program\n"
         "                         did not write (otherwise their documents fail)\n"
         "      --any-file         convert files that are plainly not Text602 too\n"
         "      --follow-links     follow links in folders to files outside them\n"
         "  -j, --jobs=N           convert N documents at once (default: the processors)\n"
         "      --time-limit=SECONDS  end a morvalik or TeX that runs longer (default " +
         std::to_string(defaultTimeLimit) +
         ";\n"
         "                         0: no limit)\n"
         "  -n, --dry-run          print what would be done for each document; change nothing\n"
         "      --shard=K/N        only the K-th of N shares of the documents (K from 1)\n"
         "      --summary=FORM     text (default), or json: the counts also as JSON on\n"
         "                         standard output\n"
         "      --tag=TEXT         name the run in its summary\n"
         "      --files-from=FILE  read more PATHs from FILE, one a line (- standard input)\n"
         "  -0, --null             the names in --files-from end with NUL\n"
         "  -q, --quiet            print only the failures\n"
         "  -v, --verbose          print each command run\n"
         "  -h, --help             display this help and exit\n"
         "      --version          output version information and exit\n"
         "\n"
         "Exit status: 0 when no document failed, 1 when one did, 2 for a usage error.\n"
         "See morvalik-batch(1).\n";
}
