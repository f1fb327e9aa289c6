#include "converter/conversion_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

constexpr std::array<std::uint8_t, 11> attributeCodes{1, 2, 3, 4, 14, 15, 16, 19, 20, 22, 29};
constexpr std::uint8_t atSign = 0x40;
constexpr std::uint8_t hyphenByte = 0xAD;
constexpr std::uint8_t hyphenPartner = 0x8D;
constexpr std::size_t ownHyphenEntry = 287;
// The closing strings of the codes 0 and 32, which are no attributes: a
// dot-command line's opening and closing strings.
constexpr std::size_t dotLineOpeningEntry = closingEntryBase;
constexpr std::size_t dotLineClosingEntry = closingEntryBase + 32;
// An entry that nothing else writes gives a string of a rule when it begins
// with this byte.
constexpr std::uint8_t ownStringMark = 0;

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

bool anyAttributeOpen(const ConversionState& state) {
  return state.openAttributeCount > 0;
}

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

// Runs of plain bytes.
//
// Most bytes of a document are plain: they have no rule of their own and
// their entry is short. While the input buffer holds such bytes, a run copies
// their entries into a stage and writes the stage at once, instead of taking
// each byte through the main loop with its end test, hand-over test and call.
// An attribute switch only writes, so a run goes on across it, through the
// same switchAttribute as the main loop's; and so does a CR while no
// attribute is open, which then only writes its entry. What a run assumes,
// and why that is safe:
// - A plain byte does nothing but write its entry, and the line start after
//   it, after a switch or after a CR depends on that byte alone: a run leaves
//   `currentByte` and `atLineStart` as the main loop would after its last
//   byte. No handed-back byte waits while a run goes.
// - The buffered bytes are those that readByte would yield, and taking them
//   makes no system call. The end marker counts as no plain byte, so a run
//   stops in front of it as readUnlessAtEnd does; and a run begins with
//   atEnd, which refills an empty buffer with the very read that the main
//   loop would make there.
// - On a disk file, write hands the buffer over each time 128 bytes gather,
//   however the bytes are split among the calls: one write of the stage makes
//   the hand-overs that the writes of its entries would. A character device
//   hands over at every write, so there every byte takes the main loop.
// - The stage is written before either stream is used again.

// A plain byte's entry of up to 7 bytes, kept in a word of 8: a run copies the
// whole word and then counts only the entry's length.
constexpr std::size_t pieceWidth = 8;
// Bytes are taken a group at a time.
constexpr std::size_t groupSize = 8;
// The length given to a byte that has no piece (one with a rule, the end
// marker, or one whose entry is longer than a piece): more than a whole group
// of real pieces adds up to, so one test per group finds it.
constexpr std::size_t noPiece = groupSize * (pieceWidth - 1) + 1;
// Entries up to this long are copied as one whole block.
constexpr std::size_t blockSize = 16;

struct PlainPieces {
  std::array<std::array<std::uint8_t, pieceWidth>, 256> words{};
  std::array<std::size_t, 256> lengths{};
};

PlainPieces makePlainPieces(const ReplacementTable& table) {
  PlainPieces pieces;
  for (std::size_t byte = 0; byte < pieces.lengths.size(); ++byte) {
    ByteView entry = table.entries[byte].view();
    bool plain = byteRules[byte] == ByteRule::plain && byte != endMarker;
    if (!plain || entry.size() >= pieceWidth) {
      pieces.lengths[byte] = noPiece;
      continue;
    }
    pieces.lengths[byte] = entry.size();
    std::copy(entry.begin(), entry.end(), pieces.words[byte].begin());
  }
  return pieces;
}

// Room for what a whole input buffer may stage: an entry of 50 bytes for
// every byte, and past the last a group of pieces that reach furthest, or a
// whole block.
using Stage = std::array<std::uint8_t, streamBufferSize * maxEntryLength + groupSize * noPiece>;

// Copies an entry into the stage at `at`; returns its length.
std::size_t stageEntry(const TableEntry& entry, Stage& stage, std::size_t at) {
  static_assert(blockSize <= maxEntryLength, "a block is read from within the entry");
  ByteView bytes = entry.view();
  // Almost every entry takes the copy of fixed length, which has no branch.
  if (bytes.size() <= blockSize) {
    std::memcpy(stage.data() + at, bytes.data(), blockSize);
  } else {
    std::memcpy(stage.data() + at, bytes.data(), bytes.size());
  }
  return bytes.size();
}

// How many bytes of a group come before its first byte without a piece, and
// the length of their pieces, for a group that has such a byte: counted
// without a branch, since where that byte stands is as good as random. The
// lengths of the group are packed one to a byte, a piece's length under bit
// 5 and `noPiece` with it, and summed by one multiplication; no sum before
// the first byte without a piece outgrows its byte.
struct LeadingPieces {
  std::size_t count;
  std::size_t length;
};

