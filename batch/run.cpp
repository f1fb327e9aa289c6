// Running a batch: the setup, the workers that take documents one at a time,
// each document's conversion and typesetting, and what the user is told.
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "batch/batch.h"
#include "batch/processes.h"

namespace {

constexpr int successStatus = 0;
constexpr int failureStatus = 1;
constexpr int usageStatus = 2;
constexpr std::string_view programName = "morvalik-batch";
// The converted file's name in the private folder, without its extension:
// TeX reads it there, whatever the document is called.
constexpr std::string_view workName = "document";
constexpr std::size_t defaultColumns = 80;
constexpr int morvalikInterrupted = 255;

std::string errorText(int error) {
  return std::generic_category().message(error);
}

// Writes all of the text; false (with errno set) when the stream failed.
bool writeAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t put = ::write(descriptor, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return defaultColumns;
}

// Counts characters as UTF-8 lays them out: every byte but a continuation.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char byte) { return (byte & 0xC0) != 0x80; }));
}

// The text's end that fits in `columns` characters, starting at a character.
std::string_view lastCharacters(std::string_view text, std::size_t columns) {
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < columns;) {
    --start;
    if ((text[start] & 0xC0) != 0x80) ++kept;
  }
  return text.substr(start);
}

enum class Outcome { converted, skipped, failed, interrupted };

// What the user sees: the status line on a terminal, the failures, the
// commands with --verbose, the plan lines of a dry run and the summary. One
// lock keeps their lines whole.
class Reporter {
 public:
  Reporter(const BatchOptions& options, std::optional<std::size_t> total)
      : options_(options), total_(total) {
    statusLine_ = !options.quiet && !options.dryRun && ::isatty(STDERR_FILENO) == 1;
  }

  void started(const fs::path& document) {
    std::lock_guard lock(mutex_);
    current_ = displayName(document);
    showStatus();
  }

  void finished(Outcome outcome) {
    std::lock_guard lock(mutex_);
    ++finished_;
    if (outcome == Outcome::converted) ++converted_;
    if (outcome == Outcome::skipped) ++skipped_;
    if (outcome == Outcome::failed) ++failed_;
    showStatus();
  }

  void failure(const fs::path& document, std::string_view what) {
    printLine(STDERR_FILENO,
              std::string(programName) + ": " + displayName(document) + ": " + std::string(what));
  }

  void standardOutputLine(std::string_view line) { printLine(STDOUT_FILENO, line); }

  void summary() {
    std::lock_guard lock(mutex_);
    clearStatus();
    statusLine_ = false;
    if (options_.quiet) return;
    std::size_t documents = converted_ + skipped_ + failed_;
    std::string line =
        std::to_string(documents) + (documents == 1 ? " document: " : " documents: ");
    if (options_.dryRun) {
      line += std::to_string(converted_) + " to convert, " + std::to_string(skipped_) +
              " skipped, " + std::to_string(failed_) + " would fail\n";
    } else {
      line += std::to_string(converted_) + " converted, " + std::to_string(skipped_) +
              " skipped, " + std::to_string(failed_) + " failed\n";
    }
    writeAll(STDERR_FILENO, line);
  }

  bool anyFailed() const { return failed_ > 0; }
  // The error number of a failed write to standard output, or 0.
  int outputError() const { return outputError_; }

 private:
  void printLine(int descriptor, std::string_view line) {
    std::lock_guard lock(mutex_);
    clearStatus();
    std::string text = std::string(line) + "\n";
    if (!writeAll(descriptor, text) && descriptor == STDOUT_FILENO && outputError_ == 0) {
      outputError_ = errno;
    }
    showStatus();
  }

  void showStatus() {
    if (!statusLine_) return;
    std::string counter = "[" + std::to_string(finished_);
    if (total_) counter += "/" + std::to_string(std::max(*total_, finished_));
    counter += "] ";
    // A line that wraps could not be redrawn in place: a long name shows
    // its end.
    std::size_t room = terminalColumns() - 1;
    room = room > counter.size() ? room - counter.size() : 0;
    std::string shown = current_;
    if (characterCount(shown) > room) {
      shown = room > 3 ? "..." + std::string(lastCharacters(current_, room - 3)) : "";
    }
    writeAll(STDERR_FILENO, "\r" + counter + shown + "\x1b[K");
    statusShown_ = true;
  }

  void clearStatus() {
    if (!statusShown_) return;
    writeAll(STDERR_FILENO, "\r\x1b[K");
    statusShown_ = false;
  }

