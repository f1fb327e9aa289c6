// The engine copies runs of plain bytes in bulk. These tests hold that path to
// the byte-by-byte one: on documents and tables made at random, on the edges
// of the 128-byte buffers, and on input that arrives in pieces of any size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>

#include "converter/conversion_engine.h"
#include "converter/replacement_table.h"
#include "tests/support/fixtures.h"
#include "textstream/textstream.h"

namespace {

using namespace std::string_literals;
using Converter = void (*)(TextStream&, TextStream&, const ReplacementTable&);

struct Conversion {
  std::string output;
  // The bytes that the document stream yields after the conversion: shows
  // that both paths stop at the same place.
  std::string rest;
};

Conversion convertWith(Converter convert, const std::string& inputPath,
                       const ReplacementTable& table) {
  FixtureFile output;
  TextStream in;
  TextStream out;
  EXPECT_EQ(in.openRead(asBytes(inputPath)), 0);
  EXPECT_EQ(out.openWrite(output.name()), 0);
  convert(in, out, table);
  Conversion result;
  for (int i = 0; i < 8; ++i) result.rest += static_cast<char>(in.readByte());
  out.close();
  in.close();
  result.output = output.contents();
  return result;
}

// Names the first difference of the two outputs, empty when they agree.
std::string compareConversions(const Conversion& bulk, const Conversion& reference) {
  if (bulk.rest != reference.rest) {
    return "the document stream stops in front of " + hexBytes(bulk.rest) + " instead of " +
           hexBytes(reference.rest);
  }
  if (bulk.output == reference.output) return {};
  std::size_t at = 0;
  while (at < bulk.output.size() && at < reference.output.size() &&
         bulk.output[at] == reference.output[at]) {
    ++at;
  }
  std::size_t from = at < 16 ? 0 : at - 16;
  return "outputs differ at byte " + std::to_string(at) + " (lengths " +
         std::to_string(bulk.output.size()) + " and " + std::to_string(reference.output.size()) +
         ")\n  bulk:         " + hexBytes(bulk.output.substr(from, 32)) +
         "\n  byte by byte: " + hexBytes(reference.output.substr(from, 32));
}

std::string compareOnOneDocument(const std::string& document, const ReplacementTable& table) {
  FixtureFile input(document);
  return compareConversions(convertWith(convertDocument, input.path(), table),
                            convertWith(convertDocumentByteByByte, input.path(), table));
}

// The copy that Unix tools make: every CR LF becomes a lone LF.
std::string unixCopy(const std::string& document) {
  std::string copy;
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i] != '\r' || i + 1 == document.size() || document[i + 1] != '\n') {
      copy += document[i];
    }
  }
  return copy;
}

// On the document and, when it has a CR LF, on its Unix copy, whose buffers
// hold the lone LFs read as CR LF.
std::string compareOnDocument(const std::string& document, const ReplacementTable& table) {
  std::string difference = compareOnOneDocument(document, table);
  std::string copy = unixCopy(document);
  if (!difference.empty() || copy == document) return difference;
  difference = compareOnOneDocument(copy, table);
  return difference.empty() ? difference : "the Unix copy: " + difference;
}

// Every entry holds `length` bytes, which spell the entry's number, so that
// an entry taken for another shows. Entry 256 then begins with the byte 0:
// such tables write dot-command lines.
ReplacementTable tableOfLength(std::size_t length) {
  ReplacementTable table;
  for (std::size_t k = 0; k < tableEntryCount; ++k) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((k + i) % 256);
    table.entries[k].assign(asBytes(bytes));
  }
  return table;
}

// Entry lengths around the edges of the bulk path (7 and 8 bytes), and the
// shortest and longest entries.
constexpr std::size_t entryLengths[] = {0, 0, 1, 1, 1, 1, 2, 3, 6, 7, 8, 9, 15, 16, 49, 50};

