// The text-stream layer: the only way the programs reach the operating system.
//
// Streams carry 8-bit bytes unchanged, but for line ends read from a console
// (Enter, a lone LF, is read as CR LF) and from a Unix copy where the reader
// asks for it (`restoreUnixLineEnds`). On input a line ends at CR, and one LF
// directly after it belongs to the line end; on output `endLine` writes CR LF.
// The byte 0x1A (the end marker) ends any text that is read: the structural
// reading operations stop in front of it and never consume it, while
// `readByte` returns it like any other byte. Reading at the physical end of a
// stream yields the end marker too.
//
// Every operation except `openRead` and `openWrite` ends the program through
// `RunTimeError` when it fails; the trailing `where` argument names the call
// site that the report shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <span>
#include <string_view>

inline constexpr std::size_t streamBufferSize = 128;
// The system's limit on a path name (PATH_MAX): a name is used whole up to it,
// and a longer one is cut to it, which the system then refuses as too long,
// so a cut never names another file.
inline constexpr std::size_t maxNameLength = 4096;
inline constexpr std::size_t maxTokenLength = 32;
inline constexpr std::uint8_t endMarker = 0x1A;
inline constexpr std::uint8_t carriageReturn = 0x0D;
inline constexpr std::uint8_t lineFeed = 0x0A;

// Failure codes that the layer raises itself; every other code is the
// system's own error number.
inline constexpr int mediumFull = 101;
inline constexpr int streamNotOpen = 103;
inline constexpr int notOpenForReading = 104;
inline constexpr int notOpenForWriting = 105;
inline constexpr int badNumber = 106;
inline constexpr int interruptStatus = 255;

using ByteView = std::span<const std::uint8_t>;
using Where = std::source_location;

// The bytes of a text, for literals and tests.
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Blank: a control byte or the space.
constexpr bool isBlank(std::uint8_t byte) {
  return byte <= 0x20;
}

// A byte string of at most Capacity bytes that carries its length; any byte
// value, 0 included, may stand in it. Longer values are cut on purpose.
template <std::size_t Capacity>
class BoundedString {
 public:
  constexpr BoundedString() = default;
  explicit BoundedString(ByteView bytes) { assign(bytes); }

  // Stores the first Capacity bytes of `bytes`.
  void assign(ByteView bytes) {
    length_ = bytes.size() < Capacity ? bytes.size() : Capacity;
    if (length_ > 0) std::memcpy(bytes_.data(), bytes.data(), length_);
  }
  // Appends one byte; returns false (and drops it) when the string is full.
  bool append(std::uint8_t byte) {
    if (length_ == Capacity) return false;
    bytes_[length_++] = byte;
    return true;
  }
  void clear() { length_ = 0; }

  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
  ByteView view() const { return {bytes_.data(), length_}; }

 private:
  std::array<std::uint8_t, Capacity> bytes_{};
  std::size_t length_ = 0;
};

using FileName = BoundedString<maxNameLength>;

class TextStream {
 public:
  enum class Mode : std::uint8_t { closed, reading, writing };

  constexpr TextStream() = default;

  // Opens an existing file for reading only; the empty name binds the
  // process's standard input. Only the first 4096 bytes of the name are used.
  // An open stream is closed first. Returns 0, or the system's error number
  // (the stream then stays closed). Never ends the program.
  int openRead(ByteView name);

  // Creates the file, or empties an existing one, for writing; the empty name
  // binds the process's standard output. Otherwise as `openRead`.
  int openWrite(ByteView name);

  // Opens for writing as `openWrite` does, creating a missing file, but
  // leaves the bytes of an existing regular file until `emptyKeptContents`:
  // a run that ends before then leaves the file as it was. A device or a
  // pipe is opened as `openWrite` opens it.
  int openWriteKeepingContents(ByteView name);
  // Empties the regular file that `openWriteKeepingContents` left as it was,
  // as `openWrite` would have, before anything is written to the stream.
  // Does nothing for any other stream, or a second time.
  void emptyKeptContents(Where where = Where::current());

  // The next byte, consumed even when it is the end marker; the end marker,
  // without moving, at the physical end.
  std::uint8_t readByte(Where where = Where::current()) {
    if (position_ < fill_) return buffer_[position_++];
    return readByteSlow(where);
  }

