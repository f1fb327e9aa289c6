// Finding the data and the programs of a run.
#include "batch/data_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "batch/file_access.h"
#include "batch/messages.h"
#include "batch/recipe.h"

namespace fs = std::filesystem;

namespace {

// The regular-file test matters because folders usually carry the execute bit too, so access alone
// would accept one. stat follows symbolic links, so a link to a program counts.
bool isExecutableFile(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// An absolute path replaces the current folder in the join, so it comes through only normalised;
// "../b" from "/home/a" becomes "/home/b". The work is purely on the text of the path. An empty
// path would come out as the current folder, so callers test for empty first.
fs::path absoluteName(const fs::path& path, const fs::path& currentFolder) {
  return (currentFolder / path).lexically_normal();
}

// The fallback covers only an unset PATH. One that is set but empty stays empty, which findOnPath
// reads as the current folder.
std::string_view pathVariable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// The engine of --engine, or the first engine of the flavour that is on the
// PATH.
fs::path findEngine(const Flavour& flavour, const std::string& chosen) {
  // A chosen engine has no fallback: if it is not found, the result is empty even when one of the
  // flavour's own engines is there.
  if (!chosen.empty()) return findOnPath(chosen, pathVariable());
  for (std::string_view engine : flavour.engines) {
    if (engine.empty()) continue;
    if (fs::path found = findOnPath(engine, pathVariable()); !found.empty()) return found;
  }
  return {};
}

struct EnginePackage {
  std::string_view engine;
  std::string_view package;
};

// The Debian packages that install the engines, for a user who lacks one.
constexpr EnginePackage enginePackages[] = {
    {"pdflatex", "texlive-latex-base"},
    {"lualatex", "texlive-luatex"},
    {"pdfcsplain", "texlive-lang-czechslovak"},
    {"pdftex", "texlive-binaries"},
};

// " (Debian's package P installs it)" for an engine of the list, else empty.
std::string packageHint(std::string_view engine) {
  for (const EnginePackage& entry : enginePackages) {
    if (entry.engine == engine)
      return " (Debian's package " + std::string(entry.package) + " installs it)";
  }
  return {};
}

// The TeX folder and engine of --pdf; a message when one is missing.
std::string findTexPrograms(BatchSetup& setup, const fs::path& here) {
  const Flavour& flavour = *setup.options.flavour;
  setup.texFolder = findDataFolder(here, "tex");
  if (setup.texFolder.empty()) return "--pdf: the TeX wrappers are not installed (no tex folder)";
  setup.texFolder = absoluteName(setup.texFolder, setup.currentFolder);
  const std::string& chosen = setup.options.engine;
  setup.engine = findEngine(flavour, chosen);
  if (setup.engine.empty()) {
    // Where a flavour has two engines and neither was found, the message names just the preferred
    // one.
    std::string wanted = chosen.empty() ? std::string(flavour.engines[0]) : chosen;
    return "--pdf: the " + std::string(flavour.name) + " flavour needs " + wanted +
           ", which is not on PATH" + packageHint(wanted);
  }
  // Must follow the empty test above: made absolute, a missing engine would look like a found one.
  setup.engine = absoluteName(setup.engine, setup.currentFolder);
  return {};
}

// The hash of the file's bytes, or empty when it cannot be read.
std::string hashOfFile(const fs::path& file) {
  std::string bytes;
  if (readFile(file, bytes)) return {};
  return contentHash(bytes);
}

// The hash of every file of the folder, with its name, in the order of names:
// a wrapper and the macros it reads.
std::string hashOfFolder(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  // A folder lists its files in no fixed order, so without sorting the same files could give
  // different hashes.
  std::sort(files.begin(), files.end());
  std::string hashes;
  // The name goes in beside the hash, so renaming a file changes the result even when its bytes
  // stay the same.
  for (const fs::path& file : files) hashes += file.filename().native() + " " + hashOfFile(file);
  return contentHash(hashes);
}

}  // namespace

// Relies on Linux's /proc. On failure the result is empty, which findDataFolder answers with empty
// and findMorvalik by searching PATH alone.
fs::path programFolder() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path();
}

