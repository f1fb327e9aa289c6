#include "textstream/textstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "textstream/layer.h"
#include "textstream/program.h"

namespace {

using layer::systemCall;
using layer::SystemName;

// Added to every open by name. A console named as a file is only read or
// written: it must not become the controlling terminal of a program that has
// none, or the end of that terminal would hang the program up.
constexpr int nameOpenFlags = O_NOCTTY | O_CLOEXEC;

}  // namespace

void StreamAccess::learnTarget(TextStream& stream) {
  if (stream.mode_ == TextStream::Mode::writing) {
    struct stat status;
    bool known = ::fstat(stream.descriptor_, &status) == 0;
    stream.characterDevice_ = known && S_ISCHR(status.st_mode);
    stream.regularFile_ = known && S_ISREG(status.st_mode);
    stream.collectLimit_ = stream.characterDevice_ ? 0 : streamBufferSize;
  }
  if (stream.mode_ == TextStream::Mode::reading) stream.terminal_ = ::isatty(stream.descriptor_);
}

int StreamAccess::closeQuietly(TextStream& stream) {
  if (stream.mode_ == TextStream::Mode::closed) return 0;
  int error = stream.mode_ == TextStream::Mode::writing ? stream.handOver() : 0;
  if (stream.ownsDescriptor_ && ::close(stream.descriptor_) != 0 && error == 0 && errno != EINTR) {
    error = errno;
  }
  stream.mode_ = TextStream::Mode::closed;
  stream.descriptor_ = -1;
  stream.position_ = stream.fill_ = stream.pending_ = stream.collectLimit_ = 0;
  return error;
}

constinit TextStream standardInput = StreamAccess::make(0, TextStream::Mode::reading);
constinit TextStream standardOutput = StreamAccess::make(1, TextStream::Mode::writing);

void TextStream::bind(ByteView name, int descriptor, Mode mode, bool ownsDescriptor) {
  name_.assign(name);
  lineEndsConsumed_ = 0;
  descriptor_ = descriptor;
  mode_ = mode;
  ownsDescriptor_ = ownsDescriptor;
  position_ = fill_ = pending_ = collectLimit_ = 0;
  afterCarriageReturn_ = false;
  lineEnds_ = LineEnds::asDelivered;
  lastDelivered_ = 0;
  characterDevice_ = false;
  regularFile_ = false;
  contentsKept_ = false;
  terminal_ = false;
  StreamAccess::learnTarget(*this);
}

int TextStream::openRead(ByteView name) {
  if (mode_ != Mode::closed) close();
  if (name.empty()) {
    bind(name, 0, Mode::reading, false);
    return 0;
  }
  SystemName path(name);
  int descriptor = systemCall([&] { return ::open(path.text, O_RDONLY | nameOpenFlags); });
  if (descriptor < 0) return errno;
  // A folder is no file to read: it fails to open, as it would to a reader
  // that expects a file.
  struct stat status;
  if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(descriptor);
    return EISDIR;
  }
  bind(name, descriptor, Mode::reading, true);
  return 0;
}

int TextStream::openWrite(ByteView name) {
  return openForWriting(name, O_TRUNC);
}

int TextStream::openWriteKeepingContents(ByteView name) {
  int error = openForWriting(name, 0);
  contentsKept_ = error == 0 && ownsDescriptor_ && regularFile_;
  return error;
}

int TextStream::openForWriting(ByteView name, int emptying) {
  if (mode_ != Mode::closed) close();
  if (name.empty()) {
    bind(name, 1, Mode::writing, false);
    return 0;
  }
  SystemName path(name);
  int descriptor = systemCall(
      [&] { return ::open(path.text, O_WRONLY | O_CREAT | emptying | nameOpenFlags, 0666); });
  if (descriptor < 0) return errno;
  bind(name, descriptor, Mode::writing, true);
  return 0;
}

void TextStream::emptyKeptContents(Where where) {
  if (!contentsKept_) return;
  contentsKept_ = false;
  if (systemCall([&] { return ::ftruncate(descriptor_, 0); }) != 0) fail(errno, where);
}

void TextStream::requireReading(Where where) const {
  if (mode_ != Mode::reading) RunTimeError(notOpenForReading, where);
}

void TextStream::requireWriting(Where where) const {
  if (mode_ != Mode::writing) RunTimeError(notOpenForWriting, where);
}

void TextStream::fail(int error, Where where) const {
  layer::failStream(name_.view(), mode_ == Mode::reading, error, where);
}

bool TextStream::fillBuffer(Where where) {
  position_ = fill_ = 0;
  if (terminal_) {
    deliverFromTerminal(where);
  } else {
    // Ask for at most 128 bytes: two streams may share standard input, and
    // whatever one of them reads ahead the other never sees.
    ssize_t got = systemCall([&] { return ::read(descriptor_, buffer_.data(), streamBufferSize); });
    if (got < 0) fail(errno, where);
    fill_ = static_cast<std::size_t>(got);
  }
  if (lineEnds_ == LineEnds::firstDecides || lineEnds_ == LineEnds::unixCopy) restoreLineEnds(0);
  return fill_ > 0;
}

