#include "converter/conversion_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "converter/conversion_state.h"
#include "converter/plain_runs.h"

namespace conversion {
namespace {

// The first byte of a soft line end, 0x8D LF; after a hyphen, the partner
// that makes the pair a formatting hyphen.
constexpr std::uint8_t softLineEnd = 0x8D;
constexpr std::uint8_t hyphenPartner = softLineEnd;
constexpr std::size_t ownHyphenEntry = 287;
// The closing strings of the codes 0 and 32, which are no attributes: a
// dot-command line's opening and closing strings.
constexpr std::size_t dotLineOpeningEntry = closingEntryBase;
constexpr std::size_t dotLineClosingEntry = closingEntryBase + attributeCodeLimit;
// An entry that nothing else writes gives a string of a rule when it begins
// with this byte.
constexpr std::uint8_t ownStringMark = 0;

// The rest of the entry after its first byte, when that byte is the mark of
// a string of the table's own; nothing otherwise.
std::optional<ByteView> ownString(const ReplacementTable& table, std::size_t k) {
  ByteView entry = table.entries[k].view();
  if (entry.empty() || entry[0] != ownStringMark) return std::nullopt;
  return entry.subspan(1);
}

bool keepsDotLines(const ReplacementTable& table) {
  return ownString(table, dotLineOpeningEntry).has_value();
}

// Consumes one LF that directly follows, as the end of a line does.
void consumeLineFeedAfter(TextStream& input) {
  if (!input.atEnd() && input.buffered()[0] == lineFeed) input.consume(1);
}

// A dot-command line, its "@" read: dropped with its line end, unless the
// table's entry 256 begins with the byte 0. Then the line is written as the
// rest of that entry, the line's bytes through their own entries (no rule
// acts inside it, and an attribute code writes nothing, since it switches
// nothing), and the rest of entry 288 where that begins with the byte 0.
// Its line end is consumed either way.
void takeDotLine(ConversionState& state) {
  std::optional<ByteView> opening = ownString(state.table, dotLineOpeningEntry);
  if (!opening) return state.input.skipLine();
  writeOut(state, *opening);
  std::uint8_t byte;
  while (state.input.readUnlessAtEnd(byte)) {
    if (byte == carriageReturn) {
      consumeLineFeedAfter(state.input);
      break;
    }
    if (!isAttributeCode(byte)) emitEntry(state, byte);
  }
  if (std::optional<ByteView> closing = ownString(state.table, dotLineClosingEntry)) {
    writeOut(state, *closing);
  }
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
[[gnu::noinline]] void handleCarriageReturn(ConversionState& state) {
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
    // A dot-command line inside the run is not counted. Where the table
    // writes it, the line breaks before it come first, in document order.
    if (byte == atSign) {
      if (keepsDotLines(state.table)) {
        emitLineBreaks(state, pendingLineEnds);
        pendingLineEnds = 0;
      }
      takeDotLine(state);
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

// An "@" at line start begins a dot-command line.
[[gnu::noinline]] void handleAtSign(ConversionState& state) {
  if (!state.atLineStart) {
    emitEntry(state, atSign);
    return;
  }
  takeDotLine(state);
  state.currentByte = carriageReturn;
}

// What the pair 0xAD 0x8D writes: TeX's discretionary hyphen "\-", unless the
// table's entry 287, which nothing else writes, begins with the byte 0; then
// the rest of that entry is written instead (nothing for plain text, a soft
// hyphen for HTML). Tables whose entry 287 is empty or begins otherwise, as
// every table made for TeX, keep "\-".
ByteView formattingHyphen(const ReplacementTable& table) {
  static constexpr std::array<std::uint8_t, 2> discretionaryHyphen{'\\', '-'};
  return ownString(table, ownHyphenEntry).value_or(discretionaryHyphen);
}

// 0xAD 0x8D is a formatting hyphen at a soft line end: it becomes "\-" and the
// byte after it (the soft line end's LF) is dropped, whatever it is, so the
// word is joined. A lone 0xAD is written through its entry, and the byte after
// it keeps its own rule.
[[gnu::noinline]] void handleHyphenByte(ConversionState& state) {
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
  writeOut(state, formattingHyphen(state.table));
}

[[gnu::always_inline]] inline void dispatch(ConversionState& state) {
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

// A document that went through Unix tools has lone LFs for its hard line
// ends, CR LF in the original, while the LF of its soft line ends follows
// 0x8D as before. Its first line end tells: read as CR LF, those LFs are
// then what they were, for every rule. A document whose first line end is a
// CR is read as it is.
void prepareInput(TextStream& input) {
  input.restoreUnixLineEnds(softLineEnd);
}

bool takeStep(ConversionState& state) {
  if (!takeNextByte(state)) return false;
  dispatch(state);
  state.atLineStart = lineEnds[state.currentByte];
  return true;
}

}  // namespace conversion

using conversion::ConversionState;

// Runs are copied in bulk only where the output collects its writes (see
// converter/plain_runs.h).
void convertDocument(TextStream& input, TextStream& output, const ReplacementTable& table) {
  conversion::prepareInput(input);
  bool collects = output.mode() == TextStream::Mode::writing && !output.writesToCharacterDevice();
  if (collects) return conversion::convertInRuns(input, output, table);
  ConversionState state{input, output, table};
  while (conversion::takeStep(state)) {
  }
}

void convertDocumentByteByByte(TextStream& input, TextStream& output,
                               const ReplacementTable& table) {
  conversion::prepareInput(input);
  ConversionState state{input, output, table};
  while (conversion::takeStep(state)) {
  }
}
