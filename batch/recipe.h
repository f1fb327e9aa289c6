// What each output was made from, kept beside it, as a build tool keeps the
// commands it ran: the document's size and modification time, the content of
// the table and of the wrappers, the flavour, the code page, the TeX engine
// and the program's version. A document is current only when its record
// names the recipe of this run exactly; a change of any part (newer or
// older), a lost or a damaged record all mean "convert again".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

struct Recipe {
  std::uint64_t documentSize = 0;
  // Nanoseconds since the epoch.
  std::int64_t documentTime = 0;
  // contentHash of the table file.
  std::string table;
  std::string flavour;
  // The code page that chose the table; empty when --table chose it.
  std::string codePage;
  // With --pdf, the TeX engine's file name; otherwise empty.
  std::string engine;
  // contentHash of the TeX folder (with --pdf) or of the page wrapper.
  std::string wrappers;
  std::string version;
};

// The record of the converted output `output`: `.morvalik-batch/NAME.recipe`
// in the output's folder.
inline constexpr std::string_view recordsFolder = ".morvalik-batch";
std::string recordName(const fs::path& output);
fs::path recordOf(const fs::path& output);

// The record's text: a first line that names it, then one line of each part.
std::string recordText(const Recipe& recipe);

inline constexpr std::string_view damagedRecord = "a damaged record";

// What makes the recorded recipe (a record's text) differ from `current`:
// the parts that changed ("document", "table", "flavour", "code page",
// "engine", "wrappers", "version"), or damagedRecord alone for a text that is
// not a whole record. Empty when they are the same.
std::vector<std::string_view> recipeChanges(std::string_view recorded, const Recipe& current);

// A hash of the bytes (64-bit FNV-1a, in hexadecimal): it tells a changed
// table or wrapper from the one recorded, where its date cannot.
std::string contentHash(std::string_view bytes);
