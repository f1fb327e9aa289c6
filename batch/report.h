// What the user is told: the status line on a terminal, the failures of
// documents, the commands with --verbose, the plan lines of a dry run, the
// summary, and the one-line messages of a run that cannot start.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/messages.h"
#include "batch/options.h"
#include "batch/tex_log.h"

enum class Outcome { converted, skipped, failed, interrupted };

// The messages of a run, from all its workers: one lock keeps their lines
// whole and the status line below them. The status line is drawn only on a
// terminal, and never with --quiet or in a dry run.
class Reporter {
 public:
  // `total`: the number of documents when known beforehand.
  Reporter(const BatchOptions& options, std::optional<std::size_t> total);

  // The status line names the documents started and not yet finished.
  void started(const std::filesystem::path& document);
  // Outcome::interrupted counts the document as not done.
  void finished(const std::filesystem::path& document, Outcome outcome);
  // Documents of the run that were never started: an interrupt came first.
  void notStarted(std::size_t count);
  // "morvalik-batch: DOCUMENT: WHAT" on standard error.
  void failure(const std::filesystem::path& document, std::string_view what);
  void standardOutputLine(std::string_view line);
  // A document whose TeX log tells of overfull or underfull boxes: the
  // summary lists it.
  void boxes(const std::filesystem::path& document, const BoxCounts& counts);
  // "N documents: ... converted, ... skipped, ... failed" on standard error
  // (on standard output when standard error failed), and when the run was
  // stopped ", ... not done (WHY)"; a dry run's "... to convert, ... up to
  // date, ... would fail". "TAG: " in front with --tag, " of shard K/N"
  // after "documents" with --shard. With --summary=json then, even with
  // --quiet, one line on standard output:
  // {"tag":TEXT or null,"shard":"K/N","dry_run":BOOL,"documents":N,
  //  "converted":N,"current":N,"failed":N,"to_convert":N,"not_done":N,
  //  "stopped":WHY or null}
  // "current" the documents skipped as up to date, "failed" those that failed
  // or would fail, "to_convert" those a dry run would convert (0 in a run).
  void summary(std::string_view stopped);

  bool anyFailed() const { return failed_ > 0; }
  // The error number of a failed write to standard output, or 0.
  int outputError() const { return outputError_; }
  // Whether a write to standard output or error failed: the run stops then,
  // as nobody learns of what it does.
  bool streamFailed() const { return outputError_ != 0 || errorsError_ != 0; }

 private:
  void printLine(int descriptor, std::string_view line);
  std::string summaryStart(std::size_t documents) const;
  void writeSummaryLines(std::size_t documents, std::string_view stopped);
  std::string shardText() const;
  std::string jsonSummary(std::size_t documents, std::string_view stopped) const;
  void showStatus();
  std::string boxLines();
  void clearStatus();

  const BatchOptions& options_;
  std::optional<std::size_t> total_;
  std::mutex mutex_;
  bool statusLine_ = false;
  bool statusShown_ = false;
  struct Active {
    std::string name;
    std::string fileName;
  };
  // The documents being worked on, in the order they started.
  std::vector<Active> active_;
  std::size_t finished_ = 0;
  std::size_t converted_ = 0;
  std::size_t skipped_ = 0;
  std::size_t failed_ = 0;
  std::size_t notDone_ = 0;
  std::atomic<int> outputError_ = 0;
  std::atomic<int> errorsError_ = 0;
  std::vector<std::pair<std::string, BoxCounts>> boxes_;
};
