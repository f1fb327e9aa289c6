// What to do with each document, decided before any work on it.
#include "batch/plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "batch/file_access.h"
#include "batch/index.h"
#include "batch/messages.h"
#include "batch/pdf_metadata.h"
#include "morvalik/version.h"

namespace fs = std::filesystem;

namespace {

std::string inQuotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted += text;
  quoted += '"';
  return quoted;
}

// Both names exist and are one file.
bool sameFile(const fs::path& first, const fs::path& second) {
  std::error_code error;
  // A name that does not exist, such as an output not made yet, gives false or an error; both
  // count as different files. Links to one file count as the same.
  return fs::equivalent(first, second, error) && !error;
}

// The code page that chooses the table, and why; nothing when the header
// names an unknown one and no --code-page overrides it.
std::optional<CodePage> chosenCodePage(const HeaderCodePage& header, const BatchOptions& options) {
  if (options.codePage) return options.codePage;
  if (header.kind == HeaderCodePage::Kind::unknown || header.utf8) return std::nullopt;
  return header.codePage;
}

// Chooses the table; an empty result leaves the reason in the plan.
void chooseTable(DocumentPlan& plan, const BatchSetup& setup) {
  if (!setup.options.table.empty()) {
    plan.table = setup.options.table;
    return;
  }
  if (!plan.codePage) {
    plan.step = DocumentPlan::Step::fail;
    plan.failure = plan.header.utf8 ? std::string(utf8Refusal)
                                    : "unknown code page \"" + displayName(plan.header.line) +
                                          "\" (known: " + knownCodePageNumbers() +
                                          "); choose one with --code-page";
    return;
  }
  std::string name = preparedTableName(*plan.codePage, *setup.options.flavour);
  plan.table = setup.tablesFolder / name;
  if (::access(plan.table.c_str(), R_OK) != 0) {
    plan.step = DocumentPlan::Step::fail;
    plan.failure = "no table " + name + " in " + displayName(setup.tablesFolder);
    plan.table.clear();
  }
}

// An output that is the document or the table itself would destroy it.
std::string outputConflict(const DocumentPlan& plan) {
  // Needs the table and the outputs already in the plan. With --pdf, for example, a document named
  // a.log would have itself as its TeX log.
  for (const fs::path* output : {&plan.outputs.converted, &plan.outputs.pdf, &plan.outputs.log}) {
    if (output->empty()) continue;
    if (sameFile(*output, plan.document.path)) {
      return "its output " + displayName(*output) + " would replace the document itself";
    }
    if (sameFile(*output, plan.table)) {
      return "its output " + displayName(*output) + " would replace the table";
    }
  }
  return {};
}

// The parts of this run's recipe for the document.
Recipe recipeOf(const DocumentPlan& plan, const BatchSetup& setup, const struct stat& status) {
  const BatchOptions& options = setup.options;
  Recipe recipe;
  recipe.documentSize = static_cast<std::uint64_t>(status.st_size);
  recipe.documentTime =
      std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  auto table = setup.tableHashes.find(plan.table);
  if (table != setup.tableHashes.end()) recipe.table = table->second;
  recipe.flavour = options.flavour->name;
  // The layout changes only the PDF.
  if (options.pdf && options.layout == Layout::typewriter) recipe.flavour += " typewriter";
  if (options.table.empty() && plan.codePage) recipe.codePage = nameOf(*plan.codePage).name;
  // The PDF's metadata options change it as much as the engine does.
  // Another TeX Live makes other PDFs: a machine with another version of the
  // engine converts the documents again.
  if (options.pdf) {
    recipe.engine = setup.engine.filename().native() + " (" + setup.engineVersion + "), " +
                    pdfSettings(options);
  }
  if (options.keepLogs) recipe.logs = "kept";
  recipe.wrappers = setup.wrappersHash;
  recipe.version = morvalik::version;
  return recipe;
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) text += (text.empty() ? "" : ", ") + std::string(word);
  return text;
}

