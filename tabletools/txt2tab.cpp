// txt2tab: table text on standard input becomes a table file on standard
// output, one line of decimal numbers, one space apart, for each line of text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tabletools/table_text.h"
#include "textstream/console_text.h"
#include "textstream/program.h"
#include "textstream/textstream.h"

namespace {

constexpr ConsoleText usage[] = {
    "Použití: txt2tab < TABULKA.txt > TABULKA.tab",
    "Převede text tabulky (jak jej píše tab2txt) zpět na soubor tabulky nahrazení:",
    "každý řádek textu na řádek desítkových čísel oddělených mezerou.",
    "Řádek textu končí CR, CR LF nebo LF.",
    "  --help     vypíše tuto nápovědu",
    "  --version  vypíše verzi programu",
};

// Reads the next line whole, whatever its length, into `line`. A lone LF
// ends it too: tab2txt never writes one inside a line, and an editor may
// have saved the lines with it.
void readWholeLine(std::vector<std::uint8_t>& line) {
  line.clear();
  std::array<std::uint8_t, streamBufferSize> part;
  for (;;) {
    TextStream::LinePart read = standardInput.readLinePart(part, true);
    line.insert(line.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(read.size));
    if (read.lineEnded) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  startProgram(argc, argv);
  answerStandardOptions("txt2tab", usage);
  // One line is held at a time; its memory is kept for the next one.
  std::vector<std::uint8_t> line;
  while (!standardInput.atEnd()) {
    readWholeLine(line);
    for (std::size_t position = 0; position < line.size();) {
      TableTextItem item = decodeTableTextItem(line, position);
      standardOutput.writeNumber(item.value);
      if (item.next < line.size()) standardOutput.writeByte(' ');
      position = item.next;
    }
    standardOutput.endLine();
  }
  endProgram(0);
}
