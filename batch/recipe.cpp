/*
 * Turns a Recipe into the text of a record, and compares such a text with a current recipe.
 * recordText and recipeChanges both walk the parts that partsOf lists, so writing and reading
 * agree on keys and order. Reading is strict: a missing, extra or reordered line makes the whole
 * record count as damaged.
 */
#include "batch/recipe.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

constexpr std::string_view recordExtension = ".recipe";
constexpr std::string_view firstLine = "morvalik-batch recipe 1";

struct Part {
  // The word that starts its line in the record.
  std::string_view key;
  // Its name in the messages of a dry run.
  std::string_view name;
  // Must hold no line feed: it would split the line, and the record would read back as damaged.
  std::string value;
};

std::array<Part, 7> partsOf(const Recipe& recipe) {
  return {{
      {"document", "document",
       std::to_string(recipe.documentSize) + " " + std::to_string(recipe.documentTime)},
      {"table", "table", recipe.table},
      {"flavour", "flavour", recipe.flavour},
      {"code-page", "code page", recipe.codePage},
      {"engine", "engine", recipe.engine},
      {"wrappers", "wrappers", recipe.wrappers},
      {"version", "version", recipe.version},
  }};
}

// The next line of the text without its LF; false at the end or when the
// last line has no LF (a record cut short).
bool nextLine(std::string_view& text, std::string_view& line) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::string recordName(const fs::path& output) {
  return output.filename().native() + std::string(recordExtension);
}

fs::path recordOf(const fs::path& output) {
  return output.parent_path() / recordsFolder / recordName(output);
}

std::string recordText(const Recipe& recipe) {
  std::string text = std::string(firstLine) + "\n";
  for (const Part& part : partsOf(recipe)) {
    text += std::string(part.key) + " " + part.value + "\n";
  }
  return text;
}

std::vector<std::string_view> recipeChanges(std::string_view recorded, const Recipe& current) {
  std::string_view line;
  if (!nextLine(recorded, line) || line != firstLine) return {damagedRecord};
  // The names view string literals, so they stay valid after the parts are gone.
  std::vector<std::string_view> changes;
  for (const Part& part : partsOf(current)) {
    // The space belongs to the match: an empty engine is written as "engine " and reads back as an
    // empty value, not as damage.
    std::string key = std::string(part.key) + " ";
    if (!nextLine(recorded, line) || !line.starts_with(key)) return {damagedRecord};
    if (line.substr(key.size()) != part.value) changes.push_back(part.name);
  }
  if (!recorded.empty()) return {damagedRecord};
  return changes;
}

std::string contentHash(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char byte : bytes) {
    // Without the cast a negative char would sign-extend and flip the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3u;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}
