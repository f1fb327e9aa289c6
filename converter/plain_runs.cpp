#include "converter/plain_runs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace conversion {
namespace {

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

// What a run copies for each byte value: its piece, and the piece's length,
// or for a byte without a piece a length that stops the run.
struct PlainPieces {
  std::array<std::array<std::uint8_t, pieceWidth>, 256> words{};
  std::array<std::size_t, 256> lengths{};
};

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
// `bytes` (at most one block of them) and the entries of the attribute
// switches among them and of the CRs while no attribute is open, and stops at
// the first other byte that has no piece.
// Returns how many bytes it took, and in `staged` how many bytes of the stage
// count.
std::size_t stageRun(ConversionState& state, const PlainPieces& pieces, ByteView bytes,
                     Stage& stage, std::size_t& staged) {
  std::size_t count = bytes.size();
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

// Takes runs while the document has them; false at its end.
bool copyRuns(ConversionState& state, const PlainPieces& pieces) {
  for (;;) {
    if (state.input.atEnd()) return false;
    // A stage takes one block; the buffer of a Unix copy may hold two.
    ByteView bytes = state.input.buffered();
    if (bytes.size() > streamBufferSize) bytes = bytes.first(streamBufferSize);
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

}  // namespace

void convertInRuns(TextStream& input, TextStream& output, const ReplacementTable& table) {
  // The state and the pieces are locals of this frame, which the runs reach
  // without a pointer: it saves an instruction or two in every group.
  ConversionState state{input, output, table};
  const PlainPieces pieces = makePlainPieces(table);
  for (;;) {
    if (!state.handedBack && !copyRuns(state, pieces)) return;
    if (!takeStep(state)) return;
  }
}

}  // namespace conversion
