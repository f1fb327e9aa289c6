#include "batch/document_steps.h"

#include <signal.h>

#include <cstdlib>
#include <system_error>

#include "batch/file_access.h"
#include "batch/processes.h"
#include "batch/tex_server.h"

namespace {

// The converted file's name in the private folder, without its extension:
// TeX reads it there, whatever the document is called.
constexpr std::string_view workName = "document";
constexpr int morvalikInterrupted = 255;

StepResult failed(std::string failure) {
  return {Outcome::failed, std::move(failure)};
}

// A name that morvalik cannot take for anything but a file name.
std::string argumentName(const fs::path& name) {
  if (name.native().starts_with('-')) return "./" + name.native();
  return name.native();
}

ChildResult runReported(const StepContext& context, const ChildRun& child) {
  if (context.setup.options.verbose) context.reporter.standardOutputLine(shellCommand(child));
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

// Puts a finished file at its output name, making the folders above it.
std::string placeOutput(const StepContext& context, const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), error);
  if (error) return describe({error.value(), to.parent_path(), true});
  if (FileError failure = moveIntoPlace(from, to, context.fileMode)) return describe(failure);
  return {};
}

StepResult convert(const StepContext& context, const DocumentPlan& plan,
                   const fs::path& converted) {
  ChildRun child{context.setup.morvalik,
                 {argumentName(plan.document.path), converted.native(), argumentName(plan.table)},
                 {},
                 {},
                 true};
  ChildResult result = runReported(context, child);
  if (interruptedAfter(result, true)) return {Outcome::interrupted, {}};
  if (result.startError != 0 || result.signal != 0) {
    return failed("conversion failed: " + endingOf("morvalik", result));
  }
  std::string failure = morvalikFailure(result.status, result.errors);
  if (!failure.empty()) return failed("conversion failed: " + failure);
  return {};
}

std::string texInputs(const fs::path& texFolder) {
  const char* current = std::getenv("TEXINPUTS");
  // An element left empty at the end stands for TeX's own folders.
  if (current == nullptr || *current == '\0') return texFolder.native() + ":";
  return texFolder.native() + ":" + current;
}

// TeX failed: its first error, and its log put beside the outputs.
StepResult texFailure(const StepContext& context, const DocumentPlan& plan, const fs::path& folder,
                      const ChildResult& result) {
  fs::path log = folder / (std::string(workName) + ".log");
  std::string text;
  std::string where = "no log";
  if (!readFile(log, text) && placeOutput(context, log, plan.outputs.log).empty()) {
    where = "log in " + displayName(plan.outputs.log);
  }
  std::string error = firstTexError(text);
  std::string engine = context.setup.engine.filename().native();
  return failed("typesetting failed (" + endingOf(engine, result) + ")" +
                (error.empty() ? std::string() : ": " + error) + "; " + where);
}

StepResult typeset(const StepContext& context, const DocumentPlan& plan, const fs::path& folder,
                   const fs::path& converted) {
  const BatchSetup& setup = context.setup;
  ChildRun child{setup.engine,
                 {"-halt-on-error", "-interaction=nonstopmode", "-no-shell-escape",
                  "-jobname=" + std::string(workName),
                  texRequest(*setup.options.flavour, converted.filename().native())},
                 folder,
                 {"TEXINPUTS=" + texInputs(setup.texFolder)},
                 false};
  if (setup.options.verbose) context.reporter.standardOutputLine(shellCommand(child));
  ChildResult result = context.texServers != nullptr
                           ? context.texServers->typeset(child, converted.filename().native())
                           : runChild(child);
  if (interruptedAfter(result, false)) return {Outcome::interrupted, {}};
  fs::path pdf = folder / (std::string(workName) + ".pdf");
  std::error_code missing;
  if (result.status != 0 || !fs::is_regular_file(pdf, missing)) {
    return texFailure(context, plan, folder, result);
  }
  if (std::string failure = placeOutput(context, pdf, plan.outputs.pdf); !failure.empty()) {
    return failed(failure);
  }
  return {};
}

// The page wrapper, then the converted fragment, at the output's name: a page
// that a browser reads whole, its character set included.
StepResult placePage(const StepContext& context, const DocumentPlan& plan,
                     const fs::path& fragment) {
  const fs::path& page = plan.outputs.converted;
  std::error_code error;
  if (page.has_parent_path()) fs::create_directories(page.parent_path(), error);
  if (error) return failed(describe({error.value(), page.parent_path(), true}));
  const FilePiece pieces[] = {{{}, context.setup.pageWrapper}, {{}, fragment}};
  if (FileError failure = writeNewFile(page, pieces, context.fileMode)) {
    return failed(describe(failure));
  }
  return {};
}

StepResult convertAndTypeset(const StepContext& context, const DocumentPlan& plan) {
  PrivateFolder folder;
  if (folder.error() != 0) {
    return failed("cannot make a temporary folder: " + errorText(folder.error()));
  }
  const BatchOptions& options = context.setup.options;
  fs::path converted =
      folder.path() / (std::string(workName) + std::string(options.flavour->extension));
  StepResult result = convert(context, plan, converted);
  if (result.outcome != Outcome::converted) return result;
  if (!context.setup.pageWrapper.empty()) return placePage(context, plan, converted);
  // TeX reads the converted file before it moves into place.
  if (options.pdf) result = typeset(context, plan, folder.path(), converted);
  if (result.outcome == Outcome::interrupted) return result;
  if (std::string failure = placeOutput(context, converted, plan.outputs.converted);
      !failure.empty()) {
    return failed(failure);
  }
  return result;
}

// The first line of the text that is not empty.
std::string_view firstLine(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

StepResult carryOut(const StepContext& context, const DocumentPlan& plan) {
  switch (plan.step) {
    case DocumentPlan::Step::skip:
      return {Outcome::skipped, {}};
    case DocumentPlan::Step::fail:
      return failed(plan.failure);
    case DocumentPlan::Step::convert:
      return convertAndTypeset(context, plan);
  }
  return failed(plan.failure);
}

std::string morvalikFailure(int status, std::string_view errors) {
  std::string said = displayName(std::string(firstLine(errors)));
  if (status == 0 && said.empty()) return {};
  // A line on standard error tells of a failure whatever the status says.
  if (status == 0) return "morvalik ended with status 0 but wrote: " + said;
  std::string ending = "morvalik ended with status " + std::to_string(status);
  return said.empty() ? ending : ending + ": " + said;
}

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