void TextStream::deliverFromTerminal(Where where) {
  // A terminal delivers Enter as a lone LF; it is presented as CR LF, the
  // line end that the readers expect. Half a block read leaves room for it.
  std::array<std::uint8_t, streamBufferSize / 2> delivered;
  ssize_t got = systemCall([&] { return ::read(descriptor_, delivered.data(), delivered.size()); });
  if (got < 0) fail(errno, where);
  for (ssize_t i = 0; i < got; ++i) {
    std::uint8_t byte = delivered[static_cast<std::size_t>(i)];
    if (byte == lineFeed && !afterCarriageReturn_) buffer_[fill_++] = carriageReturn;
    buffer_[fill_++] = byte;
    afterCarriageReturn_ = byte == carriageReturn;
  }
}

void TextStream::restoreUnixLineEnds(std::uint8_t softLineEnd) {
  if (lineEnds_ != LineEnds::asDelivered) return;
  lineEnds_ = LineEnds::firstDecides;
  softLineEnd_ = softLineEnd;
  lastDelivered_ = position_ > 0 ? buffer_[position_ - 1] : 0;
  restoreLineEnds(position_);
}

// The bytes [from, fill_) are as delivered, at most one block of them; each
// lone LF among them becomes CR LF in a Unix copy, until a CR shows that the
// stream is none. The bytes between two LFs are moved as one piece.
void TextStream::restoreLineEnds(std::size_t from) {
  std::array<std::uint8_t, streamBufferSize> delivered;
  std::size_t count = fill_ - from;
  std::memcpy(delivered.data(), buffer_.data() + from, count);
  fill_ = from;
  for (std::size_t at = 0; at < count;) {
    const std::uint8_t* piece = delivered.data() + at;
    const void* found = std::memchr(piece, lineFeed, count - at);
    std::size_t end = found ? static_cast<const std::uint8_t*>(found) - delivered.data() : count;
    if (lineEnds_ == LineEnds::firstDecides && std::memchr(piece, carriageReturn, end - at)) {
      lineEnds_ = LineEnds::decidedAsDelivered;
      end = count;
    }
    std::memcpy(buffer_.data() + fill_, piece, end - at);
    fill_ += end - at;
    if (end == count) break;
    std::uint8_t before = end > 0 ? delivered[end - 1] : lastDelivered_;
    if (lineEnds_ != LineEnds::decidedAsDelivered && before != carriageReturn &&
        before != softLineEnd_) {
      lineEnds_ = LineEnds::unixCopy;
      buffer_[fill_++] = carriageReturn;
    }
    buffer_[fill_++] = lineFeed;
    at = end + 1;
  }
  if (count > 0) lastDelivered_ = delivered[count - 1];
}

// The physical end is not remembered: every call at the end asks the system
// again, so on a console the user can still type more.
bool TextStream::peek(std::uint8_t& byte, Where where) {
  if (position_ == fill_ && !fillBuffer(where)) return false;
  byte = buffer_[position_];
  return true;
}

std::uint8_t TextStream::readByteSlow(Where where) {
  requireReading(where);
  std::uint8_t byte;
  if (!peek(byte, where)) return endMarker;
  ++position_;
  return byte;
}

bool TextStream::atEndSlow(Where where) {
  requireReading(where);
  std::uint8_t byte;
  return !peek(byte, where) || byte == endMarker;
}

bool TextStream::seekLineEnd(Where where) {
  requireReading(where);
  std::uint8_t byte;
  while (peek(byte, where)) {
    if (byte == endMarker || byte == carriageReturn) return true;
    if (!isBlank(byte)) return false;
    ++position_;
  }
  return true;
}

void TextStream::consumeLineEnd(bool lineFeedEnds, Where where) {
  std::uint8_t byte;
  if (!peek(byte, where)) return;
  if (byte == lineFeed && lineFeedEnds) {
    ++position_;
    ++lineEndsConsumed_;
    return;
  }
  if (byte != carriageReturn) return;
  ++position_;
  ++lineEndsConsumed_;
  if (peek(byte, where) && byte == lineFeed) ++position_;
}

void TextStream::skipLine(Where where) {
  requireReading(where);
  std::uint8_t byte;
  while (peek(byte, where) && byte != endMarker && byte != carriageReturn) ++position_;
  consumeLineEnd(false, where);
}

