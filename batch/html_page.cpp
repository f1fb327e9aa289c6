// The page that morvalik-batch makes of an HTML fragment.
#include "batch/html_page.h"

#include <cstddef>
#include <cstdint>

#include "batch/code_pages.h"

namespace {

constexpr std::string_view titlePlaceholder = "<title>Dokument</title>";
constexpr std::string_view noBreakSpace = "&nbsp;";
constexpr std::string_view tiedLetters = "ksvzouaiKSVZOUAI";
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// none or is cut short.
std::size_t sequenceLength(std::string_view text) {
  std::size_t length = utf8SequenceLength(text);
  return length > text.size() ? 0 : length;
}

std::string_view entityOf(char character) {
  switch (character) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
  }
  return {};
}

bool isBlankByte(char byte) {
  return byte == ' ';
}

// Whether a letter at `at` stands alone on its left: what comes before it in
// the fragment is nothing, a blank, a line end, a tag's end or a no-break
// space that was written for one.
bool standsAloneAfter(std::string_view before) {
  if (before.empty()) return true;
  char last = before.back();
  return isBlankByte(last) || last == '\n' || last == '>' || before.ends_with(noBreakSpace);
}

}  // namespace

std::string titledWrapper(std::string_view wrapper, std::string_view documentName) {
  std::size_t at = wrapper.find(titlePlaceholder);
  if (at == std::string_view::npos) return std::string(wrapper);
  return std::string(wrapper.substr(0, at)) + "<title>" + escapedForHtml(documentName) +
         "</title>" + std::string(wrapper.substr(at + titlePlaceholder.size()));
}

std::string escapedForHtml(std::string_view text) {
  std::string escaped;
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    if (length == 0) {
      escaped += replacementCharacter;
      length = 1;
    } else if (std::string_view entity = entityOf(text[0]); !entity.empty()) {
      escaped += entity;
    } else if (length > 1 || static_cast<std::uint8_t>(text[0]) >= 0x20) {
      escaped += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return escaped;
}

// A tag runs from "<" to ">": the fragment's text never holds a bare "<",
// which the tables write as "&lt;".
std::string withCzechTies(std::string_view fragment) {
  std::string tied;
  tied.reserve(fragment.size());
  bool inTag = false;
  for (std::size_t at = 0; at < fragment.size(); ++at) {
    char byte = fragment[at];
    inTag = byte == '<' || (inTag && byte != '>');
    bool tie = !inTag && tiedLetters.find(byte) != std::string_view::npos &&
               at + 1 < fragment.size() && isBlankByte(fragment[at + 1]) && standsAloneAfter(tied);
    tied += byte;
    if (!tie) continue;
    for (; at + 1 < fragment.size() && isBlankByte(fragment[at + 1]); ++at) tied += noBreakSpace;
  }
  return tied;
}
