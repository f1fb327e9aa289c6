// The steps of one planned document: convert, wrap or typeset, then place the outputs.
#include "batch/document_steps.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "batch/file_access.h"
#include "batch/html_page.h"
#include "batch/pdf_metadata.h"
#include "batch/pdf_streams.h"
#include "batch/processes.h"
#include "batch/recipe.h"
#include "batch/tex_log.h"
#include "batch/tex_server.h"

namespace fs = std::filesystem;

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

std::string endingOf(std::string_view program, const ChildResult& result,
                     const BatchOptions& options) {
  std::string name(program);
  if (result.timedOut) {
    return name + " did not end within " + std::to_string(options.timeLimit) + " s (--time-limit)";
  }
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

// One document's steps: the run's context, the plan, and the folder its
// outputs go into, held open.
struct Work {
  const StepContext& context;
  const DocumentPlan& plan;
  const Folder& outputs;
};

// The file in the folder of the records whose parts the runs lock.
constexpr std::string_view lockName = "lock";

// The output's place in the folder of the outputs.
FileIn placeOf(const Work& work, const fs::path& output) {
  return {work.outputs, output.filename().native(), output};
}

// A finished output in the private folder, and the place it goes to.
struct MadeOutput {
  fs::path file;
  const OutputPlace& place;
};

// Whether the place may still be taken: empty, when nothing was put there
// since the plan looked at it, the file there did not change, or it is one
// that another run of this program placed meanwhile (the record `base`
// lists it); otherwise the failure. `vacant`: nothing is there now.
std::string takable(const Work& work, const OutputPlace& planned, const Record& base,
                    const BatchOptions& options, bool& vacant) {
  struct stat status {};
  int folder = work.outputs.descriptor();
  std::string name = planned.path.filename().native();
  vacant = ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
  if (vacant || (options.replaceForeign && planned.replaceable)) return {};
  if (planned.exists && status.st_ino == planned.inode &&
      changeTimeOf(status) == planned.changeTime) {
    return {};
  }
  if (lookAtPlace(planned.path, base, false, folder).kind != OutputPlace::Kind::foreign) return {};
  return foreignLine(planned.path, "was put there or changed during the run", true);
}

// The record as it is now: another run may have written it since the plan.
Record currentRecord(const Work& work, const Folder& records) {
  std::string text;
  if (!readRecordFile(recordName(work.plan.outputs.converted), text, records.descriptor())) {
    return work.plan.record;
  }
  std::optional<Record> record = readRecord(text);
  return record && record->format == 2 ? *record : work.plan.record;
}

// The entry of a finished file, its identity still to come.
FileError entryOf(const fs::path& file, const fs::path& output, PlacedOutput& entry) {
  std::string bytes;
  if (FileError failure = readFile(file, bytes)) return failure;
  entry = {output.filename().native(), bytes.size(), contentHash(bytes), 0, 0};
  return {};
}

// The entries of the old record that still stand for files there: those of
// names not in `replaced`. A record of an earlier release lists none: the
// files that it stands for are read for theirs.
std::vector<PlacedOutput> keptEntries(const Work& work, const Record& base,
                                      const std::vector<std::string>& replaced) {
  const DocumentPlan& plan = work.plan;
  auto isReplaced = [&](const std::string& name) {
    return std::find(replaced.begin(), replaced.end(), name) != replaced.end();
  };
  std::vector<PlacedOutput> kept;
  for (const PlacedOutput& entry : base.outputs) {
    if (!isReplaced(entry.name)) kept.push_back(entry);
  }
  if (base.format != 1) return kept;
  for (const OutputPlace* place : {&plan.places.converted, &plan.places.pdf, &plan.places.log}) {
    PlacedOutput entry;
    if (place->kind != OutputPlace::Kind::ours || isReplaced(place->path.filename().native()) ||
        entryOf(place->path, place->path, entry)) {
      continue;
    }
    entry.inode = place->inode;
    entry.changeTime = place->changeTime;
    kept.push_back(entry);
  }
  return kept;
}

// Writes the record of the outputs, synced: the text reaches the disk
// before anything that follows it, and with `syncEntry` its name in the
// folder of records too.
FileError writeRecord(const Work& work, const std::string& text, bool syncEntry) {
  Folder records;
  const fs::path& converted = work.plan.outputs.converted;
  fs::path shown = converted.parent_path() / recordsFolder;
  if (FileError failure =
          openFolderBelow(work.outputs, recordsFolder, true, converted.parent_path(), records)) {
    return failure;
  }
  work.context.leftCopies.removeIn(records);
  const FilePiece pieces[] = {{text, {}}};
  if (FileError failure = writeNewFile({records, recordName(converted), recordOf(converted)},
                                       pieces, work.context.fileMode)) {
    return failure;
  }
  return syncEntry ? syncFolder(records, shown) : FileError{};
}

std::vector<std::string> namesOf(std::span<const MadeOutput> made) {
  std::vector<std::string> names;
  for (const MadeOutput& output : made) names.push_back(output.place.path.filename().native());
  return names;
}

// The outputs of a document on their way to their places.
struct Staging {
  std::vector<StagedFile> files;
  // Each with its hash and inode, and its change time once placed.
  std::vector<PlacedOutput> entries;
  // Whether nothing was at the place when the record was read: then the
  // place is taken only while that holds.
  std::vector<bool> vacant;
};

// Stages every output beside its place (no place changes yet, so a full
// disk changes nothing).
std::string stageOutputs(const Work& work, std::span<const MadeOutput> made, Staging& staging) {
  staging.files.reserve(made.size());
  for (const MadeOutput& output : made) {
    PlacedOutput entry;
    if (FileError failure = entryOf(output.file, output.place.path, entry))
      return describe(failure);
    StagedFile& file = staging.files.emplace_back();
    if (FileError failure =
            file.stage(output.file, placeOf(work, output.place.path), work.plan.mode)) {
      return describe(failure);
    }
    struct stat status {};
    if (int error = file.status(status)) return describe({error, output.place.path, true});
    entry.inode = status.st_ino;
    staging.entries.push_back(entry);
  }
  return {};
}

// Renames the staged outputs into their places; the number placed, each
// entry then with its identity as placed.
std::size_t renameOutputs(std::span<const MadeOutput> made, Staging& staging,
                          std::string& failure) {
  for (std::size_t i = 0; i < made.size(); ++i) {
    const OutputPlace& place = made[i].place;
    FileError error = staging.files[i].place(staging.vacant[i]);
    struct stat status {};
    if (!error && staging.files[i].status(status) != 0) error = {errno, place.path, true};
    if (error.error == EEXIST) {
      failure = foreignLine(place.path, "was put there during the run", true);
      return i;
    }
    if (error) {
      failure = describe(error);
      return i;
    }
    staging.entries[i].inode = status.st_ino;
    staging.entries[i].changeTime = changeTimeOf(status);
  }
  return made.size();
}

// Removes the log of an earlier run, when it is the batch's own and still
// what the plan found; whether it is gone.
bool removeOwnLog(const Work& work, const Record& base) {
  const OutputPlace& log = work.plan.places.log;
  bool vacant = false;
  if (!log.exists) return true;
  if (log.kind != OutputPlace::Kind::ours) return false;
  if (!takable(work, log, base, BatchOptions{}, vacant).empty()) return false;
  return vacant || !removeFile(placeOf(work, log.path));
}

// Puts the outputs made into their places, all of them or (where a rename
// fails midway, which a full disk cannot make happen) those placed so far,
// and then records them. While they take their places, the record lists the
// old files and the new ones without a recipe, so that a run killed
// meanwhile leaves files that a later run knows as its own and converts
// again. The record is written with `recipe`, or (null) with the old record's
// recipe, as for the log of a failure beside the old outputs; with
// `removeLog`, an old log of the batch's own goes.
std::string placeOutputs(const Work& work, std::span<const MadeOutput> made, const Recipe* recipe,
                         bool removeLog) {
  const DocumentPlan& plan = work.plan;
  Staging staging;
  if (std::string failure = stageOutputs(work, made, staging); !failure.empty()) return failure;
  // Another run may work on the same document at the same time: from here
  // to the last record, one at a time.
  Folder records;
  NameLock lock;
  fs::path recordsShown = plan.outputs.converted.parent_path() / recordsFolder;
  if (FileError failure = openFolderBelow(work.outputs, recordsFolder, true,
                                          plan.outputs.converted.parent_path(), records)) {
    return describe(failure);
  }
  if (FileError failure = lock.lock(records, lockName, recordName(plan.outputs.converted),
                                    recordsShown / lockName)) {
    return describe(failure);
  }
  Record base = currentRecord(work, records);
  for (const MadeOutput& output : made) {
    bool vacant = false;
    if (std::string failure = takable(work, output.place, base, work.context.setup.options, vacant);
        !failure.empty()) {
      return failure;
    }
    staging.vacant.push_back(vacant);
  }
  std::vector<PlacedOutput>& entries = staging.entries;
  std::vector<PlacedOutput> listed = keptEntries(work, base, {});
  listed.insert(listed.end(), entries.begin(), entries.end());
  if (FileError failure = writeRecord(work, recordWith(base, listed, recipe == nullptr), true)) {
    return describe(failure);
  }
  std::string failure;
  std::size_t placed = renameOutputs(made, staging, failure);
  std::vector<std::string> replaced = namesOf(made.first(placed));
  if (placed == made.size() && removeLog && removeOwnLog(work, base)) {
    replaced.push_back(plan.places.log.path.filename().native());
  }
  if (FileError synced = syncFolder(work.outputs, plan.outputs.converted.parent_path())) {
    if (failure.empty()) failure = describe(synced);
  }
  listed = keptEntries(work, base, replaced);
  listed.insert(listed.end(), entries.begin(), entries.begin() + std::ptrdiff_t(placed));
  std::string text = recipe != nullptr && failure.empty()
                         ? recordText(*recipe, listed)
                         : recordWith(base, listed, recipe == nullptr);
  // The last record's name need not reach the disk at once: where a power cut
  // loses it, the record that lists the outputs without a recipe stays, and
  // the next run converts the document again.
  if (FileError written = writeRecord(work, text, false)) {
    if (failure.empty()) failure = describe(written);
  }
  return failure;
}

// Whether the status gives the size and modification time of the recipe.
bool asRecorded(const struct stat& status, const Recipe& recipe) {
  return static_cast<std::uint64_t>(status.st_size) == recipe.documentSize &&
         std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec ==
             recipe.documentTime;
}

bool sameContentTime(const struct stat& first, const struct stat& second) {
  return first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
         first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
}

// Copies the document, held open since its plan, to `snapshot`: the one file
// that the conversion, TeX, the attachment and the record all take it from,
// so that whatever is swapped in at its name meanwhile is never read. The
// document as planned (its identity, size and time) or a failure. With
// --verbose the copy shows as the command that would make it, which names the
// document that the commands after it, naming the copy, work on.
std::string takeSnapshot(const StepContext& context, const DocumentPlan& plan,
                         const fs::path& snapshot) {
  struct stat before {};
  if (!plan.opened || ::fstat(plan.opened->descriptor(), &before) != 0 ||
      identityOf(before) != plan.identity || !S_ISREG(before.st_mode)) {
    return "the document was replaced since it was found";
  }
  if (!asRecorded(before, plan.recipe)) return "it changed since it was found; nothing written";
  if (context.setup.options.verbose) {
    ChildRun copy;
    copy.program = "cp";
    copy.arguments = {argumentName(plan.document.path), snapshot.native()};
    context.reporter.standardOutputLine(shellCommand(copy));
  }
  if (FileError failure =
          copyHeldFile(plan.opened->descriptor(), before, plan.document.path, snapshot)) {
    if (!failure.writing) return "cannot read: " + errorText(failure.error);
    return "cannot copy it into the temporary folder: " + errorText(failure.error);
  }
  struct stat after {};
  if (::fstat(plan.opened->descriptor(), &after) != 0 || !sameContentTime(before, after)) {
    return "it changed while it was read; nothing written";
  }
  return {};
}

// morvalik converts the snapshot, never the document's name: a folder on the
// way swapped for a link would have it read another file.
StepResult convert(const StepContext& context, const DocumentPlan& plan, const fs::path& snapshot,
                   const fs::path& converted) {
  ChildRun child{context.setup.morvalik,
                 {argumentName(snapshot), converted.native(), argumentName(plan.table)},
                 {},
                 {},
                 true,
                 std::chrono::seconds(context.setup.options.timeLimit)};
  ChildResult result = runReported(context, child);
  if (interruptedAfter(result, true)) return {Outcome::interrupted, {}};
  if (result.startError != 0 || result.signal != 0) {
    return failed("conversion failed: " + endingOf("morvalik", result, context.setup.options));
  }
  std::string failure = morvalikFailure(result.status, result.errors);
  if (!failure.empty()) return failed("conversion failed: " + failure);
  return {};
}

// TeX's search path: its current folder first, where the wrappers are
// linked, then what the user set. An element left empty at the end stands for
// TeX's own folders. The install folder is not written into it: ":" and
// braces in its name would be read as the path's own.
std::string texInputs() {
  const char* current = std::getenv("TEXINPUTS");
  if (current == nullptr || *current == '\0') return ".:";
  return ".:" + std::string(current);
}

// Links the TeX files that come with the programs into the private folder.
FileError linkTexFiles(const fs::path& texFolder, const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(texFolder, error)) {
    fs::create_symlink(entry.path(), folder / entry.path().filename(), error);
    if (error) return {error.value(), folder / entry.path().filename(), true};
  }
  if (error) return {error.value(), texFolder, false};
  return {};
}