  const BatchOptions& options_;
  std::optional<std::size_t> total_;
  std::mutex mutex_;
  bool statusLine_ = false;
  bool statusShown_ = false;
  std::string current_;
  std::size_t finished_ = 0;
  std::size_t converted_ = 0;
  std::size_t skipped_ = 0;
  std::size_t failed_ = 0;
  int outputError_ = 0;
};

// What all workers share. The finder and the claimed outputs are used under
// the lock; the rest is only read.
struct SharedRun {
  SharedRun(BatchSetup setup, mode_t fileMode, std::optional<std::size_t> total)
      : setup(std::move(setup)),
        fileMode(fileMode),
        finder(this->setup.options, this->setup.currentFolder),
        reporter(this->setup.options, total) {
    const BatchOptions& options = this->setup.options;
    // One PATH names no document twice and gives no two documents one
    // output: a folder's documents have different names that all end in
    // ".602". Only more names need the claims, which grow with the run.
    claimsNeeded = options.paths.size() + (options.filesFrom ? 1 : 0) > 1;
  }

  BatchSetup setup;
  mode_t fileMode;
  std::mutex lock;
  DocumentFinder finder;
  // The converted output of each document handed out so far (a hash of its
  // absolute name), with the identity of the document that writes it.
  std::unordered_map<std::size_t, std::uint64_t> claimedOutputs;
  bool claimsNeeded = true;
  Reporter reporter;
};

// Claims the document's outputs. False for a document handed out before
// under another name: it is done once. A different document with the same
// output fails.
bool claimOutputs(SharedRun& run, DocumentPlan& plan) {
  if (!run.claimsNeeded) return true;
  fs::path absolute = (run.setup.currentFolder / plan.outputs.converted).lexically_normal();
  std::size_t key = std::hash<std::string>{}(absolute.native());
  std::lock_guard lock(run.lock);
  auto [entry, inserted] = run.claimedOutputs.emplace(key, plan.identity);
  if (inserted) return true;
  if (entry->second == plan.identity) return false;
  plan.step = DocumentPlan::Step::fail;
  plan.failure = "another document has the same output " + displayName(plan.outputs.converted);
  return true;
}

// A name that morvalik cannot take for anything but a file name.
std::string argumentName(const fs::path& name) {
  if (name.native().starts_with('-')) return "./" + name.native();
  return name.native();
}

struct StepResult {
  Outcome outcome = Outcome::converted;
  std::string failure;
};

StepResult failed(std::string failure) {
  return {Outcome::failed, std::move(failure)};
}

ChildResult runReported(SharedRun& run, const ChildRun& child) {
  if (run.setup.options.verbose) run.reporter.standardOutputLine(shellCommand(child));
  return runChild(child);
}

std::string endingOf(std::string_view program, const ChildResult& result) {
  std::string name(program);
  if (result.startError != 0) return "cannot start " + name + ": " + errorText(result.startError);
  if (result.signal != 0) return name + " was ended by signal " + std::to_string(result.signal);
  return name + " ended with status " + std::to_string(result.status);
}

// Whether the run is interrupted. The terminal's interrupt reaches the
// children too, and one may end before this program's handler has run: its
// end then tells of the interrupt. morvalik ends with 255 on one.
bool interruptedAfter(const ChildResult& result, bool isMorvalik) {
  if (result.signal == SIGINT || result.signal == SIGHUP) noteInterruptOf(result.signal);
  if (isMorvalik && result.status == morvalikInterrupted) noteInterruptOf(SIGINT);
  return interruptSignal() != 0;
}

StepResult convert(SharedRun& run, const DocumentPlan& plan, const fs::path& converted) {
  ChildRun child{run.setup.morvalik,
                 {argumentName(plan.document.path), converted.native(), argumentName(plan.table)},
                 {},
                 {},
                 true};
  ChildResult result = runReported(run, child);
  if (interruptedAfter(result, true)) return {Outcome::interrupted, {}};
  if (result.startError != 0 || result.signal != 0) {
    return failed("conversion failed: " + endingOf("morvalik", result));
  }
  std::string failure = morvalikFailure(result.status, result.output);
  if (!failure.empty()) return failed("conversion failed: " + failure);
  return {};
}

std::string texInputs(const fs::path& texFolder) {
  const char* current = std::getenv("TEXINPUTS");
  // An element left empty at the end stands for TeX's own folders.
  if (current == nullptr || *current == '\0') return texFolder.native() + ":";
  return texFolder.native() + ":" + current;
}

