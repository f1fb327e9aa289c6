// morvalik-batch as a whole: the setup, the workers and the end of a run.
#include "batch/run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/data_files.h"
#include "batch/document_steps.h"
#include "batch/file_access.h"
#include "batch/index.h"
#include "batch/leftovers.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/processes.h"
#include "batch/report.h"
#include "batch/tex_server.h"
#include "batch/walk.h"
#include "morvalik/version.h"

namespace fs = std::filesystem;

namespace {

constexpr int successStatus = 0;
constexpr int failureStatus = 1;
constexpr int usageStatus = 2;
static_assert(maxChildSlots >= maxJobs, "each worker needs a slot for its children");

// With --pdf, TeX is loaded once for each of the jobs, unless
// MORVALIK_TEX_SERVER is 0.
bool texServersWanted(const BatchOptions& options) {
  const char* wanted = std::getenv("MORVALIK_TEX_SERVER");
  return options.pdf && (wanted == nullptr || std::string_view(wanted) != "0");
}

// What all workers share. The finder is used under the lock; the claims
// have a lock of their own; the rest is only read.
struct SharedRun {
  SharedRun(BatchSetup setup, mode_t fileMode, std::optional<std::size_t> total, int jobs)
      : setup(std::move(setup)),
        finder(this->setup.options, this->setup.currentFolder),
        claims(this->setup),
        reporter(this->setup.options, total),
        texServers(this->setup, texServersWanted(this->setup.options), jobs),
        context{this->setup, fileMode, reporter, leftCopies,
                this->setup.options.pdf ? &texServers : nullptr} {}

