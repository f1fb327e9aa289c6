// The steps of one planned document: convert it with morvalik in a private
// folder, put it into the page wrapper or typeset it with TeX where the run
// asks for that, and, only when every step succeeded, move the finished
// outputs into place together, synced, with their record written last. A
// failure leaves the earlier outputs and their record as they were (TeX's
// log aside, which goes where its place is free or the batch's own). A child
// is judged by its exit status and its standard error, never by its console
// text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "batch/data_files.h"
#include "batch/leftovers.h"
#include "batch/plan.h"
#include "batch/report.h"
#include "batch/tex_log.h"

class TexServers;

// What the steps of every document share.
struct StepContext {
  const BatchSetup& setup;
  // The permission bits of the files the batch writes itself.
  mode_t fileMode;
  // Told each command with --verbose.
  Reporter& reporter;
  LeftCopies& leftCopies;
  // With --pdf: TeX loaded once; null: TeX run for each document.
  TexServers* texServers = nullptr;
};

struct StepResult {
  Outcome outcome = Outcome::converted;
  // For Outcome::failed: what failed, as one line.
  std::string failure;
  // With --pdf: the boxes that TeX's log tells of.
  BoxCounts boxes{};
};

// Carries the plan out: a skip, a failure planned, or the conversion.
StepResult carryOut(const StepContext& context, const DocumentPlan& plan);

// What morvalik's exit status and standard error say about its run: empty
// when it succeeded (status 0 and nothing on standard error), otherwise one
// line that quotes the first line it wrote there.
std::string morvalikFailure(int status, std::string_view errors);