// Whether the regular file at the place, as `status` found it, holds bytes
// of the hash; read without following a link.
bool holdsBytes(int folder, const fs::path& place, const struct stat& status,
                std::string_view hash) {
  int descriptor = ::openat(folder, place.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat opened {};
  std::string bytes;
  std::size_t size = static_cast<std::size_t>(status.st_size);
  bool same = ::fstat(descriptor, &opened) == 0 && opened.st_ino == status.st_ino &&
              readFrom(descriptor, bytes, size + 1) == 0 && bytes.size() == size &&
              contentHash(bytes) == hash;
  ::close(descriptor);
  return same;
}

OutputPlace foreignPlace(OutputPlace place, std::string_view what, bool replaceable = true) {
  place.kind = OutputPlace::Kind::foreign;
  place.foreign = foreignLine(place.path, what, replaceable);
  place.replaceable = replaceable;
  return place;
}

// The record of the converted output; format 0 when there is none, with
// `damaged` set when the file is there but no whole record.
Record recordFor(const DocumentOutputs& outputs, bool& damaged) {
  std::string text;
  damaged = false;
  if (!readRecordFile(recordOf(outputs.converted), text)) return {};
  std::optional<Record> record = readRecord(text);
  damaged = !record || text.size() == recordLimit;
  return damaged ? Record{} : *record;
}

// What is at the places of the outputs, judged by the record.
void lookAtPlaces(DocumentPlan& plan) {
  const Record& record = plan.record;
  // A record of an earlier release lists no outputs: the run that wrote it
  // made the converted file, and the PDF and the log when it had an engine.
  constexpr std::size_t earlierEngine = 4;
  bool earlier = record.format == 1;
  bool earlierPdf = earlier && !record.parts[earlierEngine].empty();
  plan.places.converted = lookAtPlace(plan.outputs.converted, record, earlier);
  if (plan.outputs.pdf.empty()) return;
  plan.places.pdf = lookAtPlace(plan.outputs.pdf, record, earlierPdf);
  plan.places.log = lookAtPlace(plan.outputs.log, record, earlierPdf);
}

// The first foreign file at a place that the run would write, as a failure;
// empty when there is none. The log is written without --keep-logs only
// after a failure, and only where it is free or ours.
std::string foreignFailure(const DocumentPlan& plan, const BatchOptions& options) {
  const OutputPlaces& places = plan.places;
  for (const OutputPlace* place : {&places.converted, &places.pdf, &places.log}) {
    if (place->path.empty() || place->kind != OutputPlace::Kind::foreign) continue;
    if (place == &places.log && !options.keepLogs) continue;
    if (options.replaceForeign && place->replaceable) continue;
    return place->foreign;
  }
  return {};
}

// Why an output that the record may list is not current; empty when it is.
std::string outputChange(const OutputPlace& place) {
  if (place.path.empty()) return {};
  if (!place.exists) return "no " + displayName(place.path);
  if (place.empty) return displayName(place.path) + " is empty";
  if (place.kind == OutputPlace::Kind::foreign) {
    return "--replace-foreign replaces " + displayName(place.path);
  }
  return {};
}

// Whether the outputs are current: the step is skip, or the reason why not.
void decideStep(DocumentPlan& plan, const BatchOptions& options, bool damaged) {
  if (options.force) {
    plan.reason = "--force";
    return;
  }
  const OutputPlaces& places = plan.places;
  for (const OutputPlace* place : {&places.converted, &places.pdf}) {
    if (!place->path.empty() && !place->exists) {
      plan.reason = outputChange(*place);
      return;
    }
  }
  if (plan.record.format == 0) {
    plan.reason = damaged ? std::string(damagedRecord) : "no record of its outputs";
    return;
  }
  std::vector<std::string_view> changes = recipeChanges(plan.record, plan.recipe);
  if (changes.size() == 1 && (changes[0] == earlierRecord || changes[0] == unfinishedRecord)) {
    plan.reason = changes[0];
    return;
  }
  if (!changes.empty()) {
    plan.reason = "changed: " + joined(changes);
    return;
  }
  for (const OutputPlace* place : {&places.converted, &places.pdf, &places.log}) {
    if (place == &places.log && !options.keepLogs) continue;
    if (std::string change = outputChange(*place); !change.empty()) {
      plan.reason = change;
      return;
    }
  }
  plan.step = DocumentPlan::Step::skip;
}

// Whether the output's folder is the folder of index.html (--index).
bool isTheIndex(const fs::path& output, const BatchSetup& setup) {
  if (output.filename() != indexName) return false;
  fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  fs::path top = indexFolder(setup.options.outputFolder, setup.currentFolder);
  return (setup.currentFolder / folder).lexically_normal() ==
             (setup.currentFolder / top).lexically_normal() ||
         sameFile(folder, top);
}

// An output that would be the index of --index.
std::string indexConflict(const DocumentPlan& plan, const BatchSetup& setup) {
  if (!setup.options.index) return {};
  for (const fs::path* output : {&plan.outputs.converted, &plan.outputs.pdf, &plan.outputs.log}) {
    if (!output->empty() && isTheIndex(*output, setup)) {
      return "its output " + displayName(*output) + " would be the index that --index writes";
    }
  }
  return {};
}

std::string codePageDescription(const DocumentPlan& plan, const BatchOptions& options) {
  const HeaderCodePage& header = plan.header;
  std::string found = header.kind == HeaderCodePage::Kind::absent
                          ? std::string("no @CT line")
                          : inQuotes(displayName(header.line));
  if (options.codePage) {
    return std::string(nameOf(*options.codePage).name) + " (--code-page; " + found +
           (header.utf8 ? "; its text is UTF-8)" : ")");
  }
  if (header.utf8) return "none: its text is UTF-8 (" + found + ")";
  if (header.kind == HeaderCodePage::Kind::unknown) return "unknown (" + found + ")";
  if (header.kind == HeaderCodePage::Kind::absent) found += "; found by its letters";
  return std::string(nameOf(header.codePage).name) + " (" + found + ")";
}

std::string outputList(const DocumentOutputs& outputs) {
  std::string list = displayName(outputs.converted);
  if (!outputs.pdf.empty()) list += ", " + displayName(outputs.pdf);
  return list;
}

struct Signature {
  std::string_view start;
  std::string_view format;
};

// Takes the literal's full length, so "PE\0\0" keeps its 4 bytes; made from a plain C string, the
// view would end after "PE".
constexpr std::string_view operator""_bytes(const char* text, std::size_t size) {
  return {text, size};
}

// These become views as C strings, so a signature here must not hold a NUL byte. The ELF one is in
// two pieces because \x takes all the hexadecimal digits after it and would swallow the E.
const Signature signatures[] = {
    {"\x7F"
     "ELF",
     "an ELF program"},
    {"\x89PNG\r\n\x1A\n", "a PNG picture"},
    {"\xFF\xD8\xFF", "a JPEG picture"},
    {"GIF87a", "a GIF picture"},
    {"GIF89a", "a GIF picture"},
    {"%PDF-", "a PDF document"},
    {"PK\x03\x04", "a ZIP archive"},
    {"PK\x05\x06", "a ZIP archive"},
};

// "MZ", and at the place the header's word at 0x3C gives, "PE\0\0": a
// Windows program. "MZ" alone may begin a word of a letter.
bool isWindowsProgram(std::string_view head) {
  constexpr std::size_t pointer = 0x3C;
  // The word takes the bytes 0x3C to 0x3F, so the head must have at least 64 bytes.
  if (!head.starts_with("MZ") || head.size() < pointer + 4) return false;
  std::size_t place = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Lowest byte first: 80 00 00 00 gives 0x80. The unsigned cast keeps a byte above 0x7F from
    // filling the higher bits with its sign.
    place |= std::size_t(static_cast<unsigned char>(head[pointer + i])) << (8 * i);
  }
  // substr throws for a place past the end, hence the size test first. A place beyond the head
  // gives false, and foreignFormat goes on to its NUL test.
  return place < head.size() && head.substr(place).starts_with("PE\0\0"_bytes);
}

