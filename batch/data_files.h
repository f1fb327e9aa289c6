// What a run needs beyond its documents: the prepared tables, the TeX
// wrappers and the HTML page wrapper that come with the programs (beside the
// program in the build tree, or in the installed share folder), morvalik, and
// the TeX engine of the flavour.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "batch/options.h"

// The options and what the run found for them.
struct BatchSetup {
  BatchOptions options;
  std::filesystem::path currentFolder;
  std::filesystem::path tablesFolder;
  // Absolute: TeX runs in another folder.
  std::filesystem::path texFolder;
  // For a flavour with a page: the page wrapper.
  std::filesystem::path pageWrapper;
  std::filesystem::path morvalik;
  // With --pdf: the TeX engine of the flavour, and the first line of what it
  // says of its version (empty when it says nothing).
  std::filesystem::path engine;
  std::string engineVersion;
  // The contentHash of each table the run may use, by its name, and of the
  // wrappers (the TeX folder with --pdf, the page wrapper with a page).
  std::map<std::filesystem::path, std::string> tableHashes;
  std::string wrappersHash;
};

// The folder of the running executable, symbolic links resolved.
std::filesystem::path programFolder();

// `<programFolder>/NAME` (the build tree), then
// `<programFolder>/../share/morvalik/NAME` (the installed layout): the first
// that is a folder, or empty.
std::filesystem::path findDataFolder(const std::filesystem::path& programFolder,
                                     std::string_view name);

// The first executable `program` in the folders of a PATH value; empty when
// there is none. A name with a slash is taken as it is.
std::filesystem::path findOnPath(std::string_view program, std::string_view pathVariable);

// morvalik beside the program first, then on the PATH value; empty when
// there is neither.
std::filesystem::path findMorvalik(const std::filesystem::path& programFolder,
                                   std::string_view pathVariable);

// Fills in morvalik, the page wrapper, and with --pdf the TeX folder and
// engine, all absolute; a message when one is missing, otherwise empty. A
// missing engine's message names the Debian package that installs it.
std::string findPrograms(BatchSetup& setup);

// Fills in the hashes of the tables and wrappers the run may use. A table
// that cannot be read has none: the plan finds it missing.
void hashDataFiles(BatchSetup& setup);

// What --list-tables prints: the tables of the folder, each marked when it is
// not a prepared table, and where the TeX wrappers are. Empty with `problem`
// set when the folder cannot be listed.
std::string listDataFiles(const BatchSetup& setup, std::string& problem);
