#include "converter/conversion_engine.h"

#include <optional>

namespace {

constexpr std::uint8_t atSign = 0x40;
constexpr std::uint8_t hyphenByte = 0xAD;
constexpr std::uint8_t hyphenPartner = 0x8D;

// What the main loop does with each byte value: one look-up per byte.
enum class ByteRule : std::uint8_t { plain, attribute, lineEnd, atSign, hyphen };

constexpr std::array<ByteRule, 256> byteRules = [] {
  std::array<ByteRule, 256> rules{};
  for (std::uint8_t code : attributeCodes) rules[code] = ByteRule::attribute;
  rules[carriageReturn] = ByteRule::lineEnd;
  rules[atSign] = ByteRule::atSign;
  rules[hyphenByte] = ByteRule::hyphen;
  return rules;
}();

// The bytes after which the next byte begins a line.
constexpr std::array<bool, 256> lineEnds = [] {
  std::array<bool, 256> ends{};
  ends[carriageReturn] = ends[lineFeed] = true;
  return ends;
}();

constexpr bool isAttributeCode(std::uint8_t byte) {
  return byteRules[byte] == ByteRule::attribute;
}

// One open flag per attribute code, indexed by the code itself.
using AttributeState = std::array<bool, 32>;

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

[[gnu::always_inline]] inline void emitEntry(ConversionState& state, std::size_t k) {
  const TableEntry& entry = state.table.entries[k];
  state.output.write(entry.view());
}

void toggleAttribute(ConversionState& state, std::uint8_t code) {
  bool& open = state.attributes[code];
  emitEntry(state, open ? closingEntryBase + code : code);
  state.openAttributeCount += open ? -1 : 1;
  open = !open;
}

bool anyAttributeOpen(const ConversionState& state) {
  return state.openAttributeCount > 0;
}

// The count is as wide as the document is long: every line break is written.
void emitLineBreaks(ConversionState& state, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    emitEntry(state, carriageReturn);
    emitEntry(state, lineFeed);
  }
}

// A CR while an attribute is open gathers the line ends that follow, so that
// an attribute switch right after them is written in front of them: a switch
// then never stands alone at the start of a new paragraph.
//
// `currentByte` stays the CR throughout: the main loop takes the line start
// from it, so the byte after the run, whether a handed-back byte or the one
// after a moved switch, begins a line.
void handleCarriageReturn(ConversionState& state) {
  if (!anyAttributeOpen(state)) return emitEntry(state, carriageReturn);
  std::uint64_t pendingLineEnds = 1;
  for (;;) {
    std::uint8_t byte;
    // The end of the document ends the run, and then the document.
    if (!state.input.readUnlessAtEnd(byte)) return emitLineBreaks(state, pendingLineEnds);
    if (byte == lineFeed) continue;
    if (byte == carriageReturn) {
      ++pendingLineEnds;
      continue;
    }
    // A dot-command line inside the run is dropped and not counted.
    if (byte == atSign) {
      state.input.skipLine();
      continue;
    }
    if (isAttributeCode(byte)) {
      toggleAttribute(state, byte);
      return emitLineBreaks(state, pendingLineEnds);
    }
    // Any other byte ends the run and keeps its own rule, after the breaks.
    emitLineBreaks(state, pendingLineEnds);
    state.handedBack = byte;
    return;
  }
}

// An "@" at line start begins a dot-command line, dropped with its line end.
void handleAtSign(ConversionState& state) {
  if (!state.atLineStart) {
    emitEntry(state, atSign);
    return;
  }
  state.input.skipLine();
  state.currentByte = carriageReturn;
}

// 0xAD 0x8D is a formatting hyphen at a soft line end: it becomes "\-" and the
// byte after it (the soft line end's LF) is dropped, whatever it is, so the
// word is joined. A lone 0xAD is written through its entry, and the byte after
// it keeps its own rule.
void handleHyphenByte(ConversionState& state) {
  std::uint8_t next;
  if (!state.input.readUnlessAtEnd(next)) return emitEntry(state, hyphenByte);
  if (next != hyphenPartner) {
    emitEntry(state, hyphenByte);
    state.handedBack = next;
    return;
  }
  // At the physical end this yields the end marker, which then ends the
  // document; an end marker in the data is dropped like any other byte.
  state.currentByte = state.input.readByte();
  static constexpr std::array<std::uint8_t, 2> discretionaryHyphen{'\\', '-'};
  state.output.write(discretionaryHyphen);
}

void dispatch(ConversionState& state) {
  std::uint8_t byte = state.currentByte;
  ByteRule rule = byteRules[byte];
  // Most bytes are plain: tested first, ahead of the jump of the switch.
  if (rule == ByteRule::plain) [[likely]]
    return emitEntry(state, byte);
  switch (rule) {
    case ByteRule::plain:
      return emitEntry(state, byte);
    case ByteRule::attribute:
      return toggleAttribute(state, byte);
    case ByteRule::lineEnd:
      return handleCarriageReturn(state);
    case ByteRule::atSign:
      return handleAtSign(state);
    case ByteRule::hyphen:
      return handleHyphenByte(state);
  }
}

// The next byte for the main loop: the one a handler handed back, or the next
// one of the document unless it is at its end.
bool takeNextByte(ConversionState& state) {
  if (!state.handedBack) return state.input.readUnlessAtEnd(state.currentByte);
  state.currentByte = *state.handedBack;
  state.handedBack.reset();
  return true;
}

}  // namespace

void convertDocument(TextStream& input, TextStream& output, const ReplacementTable& table) {
  ConversionState state{input, output, table};
  while (takeNextByte(state)) {
    dispatch(state);
    state.atLineStart = lineEnds[state.currentByte];
  }
}