// The document's status: in the folder the walk found it in, of the entry
// itself unless the walk found a link; or by its name. 0, or the error.
int statusOf(const FoundDocument& document, struct stat& status) {
  if (!document.folder) return ::stat(document.path.c_str(), &status) == 0 ? 0 : errno;
  int flags = document.link ? 0 : AT_SYMLINK_NOFOLLOW;
  std::string name = document.path.filename().native();
  return ::fstatat(document.folder->descriptor(), name.c_str(), &status, flags) == 0 ? 0 : errno;
}

// Opens the document as statusOf found it: no link swapped in since is
// followed, and a FIFO swapped in does not keep the open waiting for a writer.
int openDocument(const FoundDocument& document) {
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!document.folder) return ::open(document.path.c_str(), flags);
  std::string name = document.path.filename().native();
  return ::openat(document.folder->descriptor(), name.c_str(),
                  flags | (document.link ? 0 : O_NOFOLLOW));
}

DocumentPlan failedPlan(DocumentPlan plan, std::string failure) {
  plan.step = DocumentPlan::Step::fail;
  plan.failure = std::move(failure);
  return plan;
}

// Opens the document into `opened` and reads its status there and its head;
// a failure, or empty.
std::string readDocument(const FoundDocument& document, struct stat& status, std::string& head,
                         std::shared_ptr<const HeldFile>& opened) {
  if (document.error != 0) return "cannot read: " + errorText(document.error);
  if (document.linkOutside) {
    return "a link to a file outside the folder walked; --follow-links follows it";
  }
  // A file that is not regular is not opened: opening a device may do
  // something.
  struct stat found {};
  if (int error = statusOf(document, found)) return "cannot read: " + errorText(error);
  if (!S_ISREG(found.st_mode)) return "not a regular file";
  int descriptor = openDocument(document);
  if (descriptor < 0) return "cannot read: " + errorText(errno);
  opened = std::make_shared<const HeldFile>(descriptor);
  if (::fstat(descriptor, &status) != 0) return "cannot read: " + errorText(errno);
  if (identityOf(status) != identityOf(found)) {
    return "the document was replaced since it was found";
  }
  if (int error = readFrom(descriptor, head, headerLimit)) {
    return "cannot read: " + errorText(error);
  }
  return {};
}

