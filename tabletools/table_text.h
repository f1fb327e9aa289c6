// The table text notation: the editable form of a table file, in which every
// value from 32 to 255 but 35 stands as its own byte.
//
// A line of table text is a run of items with nothing between them, one item
// for each value:
//   plain byte      any byte other than "#"          its own value, 0 to 255
//   escape pair     "##"                             35
//   numeric escape  "#" and zero or more digits      the digits in decimal,
//                                                    modulo 65536; 0 without
//                                                    digits
// A numeric escape has no terminator: it takes every digit that follows it.
// A line ends at CR, CR LF or a lone LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textstream/textstream.h"

// Writes the one item for the value: a numeric escape ("#" and the value in
// decimal, no sign, no leading zeros) for a value below 32 or above 255, the
// escape pair "##" for 35, otherwise the value's own byte. Values 48 to 57
// come out as plain digits; a caller that writes them after a numeric escape
// uses `TableTextLineWriter` instead.
void encodeTableValue(std::uint16_t value, TextStream& output);

// Writes the items of one line of table text so that the line reads back as
// the same values: a digit value (48 to 57) that directly follows a numeric
// escape would be read as one more digit of that escape, so it is written as a
// numeric escape of its own. After a plain byte or an escape pair a digit
// stays a plain byte. A blank (32) as the line's last item is written as the
// numeric escape "#32", so that an editor that strips blanks at line ends
// changes nothing. The line end is the caller's; use one writer per line.
class TableTextLineWriter {
 public:
  explicit TableTextLineWriter(TextStream& output) : output_(output) {}

  void write(std::uint16_t value);
  // Writes the line's last item.
  void writeLast(std::uint16_t value);

 private:
  TextStream& output_;
  bool afterNumericEscape_ = false;
};

struct TableTextItem {
  std::uint16_t value = 0;
  // The position right after the item, at most the line's length.
  std::size_t next = 0;
};

// Decodes the item that begins at `position` (counted from 0, below the
// line's length). A "#" as the last byte of the line, or followed by a byte
// that is neither "#" nor a digit, is a numeric escape of value 0; the byte
// that ends an item is never part of it.
TableTextItem decodeTableTextItem(ByteView line, std::size_t position);