ReplacementTable randomTable(std::mt19937& random) {
  ReplacementTable table;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(entryLengths) - 1);
  std::uniform_int_distribution<int> byteValue(0, 255);
  // Some tables give every byte the same length, most mix them.
  bool uniform = random() % 4 == 0;
  std::size_t uniformLength = entryLengths[pick(random)];
  for (TableEntry& entry : table.entries) {
    std::size_t length = uniform ? uniformLength : entryLengths[pick(random)];
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(byteValue(random));
    entry.assign(asBytes(bytes));
  }
  // Some tables write dot-command lines, with or without a closing string.
  if (random() % 3 == 0) {
    for (std::size_t k : {256, 288}) {
      std::string marked = "\0"s + std::string(table.entries[k].size() % 4, 'd');
      if (k == 256 || random() % 2 == 0) table.entries[k].assign(asBytes(marked));
    }
  }
  return table;
}

// Plain letters, and now and then a byte of any value.
std::string plainText(std::mt19937& random, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += random() % 16 == 0 ? static_cast<char>(random() % 256)
                               : static_cast<char>('a' + random() % 26);
  }
  return text;
}

// A document made of the pieces that the rules care about, with runs of
// plain text that end just before, at and after a buffer's edge.
std::string randomDocument(std::mt19937& random) {
  static const std::string rulePieces[] = {
      "\r",
      "\n",
      "\r\n",
      "\r\n\r\n",
      "\r\n@dot\r\n",
      "@",
      "\x01",
      "\x02",
      "\x04",
      "\x0E",
      "\x13",
      "\x1D",
      "\xAD",
      "\xAD\x8D\n",
      "\xAD\x8D",
      "\x8D",
      "\xAD\xAD\x8D",
      "\x02\r\n\x02",
      "\x1A"s,
      "\xAD\x1A"s,
      "\x40\x40",
      "\x16\r",
      "\r\n@\x01x\xAD\x8D\n\x1D\r\n",
      "\r@\r",
      "\r\n@x\x1A"s,
  };
  static const std::size_t runLengths[] = {1, 2, 7, 8, 9, 31, 127, 128, 129, 255, 256, 257};
  std::string document;
  std::size_t pieces = 1 + random() % 60;
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (random() % 3) {
      case 0:
        document += rulePieces[random() % std::size(rulePieces)];
        break;
      case 1:
        document += plainText(random, runLengths[random() % std::size(runLengths)]);
        break;
      default:
        document += plainText(random, random() % 40);
    }
  }
  return document;
}

TEST(ConvertDocumentInBulk, AgreesWithTheByteByBytePathOnRandomDocumentsAndTables) {
  std::mt19937 random(602);
  for (int round = 0; round < 400; ++round) {
    ReplacementTable table = randomTable(random);
    std::string document = randomDocument(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", document " +
                 hexBytes(document.substr(0, 48)));
    std::string difference = compareOnDocument(document, table);
    ASSERT_TRUE(difference.empty()) << difference;
  }
}

// A run of plain bytes that ends just before, at or after the edge of the
// input buffer, with entries that fill the output buffer to its edge at
// every pace, followed by each kind of byte that ends a run.
TEST(ConvertDocumentInBulk, AgreesWithTheByteByBytePathAtTheBufferEdges) {
  // Each ending, in the document's words: end, plain, attribute switched on
  // and off, dot-command line, end marker, hyphen pair, lone 0xAD, a run of
  // line ends with an attribute open, a lone CR, an LF before a dot command,
  // and a plain byte after a line end that ends the line start.
  const std::string endings[] = {
      "",
      "X",
      "\x01X\x01",
      "\r\n@x\r\nX",
      "\x1A"s + "X",
      "\xAD\x8D\nX",
      "\xADX",
      "\x02\r\n\x02X",
      "\r",
      "\n@x\r\nX",
      "\r\nX@x\r\nX",
  };
  for (std::size_t length : {0, 1, 2, 7, 8, 9, 16, 50}) {
    ReplacementTable table = tableOfLength(length);
    for (std::size_t before : {0, 1, 120, 127, 128, 129, 255, 256, 257}) {
      for (const std::string& ending : endings) {
        std::string document = std::string(before, 'x') + ending + std::string(before, 'y');
        SCOPED_TRACE("entries of " + std::to_string(length) + " bytes, " + std::to_string(before) +
                     " plain bytes, then " + hexBytes(ending));
        std::string difference = compareOnDocument(document, table);
        EXPECT_TRUE(difference.empty()) << difference;
      }
    }
  }
}

