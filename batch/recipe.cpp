// What each output was made from, kept beside it in a record.
#include "batch/recipe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view recordExtension = ".recipe";
// The entry at index format - 1 is the first line of a record of that format: readRecord tells the
// formats apart by it, and recordText and recordWith write the one for currentFormat. A new format
// needs its line here too, or that index runs past the end.
constexpr std::string_view firstLines[] = {"morvalik-batch recipe 1", "morvalik-batch recipe 2"};
constexpr int currentFormat = currentRecordFormat;
constexpr std::string_view outputKey = "output ";

struct Part {
  // The word that starts its line in the record.
  std::string_view key;
  // Its name in the messages of a dry run.
  std::string_view name;
  std::string value;
};

// partsOf, readRecord and recordWith share one order of parts, and Record::parts holds bare values
// matched by position, so moving an entry changes what existing records mean.
constexpr std::size_t partCount = 8;

std::array<Part, partCount> partsOf(const Recipe& recipe) {
  return {{
      {"document", "document",
       std::to_string(recipe.documentSize) + " " + std::to_string(recipe.documentTime)},
      {"table", "table", recipe.table},
      {"flavour", "flavour", recipe.flavour},
      {"code-page", "code page", recipe.codePage},
      {"engine", "engine", recipe.engine},
      {"logs", "logs", recipe.logs},
      {"wrappers", "wrappers", recipe.wrappers},
      {"version", "version", recipe.version},
  }};
}

// The parts of the first format, which had no "logs" line.
bool inFormat(const Part& part, int format) {
  // A record of format 1 therefore yields seven parts, and those after "engine" sit one position
  // lower than in partsOf.
  return format == currentFormat || part.key != "logs";
}

// The next line of the text without its LF; false at the end or when the
// last line has no LF (a record cut short).
bool nextLine(std::string_view& text, std::string_view& line) {
  // For "a\nb" the first call gives "a"; the second returns false and leaves "b" in the text,
  // which readRecord then refuses as a leftover.
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// A file name may hold any byte but "/" and NUL: in a line, blanks, control
// bytes and "%" are written as %XX.
std::string escapedName(std::string_view name) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Taken as unsigned, bytes from 0x80 up pass the test and UTF-8 names stay readable: "a b%"
  // becomes "a%20b%25".
  for (unsigned char byte : name) {
    if (byte > 0x20 && byte != 0x7F && byte != '%') {
      text += static_cast<char>(byte);
      continue;
    }
    text += '%';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

// Only the upper-case digits that escapedName writes are known; anything else gives -1, which
// makes the name unreadable.
int hexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::optional<std::string> unescapedName(std::string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    // Both digits must be there: "%4" ends too early and is refused, while "%41" gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigit(text[i + 1]);
    int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding, so "%2F" and "%00" are refused like the bytes themselves. The length 2
  // is needed because the literal would otherwise end at its NUL.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// The name comes last because readOutputLine takes all that is left of the line as the name.
std::string outputLine(const PlacedOutput& output) {
  return std::string(outputKey) + std::to_string(output.size) + " " + output.hash + " " +
         std::to_string(output.inode) + " " + std::to_string(output.changeTime) + " " +
         escapedName(output.name) + "\n";
}

// The next word of the line, up to a blank.
std::string_view nextWord(std::string_view& line) {
  std::size_t end = line.find(' ');
  std::string_view word = line.substr(0, end);
  // Without a blank the whole rest is the word and the line becomes empty; a further call then
  // gives an empty word, which readNumber refuses.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return word;
}

template <typename Number>
bool readNumber(std::string_view word, Number& number) {
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
  // The whole word must be the number: "12x" stops early and is refused, as is a value too large
  // for the type.
  return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

std::optional<PlacedOutput> readOutputLine(std::string_view line) {
  PlacedOutput output;
  // The caller has already checked that the line starts with outputKey.
  line.remove_prefix(outputKey.size());
  if (!readNumber(nextWord(line), output.size)) return std::nullopt;
  output.hash = nextWord(line);
  // contentHash writes exactly 16 digits; only the length is checked here.
  if (output.hash.size() != 16) return std::nullopt;
  if (!readNumber(nextWord(line), output.inode)) return std::nullopt;
  if (!readNumber(nextWord(line), output.changeTime)) return std::nullopt;
  std::optional<std::string> name = unescapedName(line);
  if (!name) return std::nullopt;
  output.name = std::move(*name);
  return output;
}

// The part of the name that fits in `room` bytes, not cutting a UTF-8
// sequence in two.
std::string_view prefixOf(std::string_view name, std::size_t room) {
  std::size_t end = std::min(room, name.size());
  // Steps back while the first byte cut off is a continuation byte (10xxxxxx): a two-byte letter
  // with room for one byte is dropped whole. A name that fits is returned as it is.
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    --end;
  }
  return name.substr(0, end);
}

}  // namespace

bool Record::hasRecipe() const {
  // "0 0" is what partsOf writes for a document of size 0 and time 0, so it counts as blank.
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& part) { return !part.empty() && part != "0 0"; });
}