// A document of a run that writes is current without being opened when its
// record names it as it is now (its size and modification time to the
// nanosecond) and, with the code page it names, this run's recipe, and every
// output is still the record's: the head that chose that code page is the
// same bytes. This halves the opens of a re-run. Nothing when that does not
// hold; the whole plan then decides. A dry run always reads the head, which
// it shows.
std::optional<DocumentPlan> currentByRecord(const FoundDocument& document,
                                            const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  if (options.dryRun || options.force || document.error != 0 || document.linkOutside) return {};
  struct stat status {};
  if (statusOf(document, status) != 0 || !S_ISREG(status.st_mode)) return {};
  DocumentPlan plan;
  plan.document = document;
  plan.outputs = outputsOf(document, setup);
  bool damaged = false;
  plan.record = recordFor(plan.outputs, damaged);
  if (plan.record.format != currentRecordFormat || !plan.record.hasRecipe()) return {};
  plan.codePage = options.codePage;
  if (!plan.codePage && options.table.empty()) {
    plan.codePage = codePageNamed(plan.record.codePage());
    if (!plan.codePage) return {};
  }
  chooseTable(plan, setup);
  if (plan.step == DocumentPlan::Step::fail || !outputConflict(plan).empty() ||
      !indexConflict(plan, setup).empty()) {
    return {};
  }
  plan.recipe = recipeOf(plan, setup, status);
  lookAtPlaces(plan);
  if (!foreignFailure(plan, options).empty()) return {};
  decideStep(plan, options, damaged);
  if (plan.step != DocumentPlan::Step::skip) return {};
  plan.identity = identityOf(status);
  plan.mode = status.st_mode & 0777;
  return plan;
}

}  // namespace