// A byte that stops a group of 8 at each of its places, after plain bytes
// whose entries have every length that a piece may have, so that the pieces
// in front of the stop are counted with all their lengths; at the start of
// the input buffer and close to its end; and of each kind: a switch, a CR
// with no attribute open and with one open, a plain byte whose entry is too
// long for a piece, and bytes with rules of their own.
TEST(ConvertDocumentInBulk, AgreesWithTheByteByBytePathWhereverAGroupStops) {
  ReplacementTable table = tableOfLength(1);
  const std::string letters = "abcdefgh";
  for (std::size_t k = 0; k < letters.size(); ++k) {
    table.entries[static_cast<std::uint8_t>(letters[k])].assign(asBytes(std::string(k, 'a')));
  }
  table.entries['X'].assign(asBytes(std::string(8, 'X')));
  table.entries['Y'].assign(asBytes(std::string(maxEntryLength, 'Y')));
  const std::string stops[] = {
      "\x02", "\r",       "\r\n", "\x04\r\n\x04", "X",     "Y",
      "@",    "\n@x\r\n", "\xAD", "\xAD\x8D\n",   "\x1A"s,
  };
  for (const std::string& stop : stops) {
    for (std::size_t start : {0, 113}) {
      for (std::size_t before = 0; before < 3 * 8; ++before) {
        std::string document = std::string(start, 'h');
        for (std::size_t k = 0; k < before; ++k) document += letters[(k * 3) % letters.size()];
        document += stop + "hgfedcba\x04hgfedcba\x04";
        SCOPED_TRACE(std::to_string(start + before) + " plain bytes, then " + hexBytes(stop));
        std::string difference = compareOnDocument(document, table);
        EXPECT_TRUE(difference.empty()) << difference;
      }
    }
  }
}

// Input from a pipe arrives in pieces of any size, so the buffer holds from
// one to 128 bytes when a run begins.
TEST(ConvertDocumentInBulk, AgreesWithTheByteByBytePathOnInputInPiecesOfAnySize) {
  std::mt19937 random(1989);
  // The writer may still be writing when the conversion has stopped at an
  // end marker and the pipe is closed.
  std::signal(SIGPIPE, SIG_IGN);
  FixtureFolder folder;
  const std::string pipePath = folder.file("document");
  ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);
  for (int round = 0; round < 40; ++round) {
    ReplacementTable table = randomTable(random);
    std::string document = randomDocument(random);
    unsigned seed = static_cast<unsigned>(random());
    std::thread writer([&pipePath, &document, seed] {
      std::mt19937 pace(seed);
      std::FILE* pipe = std::fopen(pipePath.c_str(), "wb");
      if (pipe == nullptr) return;
      std::setvbuf(pipe, nullptr, _IONBF, 0);
      for (std::size_t at = 0; at < document.size();) {
        std::size_t piece = 1 + pace() % 200;
        if (piece > document.size() - at) piece = document.size() - at;
        std::fwrite(document.data() + at, 1, piece, pipe);
        at += piece;
        if (pace() % 2 == 0) std::this_thread::yield();
      }
      std::fclose(pipe);
    });
    Conversion bulk = convertWith(convertDocument, pipePath, table);
    writer.join();
    FixtureFile input(document);
    Conversion reference = convertWith(convertDocumentByteByByte, input.path(), table);
    SCOPED_TRACE("round " + std::to_string(round));
    std::string difference = compareConversions(bulk, reference);
    ASSERT_TRUE(difference.empty()) << difference;
  }
}

}  // namespace