  // Unless the stream is at its end (as `atEnd` says), reads the next byte
  // into `byte` (as `readByte` does) and returns true; otherwise returns
  // false and consumes nothing.
  bool readUnlessAtEnd(std::uint8_t& byte, Where where = Where::current()) {
    if (position_ < fill_) {
      byte = buffer_[position_];
      if (byte == endMarker) return false;
      ++position_;
      return true;
    }
    if (atEndSlow(where)) return false;
    byte = buffer_[position_++];
    return true;
  }

  // True at the physical end or when the next byte is the end marker.
  // Consumes nothing.
  bool atEnd(Where where = Where::current()) {
    if (position_ < fill_) return buffer_[position_] == endMarker;
    return atEndSlow(where);
  }

  // For a text that may be a Unix copy, whose line ends CR LF became a lone
  // LF: from here on the first line end that the stream delivers decides,
  // that is a CR, or an LF that follows neither a CR nor `softLineEnd` (a
  // lone LF). When it is a lone LF, it and every later lone LF are read as
  // CR LF; when it is a CR, every byte is read as it is, lone LFs included.
  // Applies to the bytes already buffered too; consumes nothing, and makes no
  // system call of its own. Once per opening: later calls change nothing.
  void restoreUnixLineEnds(std::uint8_t softLineEnd);

  // Consumes blanks other than CR (LF, TAB and space included); true when a
  // CR, the end marker or the physical end follows, which stays unread.
  bool seekLineEnd(Where where = Where::current());

  // Consumes the rest of the line, its CR and one LF directly after the CR.
  // Stops in front of the end marker.
  void skipLine(Where where = Where::current());

  // Reads the line, up to its CR or the end marker, into `part`, up to the
  // size of `part`. When the line ends within it, its line end is consumed as
  // `skipLine` does and `lineEnded` is true; otherwise the rest of the line
  // stays unread for the next call. A line of any length is thus read whole,
  // part by part. With `lineFeedEnds`, a lone LF ends the line too, as CR,
  // CR LF and a lone LF end an answer.
  struct LinePart {
    std::size_t size = 0;
    bool lineEnded = false;
  };
  LinePart readLinePart(std::span<std::uint8_t> part, bool lineFeedEnds = false,
                        Where where = Where::current());

  // An answer typed at a prompt: the bytes up to CR, LF or the end marker, at
  // most 4096 of them; then the rest of the line and its line end, which is
  // CR, CR LF or a lone LF, are consumed. Stops in front of the end marker.
  FileName readAnswer(Where where = Where::current());

  // Skips blanks, line ends included, then reads one whole-number token of at
  // most 32 bytes and leaves the byte after it unread. Accepts an optional
  // sign, then decimal digits within the signed 32-bit range, or "$" and
  // hexadecimal digits that fit in 32 bits (taken as two's complement).
  // Returns 0 at the end of the text. A token that does not convert ends the
  // program with 106.
  std::int32_t readNumber(Where where = Where::current());

  // Writes the bytes unchanged; nothing is added before or after them.
  void write(ByteView bytes, Where where = Where::current()) {
    // Bytes that leave the buffer short of full on a disk file are only
    // collected; a single byte, the usual table entry, without a copy call.
    if (pending_ + bytes.size() < collectLimit_) {
      if (bytes.size() == 1) {
        buffer_[pending_++] = bytes[0];
        return;
      }
      if (!bytes.empty()) std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
      pending_ += bytes.size();
      return;
    }
    writeSlow(bytes, where);
  }
  void writeByte(std::uint8_t byte, Where where = Where::current()) {
    write(ByteView(&byte, 1), where);
  }
  // Writes the number in decimal: a minus sign when negative, no leading
  // zeros, no plus sign, no padding.
  void writeNumber(std::int32_t value, Where where = Where::current());
  // Writes CR LF.
  void endLine(Where where = Where::current());

  // Hands over what is buffered and releases the file; the descriptors the
  // process received at start (standard input, output and error) stay open.
  // The stream is closed afterwards even when the hand-over failed (101 on a
  // full medium). A stream that is not open is failure 103.
  void close(Where where = Where::current());

