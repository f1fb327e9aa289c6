#include "textstream/textstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"
#include "textstream/file_identity.h"
#include "textstream/program.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// The end marker and the zero byte, which a literal cannot end with safely.
const std::string marker(1, static_cast<char>(endMarker));
const std::string zero(1, '\0');

std::string text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Bytes without structure (no CR, LF, blank or end marker), so that only the
// count matters to the layer.
std::string pattern(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

void appendToFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The report line that RunTimeError writes for the code raised at `where`.
std::string reportLine(int code, Where where) {
  char line[64];
  std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.\r\n", code,
                static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()));
  return line;
}

// The same line as a death-test pattern (the dot escaped, the line end left
// out).
std::string reportPattern(int code, Where where) {
  std::string line = reportLine(code, where);
  return line.substr(0, line.size() - 3) + "\\.";
}

// A report of the code raised anywhere.
std::string anyReportPattern(int code) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", code);
  return "Runtime error "s + digits + " at [0-9A-F]{4}:[0-9A-F]{4}\\.";
}

// The report goes to the process's standard output; death tests match
// standard error.
void reportToStandardError() {
  ::dup2(2, 1);
}

void startTestProgram() {
  static char name[] = "textstream_tests";
  static char* arguments[] = {name, nullptr};
  startProgram(1, arguments);
}

// From now on the system writes no file beyond `bytes`: a write that reaches
// the limit takes only what fits, one that starts there fails.
void limitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

void openForReading(TextStream& stream, const std::string& path) {
  ASSERT_EQ(stream.openRead(asBytes(path)), 0) << path;
}

// --- Reading ---------------------------------------------------------------

TEST(ReadByte, ReturnsTheEndMarkerLikeAnyByteAndAsksAgainAtThePhysicalEnd) {
  FixtureFile file("a" + marker + "b");
  TextStream stream;
  openForReading(stream, file.path());
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(stream.readByte(), 'a');
  EXPECT_TRUE(stream.atEnd());
  EXPECT_EQ(stream.readByte(), endMarker);
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(stream.readByte(), 'b');
  // The physical end: the end marker, without moving, as often as asked.
  EXPECT_TRUE(stream.atEnd());
  EXPECT_EQ(stream.readByte(), endMarker);
  EXPECT_EQ(stream.readByte(), endMarker);
  // The end is not remembered: bytes that arrive later are read.
  appendToFile(file.path(), "c\n");
  EXPECT_FALSE(stream.atEnd());
  EXPECT_EQ(stream.readByte(), 'c');
  EXPECT_EQ(stream.readByte(), '\n');
  EXPECT_TRUE(stream.atEnd());
  stream.close();
}

TEST(ReadUnlessAtEnd, StopsInFrontOfTheEndMarkerAndAtThePhysicalEndAcrossBlocks) {
  // 127 bytes, then the end marker as the last byte of the first read block,
  // then b, then the physical end, which is asked for again.
  FixtureFile file(std::string(127, 'a') + marker + "b");
  TextStream stream;
  openForReading(stream, file.path());
  std::uint8_t byte = 0;
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(stream.readUnlessAtEnd(byte));
  EXPECT_EQ(byte, 'a');
  EXPECT_FALSE(stream.readUnlessAtEnd(byte));
  EXPECT_EQ(stream.readByte(), endMarker);
  EXPECT_TRUE(stream.readUnlessAtEnd(byte));
  EXPECT_EQ(byte, 'b');
  EXPECT_FALSE(stream.readUnlessAtEnd(byte));
  appendToFile(file.path(), "c");
  EXPECT_TRUE(stream.readUnlessAtEnd(byte));
  EXPECT_EQ(byte, 'c');
  stream.close();
}

TEST(ReadByte, ReadsEveryByteValueUnchangedAcrossReadBlocks) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i);
  FixtureFile file(bytes);
  TextStream stream;
  openForReading(stream, file.path());
  std::string read;
  for (std::size_t i = 0; i < bytes.size(); ++i) read += static_cast<char>(stream.readByte());
  EXPECT_EQ(hexBytes(read), hexBytes(bytes));
  EXPECT_TRUE(stream.atEnd());
  stream.close();
}

struct SeekCase {
  std::string bytes;
  bool lineEnd;
  std::uint8_t next;
};
// Each row: the file's bytes, the result, the byte left unread.
const SeekCase seekCases[] = {
    {"", true, endMarker},
    {" \t" + zero + "6", false, '6'},
    {"  \r\n", true, '\r'},
    {"\n3", false, '3'},
    {" " + marker + "x", true, endMarker},
    {"\x01\x1F\x20!", false, '!'},
    {"\x80", false, 0x80},
    {std::string(127, ' ') + "\r", true, '\r'},
    {std::string(200, ' ') + "x", false, 'x'},
};

TEST(SeekLineEnd, SkipsBlanksOtherThanCarriageReturn) {
  for (const SeekCase& row : seekCases) {
    SCOPED_TRACE(hexBytes(row.bytes));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    EXPECT_EQ(stream.seekLineEnd(), row.lineEnd);
    EXPECT_EQ(stream.readByte(), row.next);
    stream.close();
  }
}

struct SkipCase {
  std::string bytes;
  int skips;
  std::uint8_t next;
};
// Each row: the file's bytes, how often skipLine is called, the byte next.
const SkipCase skipCases[] = {
    {"ab\r\n\r\nc", 1, '\r'},
    {"ab\r\n\r\nc", 2, 'c'},
    {"ab\rc", 1, 'c'},
    {"ab\r\r\nc", 1, '\r'},
    {"ab\r" + marker + "c", 1, endMarker},
    {"ab" + marker + "c", 3, endMarker},
    {"a\nb\rc", 1, 'c'},
    {"\r\n\nc", 1, '\n'},
    {"ab", 1, endMarker},
    // The CR LF pair split by the 128-byte read block, and a line longer
    // than a block.
    {pattern(127) + "\r\nz", 1, 'z'},
    {pattern(126) + "\r\nz", 1, 'z'},
    {pattern(300) + "\rz", 1, 'z'},
};

TEST(SkipLine, ConsumesTheLineItsCarriageReturnAndOneLineFeed) {
  for (const SkipCase& row : skipCases) {
    SCOPED_TRACE(hexBytes(row.bytes));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    for (int i = 0; i < row.skips; ++i) stream.skipLine();
    EXPECT_EQ(stream.readByte(), row.next);
    stream.close();
  }
}