LeadingPieces countLeadingPieces(const PlainPieces& pieces, const std::uint8_t* group) {
  static_assert(pieceWidth <= 32 && noPiece >= 32 && noPiece < 64, "bit 5 marks no piece");
  static_assert(groupSize == 8, "a group's lengths fill a word of 8 bytes");
  std::uint64_t lengths = 0;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < groupSize; ++k) {
    lengths |= static_cast<std::uint64_t>(pieces.lengths[group[k]]) << (8 * k);
  }
  std::uint64_t withoutPiece = lengths & 0x2020202020202020u;
  std::size_t count = static_cast<std::size_t>(std::countr_zero(withoutPiece)) / 8;
  std::uint64_t sumsBefore = (lengths * 0x0101010101010101u) << 8;
  return {count, static_cast<std::size_t>((sumsBefore >> (8 * count)) & 0xFF)};
}

// Copies into the stage the pieces of the plain bytes at the start of
// `bytes` (at most one buffer of them) and the entries of the attribute
// switches among them and of the CRs while no attribute is open, and stops at
// the first other byte that has no piece.
// Returns how many bytes it took, and in `staged` how many bytes of the stage
// count.
std::size_t stageRun(ConversionState& state, const PlainPieces& pieces, ByteView bytes,
                     Stage& stage, std::size_t& staged) {
  std::size_t count = bytes.size() < streamBufferSize ? bytes.size() : streamBufferSize;
  std::size_t at = 0;
  std::size_t taken = 0;
  for (;;) {
    // Within a group every piece is copied before the group is checked.
    while (taken + groupSize <= count) {
      std::size_t groupAt = at;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < groupSize; ++k) {
        std::uint8_t byte = bytes[taken + k];
        std::memcpy(stage.data() + groupAt, pieces.words[byte].data(), pieceWidth);
        groupAt += pieces.lengths[byte];
      }
      if (groupAt - at >= noPiece) break;
      at = groupAt;
      taken += groupSize;
    }
    // A group with a byte without a piece: its pieces before that byte.
    if (taken + groupSize <= count) {
      LeadingPieces leading = countLeadingPieces(pieces, bytes.data() + taken);
      taken += leading.count;
      at += leading.length;
    }
    // Short of a group, one byte at a time, up to the first without a piece.
    for (; taken < count && pieces.lengths[bytes[taken]] != noPiece; ++taken) {
      std::memcpy(stage.data() + at, pieces.words[bytes[taken]].data(), pieceWidth);
      at += pieces.lengths[bytes[taken]];
    }
    if (taken == count) break;
    std::uint8_t byte = bytes[taken];
    if (isAttributeCode(byte)) {
      at += stageEntry(state.table.entries[switchAttribute(state, byte)], stage, at);
    } else if (byte == carriageReturn && !anyAttributeOpen(state)) {
      at += stageEntry(state.table.entries[byte], stage, at);
    } else {
      break;
    }
    ++taken;
  }
  staged = at;
  return taken;
}

// Takes runs while the document has them; false at its end.
bool copyRuns(ConversionState& state, const PlainPieces& pieces) {
  for (;;) {
    if (state.input.atEnd()) return false;
    ByteView bytes = state.input.buffered();
    Stage stage;
    std::size_t staged = 0;
    std::size_t taken = stageRun(state, pieces, bytes, stage, staged);
    if (taken == 0) return true;
    state.currentByte = bytes[taken - 1];
    state.atLineStart = lineEnds[state.currentByte];
    state.input.consume(taken);
    writeOut(state, ByteView(stage.data(), staged));
    if (taken < bytes.size()) return true;
  }
}

// The main loop; with `pieces`, runs are copied in bulk.
void convert(ConversionState& state, const PlainPieces* pieces) {
  for (;;) {
    if (pieces != nullptr && !state.handedBack && !copyRuns(state, *pieces)) return;
    if (!takeNextByte(state)) return;
    dispatch(state);
    state.atLineStart = lineEnds[state.currentByte];
  }
}

}  // namespace

void convertDocument(TextStream& input, TextStream& output, const ReplacementTable& table) {
  ConversionState state{input, output, table};
  bool collects = output.mode() == TextStream::Mode::writing && !output.writesToCharacterDevice();
  if (!collects) return convert(state, nullptr);
  const PlainPieces pieces = makePlainPieces(table);
  convert(state, &pieces);
}

void convertDocumentByteByByte(TextStream& input, TextStream& output,
                               const ReplacementTable& table) {
  ConversionState state{input, output, table};
  convert(state, nullptr);
}