// TeX failed: its first error, and its log put beside the outputs.
StepResult texFailure(const Work& work, const fs::path& folder, const ChildResult& result) {
  const StepContext& context = work.context;
  const DocumentPlan& plan = work.plan;
  fs::path log = folder / (std::string(workName) + ".log");
  std::string text;
  std::string where = "no log";
  const OutputPlace& place = plan.places.log;
  bool replaceable = context.setup.options.replaceForeign && place.replaceable;
  if (!readFile(log, text) && place.kind == OutputPlace::Kind::foreign && !replaceable) {
    where = "log not placed: " + place.foreign.substr(0, place.foreign.find(';'));
  } else if (!text.empty()) {
    const MadeOutput made[] = {{log, place}};
    if (placeOutputs(work, made, nullptr, false).empty()) {
      where = "log in " + displayName(plan.outputs.log);
    }
  }
  std::string error = firstTexError(text);
  std::string terminal;
  if (error.empty() && !readFile(folder / (std::string(workName) + ".terminal"), terminal)) {
    error = terminalError(terminal);
  }
  std::string engine = context.setup.engine.filename().native();
  return failed("typesetting failed (" + endingOf(engine, result, context.setup.options) + ")" +
                (error.empty() ? std::string() : ": " + error) + "; " + where);
}

