#include "batch/run.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/data_files.h"
#include "batch/document_steps.h"
#include "batch/file_access.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/processes.h"
#include "batch/report.h"
#include "batch/tex_server.h"
#include "batch/walk.h"
#include "morvalik/version.h"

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
        context{this->setup, fileMode, reporter, this->setup.options.pdf ? &texServers : nullptr} {}

  BatchSetup setup;
  std::mutex lock;
  DocumentFinder finder;
  OutputClaims claims;
  Reporter reporter;
  TexServers texServers;
  StepContext context;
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

void handleDocument(SharedRun& run, const FoundDocument& found) {
  DocumentPlan plan = planDocument(found, run.setup);
  if (plan.step != DocumentPlan::Step::fail && !run.claims.claim(plan)) return;
  Reporter& reporter = run.reporter;
  reporter.started(found.path);
  if (run.setup.options.dryRun) {
    reporter.standardOutputLine(describePlan(plan, run.setup.options));
    reporter.finished(plannedOutcome(plan.step));
    return;
  }
  StepResult result = carryOut(run.context, plan);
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

void runWorkers(SharedRun& run, int jobs) {
  std::vector<std::jthread> workers;
  for (int slot = 1; slot < jobs; ++slot) {
    workers.emplace_back([&run, slot] {
      useChildSlot(static_cast<std::size_t>(slot));
      work(run);
    });
  }
  work(run);
}

int runDocuments(BatchSetup setup) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  int jobs = setup.options.jobs > 0 ? setup.options.jobs : processorCount();
  std::optional<std::size_t> total = countDocuments(setup);
  SharedRun run(std::move(setup), 0666 & ~mask, total, jobs);
  catchInterrupts();
  // With --pdf, TeX takes turns, `jobs` at once; as many workers again
  // convert the next documents meanwhile.
  bool pdf = run.setup.options.pdf;
  runWorkers(run, pdf ? std::min(2 * jobs, static_cast<int>(maxChildSlots)) : jobs);
  run.texServers.close();
  run.reporter.summary();
  if (interruptSignal() != 0) endByInterrupt();
  if (run.reporter.outputError() != 0) {
    printProblem("standard output: " + errorText(run.reporter.outputError()));
    return failureStatus;
  }
  return run.reporter.anyFailed() ? failureStatus : successStatus;
}

// --help and --version: the text on standard output.
int printInformation(const BatchOptions& options) {
  std::string text = options.help
                         ? helpText()
                         : std::string(programName) + " " + std::string(morvalik::version) + "\n";
  return writeAll(STDOUT_FILENO, text) == 0 ? successStatus : failureStatus;
}

}  // namespace

int runBatch(std::span<const char* const> words) {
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
  setup.tablesFolder = options.tablesFolder.empty() ? findDataFolder(programFolder(), "tables")
                                                    : options.tablesFolder;
  if (options.listTables) return listTables(setup);
  if (std::string problem = checkNamedFiles(setup); !problem.empty()) return setupError(problem);
  if (std::string problem = findPrograms(setup); !problem.empty()) return setupError(problem);
  return runDocuments(std::move(setup));
}