  BatchSetup setup;
  std::mutex lock;
  DocumentFinder finder;
  OutputClaims claims;
  Reporter reporter;
  LeftCopies leftCopies;
  TexServers texServers;
  StepContext context;
  // With --index: every document handed out, as it ends.
  ArchiveIndex index;
  bool indexFailed = false;
};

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

IndexEntry indexEntry(const DocumentPlan& plan, const StepResult& result) {
  std::string status = result.outcome == Outcome::skipped  ? "current"
                       : result.outcome == Outcome::failed ? "failed: " + result.failure
                                                           : "converted";
  std::string codePage = plan.codePage ? std::string(nameOf(*plan.codePage).name) : "";
  return {plan.document.path, codePage, status, plan.outputs.converted};
}

// index.html at the top of the outputs: the output folder, or the current one.
void writeIndex(SharedRun& run) {
  const BatchOptions& options = run.setup.options;
  fs::path top = indexFolder(options.outputFolder, run.setup.currentFolder);
  std::error_code error;
  fs::create_directories(top, error);
  std::string failure =
      run.index.write(top, options.outputFolder, run.context.fileMode, options.replaceForeign);
  if (!failure.empty()) {
    printProblem(failure);
    run.indexFailed = true;
  }
}

void handleDocument(SharedRun& run, const FoundDocument& found) {
  DocumentPlan plan = planDocument(found, run.setup);
  if (plan.step != DocumentPlan::Step::fail && !run.claims.claim(plan)) return;
  Reporter& reporter = run.reporter;
  reporter.started(found.path);
  if (run.setup.options.dryRun) {
    reporter.standardOutputLine(describePlan(plan, run.setup.options));
    reporter.finished(found.path, plannedOutcome(plan.step));
    return;
  }
  StepResult result = carryOut(run.context, plan);
  if (result.outcome == Outcome::failed) reporter.failure(found.path, result.failure);
  if (result.boxes.any()) reporter.boxes(found.path, result.boxes);
  if (run.setup.options.index) run.index.add(indexEntry(plan, result));
  reporter.finished(found.path, result.outcome);
}

// Whether the run stops before its end: an interrupt, or a stream that
// failed.
bool stopping(const SharedRun& run) {
  return interruptSignal() != 0 || run.reporter.streamFailed();
}

// The next document of the run's share (--shard), passing the others' by
// before anything of them is read.
std::optional<FoundDocument> nextOfShard(DocumentFinder& finder, const BatchOptions& options) {
  while (std::optional<FoundDocument> found = finder.next()) {
    if (inShard(*found, options.shardNumber, options.shardCount)) return found;
  }
  return std::nullopt;
}

void work(SharedRun& run) {
  while (!stopping(run)) {
    std::optional<FoundDocument> found;
    {
      std::lock_guard lock(run.lock);
      found = nextOfShard(run.finder, run.setup.options);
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
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The number of documents, counted by a walk of its own, for the status line
// of a terminal; unknown when a list names them: a list is read once, since
// a pipe or a terminal gives its names only once.
std::optional<std::size_t> countDocuments(const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  if (options.quiet || options.dryRun || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
  if (options.filesFrom) return std::nullopt;
  DocumentFinder finder(options, setup.currentFolder);
  std::size_t count = 0;
  while (nextOfShard(finder, options)) ++count;
  return count;
}

int setupError(std::string_view message) {
  printProblem(message);
  return usageStatus;
}

int listTables(const BatchSetup& setup) {
  std::string problem;
  std::string text = listDataFiles(setup, problem);
  if (!problem.empty()) return setupError(problem);
  if (int error = writeAll(STDOUT_FILENO, text)) {
    return setupError("standard output: " + errorText(error));
  }
  return successStatus;
}

// The output folder, or the nearest folder above it that exists, must take
// new files: otherwise every document would fail the same way.
std::string checkOutputFolder(const fs::path& outputFolder) {
  fs::path folder = outputFolder;
  std::error_code error;
  while (!fs::exists(folder, error) && folder.has_relative_path()) {
    folder = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  }
  if (!fs::is_directory(folder, error)) {
    return "--output: " + displayName(folder) + " is not a folder";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "--output: " + displayName(folder) + ": " + errorText(errno);
  }
  return {};
}

// A run that writes makes the output folder first: where it cannot be made,
// no document could be written (even the superuser, whom access() lets
// through, cannot make a folder in /proc).
std::string makeOutputFolder(const BatchOptions& options) {
  std::error_code error;
  if (options.outputFolder.empty() || options.dryRun) return {};
  fs::create_directories(options.outputFolder, error);
  if (error) return "--output: " + displayName(options.outputFolder) + ": " + error.message();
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
  if (!options.outputFolder.empty()) {
    if (std::string problem = checkOutputFolder(options.outputFolder); !problem.empty()) {
      return problem;
    }
  }
  if (options.filesFrom && *options.filesFrom != "-" &&
      ::access(options.filesFrom->c_str(), R_OK) != 0) {
    return "--files-from: " + displayName(*options.filesFrom) + ": " + errorText(errno);
  }
  return {};
}

// The first line of what the engine says of its version ("pdfTeX
// 3.141592653-2.6-1.40.24 (TeX Live 2022/Debian)"): part of each PDF's
// recipe. Empty when it says nothing; a version too long for a line is cut.
std::string engineVersionOf(const BatchSetup& setup) {
  ChildRun child{setup.engine, {"--version"}, {},
                 {},           false,         std::chrono::seconds(setup.options.timeLimit)};
  child.captureOutput = true;
  ChildResult result = runChild(child);
  if (result.status != 0) return {};
  std::string_view text = result.output;
  std::string line(text.substr(0, std::min(text.find_first_of("\r\n"), std::size_t{200})));
  for (char& byte : line) {
    if (static_cast<unsigned char>(byte) < 0x20) byte = ' ';
  }
  return line;
}

// Ends the program the way the signal would have, so that a shell sees it.
[[noreturn]] void endByInterrupt() {
  int signal = interruptSignal();
  // Neither fails for a signal the run catches; _Exit ends it if both did.
  (void)::signal(signal, SIG_DFL);
  (void)::raise(signal);
  std::_Exit(128 + signal);
}

// The documents an interrupt left, for the summary: the finder goes on
// without doing them, unless it would wait for names typed on a terminal.
void countTheRest(SharedRun& run) {
  const BatchOptions& options = run.setup.options;
  if (options.filesFrom == "-" && ::isatty(STDIN_FILENO) == 1) return;
  std::size_t count = 0;
  while (nextOfShard(run.finder, options)) ++count;
  run.reporter.notStarted(count);
}

// A TeX server is killed when the thread that started it ends, and any
// worker may use the one another started: every worker's thread waits until
// all are done and the servers are closed.
void runWorkers(SharedRun& run, int jobs) {
  std::latch done(jobs);
  std::latch closed(1);
  std::vector<std::jthread> workers;
  int slot = 1;
  try {
    for (; slot < jobs; ++slot) {
      workers.emplace_back([&run, &done, &closed, slot] {
        useChildSlot(static_cast<std::size_t>(slot));
        work(run);
        done.count_down();
        closed.wait();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for (a limit on processes): the others work.
    done.count_down(jobs - slot);
  }
  work(run);
  done.arrive_and_wait();
  run.texServers.close();
  closed.count_down();
}

int runDocuments(BatchSetup setup) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  int jobs = setup.options.jobs > 0 ? setup.options.jobs : processorCount();
  if (!setup.options.dryRun) removeLeftPrivateFolders();
  std::optional<std::size_t> total = countDocuments(setup);
  SharedRun run(std::move(setup), 0666 & ~mask, total, jobs);
  catchInterrupts();
  // With --pdf, TeX takes turns, `jobs` at once; as many workers again
  // convert the next documents meanwhile.
  bool pdf = run.setup.options.pdf;
  runWorkers(run, pdf ? std::min(2 * jobs, static_cast<int>(maxChildSlots)) : jobs);
  run.texServers.close();
  leavePrivateHome();
  bool interrupted = interruptSignal() != 0;
  if (stopping(run)) countTheRest(run);
  run.reporter.summary(interrupted                   ? "interrupted"
                       : run.reporter.streamFailed() ? "a write failed"
                                                     : "");
  if (interrupted) endByInterrupt();
  if (run.setup.options.index && !run.setup.options.dryRun) writeIndex(run);
  if (run.reporter.outputError() != 0) {
    printProblem("standard output: " + errorText(run.reporter.outputError()));
    return failureStatus;
  }
  return run.reporter.anyFailed() || run.indexFailed ? failureStatus : successStatus;
}

// --help and --version: the text on standard output.
int printInformation(const BatchOptions& options) {
  std::string text = options.help
                         ? helpText()
                         : std::string(programName) + " " + std::string(morvalik::version) + "\n";
  if (int error = writeAll(STDOUT_FILENO, text)) {
    printProblem("standard output: " + errorText(error));
    return failureStatus;
  }
  return successStatus;
}

// A descriptor 0, 1 or 2 that is closed is opened on /dev/null, so that no
// file the run opens takes its number and gets the run's messages.
void openStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      ::dup2(opened, descriptor);
      ::close(opened);
    }
  }
}

}  // namespace

int runBatch(std::span<const char* const> words) {
  openStandardDescriptors();
  // A reader that went away makes a write fail, as a full disk does, rather
  // than end the run without its summary.
  (void)::signal(SIGPIPE, SIG_IGN);  // fails only for a signal that is not one
  // So does a file larger than `ulimit -f` allows: its document fails.
  (void)::signal(SIGXFSZ, SIG_IGN);
  ParsedCommandLine parsed = parseCommandLine(words);
  if (!parsed.usageError.empty()) {
    printProblem(parsed.usageError, true);
    return usageStatus;
  }
  BatchSetup setup;
  setup.options = std::move(parsed.options);
  const BatchOptions& options = setup.options;
  if (options.help || options.version) return printInformation(options);
  std::error_code error;
  setup.currentFolder = fs::current_path(error);
  if (error) return setupError("the current folder: " + error.message());
  useAbsoluteTemporaryFolder(setup.currentFolder);
  setup.tablesFolder = options.tablesFolder.empty() ? findDataFolder(programFolder(), "tables")
                                                    : options.tablesFolder;
  if (options.listTables) return listTables(setup);
  if (std::string problem = checkNamedFiles(setup); !problem.empty()) return setupError(problem);
  if (std::string problem = findPrograms(setup); !problem.empty()) return setupError(problem);
  if (std::string problem = makeOutputFolder(options); !problem.empty()) return setupError(problem);
  hashDataFiles(setup);
  if (options.pdf) setup.engineVersion = engineVersionOf(setup);
  return runDocuments(std::move(setup));
}
