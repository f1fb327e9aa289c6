// The replacement table and the table file it is loaded from.
//
// A table file is lines of whole numbers; line i, counted from 1, gives
// entry i - 1. Each number gives one byte, its low 8 bits. Blanks (every byte
// up to 0x20 but CR and the end marker) separate numbers; a line ends at CR,
// and an LF alone ends nothing.
#pragma once

#include <array>
#include <cstddef>

#include "textstream/textstream.h"

inline constexpr std::size_t tableEntryCount = 289;
inline constexpr std::size_t maxEntryLength = 50;
inline constexpr std::size_t closingEntryBase = 256;

using TableEntry = BoundedString<maxEntryLength>;

// Entry b replaces the document byte b; for an attribute code c entry c is
// also its opening string and entry 256 + c its closing string.
struct ReplacementTable {
  std::array<TableEntry, tableEntryCount> entries{};
};

// Fills the table from the stream, line by line, until the stream is at its
// end (the physical end or the first end marker). An entry keeps the first 50
// bytes of its line; lines past the 289th are read, their numbers still
// checked, and dropped. A token that is not a whole number ends the program
// with 106. The stream is neither closed nor read afterwards.
void loadReplacementTable(TextStream& stream, ReplacementTable& table);