// The modification time of the document's snapshot in the folder, which it
// took from the document; 0 when there is none.
std::int64_t snapshotTime(const fs::path& folder) {
  struct stat status {};
  if (::lstat((folder / attachedName).c_str(), &status) != 0) return 0;
  return status.st_mtim.tv_sec;
}

// The PDF as an archive object (pdf_metadata.h): TeX reads the document's
// snapshot to attach in its folder, and the metadata before the wrapper.
ChildResult runTex(const StepContext& context, const DocumentPlan& plan, const fs::path& folder,
                   const fs::path& converted, bool emptyPage) {
  const BatchSetup& setup = context.setup;
  PdfMetadata metadata =
      metadataOf(plan.document.path, snapshotTime(folder), setup.options, plan.codePage);
  std::string parameters = metadataParameters(metadata);
  const FilePiece pieces[] = {{parameters, {}}};
  if (writeNewFile(folder / parametersName, pieces, 0644)) {
    ChildResult failure;
    failure.errors = "cannot write " + std::string(parametersName);
    return failure;
  }
  std::vector<std::string> environment = metadataEnvironment();
  environment.push_back("TEXINPUTS=" + texInputs());
  ChildRun child{setup.engine,
                 {"-halt-on-error", "-interaction=nonstopmode", "-no-shell-escape",
                  "-jobname=" + std::string(workName),
                  metadataRequest(setup.options.flavour->input) +
                      texRequest(*setup.options.flavour, converted.filename().native(), emptyPage,
                                 setup.options.layout)},
                 folder,
                 environment,
                 false,
                 std::chrono::seconds(setup.options.timeLimit),
                 folder / (std::string(workName) + ".terminal")};
  if (context.texServers == nullptr) return runReported(context, child);
  if (setup.options.verbose) context.reporter.standardOutputLine(shellCommand(child));
  return context.texServers->typeset(child, converted.filename().native());
}