DocumentOutputs outputsOf(const FoundDocument& document, const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  fs::path base =
      options.outputFolder.empty() ? document.path : options.outputFolder / document.mirrorName;
  DocumentOutputs outputs;
  // replace_extension changes the path in place, so each output starts from its own copy of the
  // base. Only the last extension goes: a.b.602 becomes a.b.pdf.
  outputs.converted = fs::path(base).replace_extension(options.flavour->extension);
  if (options.pdf) {
    outputs.pdf = fs::path(base).replace_extension(".pdf");
    outputs.log = fs::path(base).replace_extension(".log");
  }
  return outputs;
}

DocumentPlan planDocument(const FoundDocument& document, const BatchSetup& setup) {
  if (std::optional<DocumentPlan> current = currentByRecord(document, setup)) return *current;
  DocumentPlan plan;
  plan.document = document;
  struct stat status {};
  std::string header;
  if (std::string failure = readDocument(document, status, header, plan.opened); !failure.empty()) {
    plan.opened.reset();
    return failedPlan(std::move(plan), failure);
  }
  plan.identity = identityOf(status);
  plan.mode = status.st_mode & 0777;
  if (std::string_view format = foreignFormat(header); !format.empty() && !setup.options.anyFile) {
    return failedPlan(std::move(plan), "not a Text602 document (" + std::string(format) +
                                           "); --any-file converts it anyway");
  }
  plan.header = readCodePage(header);
  plan.headerRead = true;
  plan.codePage = chosenCodePage(plan.header, setup.options);
  chooseTable(plan, setup);
  if (plan.step == DocumentPlan::Step::fail) return plan;
  plan.outputs = outputsOf(document, setup);
  if (std::string conflict = outputConflict(plan); !conflict.empty()) {
    return failedPlan(std::move(plan), conflict);
  }
  if (std::string conflict = indexConflict(plan, setup); !conflict.empty()) {
    return failedPlan(std::move(plan), conflict);
  }
  plan.recipe = recipeOf(plan, setup, status);
  bool damaged = false;
  plan.record = recordFor(plan.outputs, damaged);
  lookAtPlaces(plan);
  std::string foreign = foreignFailure(plan, setup.options);
  // A run at work on the same document writes the record that lists its
  // outputs before they take their places: read after them, it lists them.
  if (!foreign.empty()) {
    plan.record = recordFor(plan.outputs, damaged);
    lookAtPlaces(plan);
    foreign = foreignFailure(plan, setup.options);
  }
  if (!foreign.empty()) return failedPlan(std::move(plan), foreign);
  decideStep(plan, setup.options, damaged);
  return plan;
}

OutputPlace lookAtPlace(const fs::path& path, const Record& record, bool earlierOwns, int folder) {
  OutputPlace place;
  place.path = path;
  fs::path name = folder == AT_FDCWD ? path : path.filename();
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return place;
    return foreignPlace(place, "cannot be looked at (" + errorText(errno) + ")", false);
  }
  place.exists = true;
  place.inode = status.st_ino;
  place.changeTime = changeTimeOf(status);
  if (S_ISLNK(status.st_mode))
    return foreignPlace(place, "is a link, not an output of this program");
  if (S_ISDIR(status.st_mode)) return foreignPlace(place, "is a folder", false);
  if (!S_ISREG(status.st_mode)) return foreignPlace(place, "is not a regular file", false);
  place.empty = status.st_size == 0;
  if (place.empty) return place;
  if (earlierOwns) {
    place.kind = OutputPlace::Kind::ours;
    return place;
  }
  bool listed = false;
  // A record written while outputs took their places lists both the old
  // files and the new ones of a name.
  for (const PlacedOutput& output : record.outputs) {
    if (output.name != path.filename().native()) continue;
    listed = true;
    if (output.size != static_cast<std::uint64_t>(status.st_size)) continue;
    if ((output.inode == place.inode && output.changeTime == place.changeTime) ||
        holdsBytes(folder, name, status, output.hash)) {
      place.kind = OutputPlace::Kind::ours;
      return place;
    }
  }
  if (!listed) return foreignPlace(place, "is not an output of this program");
  return foreignPlace(place, "has changed since this program wrote it");
}