  // Bulk reading, for a caller that takes many buffered bytes between two
  // operations (the conversion engine's runs of plain bytes): `buffered` is
  // the bytes buffered and not yet consumed (empty unless the stream is open
  // for reading), and `consume(n)` takes the first n of them, as n calls of
  // `readByte` would (n at most the size of `buffered`). Neither makes a
  // system call, so every read stays where the operations above make it.
  ByteView buffered() const { return ByteView(buffer_.data() + position_, fill_ - position_); }
  void consume(std::size_t count) { position_ += count; }

  Mode mode() const { return mode_; }
  // The name the stream was opened under; empty for the standard streams.
  ByteView name() const { return name_.view(); }
  // The line that reading has reached, counted from 1: one more than the line
  // ends that `skipLine`, `readLinePart`, `readAnswer` and
  // `readNumber` have consumed (`readByte` counts nothing). The diagnostic of
  // a bad number names it.
  std::uint64_t lineNumber() const { return lineEndsConsumed_ + 1; }
  // Whether a stream open for writing hands over at the end of every write
  // operation (a console, the null device: any character device).
  bool writesToCharacterDevice() const { return characterDevice_; }

 private:
  friend struct StreamAccess;
  constexpr TextStream(int descriptor, Mode mode) : descriptor_(descriptor), mode_(mode) {}

  std::uint8_t readByteSlow(Where where);
  bool atEndSlow(Where where);
  void writeSlow(ByteView bytes, Where where);
  // Makes a byte available; false at the physical end.
  bool fillBuffer(Where where);
  void deliverFromTerminal(Where where);
  void restoreLineEnds(std::size_t from);
  bool peek(std::uint8_t& byte, Where where);
  void requireReading(Where where) const;
  void requireWriting(Where where) const;
  // Ends the program with the failure code of the system error number, and a
  // diagnostic that names this stream.
  [[noreturn]] void fail(int error, Where where) const;
  // Hands the buffered bytes to the system; returns 0 or the system error
  // number (ENOSPC for a disk file that took fewer bytes than it was handed).
  int handOver();
  // Consumes a line end: CR and one LF directly after it, or (when
  // `lineFeedEnds`) a lone LF.
  void consumeLineEnd(bool lineFeedEnds, Where where);
  void bind(ByteView name, int descriptor, Mode mode, bool ownsDescriptor);
  // `emptying` is O_TRUNC or 0.
  int openForWriting(ByteView name, int emptying);

  int descriptor_ = -1;
  Mode mode_ = Mode::closed;
  FileName name_{};
  std::uint64_t lineEndsConsumed_ = 0;
  bool ownsDescriptor_ = false;
  // Writing: the target is a character device, or a regular file.
  bool characterDevice_ = false;
  bool regularFile_ = false;
  // Writing: the regular file's bytes are kept until `emptyKeptContents`.
  bool contentsKept_ = false;
  // Reading: the file is a terminal, whose Enter arrives as a lone LF and is
  // presented as CR LF.
  bool terminal_ = false;
  // Reading from a terminal: the last byte the system delivered was a CR.
  bool afterCarriageReturn_ = false;
  // Reading: how lone LFs are read (see `restoreUnixLineEnds`).
  enum class LineEnds : std::uint8_t { asDelivered, firstDecides, unixCopy, decidedAsDelivered };
  LineEnds lineEnds_ = LineEnds::asDelivered;
  std::uint8_t softLineEnd_ = 0;
  // Reading, while the first line end decides or in a Unix copy: the last
  // byte delivered before the buffered ones.
  std::uint8_t lastDelivered_ = 0;
  // Reading: bytes [position_, fill_) are buffered and not yet consumed.
  // Both stay 0 unless the stream is open for reading.
  std::size_t position_ = 0;
  std::size_t fill_ = 0;
  // Writing: bytes [0, pending_) wait to be handed over. Bytes are only
  // collected while pending_ stays below collectLimit_: 128 for a disk file,
  // 0 for a character device or a stream not open for writing, so that every
  // other case takes the full path.
  std::size_t pending_ = 0;
  std::size_t collectLimit_ = 0;
  // Room for a block read from a Unix copy whose every byte is a lone LF,
  // read as CR LF.
  std::array<std::uint8_t, 2 * streamBufferSize> buffer_{};
};

extern constinit TextStream standardInput;
extern constinit TextStream standardOutput;