struct LinePartCase {
  std::string bytes;
  std::size_t partSize;
  // The parts read one after another up to the one that ends the line.
  std::vector<std::string> parts;
  std::uint8_t next;
  // Whether a lone LF ends the line too.
  bool lineFeedEnds = false;
};
// Each row: the file's bytes, the size of each part, the parts read, the
// byte read after the line.
const LinePartCase linePartCases[] = {
    {"abc\r\nd", 8, {"abc"}, 'd'},
    {"abcd\r\ne", 4, {"abcd"}, 'e'},
    {"abcde\re", 2, {"ab", "cd", "e"}, 'e'},
    {"a\nb\r\n\ne", 1, {"a", "\n", "b"}, '\n'},
    {"\r\nx", 4, {""}, 'x'},
    {"ab" + marker + "c", 1, {"a", "b"}, endMarker},
    {"abc", 3, {"abc"}, endMarker},
    {"abc", 2, {"ab", "c"}, endMarker},
    {"a" + zero + "b\rz", 8, {"a" + zero + "b"}, 'z'},
    {"", 4, {""}, endMarker},
    {"\r\n\r\nq", 4, {""}, '\r'},
    {pattern(200) + "\rz", 256, {pattern(200)}, 'z'},
    {"a\nb\r\n", 8, {"a"}, 'b', true},
    {"ab\r\nc", 1, {"a", "b"}, 'c', true},
    {"a\rb", 8, {"a"}, 'b', true},
    {"\n\nx", 4, {""}, '\n', true},
    {pattern(300) + "\r\nz",
     128,
     {pattern(128), pattern(300).substr(128, 128), pattern(300).substr(256)},
     'z'},
};

TEST(ReadLinePart, ReadsALineOfAnyLengthPartByPart) {
  for (const LinePartCase& row : linePartCases) {
    SCOPED_TRACE(hexBytes(row.bytes.substr(0, 20)) + " part " + std::to_string(row.partSize));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    std::vector<std::string> parts;
    std::vector<std::uint8_t> part(row.partSize);
    for (int calls = 0; calls < 10; ++calls) {
      TextStream::LinePart read = stream.readLinePart(part, row.lineFeedEnds);
      parts.emplace_back(reinterpret_cast<const char*>(part.data()), read.size);
      if (read.lineEnded) break;
    }
    EXPECT_EQ(parts, row.parts);
    EXPECT_EQ(stream.readByte(), row.next);
    stream.close();
  }
}

struct UnixCopyCase {
  std::string bytes;
  // What the stream yields, byte by byte, up to its physical end.
  std::string read;
  // Whether a byte is read before the line ends are restored.
  bool readFirst = false;
};
std::string repeatedText(const std::string& text, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}
const std::string soft = "\x8D";
const UnixCopyCase unixCopyCases[] = {
    {"a\nb\n", "a\r\nb\r\n"},
    {"\n\n", "\r\n\r\n"},
    {"", ""},
    {"abc", "abc"},
    // A CR first: every byte as it is.
    {"a\r\nb\n", "a\r\nb\n"},
    {"a\rb\nc", "a\rb\nc"},
    {"a" + soft + "\nb\rc\n", "a" + soft + "\nb\rc\n"},
    // A lone LF first: a CR LF or a lone CR after it stay; an LF after the
    // soft line-end byte is no lone LF.
    {"a" + soft + "\nb\nc", "a" + soft + "\nb\r\nc"},
    {"a\nb\r\nc\rd" + soft + "\n\n", "a\r\nb\r\nc\rd" + soft + "\n\r\n"},
    // Across the edge of a block: a CR, or the soft byte, ends one block and
    // the LF after it begins the next.
    {"a\n" + pattern(125) + "\r\nx\n", "a\r\n" + pattern(125) + "\r\nx\r\n"},
    {"a\n" + pattern(125) + soft + "\nx\n", "a\r\n" + pattern(125) + soft + "\nx\r\n"},
    {pattern(128) + "\nx\n", pattern(128) + "\r\nx\r\n"},
    {pattern(130) + "\r" + "x\n", pattern(130) + "\rx\n"},
    // Blocks whose every byte is a lone LF.
    {std::string(300, '\n'), repeatedText("\r\n", 300)},
    // Bytes already buffered are restored too, and the byte consumed before
    // them counts as the one an LF follows.
    {"a\nb\n", "\r\nb\r\n", true},
    {"\r\nb\nc", "\nb\r\nc", true},
};

TEST(RestoreUnixLineEnds, ReadsEveryLoneLfAsCrLfWhenTheFirstLineEndIsOne) {
  for (const UnixCopyCase& row : unixCopyCases) {
    SCOPED_TRACE(hexBytes(row.bytes.substr(0, 40)));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    if (row.readFirst) stream.readByte();
    stream.restoreUnixLineEnds(0x8D);
    std::string read;
    while (!stream.atEnd()) read += static_cast<char>(stream.readByte());
    EXPECT_EQ(hexBytes(read), hexBytes(row.read));
    stream.close();
  }
}

// The form is the stream's until it is opened again; a second call does not
// decide again.
TEST(RestoreUnixLineEnds, HoldsUntilTheStreamIsOpenedAgain) {
  FixtureFile unix("a\nb\n");
  FixtureFile original("a\rb\nc\n");
  TextStream stream;
  openForReading(stream, original.path());
  stream.restoreUnixLineEnds(0x8D);
  EXPECT_EQ(stream.readByte(), 'a');
  EXPECT_EQ(stream.readByte(), '\r');
  stream.restoreUnixLineEnds(0x8D);
  EXPECT_EQ(stream.readByte(), 'b');
  EXPECT_EQ(stream.readByte(), '\n');
  openForReading(stream, unix.path());
  EXPECT_EQ(stream.readByte(), 'a');
  EXPECT_EQ(stream.readByte(), '\n');
  stream.close();
}

struct AnswerCase {
  std::string bytes;
  std::string answer;
  std::uint8_t next;
};
// Each row: standard input's bytes, the answer read, the byte after it.
const AnswerCase answerCases[] = {
    {"out\r\nx", "out", 'x'},
    {"out\nx", "out", 'x'},
    {"out\rx", "out", 'x'},
    {"out\r\rx", "out", '\r'},
    {"out\n\nx", "out", '\n'},
    {"\nx", "", 'x'},
    {"\r\nx", "", 'x'},
    {"out", "out", endMarker},
    {"out" + marker + "x", "out", endMarker},
    {" a b \tc\n", " a b \tc", endMarker},
    // An answer keeps 4096 bytes; the rest of its line is dropped.
    {pattern(4096) + "\nx", pattern(4096), 'x'},
    {pattern(5000) + "\r\nx", pattern(4096), 'x'},
    {pattern(5000) + "\nx", pattern(4096), 'x'},
};

