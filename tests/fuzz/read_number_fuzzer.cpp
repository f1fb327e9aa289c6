// readNumber on arbitrary bytes, called again and again until the text ends:
// every value, and the token that ends the program with 106, must be the ones
// the rules of a whole-number token give (tests/fuzz/reference.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/reference.h"
#include "textstream/textstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = inputBytes(data, size);
  NumberReading expected = readNumbersByTheRules(input);
  std::vector<std::int32_t> values;
  startRun(input);
  int status = runUntilEnd([&] {
    TextStream stream;
    if (stream.openRead({}) != 0) std::abort();
    while (!stream.atEnd()) values.push_back(stream.readNumber());
  });
  require(values == expected.values, "readNumber gives the values of the tokens in turn");
  require(status == (expected.badToken ? badNumber : bodyReturned),
          "readNumber ends the program at the first token that is no whole number, and there");
  if (expected.badToken) {
    require(standardOutputBytes().starts_with("Runtime error 106 at "), "106 is reported");
  }
  return 0;
}
