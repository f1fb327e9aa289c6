/*
 * Works out from the text alone which numbers a stream must deliver, as a yardstick for the
 * fuzzers. Both reading functions move a `Reader` over the text, skip blanks, cut a token and pass
 * it to `valueOf`; a token without a value stops the reading, with the values before it kept.
 */
#include "tests/fuzz/reference.h"

#include <charconv>
#include <optional>

namespace {

constexpr char endMarkerByte = 0x1A;

bool isBlankByte(char byte) {
  // Without the cast, bytes from 0x80 would be negative where char is signed, and pass as blanks.
  // The end marker counts as blank too, so callers test `atEnd` first.
  return static_cast<unsigned char>(byte) <= 0x20;
}

// Reads a text from the front, as a stream does.
struct Reader {
  std::string_view text;
  std::size_t position = 0;

  bool atEnd() const { return position == text.size() || text[position] == endMarkerByte; }
  char next() const { return text[position]; }

  // A run longer than 32 bytes is split: forty zeros give tokens of 32 and 8 bytes, thus two
  // numbers.
  std::string_view token() {
    std::size_t start = position;
    while (position < text.size() && position - start < 32 && !isBlankByte(text[position])) {
      ++position;
    }
    return text.substr(start, position - start);
  }
};

// The digits are converted by the standard library, which knows nothing of
// the 32-bit limits; a run too long even for 64 bits is out of range anyway.
std::optional<std::int32_t> valueOf(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  int base = 10;
  if (!token.empty() && token[0] == '$') {
    base = 16;
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* end = token.data() + token.size();
  auto [stop, error] = std::from_chars(token.data(), end, magnitude, base);
  // Trailing bytes are refused, as in 12x, and so is a second sign, which an unsigned conversion
  // does not take.
  if (error != std::errc() || stop != end) return std::nullopt;
  // Hexadecimal may fill all 32 bits, so $FFFFFFFF gives -1; in decimal, -2147483648 passes but
  // 2147483648 does not.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
  if (magnitude > limit) return std::nullopt;
  auto bits = static_cast<std::uint32_t>(magnitude);
  return static_cast<std::int32_t>(negative ? 0u - bits : bits);
}

}  // namespace

NumberReading readNumbersByTheRules(std::string_view text) {
  NumberReading reading;
  Reader reader{text};
  while (!reader.atEnd()) {
    while (!reader.atEnd() && isBlankByte(reader.next())) ++reader.position;
    if (reader.atEnd()) {
      // Blanks before the end yield one more number: "5 " reads as 5 and 0, while an empty text
      // yields none.
      reading.values.push_back(0);
      break;
    }
    std::optional<std::int32_t> value = valueOf(reader.token());
    if (!value) {
      reading.badToken = true;
      break;
    }
    reading.values.push_back(*value);
  }
  return reading;
}

TableReading readTableByTheRules(std::string_view text) {
  TableReading reading;
  Reader reader{text};
  while (!reader.atEnd()) {
    // Added before any token is read, so an empty line counts as a line without numbers.
    std::vector<std::int32_t>& line = reading.lines.emplace_back();
    for (;;) {
      // Only a CR ends a line; a lone LF is skipped as a blank, so "1\n2" is one line.
      while (!reader.atEnd() && reader.next() != '\r' && isBlankByte(reader.next())) {
        ++reader.position;
      }
      if (reader.atEnd() || reader.next() == '\r') break;
      std::optional<std::int32_t> value = valueOf(reader.token());
      if (!value) {
        reading.badToken = true;
        return reading;
      }
      line.push_back(*value);
    }
    if (reader.atEnd()) break;
    ++reader.position;
    if (reader.position < text.size() && reader.next() == '\n') ++reader.position;
  }
  return reading;
}