std::string readWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The page wrapper, then the converted fragment: a page that a browser reads
// whole, its character set included.
bool makePage(const fs::path& wrapper, const fs::path& fragment, const fs::path& page) {
  std::ifstream head(wrapper, std::ios::binary);
  std::ifstream body(fragment, std::ios::binary);
  std::ofstream out(page, std::ios::binary | std::ios::trunc);
  if (!head || !body || !out) return false;
  out << head.rdbuf() << body.rdbuf();
  out.flush();
  return static_cast<bool>(out);
}

StepResult typeset(SharedRun& run, const DocumentPlan& plan, const fs::path& folder,
                   const fs::path& converted) {
  const BatchSetup& setup = run.setup;
  ChildRun child{setup.engine,
                 {"-halt-on-error", "-interaction=nonstopmode", "-no-shell-escape",
                  "-jobname=" + std::string(workName),
                  texRequest(*setup.options.flavour, converted.filename().native())},
                 folder,
                 {"TEXINPUTS=" + texInputs(setup.texFolder)},
                 false};
  ChildResult result = runReported(run, child);
  if (interruptedAfter(result, false)) return {Outcome::interrupted, {}};
  fs::path pdf = folder / (std::string(workName) + ".pdf");
  std::error_code missing;
  if (result.status == 0 && fs::is_regular_file(pdf, missing)) {
    if (int error = installFile(pdf, plan.outputs.pdf, run.fileMode); error != 0) {
      return failed("cannot write " + displayName(plan.outputs.pdf) + ": " + errorText(error));
    }
    return {};
  }
  fs::path log = folder / (std::string(workName) + ".log");
  std::string error = firstTexError(readWhole(log));
  std::string where = "no log";
  if (fs::exists(log, missing) && installFile(log, plan.outputs.log, run.fileMode) == 0) {
    where = "log in " + displayName(plan.outputs.log);
  }
  std::string engine = setup.engine.filename().native();
  return failed("typesetting failed (" + endingOf(engine, result) + ")" +
                (error.empty() ? std::string() : ": " + error) + "; " + where);
}

StepResult convertAndTypeset(SharedRun& run, const DocumentPlan& plan) {
  PrivateFolder folder;
  if (folder.error() != 0) {
    return failed("cannot make a temporary folder: " + errorText(folder.error()));
  }
  fs::path converted =
      folder.path() / (std::string(workName) + std::string(run.setup.options.flavour->extension));
  StepResult result = convert(run, plan, converted);
  if (result.outcome != Outcome::converted) return result;
  if (!run.setup.pageWrapper.empty()) {
    fs::path page = folder.path() / (std::string(workName) + ".page");
    if (!makePage(run.setup.pageWrapper, converted, page)) {
      return failed("cannot make the page " + displayName(plan.outputs.converted));
    }
    converted = page;
  }
  // TeX reads the converted file before it moves into place.
  if (run.setup.options.pdf) result = typeset(run, plan, folder.path(), converted);
  if (result.outcome == Outcome::interrupted) return result;
  if (int error = installFile(converted, plan.outputs.converted, run.fileMode); error != 0) {
    return failed("cannot write " + displayName(plan.outputs.converted) + ": " + errorText(error));
  }
  return result;
}

// What a dry run counts the plan as.
Outcome plannedOutcome(DocumentPlan::Step step) {
  switch (step) {
    case DocumentPlan::Step::convert:
      return Outcome::converted;
    case DocumentPlan::Step::skip:
      return Outcome::skipped;
    case DocumentPlan::Step::fail:
      return Outcome::failed;
  }
  return Outcome::failed;
}

StepResult carryOut(SharedRun& run, const DocumentPlan& plan) {
  switch (plan.step) {
    case DocumentPlan::Step::skip:
      return {Outcome::skipped, {}};
    case DocumentPlan::Step::fail:
      return failed(plan.failure);
    case DocumentPlan::Step::convert:
      return convertAndTypeset(run, plan);
  }
  return failed(plan.failure);
}

void handleDocument(SharedRun& run, const FoundDocument& found) {
  DocumentPlan plan = planDocument(found, run.setup);
  if (plan.step != DocumentPlan::Step::fail && !claimOutputs(run, plan)) return;
  Reporter& reporter = run.reporter;
  reporter.started(found.path);
  if (run.setup.options.dryRun) {
    reporter.standardOutputLine(describePlan(plan, run.setup.options));
    reporter.finished(plannedOutcome(plan.step));
    return;
  }
  StepResult result = carryOut(run, plan);
  if (result.outcome == Outcome::interrupted) return;
  if (result.outcome == Outcome::failed) reporter.failure(found.path, result.failure);
  reporter.finished(result.outcome);
}