// TeX ended well but found nothing to put on a page: an empty document.
bool madeNoPages(const ChildResult& result, const fs::path& folder) {
  std::string log;
  if (result.status != 0 || readFile(folder / (std::string(workName) + ".log"), log)) return false;
  return saysNoPages(log);
}

// The boxes the log tells of.
StepResult texSuccess(const fs::path& folder) {
  std::string text;
  if (readFile(folder / (std::string(workName) + ".log"), text)) text.clear();
  StepResult result;
  result.boxes = countBoxes(text);
  return result;
}

StepResult typeset(const Work& work, const fs::path& folder, const fs::path& converted) {
  const StepContext& context = work.context;
  const DocumentPlan& plan = work.plan;
  if (FileError failure = linkTexFiles(context.setup.texFolder, folder)) {
    return failed(describe(failure));
  }
  ChildResult result = runTex(context, plan, folder, converted, false);
  if (interruptedAfter(result, false)) return {Outcome::interrupted, {}};
  fs::path pdf = folder / (std::string(workName) + ".pdf");
  std::error_code missing;
  if (!fs::is_regular_file(pdf, missing) && madeNoPages(result, folder)) {
    result = runTex(context, plan, folder, converted, true);
    if (interruptedAfter(result, false)) return {Outcome::interrupted, {}};
  }
  if (result.status != 0 || !fs::is_regular_file(pdf, missing)) {
    return texFailure(work, folder, result);
  }
  if (FileError failure = endStreamsExactly(pdf)) return failed(describe(failure));
  return texSuccess(folder);
}

