// Reading a document's code page from its dot-command lines.
#include "batch/code_pages.h"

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

}  // namespace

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

HeaderCodePage readCodePage(std::string_view header) {
  for (std::size_t start = 0; start < header.size() && header[start] == dotCommandMark;) {
    std::string_view line = lineAt(header, start);
    // The first CT command decides, even when its number is unknown; a later one is not looked at.
    if (isCodePageCommand(line)) return codePageOfLine(line);
    start = nextLineStart(header, start + line.size());
  }
  return {};
}