void work(SharedRun& run) {
  while (interruptSignal() == 0) {
    std::optional<FoundDocument> found;
    {
      std::lock_guard lock(run.lock);
      found = run.finder.next();
    }
    if (!found) return;
    handleDocument(run, *found);
  }
}

int processorCount() {
  cpu_set_t processors;
  if (::sched_getaffinity(0, sizeof processors, &processors) == 0) {
    return std::max(1, CPU_COUNT(&processors));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The number of documents, counted by a walk of its own, for the status line
// of a terminal; unknown when standard input holds the names.
std::optional<std::size_t> countDocuments(const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  if (options.quiet || options.dryRun || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
  if (options.filesFrom == "-") return std::nullopt;
  DocumentFinder finder(options, setup.currentFolder);
  std::size_t count = 0;
  while (finder.next()) ++count;
  return count;
}

int usageError(std::string_view message) {
  writeAll(STDERR_FILENO, std::string(programName) + ": " + std::string(message) + "\nTry '" +
                              std::string(programName) + " --help' for more information.\n");
  return usageStatus;
}

int setupError(std::string_view message) {
  writeAll(STDERR_FILENO, std::string(programName) + ": " + std::string(message) + "\n");
  return usageStatus;
}

bool isPreparedTable(const fs::path& file) {
  if (file.extension() != ".tab") return false;
  std::string stem = file.stem().native();
  for (const CodePageName& codePage : codePageNames) {
    for (const Flavour& flavour : flavours) {
      if (stem == std::string(codePage.name) + "-" + std::string(flavour.name)) return true;
    }
  }
  return false;
}

int listTables(const BatchSetup& setup) {
  if (setup.tablesFolder.empty()) return setupError("no prepared tables found");
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(setup.tablesFolder, error)) {
    if (entry.path().extension() == ".tab") names.push_back(entry.path().filename().native());
  }
  if (error) return setupError(displayName(setup.tablesFolder) + ": " + error.message());
  std::sort(names.begin(), names.end());
  std::string text = "tables in " + displayName(setup.tablesFolder) + ":\n";
  for (const std::string& name : names) {
    text +=
        "  " + displayName(name) + (isPreparedTable(name) ? "\n" : "  (not a prepared table)\n");
  }
  fs::path texFolder = findDataFolder(programFolder(), "tex");
  text += texFolder.empty() ? "no TeX wrappers found\n"
                            : "TeX wrappers in " + displayName(texFolder) + "\n";
  if (!writeAll(STDOUT_FILENO, text)) return setupError("standard output: " + errorText(errno));
  return successStatus;
}

fs::path absoluteName(const fs::path& path, const fs::path& currentFolder) {
  return (currentFolder / path).lexically_normal();
}

// Finds the folders and programs of the run; a message when one is missing.
std::string findTools(BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  fs::path here = programFolder();
  const char* path = std::getenv("PATH");
  std::string_view pathVariable = path != nullptr ? path : "/usr/bin:/bin";
  setup.morvalik = findMorvalik(here, pathVariable);
  if (setup.morvalik.empty()) return "morvalik is neither beside morvalik-batch nor on PATH";
  setup.morvalik = absoluteName(setup.morvalik, setup.currentFolder);
  if (options.flavour->page) {
    fs::path pages = findDataFolder(here, "html");
    if (pages.empty()) return "the HTML page wrapper is not installed (no html folder)";
    setup.pageWrapper = absoluteName(pages / "page.html", setup.currentFolder);
  }
  if (!options.pdf) return {};
  setup.texFolder = findDataFolder(here, "tex");
  if (setup.texFolder.empty()) return "--pdf: the TeX wrappers are not installed (no tex folder)";
  setup.texFolder = absoluteName(setup.texFolder, setup.currentFolder);
  for (std::string_view engine : options.flavour->engines) {
    if (engine.empty() || !setup.engine.empty()) continue;
    setup.engine = findOnPath(engine, pathVariable);
  }
  if (setup.engine.empty()) {
    return "--pdf: the " + std::string(options.flavour->name) + " flavour needs " +
           std::string(options.flavour->engines[0]) + ", which is not on PATH";
  }
  setup.engine = absoluteName(setup.engine, setup.currentFolder);
  return {};
}

// Checks the files the options name; a message when one cannot be used.
std::string checkNamedFiles(const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  std::error_code error;
  if (!options.tablesFolder.empty() && !fs::is_directory(options.tablesFolder, error)) {
    return "--tables: " + displayName(options.tablesFolder) + " is not a folder";
  }
  if (!options.table.empty() && ::access(options.table.c_str(), R_OK) != 0) {
    return "--table: " + displayName(options.table) + ": " + errorText(errno);
  }
  if (options.table.empty() && setup.tablesFolder.empty()) {
    return "no prepared tables found beside the program or in its share folder; "
           "name their folder with --tables, or a table with --table";
  }
  if (options.filesFrom && *options.filesFrom != "-" &&
      ::access(options.filesFrom->c_str(), R_OK) != 0) {
    return "--files-from: " + displayName(*options.filesFrom) + ": " + errorText(errno);
  }
  return {};
}

// Ends the program the way the signal would have, so that a shell sees it.
[[noreturn]] void endByInterrupt() {
  int signal = interruptSignal();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);
}

int runDocuments(BatchSetup setup) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  int jobs = setup.options.jobs > 0 ? setup.options.jobs : processorCount();
  std::optional<std::size_t> total = countDocuments(setup);
  SharedRun run(std::move(setup), 0666 & ~mask, total);
  catchInterrupts();
  {
    std::vector<std::jthread> workers;
    for (int slot = 1; slot < jobs; ++slot) {
      workers.emplace_back([&run, slot] {
        useChildSlot(static_cast<std::size_t>(slot));
        work(run);
      });
    }
    work(run);
  }
  run.reporter.summary();
  if (interruptSignal() != 0) endByInterrupt();
  if (run.reporter.outputError() != 0) {
    setupError("standard output: " + errorText(run.reporter.outputError()));
    return failureStatus;
  }
  return run.reporter.anyFailed() ? failureStatus : successStatus;
}

}  // namespace

