// The state that the engine's main loop and its runs of plain bytes share,
// and the few steps that both take: how each byte value is handled, how an
// entry is written and how an attribute is switched. Internal to the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "converter/attribute_codes.h"
#include "converter/replacement_table.h"
#include "textstream/textstream.h"

namespace conversion {

inline constexpr std::uint8_t atSign = 0x40;
inline constexpr std::uint8_t hyphenByte = 0xAD;

// What the main loop does with each byte value: one look-up per byte.
enum class ByteRule : std::uint8_t { plain, attribute, lineEnd, atSign, hyphen };

inline constexpr std::array<ByteRule, 256> byteRules = [] {
  std::array<ByteRule, 256> rules{};
  for (std::uint8_t code : attributeCodes) rules[code] = ByteRule::attribute;
  rules[carriageReturn] = ByteRule::lineEnd;
  rules[atSign] = ByteRule::atSign;
  rules[hyphenByte] = ByteRule::hyphen;
  return rules;
}();

// The bytes after which the next byte begins a line.
inline constexpr std::array<bool, 256> lineEnds = [] {
  std::array<bool, 256> ends{};
  ends[carriageReturn] = ends[lineFeed] = true;
  return ends;
}();

inline constexpr bool isAttributeCode(std::uint8_t byte) {
  return byteRules[byte] == ByteRule::attribute;
}

// One open flag per attribute code, indexed by the code itself.
using AttributeState = std::array<bool, attributeCodeLimit>;

struct ConversionState {
  TextStream& input;
  TextStream& output;
  const ReplacementTable& table;
  AttributeState attributes{};
  // How many of the flags are set, kept by every toggle.
  int openAttributeCount = 0;
  bool atLineStart = true;
  std::uint8_t currentByte = 0;
  // A byte that a handler read but did not handle: the main loop takes it
  // next, exactly as if it had read it itself. Never the end marker.
  std::optional<std::uint8_t> handedBack{};
};

// Every entry is written from this one place, whichever path takes its byte,
// so a failing hand-over is reported at the same location.
[[gnu::always_inline]] inline void writeOut(ConversionState& state, ByteView bytes) {
  state.output.write(bytes);
}

[[gnu::always_inline]] inline void emitEntry(ConversionState& state, std::size_t k) {
  writeOut(state, state.table.entries[k].view());
}

// Switches the attribute; returns the entry that the switch writes, its
// closing string if it was open and its opening string if not.
[[gnu::always_inline]] inline std::size_t switchAttribute(ConversionState& state,
                                                          std::uint8_t code) {
  // Arithmetic rather than branches: whether an attribute is open when its
  // code comes is as good as random.
  bool& open = state.attributes[code];
  std::size_t k = code + closingEntryBase * open;
  state.openAttributeCount += 1 - 2 * open;
  open = !open;
  return k;
}

[[gnu::always_inline]] inline void toggleAttribute(ConversionState& state, std::uint8_t code) {
  emitEntry(state, switchAttribute(state, code));
}

inline bool anyAttributeOpen(const ConversionState& state) {
  return state.openAttributeCount > 0;
}

// One step of the engine's main loop: takes the next byte (the one handed
// back, if any) and handles it by its rule. False at the document's end.
bool takeStep(ConversionState& state);

}  // namespace conversion