TEST(ReadAnswer, EndsAtCrCrLfOrALoneLfAndDropsTheRestOfTheLine) {
  for (const AnswerCase& row : answerCases) {
    SCOPED_TRACE(hexBytes(row.bytes.substr(0, 20)));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    FileName answer = stream.readAnswer();
    EXPECT_EQ(text(answer.view()), row.answer);
    EXPECT_EQ(stream.readByte(), row.next);
    stream.close();
  }
}

TEST(LineNumber, CountsTheLineEndsThatTheStructuralReadsConsume) {
  FixtureFile file("1\r\n\r\n 2\r3\r\nab\r\ncd\nef\rgh\r\n\r");
  TextStream stream;
  openForReading(stream, file.path());
  EXPECT_EQ(stream.lineNumber(), 1u);
  EXPECT_EQ(stream.readNumber(), 1);
  EXPECT_EQ(stream.lineNumber(), 1u);
  // readNumber crosses the line ends in front of its token.
  EXPECT_EQ(stream.readNumber(), 2);
  EXPECT_EQ(stream.lineNumber(), 3u);
  EXPECT_EQ(stream.readNumber(), 3);
  EXPECT_EQ(stream.lineNumber(), 4u);
  stream.skipLine();
  EXPECT_EQ(stream.lineNumber(), 5u);
  stream.skipLine();
  EXPECT_EQ(stream.lineNumber(), 6u);
  // An answer also ends at a lone LF.
  stream.readAnswer();
  EXPECT_EQ(stream.lineNumber(), 7u);
  std::array<std::uint8_t, 1> part;
  while (!stream.readLinePart(part).lineEnded) {
  }
  EXPECT_EQ(stream.lineNumber(), 8u);
  // readByte counts nothing.
  EXPECT_EQ(stream.readByte(), 'g');
  EXPECT_EQ(stream.readByte(), 'h');
  EXPECT_EQ(stream.readByte(), '\r');
  EXPECT_EQ(stream.lineNumber(), 8u);
  stream.close();
  // Opening again starts at line 1.
  openForReading(stream, file.path());
  EXPECT_EQ(stream.lineNumber(), 1u);
  stream.close();
}

struct NumberCase {
  std::string bytes;
  std::int32_t value;
  std::uint8_t next;
};
// Each row: the file's bytes, the value read, the byte left unread after it.
const NumberCase numberCases[] = {
    {"42 ", 42, ' '},
    {"+42\r", 42, '\r'},
    {"-42\n", -42, '\n'},
    {"007" + zero, 7, 0x00},
    {"-0 ", 0, ' '},
    {"$1F ", 31, ' '},
    {"$ff ", 255, ' '},
    {"-$10 ", -16, ' '},
    {"$FFFFFFFF\x1A", -1, endMarker},
    {"$0FFFFFFFF ", -1, ' '},
    {"-$FFFFFFFF ", 1, ' '},
    {"$80000000 ", INT32_MIN, ' '},
    {"2147483647 ", INT32_MAX, ' '},
    {"-2147483648 ", INT32_MIN, ' '},
    {"0000000000000000000000000000042 ", 42, ' '},
    {"\r\n \x01\t42\r", 42, '\r'},
    {"", 0, endMarker},
    {" \r\n\t ", 0, endMarker},
    {"  \x1A 7", 0, endMarker},
    {std::string(125, ' ') + "-12345 ", -12345, ' '},
    {std::string(32, '0') + "12 ", 0, '1'},
};

TEST(ReadNumber, ReadsOneTokenAndLeavesTheByteAfterIt) {
  for (const NumberCase& row : numberCases) {
    SCOPED_TRACE(hexBytes(row.bytes));
    FixtureFile file(row.bytes);
    TextStream stream;
    openForReading(stream, file.path());
    EXPECT_EQ(stream.readNumber(), row.value);
    EXPECT_EQ(stream.readByte(), row.next);
    stream.close();
  }
}

TEST(ReadNumber, EndsATokenAfter32BytesAndReadsTheRestAsTheNextToken) {
  // The second prefix makes the 32-byte run straddle the 128-byte read block.
  for (std::size_t blanks : {0, 110}) {
    SCOPED_TRACE(blanks);
    FixtureFile file(std::string(blanks, ' ') + std::string(32, '0') + "12\r\n-7");
    TextStream stream;
    openForReading(stream, file.path());
    EXPECT_EQ(stream.readNumber(), 0);
    EXPECT_EQ(stream.readNumber(), 12);
    EXPECT_EQ(stream.readNumber(), -7);
    EXPECT_EQ(stream.readNumber(), 0);
    EXPECT_TRUE(stream.atEnd());
    stream.close();
  }
}

// Each a whole token that is no whole number of the accepted syntax. The
// last is 2^64 + 5, which would wrap to 5 if the magnitude were checked only
// after the last digit.
const std::string_view badTokens[] = {
    "2147483648", "-2147483649",
    "4294967296", "99999999999999999999",
    "$100000000", "$000000000100000000",
    "12a",        "0x10",
    "1.5",        "-",
    "+",          "$",
    "+-1",        "--1",
    "$-1",        "-$",
    "$G",         "1$",
    "\x80",       "5\x7F",
    "1,000",      "18446744073709551621",
};

TEST(ReadNumber, EndsTheProgramOnATokenThatIsNotAWholeNumber) {
  for (std::string_view token : badTokens) {
    SCOPED_TRACE(hexBytes(token));
    FixtureFile file(" " + std::string(token) + "\r\n");
    TextStream stream;
    openForReading(stream, file.path());
    EXPECT_EXIT(
        {
          reportToStandardError();
          stream.readNumber();
        },
        testing::ExitedWithCode(badNumber), anyReportPattern(badNumber));
    stream.close();
  }
}

