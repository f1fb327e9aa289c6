// What each output was made from, kept beside it, as a build tool keeps the
// commands it ran: the document's size and modification time, the content of
// the table and of the wrappers, the flavour, the code page, the TeX engine,
// whether logs are kept and the program's version; and each output that the
// batch placed, as it placed it. A document is current only when its record
// names the recipe of this run exactly and every output is still what the
// record lists; a change of any part (newer or older), a lost or a damaged
// record all mean "convert again". The record is also what tells the batch's
// own outputs from files it did not make (plan.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // "kept" with --keep-logs; otherwise empty.
  std::string logs;
  // contentHash of the TeX folder (with --pdf) or of the page wrapper.
  std::string wrappers;
  std::string version;
};

// An output as the batch placed it: its file name in the folder of the
// outputs, its size and contentHash, and its identity (inode, and change
// time in nanoseconds) taken right after it took its place.
struct PlacedOutput {
  std::string name;
  std::uint64_t size = 0;
  std::string hash;
  std::uint64_t inode = 0;
  std::int64_t changeTime = 0;
  bool operator==(const PlacedOutput&) const = default;
};

// The format of the records this release writes.
inline constexpr int currentRecordFormat = 2;

// A record as read.
struct Record {
  // 1: an earlier release's, which lists no outputs; 2: this release's.
  int format = 0;
  // The recipe's parts as written, in their order; all empty for a record
  // of outputs whose conversion did not finish (recordText of a Recipe{}).
  std::vector<std::string> parts;
  std::vector<PlacedOutput> outputs;

  // Whether a conversion finished under this record.
  bool hasRecipe() const;
  // The code page the recipe names; empty when it names none.
  std::string_view codePage() const;
};

// The record of the converted output `output`: `.morvalik-batch/NAME.recipe`
// in the output's folder. A name too long for a file name once the folder's
// hidden copies add to it is shortened to a prefix of itself and a hash of
// the whole (recordNameLimit bytes at most), so that it stays unique.
inline constexpr std::string_view recordsFolder = ".morvalik-batch";
inline constexpr std::size_t recordNameLimit = 200;
std::string recordName(const std::filesystem::path& output);
std::filesystem::path recordOf(const std::filesystem::path& output);

// The record's text: a first line that names it, one line of each part of
// the recipe, then one line of each output.
std::string recordText(const Recipe& recipe, std::span<const PlacedOutput> outputs = {});

// Reads a record's text of either format; nothing for a text that is not a
// whole record.
std::optional<Record> readRecord(std::string_view text);

// The text of a record that lists `outputs`, with the recipe of `record`
// (a record of this format) when `keepRecipe`, otherwise with none: such a
// record tells which files are the batch's own, but none is current.
std::string recordWith(const Record& record, std::span<const PlacedOutput> outputs,
                       bool keepRecipe);

inline constexpr std::string_view damagedRecord = "a damaged record";
inline constexpr std::string_view earlierRecord = "a record of an earlier release";
inline constexpr std::string_view unfinishedRecord = "its last conversion did not finish";

// What makes the recorded recipe (a record's text) differ from `current`:
// the parts that changed ("document", "table", "flavour", "code page",
// "engine", "logs", "wrappers", "version"), or damagedRecord,
// earlierRecord or unfinishedRecord alone. Empty when they are the same.
std::vector<std::string_view> recipeChanges(std::string_view recorded, const Recipe& current);
std::vector<std::string_view> recipeChanges(const Record& recorded, const Recipe& current);

// A hash of the bytes (64-bit FNV-1a, in hexadecimal): it tells a changed
// table or wrapper from the one recorded, where its date cannot.
std::string contentHash(std::string_view bytes);