// Places the outputs of a document whose every step succeeded: the
// converted file, with --pdf the PDF and with --keep-logs TeX's log. Without
// --keep-logs, a log of an earlier failure goes: it would tell of a PDF that
// is no more.
StepResult placeAll(const Work& work, const fs::path& folder, const fs::path& converted,
                    StepResult result) {
  const DocumentPlan& plan = work.plan;
  const BatchOptions& options = work.context.setup.options;
  std::vector<MadeOutput> made{{converted, plan.places.converted}};
  if (options.pdf) {
    made.push_back({folder / (std::string(workName) + ".pdf"), plan.places.pdf});
    if (options.keepLogs)
      made.push_back({folder / (std::string(workName) + ".log"), plan.places.log});
  }
  std::string failure = placeOutputs(work, made, &plan.recipe, options.pdf && !options.keepLogs);
  return failure.empty() ? result : failed(failure);
}

// The page wrapper titled with the document's name, then the converted
// fragment with its Czech ties: a page that a browser reads whole, its
// character set included.
StepResult placePage(const Work& work, const fs::path& folder, const fs::path& fragment) {
  std::string wrapper;
  std::string text;
  if (FileError failure = readFile(work.context.setup.pageWrapper, wrapper)) {
    return failed(describe(failure));
  }
  if (FileError failure = readFile(fragment, text)) return failed(describe(failure));
  std::string head = titledWrapper(wrapper, titleOf(work.plan.document.path, work.plan.codePage));
  std::string body = withCzechTies(text);
  const FilePiece pieces[] = {{head, {}}, {body, {}}};
  fs::path page = folder / "page.html";
  if (FileError failure = writeNewFile(page, pieces, work.plan.mode)) {
    // A failure to write is the output's, wherever the page is made.
    if (failure.file == page) failure.file = work.plan.outputs.converted;
    return failed(describe(failure));
  }
  return placeAll(work, folder, page, {});
}