std::string_view Record::codePage() const {
  std::array<Part, partCount> keys = partsOf(Recipe{});
  // The position holds for both formats because "code-page" comes before "logs". A record without
  // parts gives an empty view; otherwise the view points into this record and lasts no longer than
  // its parts.
  for (std::size_t i = 0; i < keys.size() && i < parts.size(); ++i) {
    if (keys[i].key == "code-page") return parts[i];
  }
  return {};
}

std::string recordName(const fs::path& output) {
  std::string name = output.filename().native();
  if (name.size() + recordExtension.size() <= recordNameLimit) {
    return name + std::string(recordExtension);
  }
  std::string hash = contentHash(name);
  // Room for the prefix is the limit less 24 bytes: 7 for the extension, 16 for the hash and 1 for
  // "~". The hash covers the whole name, so long names with the same beginning still get different
  // records.
  std::size_t room = recordNameLimit - recordExtension.size() - hash.size() - 1;
  return std::string(prefixOf(name, room)) + "~" + hash + std::string(recordExtension);
}

fs::path recordOf(const fs::path& output) {
  return output.parent_path() / recordsFolder / recordName(output);
}

std::string recordText(const Recipe& recipe, std::span<const PlacedOutput> outputs) {
  std::string text = std::string(firstLines[currentFormat - 1]) + "\n";
  for (const Part& part : partsOf(recipe)) {
    text += std::string(part.key) + " " + part.value + "\n";
  }
  for (const PlacedOutput& output : outputs) text += outputLine(output);
  return text;
}

std::optional<Record> readRecord(std::string_view text) {
  std::string_view line;
  if (!nextLine(text, line)) return std::nullopt;
  Record record;
  for (int format = 1; format <= currentFormat; ++format) {
    if (line == firstLines[format - 1]) record.format = format;
  }
  // The format is still 0 when no first line matched.
  if (record.format == 0) return std::nullopt;
  for (const Part& part : partsOf(Recipe{})) {
    if (!inFormat(part, record.format)) continue;
    std::string key = std::string(part.key) + " ";
    // The parts must come in the order of partsOf with none left out; a single deviation makes the
    // whole record unreadable.
    if (!nextLine(text, line) || !line.starts_with(key)) return std::nullopt;
    record.parts.emplace_back(line.substr(key.size()));
  }
  while (record.format == currentFormat && nextLine(text, line)) {
    if (!line.starts_with(outputKey)) return std::nullopt;
    std::optional<PlacedOutput> output = readOutputLine(line);
    if (!output) return std::nullopt;
    record.outputs.push_back(std::move(*output));
  }
  // What is left is a last line without its LF, or in format 1 anything after the parts, since
  // that format lists no outputs.
  if (!text.empty()) return std::nullopt;
  return record;
}

std::string recordWith(const Record& record, std::span<const PlacedOutput> outputs,
                       bool keepRecipe) {
  // Only a record of the current format has a value for every part; with an older or empty one,
  // the indexing below would run past its parts.
  keepRecipe = keepRecipe && record.format == currentFormat;
  std::string text = std::string(firstLines[currentFormat - 1]) + "\n";
  std::size_t index = 0;
  for (const Part& part : partsOf(Recipe{})) {
    text += std::string(part.key) + " " + (keepRecipe ? record.parts[index++] : part.value) + "\n";
  }
  for (const PlacedOutput& output : outputs) text += outputLine(output);
  return text;
}

std::vector<std::string_view> recipeChanges(const Record& recorded, const Recipe& current) {
  // This must come before the comparison by position, which relies on the parts of the current
  // format.
  if (recorded.format != currentFormat) return {earlierRecord};
  if (!recorded.hasRecipe()) return {unfinishedRecord};
  std::vector<std::string_view> changes;
  std::size_t index = 0;
  for (const Part& part : partsOf(current)) {
    // The names view string literals, so they outlive the array partsOf returns. An empty list
    // means nothing changed.
    if (recorded.parts[index++] != part.value) changes.push_back(part.name);
  }
  return changes;
}

std::vector<std::string_view> recipeChanges(std::string_view recorded, const Recipe& current) {
  std::optional<Record> record = readRecord(recorded);
  if (!record) return {damagedRecord};
  return recipeChanges(*record, current);
}

// Both the outputs' hashes and the long record names rest on this function: a change to it would
// make existing records stop matching.
std::string contentHash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char byte : bytes) {
    // Without the cast, a signed char from 0x80 up would be sign-extended and flip the high bits
    // too, giving another hash. The multiplication wraps at 64 bits.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3u;
  }
  // Sixteen digits, padded with zeros, and the closing NUL.
  char text[17];
  (void)std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}