bool readRecordFile(const fs::path& file, std::string& text, int folder) {
  text.clear();
  int descriptor =
      ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status {};
  bool read = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
              readFrom(descriptor, text, recordLimit) == 0;
  ::close(descriptor);
  return read;
}

std::string foreignLine(const fs::path& place, std::string_view what, bool replaceable) {
  return displayName(place) + " " + std::string(what) + "; move it away" +
         (replaceable ? ", or replace it with --replace-foreign" : "");
}

std::int64_t changeTimeOf(const struct stat& status) {
  return std::int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
}

std::uint64_t identityOf(const struct stat& status) {
  // The device sits above bit 40, clear of inode numbers below 2^40: device 1 and inode 5 give
  // 1099511627781.
  return (static_cast<std::uint64_t>(status.st_dev) << 40) ^ status.st_ino;
}

std::string_view foreignFormat(std::string_view head) {
  for (const Signature& signature : signatures) {
    if (head.starts_with(signature.start)) return signature.format;
  }
  if (isWindowsProgram(head)) return "a Windows program";
  if (head.substr(0, head.find('\x1A')).find('\0') != std::string_view::npos) return "NUL bytes";
  return {};
}

std::string describePlan(const DocumentPlan& plan, const BatchOptions& options) {
  std::string line = displayName(plan.document.path) + ": ";
  // The line holds as much as the plan got to: a document that could not be read shows just its
  // name and the failure.
  if (plan.headerRead) line += "code page " + codePageDescription(plan, options) + "; ";
  if (!plan.table.empty()) line += "table " + displayName(plan.table) + "; ";
  switch (plan.step) {
    case DocumentPlan::Step::convert:
      return line + "convert to " + outputList(plan.outputs) + " (" + plan.reason + ")";
    case DocumentPlan::Step::skip:
      return line + "up to date (" + outputList(plan.outputs) + "), skipped";
    case DocumentPlan::Step::fail:
      return line + "fails: " + plan.failure;
  }
  return line;
}

OutputClaims::OutputClaims(const BatchSetup& setup) : setup_(setup) {
  // One PATH names no document twice and gives no two documents one output:
  // a folder's documents have different names that all end in ".602". More
  // PATHs, or any list of names, need the claims, which grow with the run.
  const BatchOptions& options = setup.options;
  needed_ = options.paths.size() > 1 || options.filesFrom;
}

bool OutputClaims::claim(DocumentPlan& plan) {
  if (!needed_) return true;
  // An absolute output replaces the current folder in the join. Normalising works on the text
  // alone: x/../a.tex and a.tex become one name, but links are not resolved.
  fs::path absolute = (setup_.currentFolder / plan.outputs.converted).lexically_normal();
  std::size_t key = std::hash<std::string>{}(absolute.native());
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry alone, so the output stays with the document that claimed it
  // first.
  auto [entry, inserted] = claimed_.emplace(key, plan.identity);
  if (inserted) return true;
  if (entry->second == plan.identity) return false;
  plan.step = DocumentPlan::Step::fail;
  plan.failure = "another document has the same output " + displayName(plan.outputs.converted);
  // True although the plan now fails: false is kept for a repeat of the same document.
  return true;
}