std::string firstTexError(std::string_view log) {
  std::size_t start = log.starts_with('!') ? 0 : log.find("\n!");
  if (start == std::string_view::npos) return {};
  if (log[start] == '\n') ++start;
  std::size_t end = log.find('\n', start);
  std::string error(log.substr(start, end == std::string_view::npos ? end : end - start));
  // TeX shows where it stopped as "l.18 " and the text read so far.
  std::size_t place = log.find("\nl.", start);
  std::size_t nextError = log.find("\n!", start);
  if (place == std::string_view::npos || place > nextError) return error;
  std::size_t digits = place + 3;
  std::size_t digitsEnd = digits;
  while (digitsEnd < log.size() && log[digitsEnd] >= '0' && log[digitsEnd] <= '9') ++digitsEnd;
  if (digitsEnd == digits) return error;
  return error + " (l." + std::string(log.substr(digits, digitsEnd - digits)) + ")";
}

std::string morvalikFailure(int status, std::string_view console) {
  if (console.find("Nahrazovac") != std::string_view::npos &&
      console.find("nenalezen") != std::string_view::npos) {
    return "morvalik did not find the table";
  }
  if (console.find("nenalezen") != std::string_view::npos) {
    return "morvalik did not find the document";
  }
  if (status == 0 && console.find("Hotovo.") != std::string_view::npos) return {};
  std::string ending = "morvalik ended with status " + std::to_string(status);
  if (status == 0) return ending + " but without \"Hotovo.\"";
  // After its report, morvalik says what failed in one line of its own.
  std::string_view said;
  for (std::size_t start = 0; start < console.size();) {
    std::size_t end = console.find_first_of("\r\n", start);
    std::string_view line = console.substr(start, end - start);
    if (line.starts_with("morvalik: ")) said = line;
    if (said.empty() && line.starts_with("Runtime error ")) said = line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!said.empty()) return ending + ": " + displayName(std::string(said));
  if (status == 2) return ending + ": it could not create the output file";
  return ending;
}

int runBatch(std::span<const char* const> words) {
  ParsedCommandLine parsed = parseCommandLine(words);
  if (!parsed.usageError.empty()) return usageError(parsed.usageError);
  BatchSetup setup;
  setup.options = std::move(parsed.options);
  const BatchOptions& options = setup.options;
  if (options.help) return writeAll(STDOUT_FILENO, helpText()) ? successStatus : failureStatus;
  if (options.version) {
    return writeAll(STDOUT_FILENO, std::string(programName) + " " MORVALIK_VERSION "\n")
               ? successStatus
               : failureStatus;
  }
  std::error_code error;
  setup.currentFolder = fs::current_path(error);
  if (error) return setupError("the current folder: " + error.message());
  setup.tablesFolder = options.tablesFolder.empty() ? findDataFolder(programFolder(), "tables")
                                                    : options.tablesFolder;
  if (options.listTables) return listTables(setup);
  if (std::string problem = checkNamedFiles(setup); !problem.empty()) return setupError(problem);
  if (std::string problem = findTools(setup); !problem.empty()) return setupError(problem);
  return runDocuments(std::move(setup));
}