fs::path findDataFolder(const fs::path& programFolder, std::string_view name) {
  // Joined to an empty folder, the name would be relative and be looked for in the current folder.
  if (programFolder.empty()) return {};
  for (const fs::path& folder :
       {programFolder / name, programFolder / ".." / "share" / "morvalik" / name}) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return folder.lexically_normal();
  }
  return {};
}

fs::path findOnPath(std::string_view program, std::string_view pathVariable) {
  if (program.find('/') != std::string_view::npos) return fs::path(program);
  while (true) {
    std::size_t colon = pathVariable.find(':');
    // Without a colon left, substr takes the whole rest, so the last element is tried before the
    // loop gives up. "/a::/b" is tried as "/a", ".", "/b".
    std::string_view folder = pathVariable.substr(0, colon);
    // An empty element of PATH is the current folder.
    fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    pathVariable.remove_prefix(colon + 1);
  }
}

fs::path findMorvalik(const fs::path& programFolder, std::string_view pathVariable) {
  fs::path beside = programFolder / "morvalik";
  if (!programFolder.empty() && isExecutableFile(beside)) return beside;
  return findOnPath("morvalik", pathVariable);
}

// Fills in the setup's programs and returns the first problem as a message, or empty when all is
// found. The page wrapper and the TeX programs are looked for only when the flavour or --pdf calls
// for them.
std::string findPrograms(BatchSetup& setup) {
  fs::path here = programFolder();
  setup.morvalik = findMorvalik(here, pathVariable());
  if (setup.morvalik.empty()) return "morvalik is neither beside morvalik-batch nor on PATH";
  setup.morvalik = absoluteName(setup.morvalik, setup.currentFolder);
  if (setup.options.flavour->page) {
    fs::path pages = findDataFolder(here, "html");
    if (pages.empty()) return "the HTML page wrapper is not installed (no html folder)";
    setup.pageWrapper = absoluteName(pages / "page.html", setup.currentFolder);
  }
  if (!setup.options.pdf) return {};
  return findTexPrograms(setup, here);
}

// On failure the text is empty and `problem` says why; on success `problem` is left untouched.
std::string listDataFiles(const BatchSetup& setup, std::string& problem) {
  if (setup.tablesFolder.empty()) {
    problem = "no prepared tables found";
    return {};
  }
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(setup.tablesFolder, error)) {
    if (entry.path().extension() == ".tab") names.push_back(entry.path().filename().native());
  }
  if (error) {
    problem = displayName(setup.tablesFolder) + ": " + error.message();
    return {};
  }
  std::sort(names.begin(), names.end());
  std::string text = "tables in " + displayName(setup.tablesFolder) + ":\n";
  for (const std::string& name : names) {
    text += "  " + displayName(name) +
            (isPreparedTableName(name) ? "\n" : "  (not a prepared table)\n");
  }
  fs::path texFolder = findDataFolder(programFolder(), "tex");
  text += texFolder.empty() ? "no TeX wrappers found\n"
                            : "TeX wrappers in " + displayName(texFolder) + "\n";
  return text;
}

// Needs the tables folder, and the TeX folder and page wrapper that findPrograms sets. With
// --table a single table is hashed; otherwise the flavour's table for every code page, whichever
// of them the documents turn out to use. A table that cannot be read gets an empty hash rather
// than stopping the run.
void hashDataFiles(BatchSetup& setup) {
  const BatchOptions& options = setup.options;
  std::vector<fs::path> tables;
  if (!options.table.empty()) tables.push_back(options.table);
  for (const CodePageName& codePage : codePageNames) {
    if (!options.table.empty()) break;
    tables.push_back(setup.tablesFolder / preparedTableName(codePage.codePage, *options.flavour));
  }
  for (const fs::path& table : tables) setup.tableHashes[table] = hashOfFile(table);
  if (options.pdf) setup.wrappersHash = hashOfFolder(setup.texFolder);
  if (!setup.pageWrapper.empty()) setup.wrappersHash = hashOfFile(setup.pageWrapper);
}