StepResult convertAndTypeset(const Work& work) {
  const StepContext& context = work.context;
  const DocumentPlan& plan = work.plan;
  PrivateFolder folder;
  if (folder.error() != 0) {
    return failed("cannot make a temporary folder: " + errorText(folder.error()));
  }
  const BatchOptions& options = context.setup.options;
  fs::path converted =
      folder.path() / (std::string(workName) + std::string(options.flavour->extension));
  // TeX attaches the snapshot under its own name in its folder.
  fs::path snapshot = folder.path() / attachedName;
  if (std::string failure = takeSnapshot(context, plan, snapshot); !failure.empty()) {
    return failed(failure);
  }
  StepResult result = convert(context, plan, snapshot, converted);
  if (result.outcome != Outcome::converted) return result;
  if (!context.setup.pageWrapper.empty()) return placePage(work, folder.path(), converted);
  // TeX reads the converted file before it moves into place.
  if (options.pdf) result = typeset(work, folder.path(), converted);
  if (result.outcome != Outcome::converted) return result;
  return placeAll(work, folder.path(), converted, result);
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

// The folder of the outputs, held open: the document's own folder as the
// walk found it, or below --output, its folders made as needed without
// following a link (one swapped in during the run would lead the outputs
// outside the tree).
FileError openOutputFolder(const StepContext& context, const DocumentPlan& plan, Folder& folder) {
  const BatchOptions& options = context.setup.options;
  const fs::path& converted = plan.outputs.converted;
  if (options.outputFolder.empty() && plan.document.folder) {
    return openFolderBelow(*plan.document.folder, ".", false, converted.parent_path(), folder);
  }
  if (options.outputFolder.empty()) {
    return openFolder(converted.has_parent_path() ? converted.parent_path() : ".", folder);
  }
  Folder root;
  if (FileError failure = openFolder(options.outputFolder, root)) {
    return {failure.error, failure.file, true};
  }
  return openFolderBelow(root, plan.document.mirrorName.parent_path(), true, options.outputFolder,
                         folder);
}

StepResult convertWithRecord(const StepContext& context, const DocumentPlan& plan) {
  Folder outputs;
  if (FileError failure = openOutputFolder(context, plan, outputs)) {
    return failed(describe(failure));
  }
  context.leftCopies.removeIn(outputs);
  Work work{context, plan, outputs};
  return convertAndTypeset(work);
}

}  // namespace

StepResult carryOut(const StepContext& context, const DocumentPlan& plan) {
  switch (plan.step) {
    case DocumentPlan::Step::skip:
      return {Outcome::skipped, {}};
    case DocumentPlan::Step::fail:
      return failed(plan.failure);
    case DocumentPlan::Step::convert:
      return convertWithRecord(context, plan);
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
