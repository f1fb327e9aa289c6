// Reading a document's code page from its dot-command lines.
#include "batch/code_pages.h"

#include <array>
#include <iterator>

#include "tables/code_page_letters.h"

namespace {

// Walks the dot-command lines at the top of a document until one proves to be a CT command, then
// looks its number up in codePageNames. readCodePage drives the walk: lineAt cuts out a line,
// isCodePageCommand tests its letters, and then either codePageOfLine settles the answer or
// nextLineStart moves on. Nothing is kept between calls, and the lines are views into the caller's
// text.
constexpr char dotCommandMark = '@';
constexpr char endMarker = '\x1A';

constexpr bool isLineEnd(char byte) {
  return byte == '\r' || byte == '\n';
}

constexpr bool isLetter(char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

constexpr bool isDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

constexpr bool isSpaceOrTab(char byte) {
  return byte == ' ' || byte == '\t';
}

constexpr char upperCase(char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
}

// The text up to the end of the line (or of the document), from `start`.
std::string_view lineAt(std::string_view header, std::size_t start) {
  std::size_t end = start;
  while (end < header.size() && !isLineEnd(header[end]) && header[end] != endMarker) ++end;
  return header.substr(start, end - start);
}

// The start of the next line, or npos at the end of the document.
std::size_t nextLineStart(std::string_view header, std::size_t lineEnd) {
  // `lineEnd` must be where lineAt stopped. The npos returned here is never below header.size(),
  // so it also ends the loop in readCodePage.
  if (lineEnd >= header.size() || header[lineEnd] == endMarker) return std::string_view::npos;
  // CR LF counts as one line end. Taken as two, it would leave an empty line between "@XX" and
  // "@CT 1", and that would end the walk too early.
  if (header[lineEnd] == '\r' && lineEnd + 1 < header.size() && header[lineEnd + 1] == '\n') {
    return lineEnd + 2;
  }
  return lineEnd + 1;
}

bool isCodePageCommand(std::string_view line) {
  std::size_t length = 1;
  while (length < line.size() && isLetter(line[length])) ++length;
  // The whole run of letters must be two long: "@ct1" and "@CT 1" pass, "@CTX 1" does not. Testing
  // the length first also keeps line[1] and line[2] in range.
  return length == 3 && upperCase(line[1]) == 'C' && upperCase(line[2]) == 'T';
}

// The number after "@CT", or -1 when the rest of the line is not one. More
// than three digits name no code page either.
int codePageNumber(std::string_view line) {
  std::size_t start = 3;
  while (start < line.size() && isSpaceOrTab(line[start])) ++start;
  std::size_t end = line.size();
  while (end > start && isSpaceOrTab(line[end - 1])) --end;
  std::string_view digits = line.substr(start, end - start);
  // Three digits at most keep the number within 999, so the sum below cannot overflow. Leading
  // zeros are accepted: "@CT 001" gives 1.
  if (digits.empty() || digits.size() > 3) return -1;
  int number = 0;
  for (char digit : digits) {
    if (!isDigit(digit)) return -1;
    number = number * 10 + (digit - '0');
  }
  return number;
}

HeaderCodePage codePageOfLine(std::string_view line) {
  // Starts as unknown and is raised to known by a match. The -1 of a malformed number equals no
  // entry, so such a line stays unknown with its text kept.
  HeaderCodePage result{HeaderCodePage::Kind::unknown, CodePage::kamenicky, std::string(line)};
  int number = codePageNumber(line);
  for (const CodePageName& entry : codePageNames) {
    if (entry.number != number) continue;
    result.kind = HeaderCodePage::Kind::known;
    result.codePage = entry.codePage;
  }
  return result;
}

struct WeightedLetter {
  std::string_view letter;
  int weight;
};

// The Czech and Slovak letters beyond ASCII, by how often the languages use
// them: a page that reads a document's bytes as many common letters is its
// page, where one that reads the same bytes as ó, ô or ľ only is not.
constexpr WeightedLetter czechLetters[] = {
    {"á", 3}, {"é", 3}, {"í", 3}, {"ý", 3}, {"č", 3}, {"ř", 3}, {"š", 3}, {"ž", 3},
    {"ě", 3}, {"Á", 3}, {"É", 3}, {"Í", 3}, {"Ý", 3}, {"Č", 3}, {"Ř", 3}, {"Š", 3},
    {"Ž", 3}, {"Ě", 3}, {"ů", 2}, {"ú", 2}, {"ň", 2}, {"ť", 2}, {"ď", 2}, {"Ů", 2},
    {"Ú", 2}, {"Ň", 2}, {"Ť", 2}, {"Ď", 2}, {"ó", 1}, {"ä", 1}, {"ô", 1}, {"ľ", 1},
    {"ĺ", 1}, {"ŕ", 1}, {"Ó", 1}, {"Ä", 1}, {"Ô", 1}, {"Ľ", 1}, {"Ĺ", 1}, {"Ŕ", 1},
};

constexpr int letterWeight(std::string_view character) {
  for (const WeightedLetter& entry : czechLetters) {
    if (entry.letter == character) return entry.weight;
  }
  return 0;
}

constexpr std::size_t codePageCount = std::size(codePageNames);
// The generated letters come in the order of CodePage.
static_assert(upperHalves.size() == codePageCount, "a code page without its letters");
static_assert(
    [] {
      for (std::size_t page = 0; page < codePageCount; ++page) {
        if (static_cast<std::size_t>(codePageNames[page].codePage) != page) return false;
        if (codePageNames[page].name != upperHalfNames[page]) return false;
      }
      return true;
    }(),
    "the code pages' letters are not in the order of CodePage");

// The weight of each upper-half byte in each code page, found once when the
// program is built: a head of 64 KiB costs one look-up per byte and page.
constexpr std::array<std::array<int, 0x80>, codePageCount> byteWeights = [] {
  std::array<std::array<int, 0x80>, codePageCount> weights{};
  for (std::size_t page = 0; page < codePageCount; ++page) {
    for (std::size_t byte = 0; byte < 0x80; ++byte) {
      weights[page][byte] = letterWeight(upperHalves[page][byte]);
    }
  }
  return weights;
}();

std::string_view untilEndMarker(std::string_view text) {
  return text.substr(0, text.find(endMarker));
}

int czechScore(std::string_view text, CodePage codePage) {
  const std::array<int, 0x80>& weights = byteWeights[static_cast<std::size_t>(codePage)];
  int score = 0;
  for (char byte : text) {
    auto value = static_cast<std::uint8_t>(byte);
    if (value >= 0x80) score += weights[value - 0x80];
  }
  return score;
}

constexpr bool isContinuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// The range the byte after a lead byte must lie in: no overlong form, no
// surrogate, nothing beyond U+10FFFF.
constexpr std::uint8_t secondLow(std::uint8_t lead) {
  return lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
}
constexpr std::uint8_t secondHigh(std::uint8_t lead) {
  return lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
}

// Whether the name is UTF-8 throughout, with no character cut short.
bool isWholeUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8SequenceLength(text);
    if (length == 0 || length > text.size()) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The byte of the page whose character is the UTF-8 `character` (two to four
// bytes), or 0 where the page has none.
std::uint8_t byteOf(std::string_view character, CodePage codePage) {
  const auto& upperHalf = upperHalves[static_cast<std::size_t>(codePage)];
  for (std::size_t index = 0; index < upperHalf.size(); ++index) {
    if (upperHalf[index] == character) return static_cast<std::uint8_t>(0x80 + index);
  }
  return 0;
}

// In a name, 0x8D marks no soft line end but is the code page's own letter,
// which the text tables leave out; in the order of CodePage.
constexpr std::string_view softLineEndMarkInNames[] = {"ĺ", "Ź", ""};
constexpr std::uint8_t softLineEndMark = 0x8D;

// The character of the byte in a name.
std::string_view nameCharacterOf(CodePage codePage, std::uint8_t byte) {
  if (byte == softLineEndMark) return softLineEndMarkInNames[static_cast<std::size_t>(codePage)];
  return characterOf(codePage, byte);
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (k == text.size()) return text.size() + 1;
    auto next = static_cast<std::uint8_t>(text[k]);
    bool fits = k == 1 ? next >= secondLow(lead) && next <= secondHigh(lead) : isContinuation(next);
    if (!fits) return 0;
  }
  return length;
}

const CodePageName& nameOf(CodePage codePage) {
  for (const CodePageName& entry : codePageNames) {
    if (entry.codePage == codePage) return entry;
  }
  return codePageNames[0];
}

std::string knownCodePageNumbers() {
  std::string text;
  for (const CodePageName& entry : codePageNames) {
    if (!text.empty()) text += ", ";
    text += std::to_string(entry.number) + " " + std::string(entry.title);
  }
  return text;
}

std::optional<CodePage> codePageNamed(std::string_view name) {
  for (const CodePageName& entry : codePageNames) {
    if (entry.name == name) return entry.codePage;
  }
  return std::nullopt;
}

namespace {

// The "@CT" line among the dot commands at the top, or absent.
HeaderCodePage readCodePageLine(std::string_view header) {
  for (std::size_t start = 0; start < header.size() && header[start] == dotCommandMark;) {
    std::string_view line = lineAt(header, start);
    if (isCodePageCommand(line)) return codePageOfLine(line);
    start = nextLineStart(header, start + line.size());
  }
  return {};
}

}  // namespace

HeaderCodePage readCodePage(std::string_view header) {
  HeaderCodePage found = readCodePageLine(header);
  found.utf8 = isCzechUtf8(header);
  // UTF-8's bytes read as KOI8-ČS letters best: no page is found for them.
  if (found.kind == HeaderCodePage::Kind::absent && !found.utf8) {
    found.codePage = czechCodePageOf(header);
  }
  return found;
}

std::string_view characterOf(CodePage codePage, std::uint8_t byte) {
  static constexpr std::array<char, 0x80> ascii = [] {
    std::array<char, 0x80> bytes{};
    for (std::size_t value = 0; value < bytes.size(); ++value) bytes[value] = char(value);
    return bytes;
  }();
  if (byte < 0x80) return {&ascii[byte], 1};
  return upperHalves[static_cast<std::size_t>(codePage)][byte - 0x80];
}

CodePage czechCodePageOf(std::string_view text) {
  text = untilEndMarker(text);
  CodePage best = codePageNames[0].codePage;
  int bestScore = czechScore(text, best);
  for (const CodePageName& entry : codePageNames) {
    int score = czechScore(text, entry.codePage);
    if (score <= bestScore) continue;
    best = entry.codePage;
    bestScore = score;
  }
  return best;
}

bool isCzechUtf8(std::string_view text) {
  text = untilEndMarker(text);
  std::size_t beyondAscii = 0;
  std::size_t letters = 0;
  while (!text.empty()) {
    std::size_t length = utf8SequenceLength(text);
    if (length == 0) return false;
    if (length > text.size()) break;
    if (length > 1) {
      ++beyondAscii;
      if (letterWeight(text.substr(0, length)) > 0) ++letters;
    }
    text.remove_prefix(length);
  }
  return letters > 0 && 2 * letters > beyondAscii;
}

RecodedText recodedFromUtf8(std::string_view text, CodePage codePage) {
  RecodedText recoded;
  recoded.bytes.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = utf8SequenceLength(text);
    bool valid = length != 0 && length <= text.size();
    std::uint8_t byte = 0;
    if (valid) {
      byte = length == 1 ? static_cast<std::uint8_t>(text[0])
                         : byteOf(text.substr(0, length), codePage);
    }
    if (!valid || (length > 1 && byte == 0)) {
      byte = '?';
      ++recoded.missing;
    }
    recoded.bytes += static_cast<char>(byte);
    text.remove_prefix(valid ? length : 1);
  }
  return recoded;
}

std::string decodedName(std::string_view name, std::optional<CodePage> codePage) {
  if (isWholeUtf8(name)) return std::string(name);
  CodePage page = codePage ? *codePage : czechCodePageOf(name);
  std::string decoded;
  for (char byte : name) {
    std::string_view character = nameCharacterOf(page, static_cast<std::uint8_t>(byte));
    decoded += character.empty() ? replacementCharacter : character;
  }
  return decoded;
}
