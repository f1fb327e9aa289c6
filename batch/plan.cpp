#include "batch/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "batch/file_access.h"
#include "batch/report.h"

namespace {

std::string inQuotes(std::string_view text) {
  std::string quoted(1, '"');
  quoted += text;
  quoted += '"';
  return quoted;
}

std::optional<fs::file_time_type> modificationTime(const fs::path& path) {
  std::error_code error;
  fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

// Both names exist and are one file.
bool sameFile(const fs::path& first, const fs::path& second) {
  std::error_code error;
  return fs::equivalent(first, second, error) && !error;
}

// The code page that chooses the table, and why; nothing when the header
// names an unknown one and no --code-page overrides it.
std::optional<CodePage> chosenCodePage(const HeaderCodePage& header, const BatchOptions& options) {
  if (options.codePage) return options.codePage;
  if (header.kind == HeaderCodePage::Kind::unknown) return std::nullopt;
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
    plan.failure = "unknown code page \"" + displayName(plan.header.line) +
                   "\" (known: " + knownCodePageNumbers() + "); choose one with --code-page";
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

bool outputsAreCurrentFor(const DocumentPlan& plan, fs::file_time_type documentTime,
                          const BatchOptions& options) {
  std::optional<fs::file_time_type> tableTime = modificationTime(plan.table);
  if (!tableTime) return false;
  std::optional<fs::file_time_type> outputTimes[] = {modificationTime(plan.outputs.converted),
                                                     modificationTime(plan.outputs.pdf)};
  std::size_t count = options.pdf ? 2 : 1;
  return outputsAreCurrent(documentTime, *tableTime, std::span(outputTimes, count));
}

std::string codePageDescription(const DocumentPlan& plan, const BatchOptions& options) {
  const HeaderCodePage& header = plan.header;
  std::string found = header.kind == HeaderCodePage::Kind::absent
                          ? std::string("no @CT line")
                          : inQuotes(displayName(header.line));
  if (options.codePage) {
    return std::string(nameOf(*options.codePage).name) + " (--code-page; " + found + ")";
  }
  if (header.kind == HeaderCodePage::Kind::unknown) return "unknown (" + found + ")";
  return std::string(nameOf(header.codePage).name) + " (" + found + ")";
}

std::string outputList(const DocumentOutputs& outputs) {
  std::string list = displayName(outputs.converted);
  if (!outputs.pdf.empty()) list += ", " + displayName(outputs.pdf);
  return list;
}

}  // namespace

DocumentOutputs outputsOf(const FoundDocument& document, const BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  fs::path base =
      options.outputFolder.empty() ? document.path : options.outputFolder / document.mirrorName;
  DocumentOutputs outputs;
  outputs.converted = fs::path(base).replace_extension(options.flavour->extension);
  if (options.pdf) {
    outputs.pdf = fs::path(base).replace_extension(".pdf");
    outputs.log = fs::path(base).replace_extension(".log");
  }
  return outputs;
}

bool outputsAreCurrent(fs::file_time_type document, fs::file_time_type table,
                       std::span<const std::optional<fs::file_time_type>> outputs) {
  for (const std::optional<fs::file_time_type>& output : outputs) {
    if (!output || *output <= document || *output <= table) return false;
  }
  return true;
}

DocumentPlan planDocument(const FoundDocument& document, const BatchSetup& setup) {
  DocumentPlan plan;
  plan.document = document;
  auto fail = [&plan](std::string failure) {
    plan.step = DocumentPlan::Step::fail;
    plan.failure = std::move(failure);
    return plan;
  };
  if (document.error != 0) return fail("cannot read: " + errorText(document.error));
  struct stat status {};
  if (::stat(document.path.c_str(), &status) != 0) return fail("cannot read: " + errorText(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  plan.identity = (static_cast<std::uint64_t>(status.st_dev) << 40) ^ status.st_ino;
  std::string header;
  if (FileError failure = readFile(document.path, header, headerLimit)) {
    return fail("cannot read: " + errorText(failure.error));
  }
  plan.header = readCodePage(header);
  plan.headerRead = true;
  plan.codePage = chosenCodePage(plan.header, setup.options);
  chooseTable(plan, setup);
  if (plan.step == DocumentPlan::Step::fail) return plan;
  plan.outputs = outputsOf(document, setup);
  if (std::string conflict = outputConflict(plan); !conflict.empty()) return fail(conflict);
  std::optional<fs::file_time_type> documentTime = modificationTime(document.path);
  if (!setup.options.force && documentTime &&
      outputsAreCurrentFor(plan, *documentTime, setup.options)) {
    plan.step = DocumentPlan::Step::skip;
  }
  return plan;
}

std::string describePlan(const DocumentPlan& plan, const BatchOptions& options) {
  std::string line = displayName(plan.document.path) + ": ";
  if (plan.headerRead) line += "code page " + codePageDescription(plan, options) + "; ";
  if (!plan.table.empty()) line += "table " + displayName(plan.table) + "; ";
  switch (plan.step) {
    case DocumentPlan::Step::convert:
      return line + "convert to " + outputList(plan.outputs);
    case DocumentPlan::Step::skip:
      return line + "up to date (" + outputList(plan.outputs) + "), skipped";
    case DocumentPlan::Step::fail:
      return line + "fails: " + plan.failure;
  }
  return line;
}

OutputClaims::OutputClaims(const BatchSetup& setup) : setup_(setup) {
  // One PATH names no document twice and gives no two documents one output:
  // a folder's documents have different names that all end in ".602". Only
  // more names need the claims, which grow with the run.
  const BatchOptions& options = setup.options;
  needed_ = options.paths.size() + (options.filesFrom ? 1 : 0) > 1;
}

bool OutputClaims::claim(DocumentPlan& plan) {
  if (!needed_) return true;
  fs::path absolute = (setup_.currentFolder / plan.outputs.converted).lexically_normal();
  std::size_t key = std::hash<std::string>{}(absolute.native());
  std::lock_guard lock(mutex_);
  auto [entry, inserted] = claimed_.emplace(key, plan.identity);
  if (inserted) return true;
  if (entry->second == plan.identity) return false;
  plan.step = DocumentPlan::Step::fail;
  plan.failure = "another document has the same output " + displayName(plan.outputs.converted);
  return true;
}
