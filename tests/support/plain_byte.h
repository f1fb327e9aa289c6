// Control bytes that the engine copies through their own entry and nothing
// else: no attribute code, no line end, not the end marker and no byte of any
// other rule. Tests that need "a byte with no rule" take it from here, so that
// a new attribute code or rule moves it instead of breaking them.
#pragma once

#include <cstdint>

#include "converter/conversion_state.h"
#include "textstream/textstream.h"

constexpr bool isPlainControlByte(std::uint8_t byte) {
  return byte < 0x20 && conversion::byteRules[byte] == conversion::ByteRule::plain &&
         !conversion::lineEnds[byte] && byte != endMarker;
}

// The first such byte above 0, which a table text line count or a padding can
// use.
inline constexpr std::uint8_t plainControlByte = [] {
  for (std::uint8_t byte = 1; byte < 0x20; ++byte) {
    if (isPlainControlByte(byte)) return byte;
  }
  return std::uint8_t{0};
}();

static_assert(plainControlByte != 0, "some control byte has no rule");
