// How a table file reads, written down a second time from the documented
// rules rather than from the code, so that a harness can hold the code to
// them: blanks are the bytes up to 0x20; the end marker 0x1A (or the physical
// end) ends the text; a token is a run of at most 32 bytes that are not
// blanks, and a longer run is read as several tokens; a token is an optional
// sign, then decimal digits within the signed 32-bit range or "$" and
// hexadecimal digits that fit in 32 bits, taken as two's complement.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// What successive readNumber calls give while the stream is not at its end:
// the values up to the first token that is no whole number, and whether
// there was one (the call that meets it ends the program with 106). A run of
// blanks before the end gives one last 0.
struct NumberReading {
  std::vector<std::int32_t> values;
  bool badToken = false;
};
NumberReading readNumbersByTheRules(std::string_view text);

// The numbers of a table file, line by line: a line ends at CR, with one LF
// directly after it; the other blanks, LF included, separate numbers. The
// reading stops at the first token that is no whole number; the line that
// holds it is the last and has the values in front of it.
struct TableReading {
  std::vector<std::vector<std::int32_t>> lines;
  bool badToken = false;
};
TableReading readTableByTheRules(std::string_view text);
