#include "tabletools/table_text.h"

namespace {

constexpr std::uint8_t escapeByte = '#';
constexpr std::uint8_t blank = ' ';

bool isDigit(std::uint16_t value) {
  return value >= '0' && value <= '9';
}

// CR, LF and the end marker cannot stand as plain bytes in a line, so the
// whole control range is escaped, and so is everything that is no byte at all.
bool needsNumericEscape(std::uint16_t value) {
  return value < 32 || value > 255;
}

void writeNumericEscape(std::uint16_t value, TextStream& output) {
  output.writeByte(escapeByte);
  output.writeNumber(value);
}

}  // namespace

void encodeTableValue(std::uint16_t value, TextStream& output) {
  if (needsNumericEscape(value)) {
    writeNumericEscape(value, output);
    return;
  }
  if (value == escapeByte) {
    output.write(asBytes("##"));
    return;
  }
  output.writeByte(static_cast<std::uint8_t>(value));
}

void TableTextLineWriter::writeLast(std::uint16_t value) {
  if (value == blank) return writeNumericEscape(value, output_);
  write(value);
}

void TableTextLineWriter::write(std::uint16_t value) {
  // A digit right after a numeric escape would read back as one more digit of
  // it, so it is written as an escape of its own.
  bool digitAfterEscape = afterNumericEscape_ && isDigit(value);
  if (digitAfterEscape) {
    writeNumericEscape(value, output_);
  } else {
    encodeTableValue(value, output_);
  }
  afterNumericEscape_ = digitAfterEscape || needsNumericEscape(value);
}

TableTextItem decodeTableTextItem(ByteView line, std::size_t position) {
  if (line[position] != escapeByte) return {line[position], position + 1};
  ++position;
  if (position < line.size() && line[position] == escapeByte) return {escapeByte, position + 1};
  // Reduced at every step, so a run of digits of any length gives its number
  // modulo 65536.
  std::uint16_t value = 0;
  for (; position < line.size() && isDigit(line[position]); ++position) {
    value = static_cast<std::uint16_t>(value * 10 + (line[position] - '0'));
  }
  return {value, position};
}