TEST(TextStreamRead, PassesLineFeedsUnchangedFromAPipe) {
  FixtureFolder folder;
  std::string pipeName = folder.file("pipe");
  ASSERT_EQ(::mkfifo(pipeName.c_str(), 0600), 0);
  // Opened for reading and writing, so that neither open waits for the other.
  int writer = ::open(pipeName.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a\nb\r", 4), 4);
  TextStream stream;
  openForReading(stream, pipeName);
  std::string read;
  for (int i = 0; i < 4; ++i) read += static_cast<char>(stream.readByte());
  EXPECT_EQ(hexBytes(read), hexBytes("a\nb\r"));
  stream.close();
  ::close(writer);
}

std::string repeatedLineEnd(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += "\r\n";
  return bytes;
}

struct TerminalCase {
  bool raw;
  std::string typed;
  std::string presented;
};
// Each row: whether the terminal is raw, what arrives from it, the bytes that
// readByte returns one by one.
const TerminalCase terminalCases[] = {
    {false, "abc\n", "abc\r\n"},
    {false, "ab\n\x04", "ab\r\n\x1A"},
    {true, "x\r\ny", "x\r\ny"},
    {true, "x\ry", "x\ry"},
    {true, "x\ny", "x\r\ny"},
    // The CR ends one delivered block and its LF starts the next.
    {true, pattern(63) + "\r\ny", pattern(63) + "\r\ny"},
    {true, pattern(64) + "\ny", pattern(64) + "\r\ny"},
    // Enter pressed more often than half a read block holds: each LF grows
    // into two bytes, and the buffer must still hold them.
    {true, std::string(100, '\n'), repeatedLineEnd(100)},
};

TEST(TerminalInput, PresentsEnterAsCarriageReturnAndLineFeed) {
  for (const TerminalCase& row : terminalCases) {
    SCOPED_TRACE(hexBytes(row.typed) + (row.raw ? " raw" : " canonical"));
    PseudoTerminal terminal(row.raw);
    terminal.type(row.typed);
    // Read in a child: a byte too few presented would wait for the keyboard
    // for ever.
    ProcessResult outcome = runInChild([&] {
      ::alarm(5);
      TextStream stream;
      if (stream.openRead(asBytes(terminal.name())) != 0) ::_exit(250);
      std::string read;
      for (std::size_t i = 0; i < row.presented.size(); ++i) {
        read += static_cast<char>(stream.readByte());
      }
      if (::write(1, read.data(), read.size()) < 0) ::_exit(251);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(hexBytes(outcome.output), hexBytes(row.presented));
  }
}

TEST(StandardInput, TwoStreamsShareItWithoutReadingAhead) {
  ProcessResult outcome = runInChild([] {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(250);
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i);
    if (::write(ends[1], bytes.data(), bytes.size()) != 300) ::_exit(250);
    ::close(ends[1]);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
    TextStream second;
    if (second.openRead(asBytes("")) != 0) ::_exit(250);
    std::uint8_t read[] = {standardInput.readByte(), second.readByte(), standardInput.readByte(),
                           second.readByte()};
    if (::write(1, read, sizeof read) != sizeof read) ::_exit(251);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(hexBytes(outcome.output), "00 80 01 81");
}

// --- Writing ---------------------------------------------------------------

struct WriteCase {
  const char* label;
  std::function<void(TextStream&)> operation;
  std::string bytes;
};
// Each row: one write operation and the bytes it writes.
const WriteCase writeCases[] = {
    {"write", [](TextStream& s) { s.write(asBytes("a\nb")); }, "a\nb"},
    {"write empty", [](TextStream& s) { s.write({}); }, ""},
    {"write 00 1A", [](TextStream& s) { s.write(asBytes(zero + marker)); }, zero + marker},
    {"writeByte 1A", [](TextStream& s) { s.writeByte(endMarker); }, "\x1A"},
    {"writeByte 00", [](TextStream& s) { s.writeByte(0); }, zero},
    {"writeNumber 0", [](TextStream& s) { s.writeNumber(0); }, "0"},
    {"writeNumber -5", [](TextStream& s) { s.writeNumber(-5); }, "-5"},
    {"writeNumber 65535", [](TextStream& s) { s.writeNumber(65535); }, "65535"},
    {"writeNumber max", [](TextStream& s) { s.writeNumber(INT32_MAX); }, "2147483647"},
    {"writeNumber min", [](TextStream& s) { s.writeNumber(INT32_MIN); }, "-2147483648"},
    {"endLine", [](TextStream& s) { s.endLine(); }, "\r\n"},
};

TEST(TextStreamWrite, WritesExactlyTheBytesOfEachOperation) {
  // After 127 bytes the operation's bytes cross the hand-over.
  for (std::size_t before : {0, 127}) {
    for (const WriteCase& row : writeCases) {
      SCOPED_TRACE(std::string(row.label) + " after " + std::to_string(before));
      FixtureFile file("old");
      TextStream stream;
      ASSERT_EQ(stream.openWrite(file.name()), 0);
      EXPECT_FALSE(stream.writesToCharacterDevice());
      stream.write(asBytes(pattern(before)));
      row.operation(stream);
      std::string expected = pattern(before) + row.bytes;
      std::size_t handed = expected.size() / streamBufferSize * streamBufferSize;
      EXPECT_EQ(hexBytes(file.contents()), hexBytes(expected.substr(0, handed)));
      stream.close();
      EXPECT_EQ(hexBytes(file.contents()), hexBytes(expected));
    }
  }
}

struct WriteWay {
  const char* label;
  std::function<void(TextStream&, ByteView)> write;
};
const WriteWay writeWays[] = {
    {"one write", [](TextStream& s, ByteView bytes) { s.write(bytes); }},
    {"byte by byte",
     [](TextStream& s, ByteView bytes) {
       for (std::uint8_t byte : bytes) s.writeByte(byte);
     }},
    {"two writes",
     [](TextStream& s, ByteView bytes) {
       std::size_t half = bytes.size() / 2;
       s.write(bytes.first(half));
       s.write(bytes.subspan(half));
     }},
};

TEST(TextStreamWrite, HandsOverToADiskFileEachTimeTheBufferIsFullAndAtClose) {
  for (std::size_t total : {1, 127, 128, 129, 255, 256, 300}) {
    for (const WriteWay& way : writeWays) {
      SCOPED_TRACE(std::to_string(total) + " bytes, " + way.label);
      FixtureFile file;
      TextStream stream;
      ASSERT_EQ(stream.openWrite(file.name()), 0);
      std::string bytes = pattern(total);
      way.write(stream, asBytes(bytes));
      EXPECT_EQ(file.contents(), bytes.substr(0, total / streamBufferSize * streamBufferSize));
      stream.close();
      EXPECT_EQ(file.contents(), bytes);
    }
  }
}

TEST(TextStreamWrite, HandsOverEveryOperationToACharacterDevice) {
  PseudoTerminal terminal(true);
  TextStream stream;
  ASSERT_EQ(stream.openWrite(asBytes(terminal.name())), 0);
  EXPECT_TRUE(stream.writesToCharacterDevice());
  for (const WriteCase& row : writeCases) {
    SCOPED_TRACE(row.label);
    row.operation(stream);
    EXPECT_EQ(hexBytes(terminal.takeScreen(row.bytes.size())), hexBytes(row.bytes));
    EXPECT_FALSE(terminal.showsMore(Timeout(50)));
  }
  stream.write(asBytes(pattern(300)));
  EXPECT_EQ(terminal.takeScreen(300), pattern(300));
  stream.close();
  EXPECT_FALSE(terminal.showsMore(Timeout(50)));
}

TEST(TextStreamWrite, MakesNoSystemCallForAnEmptyHandOverAndFailsOnAFullDevice) {
  // Any write to the full device fails, so the stream must not write at all.
  ProcessResult outcome = runInChild([] {
    TextStream stream;
    if (stream.openWrite(asBytes("/dev/full")) != 0) ::_exit(250);
    stream.write({});
    stream.close();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EXIT(
      {
        reportToStandardError();
        TextStream stream;
        if (stream.openWrite(asBytes("/dev/full")) != 0 || !stream.writesToCharacterDevice()) {
          ::_exit(250);
        }
        stream.writeByte('x');
      },
      testing::ExitedWithCode(mediumFull), anyReportPattern(mediumFull));
}

struct ShortWriteCase {
  rlim_t fileLimit;
  std::size_t count;
  int status;
};
// Each row: the largest file the system allows, the bytes written before
// close, the exit status. The system takes what fits of a hand-over, a short
// count; a hand-over that starts at the limit fails with the system's own
// error number. (The limit also applies to the file that catches the report,
// so it leaves room for the report.)
const ShortWriteCase shortWriteCases[] = {
    {100, 128, mediumFull},
    {64, 100, mediumFull},
    {100, 100, 0},
    {128, 200, EFBIG},
};

TEST(TextStreamWrite, EndsWithMediumFullWhenADiskFileTakesFewerBytesThanHanded) {
  for (const ShortWriteCase& row : shortWriteCases) {
    SCOPED_TRACE(std::to_string(row.count) + " into " + std::to_string(row.fileLimit));
    FixtureFile file;
    EXPECT_EXIT(
        {
          reportToStandardError();
          limitFileSize(row.fileLimit);
          TextStream stream;
          if (stream.openWrite(file.name()) != 0) ::_exit(250);
          stream.write(asBytes(pattern(row.count)));
          stream.close();
          ::_exit(0);
        },
        testing::ExitedWithCode(row.status), row.status == 0 ? "" : anyReportPattern(row.status));
  }
}

// --- Opening, closing and misuse -------------------------------------------

// How the stream was used before the misuse. A reading stream has read one
// byte and holds the rest; a writing stream holds three bytes.
enum class Usage { reading, writing, closedAfterReading, closedAfterWriting };

struct MisuseCase {
  const char* label;
  Usage usage;
  std::function<void(TextStream&, Where)> operation;
  int code;
};
// Each row: the operation, the stream it is applied to, the code.
const MisuseCase misuseCases[] = {
    {"close", Usage::closedAfterWriting, [](TextStream& s, Where w) { s.close(w); }, streamNotOpen},
    {"close", Usage::closedAfterReading, [](TextStream& s, Where w) { s.close(w); }, streamNotOpen},
    {"readByte", Usage::writing, [](TextStream& s, Where w) { s.readByte(w); }, notOpenForReading},
    {"readByte", Usage::closedAfterReading, [](TextStream& s, Where w) { s.readByte(w); },
     notOpenForReading},
    {"atEnd", Usage::writing, [](TextStream& s, Where w) { s.atEnd(w); }, notOpenForReading},
    {"atEnd", Usage::closedAfterReading, [](TextStream& s, Where w) { s.atEnd(w); },
     notOpenForReading},
    {"seekLineEnd", Usage::writing, [](TextStream& s, Where w) { s.seekLineEnd(w); },
     notOpenForReading},
    {"skipLine", Usage::writing, [](TextStream& s, Where w) { s.skipLine(w); }, notOpenForReading},
    {"readLinePart", Usage::writing,
     [](TextStream& s, Where w) {
       std::array<std::uint8_t, 4> part;
       s.readLinePart(part, false, w);
     },
     notOpenForReading},
    {"readNumber", Usage::closedAfterReading, [](TextStream& s, Where w) { s.readNumber(w); },
     notOpenForReading},
    {"write", Usage::reading, [](TextStream& s, Where w) { s.write(asBytes("x"), w); },
     notOpenForWriting},
    {"write empty", Usage::reading, [](TextStream& s, Where w) { s.write({}, w); },
     notOpenForWriting},
    {"writeByte", Usage::closedAfterWriting, [](TextStream& s, Where w) { s.writeByte('x', w); },
     notOpenForWriting},
    {"write empty", Usage::closedAfterWriting, [](TextStream& s, Where w) { s.write({}, w); },
     notOpenForWriting},
    {"writeNumber", Usage::reading, [](TextStream& s, Where w) { s.writeNumber(1, w); },
     notOpenForWriting},
    {"endLine", Usage::reading, [](TextStream& s, Where w) { s.endLine(w); }, notOpenForWriting},
};

TEST(TextStream, EndsTheProgramOnMisuseAndReportsTheCallSite) {
  const Where here = Where::current();
  for (const MisuseCase& row : misuseCases) {
    SCOPED_TRACE(row.label + " after "s + std::to_string(static_cast<int>(row.usage)));
    FixtureFile file("abc");
    TextStream stream;
    if (row.usage == Usage::reading || row.usage == Usage::closedAfterReading) {
      openForReading(stream, file.path());
      stream.readByte();
    } else {
      ASSERT_EQ(stream.openWrite(file.name()), 0);
      stream.write(asBytes("abc"));
    }
    if (row.usage == Usage::closedAfterReading || row.usage == Usage::closedAfterWriting) {
      stream.close();
    }
    EXPECT_EXIT(
        {
          reportToStandardError();
          row.operation(stream, here);
        },
        testing::ExitedWithCode(row.code), reportPattern(row.code, here));
    if (stream.mode() != TextStream::Mode::closed) stream.close();
  }
}

TEST(Close, KeepsTheDescriptorsTheProcessReceivedOpen) {
  ProcessResult outcome = runInChild([] {
    TextStream stream;
    if (stream.openWrite(asBytes("")) != 0 || stream.writesToCharacterDevice()) ::_exit(250);
    stream.write(asBytes("a"));
    stream.close();
    if (stream.openRead(asBytes("")) != 0) ::_exit(250);
    stream.close();
    standardInput.close();
    standardOutput.close();
    for (int descriptor : {0, 1, 2}) {
      if (::fcntl(descriptor, F_GETFD) == -1) ::_exit(251);
    }
    if (::write(1, "b", 1) != 1) ::_exit(252);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "ab");
}

struct OpenFailureCase {
  const char* label;
  bool forWriting;
  std::string name;
  int status;
};

TEST(OpenRead, ReturnsTheSystemErrorQuietlyAndLeavesTheStreamClosed) {
  FixtureFolder folder;
  writeFile(folder.file("file"), "x");
  const OpenFailureCase rows[] = {
      {"missing file", false, folder.file("missing"), ENOENT},
      {"folder", false, folder.path(), EISDIR},
      {"through a file", false, folder.file("file/x"), ENOTDIR},
      {"missing folder", true, folder.file("missing/x"), ENOENT},
      {"folder", true, folder.path(), EISDIR},
  };
  for (const OpenFailureCase& row : rows) {
    SCOPED_TRACE(std::string(row.label) + (row.forWriting ? " for writing" : " for reading"));
    // The stream was open before: the failed open closes it and keeps it so.
    ProcessResult outcome = runInChild([&] {
      TextStream stream;
      if (stream.openRead(asBytes(folder.file("file"))) != 0) ::_exit(250);
      int status =
          row.forWriting ? stream.openWrite(asBytes(row.name)) : stream.openRead(asBytes(row.name));
      ::_exit(stream.mode() == TextStream::Mode::closed ? status : 251);
    });
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.output, "");
  }
}

TEST(OpenWrite, EmptiesAnExistingFileAndClosesAnOpenStreamFirst) {
  FixtureFile first("old contents");
  FixtureFile second("xy");
  TextStream stream;
  ASSERT_EQ(stream.openWrite(first.name()), 0);
  EXPECT_EQ(first.contents(), "");
  stream.write(asBytes("new"));
  // Reopening hands over what the stream held before.
  openForReading(stream, second.path());
  EXPECT_EQ(first.contents(), "new");
  EXPECT_EQ(stream.readByte(), 'x');
  ASSERT_EQ(stream.openWrite(second.name()), 0);
  EXPECT_EQ(second.contents(), "");
  stream.close();
}

TEST(OpenWriteKeepingContents, EmptiesAnExistingFileOnlyWhenAsked) {
  FixtureFolder folder;
  const std::string kept = folder.file("kept");
  const std::string emptied = folder.file("emptied");
  writeFile(kept, "old contents");
  writeFile(emptied, "old contents");
  TextStream stream;
  // Closed without the emptying: as it was.
  ASSERT_EQ(stream.openWriteKeepingContents(asBytes(kept)), 0);
  stream.close();
  EXPECT_EQ(readFile(kept), "old contents");
  // Emptied, then written from its start; a second emptying changes nothing.
  ASSERT_EQ(stream.openWriteKeepingContents(asBytes(emptied)), 0);
  EXPECT_EQ(readFile(emptied), "old contents");
  stream.emptyKeptContents();
  EXPECT_EQ(readFile(emptied), "");
  stream.write(asBytes("new"));
  stream.emptyKeptContents();
  stream.close();
  EXPECT_EQ(readFile(emptied), "new");
  // A missing file is created; a device has nothing to empty; a stream that
  // openWrite opened was emptied at once, and what it has handed over stays.
  ASSERT_EQ(stream.openWriteKeepingContents(asBytes(folder.file("new"))), 0);
  stream.close();
  EXPECT_EQ(readFile(folder.file("new")), "");
  ASSERT_EQ(stream.openWriteKeepingContents(asBytes("/dev/null")), 0);
  stream.emptyKeptContents();
  stream.close();
  ASSERT_EQ(stream.openWrite(asBytes(kept)), 0);
  stream.write(asBytes(std::string(200, 'x')));
  stream.emptyKeptContents();
  stream.close();
  EXPECT_EQ(readFile(kept), std::string(200, 'x'));
  EXPECT_EQ(stream.openWriteKeepingContents(asBytes(folder.file("no/such"))), ENOENT);
}

TEST(TextStreamOpen, UsesANameWholeUpToTheSystemsLimit) {
  // A folder deep enough for a path of about 4000 bytes, so that a name near
  // the limit can name an existing file.
  FixtureFolder folder;
  std::string path = folder.path();
  while (path.size() < 3800) {
    path += "/" + pattern(200);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path.size();
  }
  std::string deep = path + "/file";
  writeFile(deep, "deep");
  // What a cut at 79 bytes, or at any length short of the whole name, would
  // open: the prefix of the name itself.
  std::string prefix = folder.file("report.tex");
  std::string longer = prefix + ".new" + std::string(80, 'x');
  writeFile(prefix, "kept");
  struct Row {
    std::string name;
    int status;
    std::string read;
  };
  const Row rows[] = {
      {deep, 0, "d"},
      {deep + std::string(5000 - deep.size(), '/'), ENAMETOOLONG, ""},
      {longer, ENOENT, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.size());
    TextStream stream;
    EXPECT_EQ(stream.openRead(asBytes(row.name)), row.status);
    if (row.status == 0) {
      EXPECT_EQ(stream.readByte(), static_cast<std::uint8_t>(row.read[0]));
      stream.close();
    }
  }
  TextStream stream;
  ASSERT_EQ(stream.openWrite(asBytes(longer)), 0);
  stream.write(asBytes("written"));
  stream.close();
  EXPECT_EQ(readFile(longer), "written");
  EXPECT_EQ(readFile(prefix), "kept");
  EXPECT_EQ(stream.openWrite(asBytes(std::string(5000, 'Q'))), ENAMETOOLONG);
}

TEST(NamesSameFile, FollowsLinksToTheSameRegularFile) {
  FixtureFolder folder;
  std::string original = folder.file("original");
  std::string other = folder.file("other");
  writeFile(original, "x");
  writeFile(other, "x");
  ASSERT_EQ(::link(original.c_str(), folder.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink(original.c_str(), folder.file("soft").c_str()), 0);
  struct Row {
    std::string written;
    std::string read;
    bool same;
  };
  const Row rows[] = {
      {original, original, true},
      {folder.file("hard"), original, true},
      {folder.file("soft"), original, true},
      {other, original, false},
      {folder.file("missing"), original, false},
      {original, folder.file("missing"), false},
      {"", original, false},
      {folder.path(), folder.path(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written + " / " + row.read);
    EXPECT_EQ(namesSameFile(asBytes(row.written), asBytes(row.read)), row.same);
  }
  TextStream stream;
  openForReading(stream, original);
  EXPECT_TRUE(namesFileOf(asBytes(folder.file("soft")), stream));
  EXPECT_FALSE(namesFileOf(asBytes(other), stream));
  EXPECT_FALSE(namesFileOf(asBytes(""), stream));
  stream.close();
  EXPECT_FALSE(namesFileOf(asBytes(original), stream));
  // The empty name reads standard input.
  ProcessResult outcome = runInChild([&] {
    ::dup2(::open(original.c_str(), O_RDONLY), 0);
    ::_exit(namesSameFile(asBytes(folder.file("hard")), asBytes("")) ? 0 : 1);
  });
  EXPECT_EQ(outcome.status, 0);
}

TEST(TextStreamOpen, NeverMakesATerminalNamedAsAFileTheControllingTerminal) {
  PseudoTerminal terminal(false);
  for (bool forWriting : {false, true}) {
    SCOPED_TRACE(forWriting ? "openWrite" : "openRead");
    ProcessResult outcome = runInChild([&] {
      // A new session has no controlling terminal; the first terminal that
      // its leader opens without O_NOCTTY becomes it.
      if (::setsid() < 0) ::_exit(250);
      TextStream stream;
      int status = forWriting ? stream.openWrite(asBytes(terminal.name()))
                              : stream.openRead(asBytes(terminal.name()));
      if (status != 0) ::_exit(251);
      // The controlling terminal, whichever it is, opens as /dev/tty.
      ::_exit(::open("/dev/tty", O_RDWR | O_NOCTTY) < 0 && errno == ENXIO ? 0 : 1);
    });
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST(BoundedString, CutsAtItsCapacityAndKeepsZeroBytes) {
  std::string value = "a" + zero + "bcde";
  BoundedString<4> bytes(asBytes(value));
  EXPECT_EQ(hexBytes(bytes.view()), "61 00 62 63");
  EXPECT_FALSE(bytes.append('z'));
  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(bytes.append(0));
  EXPECT_EQ(bytes.size(), 1u);
}

// --- Program start and end -------------------------------------------------

struct ReportCase {
  int code;
  std::string before;
};
// Each row: the code raised, what standard output held before.
const ReportCase reportCases[] = {
    {5, "abc"},
    {32, ""},
    {mediumFull, pattern(200)},
    {255, "x\r\n"},
};

TEST(RunTimeError, WritesItsReportAfterWhatStandardOutputHeld) {
  const Where here = Where::current();
  for (const ReportCase& row : reportCases) {
    SCOPED_TRACE(row.code);
    ProcessResult outcome = runInChild([&] {
      startTestProgram();
      standardOutput.write(asBytes(row.before));
      RunTimeError(row.code, here);
    });
    EXPECT_EQ(outcome.status, row.code);
    EXPECT_EQ(hexBytes(outcome.output), hexBytes(row.before + reportLine(row.code, here)));
  }
}

TEST(RunTimeError, StillReportsOnStandardOutputAfterItWasClosed) {
  const Where here = Where::current();
  ProcessResult outcome = runInChild([&] {
    startTestProgram();
    standardOutput.write(asBytes("before"));
    standardOutput.close();
    RunTimeError(7, here);
  });
  EXPECT_EQ(outcome.status, 7);
  EXPECT_EQ(outcome.output, "before" + reportLine(7, here));
}

struct EndCase {
  int status;
  // 0: no limit; otherwise the largest file the system allows.
  rlim_t fileLimit;
  std::string written;
  int exitStatus;
  std::string output;
};
// Each row: the status asked for, the limit on standard output's file, what
// was written to it, the exit status, what the file holds.
const EndCase endCases[] = {
    {0, 0, "abc", 0, "abc"},
    {3, 0, pattern(130), 3, pattern(130)},
    {0, 2, "abc", mediumFull, "ab"},
    {2, 2, "abc", 2, "ab"},
    {0, 1, "", 0, ""},
};

TEST(EndProgram, HandsOverStandardOutputAndTurnsALostOutputAtStatusZeroIntoAFailure) {
  for (const EndCase& row : endCases) {
    SCOPED_TRACE("status " + std::to_string(row.status) + " limit " +
                 std::to_string(row.fileLimit));
    ProcessResult outcome = runInChild([&] {
      if (row.fileLimit != 0) limitFileSize(row.fileLimit);
      startTestProgram();
      standardOutput.write(asBytes(row.written));
      endProgram(row.status);
    });
    EXPECT_EQ(outcome.status, row.exitStatus);
    EXPECT_EQ(outcome.output, row.output);
  }
}

TEST(Interrupt, EndsWith255WithoutReportAfterHandingOverStandardOutput) {
  FixtureFile output;
  int input[2];
  int ready[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int descriptor = ::open(output.path().c_str(), O_WRONLY | O_TRUNC);
    ::dup2(input[0], 0);
    ::dup2(descriptor, 1);
    ::close(input[1]);
    startTestProgram();
    standardOutput.write(asBytes("held"));
    if (::write(ready[1], "r", 1) != 1) ::_exit(251);
    standardInput.readByte();
    ::_exit(250);
  }
  ::close(input[0]);
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // One request, once the child waits for input: it must cut the wait short.
  waitUntilSleeping(child, 2000);
  ::kill(child, SIGINT);
  int status = waitWithTimeout(child, 2000);
  ::close(input[1]);
  ::close(ready[0]);
  EXPECT_EQ(status, interruptStatus);
  EXPECT_EQ(output.contents(), "held");
}

// Signals counted while a child waits in the rows below.
volatile std::sig_atomic_t alarmsSeen = 0;

void countAlarm(int) {
  alarmsSeen = alarmsSeen + 1;
}

struct WaitCase {
  const char* label;
  // In the child: an operation that waits for the test at the pipe's other
  // end; true when it saw what the test did.
  std::function<bool(const std::string& pipeName)> waiting;
  // In the test, after a pause: what ends the wait.
  std::function<void(const std::string& pipeName)> ending;
};
// Each row: a system call of the layer that waits (an open of a named pipe
// without its other end, a read of an empty pipe, a write to a full pipe) and
// what the test does to end the wait.
const WaitCase waitCases[] = {
    {"open and read",
     [](const std::string& pipeName) {
       TextStream stream;
       return stream.openRead(asBytes(pipeName)) == 0 && stream.readByte() == 'x';
     },
     [](const std::string& pipeName) {
       int writer = ::open(pipeName.c_str(), O_WRONLY);
       ASSERT_GE(writer, 0);
       std::this_thread::sleep_for(100ms);
       EXPECT_EQ(::write(writer, "x", 1), 1);
       ::close(writer);
     }},
    {"open and write",
     [](const std::string& pipeName) {
       TextStream stream;
       if (stream.openWrite(asBytes(pipeName)) != 0) return false;
       // More than the pipe holds, so that a hand-over waits for room.
       stream.write(asBytes(pattern(100000)));
       stream.close();
       return true;
     },
     [](const std::string& pipeName) {
       int reader = ::open(pipeName.c_str(), O_RDONLY);
       ASSERT_GE(reader, 0);
       std::this_thread::sleep_for(100ms);
       std::string bytes;
       char block[4096];
       for (ssize_t got; (got = ::read(reader, block, sizeof block)) > 0;) {
         bytes.append(block, static_cast<std::size_t>(got));
       }
       ::close(reader);
       EXPECT_EQ(bytes.size(), 100000u);
       EXPECT_TRUE(bytes == pattern(100000));
     }},
};

// While it lives, the test's own waits at a pipe are cut short after a few
// seconds, and a write to a pipe that the child has left fails: a child that
// fails before it reaches its end of the pipe fails the test, which neither
// hangs nor ends.
class GuardedPipeEnd {
 public:
  GuardedPipeEnd() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &savedAlarm_);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, &savedPipe_);
    ::alarm(5);
  }
  ~GuardedPipeEnd() {
    ::alarm(0);
    ::sigaction(SIGALRM, &savedAlarm_, nullptr);
    ::sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  GuardedPipeEnd(const GuardedPipeEnd&) = delete;
  GuardedPipeEnd& operator=(const GuardedPipeEnd&) = delete;

 private:
  struct sigaction savedAlarm_ {};
  struct sigaction savedPipe_ {};
};

TEST(SystemCalls, AreRetriedWhenASignalOtherThanTheInterruptCutsThemShort) {
  for (const WaitCase& row : waitCases) {
    SCOPED_TRACE(row.label);
    FixtureFolder folder;
    std::string pipeName = folder.file("pipe");
    ASSERT_EQ(::mkfifo(pipeName.c_str(), 0600), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      startTestProgram();
      // Without SA_RESTART every alarm cuts the waiting call short (EINTR).
      struct sigaction action {};
      action.sa_handler = countAlarm;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGALRM, &action, nullptr);
      itimerval every2ms{{0, 2000}, {0, 2000}};
      ::setitimer(ITIMER_REAL, &every2ms, nullptr);
      bool saw = row.waiting(pipeName);
      ::_exit(!saw ? 251 : alarmsSeen < 20 ? 252 : 0);
    }
    {
      GuardedPipeEnd guard;
      std::this_thread::sleep_for(100ms);
      row.ending(pipeName);
    }
    int waitStatus = 0;
    ::waitpid(child, &waitStatus, 0);
    EXPECT_EQ(statusOf(waitStatus), 0);
  }
}

struct BusyCase {
  const char* label;
  // Runs in a child: prepares, raises the interrupt while no system call
  // waits, then makes the call; returns only when the interrupt went
  // unnoticed.
  std::function<void(const std::string& path)> operation;
  // What the file holds afterwards; none when it must not exist.
  std::optional<std::string> contents;
};
// Each row: an operation whose next system call comes after the interrupt,
// and what became of the file.
const BusyCase busyCases[] = {
    {"openWrite",
     [](const std::string& path) {
       TextStream stream;
       ::raise(SIGINT);
       (void)stream.openWrite(asBytes(path));
     },
     std::nullopt},
    {"hand-over at close",
     [](const std::string& path) {
       TextStream stream;
       if (stream.openWrite(asBytes(path)) != 0) ::_exit(250);
       stream.write(asBytes("abc"));
       ::raise(SIGINT);
       stream.close();
     },
     ""},
    {"readByte",
     [](const std::string& path) {
       writeFile(path, "abc");
       TextStream stream;
       if (stream.openRead(asBytes(path)) != 0) ::_exit(250);
       ::raise(SIGINT);
       stream.readByte();
     },
     "abc"},
};

TEST(Interrupt, ThatArrivesWhileTheProgramIsBusyEndsItAtItsNextSystemCall) {
  for (const BusyCase& row : busyCases) {
    SCOPED_TRACE(row.label);
    FixtureFolder folder;
    std::string path = folder.file("file");
    ProcessResult outcome = runInChild([&] {
      startTestProgram();
      row.operation(path);
    });
    EXPECT_EQ(outcome.status, interruptStatus);
    EXPECT_EQ(outcome.output, "");
    if (row.contents) {
      EXPECT_EQ(readFile(path), *row.contents);
    } else {
      EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
  }
}

TEST(StartProgram, LearnsThatTheStandardStreamsAreAConsole) {
  PseudoTerminal terminal(true);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(5);
    std::string name = terminal.name();
    int console = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    ::dup2(console, 0);
    ::dup2(console, 1);
    startTestProgram();
    standardOutput.write(asBytes("Name: "));
    FileName answer = standardInput.readAnswer();
    standardOutput.write(answer.view());
    standardOutput.endLine();
    ::pause();
  }
  // The prompt is on the screen while the program waits for the answer, and
  // so is each later write.
  EXPECT_EQ(terminal.takeScreen(6), "Name: ");
  terminal.type("ab\n");
  EXPECT_EQ(hexBytes(terminal.takeScreen(4)), hexBytes("ab\r\n"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(StartProgram, IgnoresBrokenPipesSoThatTheWriteFails) {
  FixtureFolder folder;
  std::string pipeName = folder.file("pipe");
  ASSERT_EQ(::mkfifo(pipeName.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        reportToStandardError();
        startTestProgram();
        int reader = ::open(pipeName.c_str(), O_RDONLY | O_NONBLOCK);
        TextStream stream;
        if (reader < 0 || stream.openWrite(asBytes(pipeName)) != 0) ::_exit(250);
        ::close(reader);
        stream.writeByte('x');
        stream.close();
        ::_exit(0);
      },
      testing::ExitedWithCode(EPIPE), anyReportPattern(EPIPE));
}

struct ArgumentCase {
  std::vector<std::string> argv;
  std::string seen;
};
// Each row: the vector the platform delivers (program name first), the count
// and arguments 1 to 5 in brackets.
const ArgumentCase argumentCases[] = {
    {{"program", "first", "", "third word", "\"quoted"}, "4 [first][][third word][\"quoted][]"},
    {{"program"}, "0 [][][][][]"},
    {{}, "0 [][][][][]"},
};

TEST(Arguments, AreTakenAsDeliveredAndEmptyBeyondTheCount) {
  for (const ArgumentCase& row : argumentCases) {
    SCOPED_TRACE(row.seen);
    ProcessResult outcome = runInChild([&] {
      std::vector<std::string> words = row.argv;
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      startProgram(static_cast<int>(words.size()), argv.data());
      std::string seen = std::to_string(argumentCount()) + " ";
      for (int k = 1; k <= 5; ++k) seen += "[" + text(argument(k)) + "]";
      if (::write(1, seen.data(), seen.size()) < 0) ::_exit(251);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, row.seen);
  }
}

}  // namespace
