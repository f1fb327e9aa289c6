// A whole conversion as morvalik makes it: the input is a table file, the end
// marker, then the document. The table is loaded (a token that is no whole
// number ends the program with 106, an expected outcome), then the document is
// converted. Nothing else may end the program; no byte of the document may
// write more than 22 entries of at most 50 bytes each (a switch that keeps
// eleven attributes nested); the
// engine's runs of plain bytes must write what it writes taking every byte
// through the rules one at a time; the document must end at its first end
// marker, unless a pair 0xAD 0x8D right before it drops it; and an end marker
// that ends the document must end it as the physical end would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "converter/attribute_codes.h"
#include "converter/conversion_engine.h"
#include "converter/replacement_table.h"
#include "tests/fuzz/harness.h"
#include "textstream/textstream.h"

namespace {

using Engine = void (*)(TextStream&, TextStream&, const ReplacementTable&);

struct Conversion {
  int status = bodyReturned;
  bool converting = false;
  std::string output;
  // Where in the input the conversion stopped.
  std::size_t stop = 0;
};

// How many bytes of the input, up to `end`, the buffered bytes stand for. A
// document read as a Unix copy has a CR added in front of each LF that
// follows no CR in the input; every other buffered byte is an input byte.
std::size_t inputBytesBuffered(std::string_view input, std::size_t end, ByteView buffered) {
  std::size_t at = end;
  for (std::size_t k = buffered.size(); k > 0; --k) {
    if (at > 0 && buffered[k - 1] == static_cast<std::uint8_t>(input[at - 1])) {
      --at;
      continue;
    }
    require(buffered[k - 1] == carriageReturn, "only a CR is added to what was delivered");
  }
  return end - at;
}

Conversion convert(std::string_view input, Engine engine) {
  Conversion result;
  ReplacementTable table;
  startRun(input);
  result.status = runUntilEnd([&] {
    TextStream document;
    TextStream output;
    if (document.openRead({}) != 0 || output.openWrite({}) != 0) std::abort();
    loadReplacementTable(document, table);
    result.converting = true;
    document.readByte();
    engine(document, output, table);
    // What the system delivered, less what is still buffered.
    auto delivered = static_cast<std::size_t>(::lseek(0, 0, SEEK_CUR));
    result.stop = delivered - inputBytesBuffered(input, delivered, document.buffered());
    output.close();
  });
  result.output = standardOutputBytes();
  return result;
}

// Where the document must end at the latest: at its first end marker that
// does not directly follow a pair 0xAD 0x8D, which drops the byte after it.
std::size_t latestEnd(std::string_view input) {
  std::size_t document = input.find(static_cast<char>(endMarker));
  if (document == std::string_view::npos) return input.size();
  ++document;
  for (std::size_t at = input.find(static_cast<char>(endMarker), document);
       at != std::string_view::npos; at = input.find(static_cast<char>(endMarker), at + 1)) {
    if (at < document + 2 || input.substr(at - 2, 2) != "\xAD\x8D") return at;
  }
  return input.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = inputBytes(data, size);
  Conversion bulk = convert(input, convertDocument);
  require(bulk.status == bodyReturned || (bulk.status == badNumber && !bulk.converting),
          "only a bad token of the table ends the program");
  if (bulk.status != bodyReturned) return 0;
  // The byte that a look-ahead meets at the physical end is written too. A
  // switch that keeps attributes nested may close and open again all the
  // others, and the end closes all of them.
  std::size_t entriesPerByte = 2 * attributeCodes.size();
  std::size_t limit = (size + 1) * entriesPerByte * maxEntryLength;
  require(bulk.output.size() <= limit, "each document byte writes at most 22 entries");
  Conversion single = convert(input, convertDocumentByteByByte);
  require(single.status == bodyReturned && single.output == bulk.output && single.stop == bulk.stop,
          "runs of plain bytes convert as bytes taken one at a time do");
  require(bulk.stop <= latestEnd(input), "the document ends at its first end marker");
  if (bulk.stop == size) return 0;
  require(input[bulk.stop] == static_cast<char>(endMarker), "the document ends at an end marker");
  Conversion cut = convert(input.substr(0, bulk.stop), convertDocument);
  require(cut.status == bodyReturned && cut.output == bulk.output,
          "an end marker ends the document as the physical end does");
  return 0;
}
