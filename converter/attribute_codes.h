// The attribute codes of a Text602 document: the bytes that switch a text
// attribute on and off. A table's entry c is the opening string of code c and
// entry 256 + c its closing string.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The eleven codes. The prepared tables make 2 bold, 4 italic, 19 underline,
// 15 wide, 16 tall, 29 big, 20 superscript and 22 subscript, and write
// nothing for 1, 3 and 14; the engine treats all eleven alike.
inline constexpr std::array<std::uint8_t, 11> attributeCodes{1,  2,  3,  4,  14, 15,
                                                             16, 19, 20, 22, 29};

// The engine keeps one open flag per code, indexed by the code, and the
// closing strings of codes 0 to 32 fill the table's last entries: a code must
// be below 32.
inline constexpr std::size_t attributeCodeLimit = 32;

static_assert(std::ranges::all_of(attributeCodes,
                                  [](std::uint8_t code) { return code < attributeCodeLimit; }),
              "every attribute code is below 32");