TextStream::LinePart TextStream::readLinePart(std::span<std::uint8_t> part, bool lineFeedEnds,
                                              Where where) {
  requireReading(where);
  LinePart result;
  std::uint8_t byte;
  for (;;) {
    if (!peek(byte, where) || byte == endMarker || byte == carriageReturn) break;
    if (byte == lineFeed && lineFeedEnds) break;
    if (result.size == part.size()) return result;
    part[result.size++] = byte;
    ++position_;
  }
  consumeLineEnd(lineFeedEnds, where);
  result.lineEnded = true;
  return result;
}

FileName TextStream::readAnswer(Where where) {
  requireReading(where);
  FileName answer;
  std::uint8_t byte;
  while (peek(byte, where) && byte != endMarker && byte != carriageReturn && byte != lineFeed) {
    answer.append(byte);
    ++position_;
  }
  consumeLineEnd(true, where);
  return answer;
}

namespace {

int digitValue(std::uint8_t byte, unsigned base) {
  int value = -1;
  if (byte >= '0' && byte <= '9') value = byte - '0';
  if (base == 16 && byte >= 'A' && byte <= 'F') value = byte - 'A' + 10;
  if (base == 16 && byte >= 'a' && byte <= 'f') value = byte - 'a' + 10;
  return value;
}

// Converts a whole-number token; false when it is none of the accepted forms.
bool convertToken(const BoundedString<maxTokenLength>& token, std::int32_t& value) {
  std::size_t index = 0;
  bool negative = false;
  if (token[0] == '+' || token[0] == '-') {
    negative = token[0] == '-';
    ++index;
  }
  unsigned base = 10;
  if (index < token.size() && token[index] == '$') {
    base = 16;
    ++index;
  }
  if (index == token.size()) return false;
  // Decimal: the magnitude may reach 2^31 for a negative number. Hexadecimal:
  // any 32-bit pattern. Checked after every digit, so nothing overflows.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
  std::uint64_t magnitude = 0;
  for (; index < token.size(); ++index) {
    int digit = digitValue(token[index], base);
    if (digit < 0) return false;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
    if (magnitude > limit) return false;
  }
  std::uint32_t pattern = static_cast<std::uint32_t>(magnitude);
  if (negative) pattern = 0u - pattern;
  value = static_cast<std::int32_t>(pattern);
  return true;
}

}  // namespace

std::int32_t TextStream::readNumber(Where where) {
  requireReading(where);
  std::uint8_t byte;
  for (;;) {
    if (!peek(byte, where) || byte == endMarker) return 0;
    if (!isBlank(byte)) break;
    if (byte == carriageReturn) ++lineEndsConsumed_;
    ++position_;
  }
  // A token is at most 32 bytes long; a longer run of such bytes is left for
  // the next call, which reads it as a token of its own.
  BoundedString<maxTokenLength> token;
  while (token.size() < maxTokenLength && peek(byte, where) && !isBlank(byte)) {
    token.append(byte);
    ++position_;
  }
  std::int32_t value = 0;
  if (convertToken(token, value)) return value;
  layer::failNumber(name_.view(), lineNumber(), token.view(), where);
}

int TextStream::handOver() {
  if (pending_ == 0) return 0;
  std::size_t handed = pending_;
  pending_ = 0;
  ssize_t taken = systemCall([&] { return ::write(descriptor_, buffer_.data(), handed); });
  if (taken < 0) return errno;
  if (!characterDevice_ && static_cast<std::size_t>(taken) < handed) return ENOSPC;
  return 0;
}

void TextStream::writeSlow(ByteView bytes, Where where) {
  requireWriting(where);
  while (!bytes.empty()) {
    std::size_t room = streamBufferSize - pending_;
    std::size_t count = bytes.size() < room ? bytes.size() : room;
    std::memcpy(buffer_.data() + pending_, bytes.data(), count);
    pending_ += count;
    bytes = bytes.subspan(count);
    // A full buffer is handed over at once, not when the next byte arrives.
    if (pending_ == streamBufferSize) {
      if (int error = handOver()) fail(error, where);
    }
  }
  // A console shows every write before the program goes on, so a prompt is
  // on the screen before the answer is read.
  if (characterDevice_) {
    if (int error = handOver()) fail(error, where);
  }
}

void TextStream::writeNumber(std::int32_t value, Where where) {
  std::array<std::uint8_t, 11> digits;
  std::size_t start = digits.size();
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : value;
  do {
    digits[--start] = static_cast<std::uint8_t>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--start] = '-';
  write(ByteView(digits).subspan(start), where);
}

void TextStream::endLine(Where where) {
  static constexpr std::array<std::uint8_t, 2> lineEnd{carriageReturn, lineFeed};
  write(lineEnd, where);
}

void TextStream::close(Where where) {
  if (mode_ == Mode::closed) RunTimeError(streamNotOpen, where);
  // Closing forgets the mode that the diagnostic tells; the name stays.
  bool reading = mode_ == Mode::reading;
  if (int error = StreamAccess::closeQuietly(*this))
    layer::failStream(name_.view(), reading, error, where);
}
