// tab2txt: a table file on standard input becomes table text on standard
// output, one line of items for each line of numbers.
#include "tabletools/table_text.h"
#include "textstream/console_text.h"
#include "textstream/program.h"
#include "textstream/textstream.h"

namespace {

constexpr ConsoleText usage[] = {
    "Použití: tab2txt < TABULKA.tab > TABULKA.txt",
    "Převede soubor tabulky nahrazení (řádky celých čísel) na text tabulky:",
    "hodnota 32 až 255 kromě 35 je bajt sám, 35 je ##, ostatní hodnoty #číslo.",
    "Mezera na konci řádku je #32, aby ji editor neodstranil.",
    "Zpět jej převede txt2tab. Řádky výstupu končí CR LF.",
    "  --help     vypíše tuto nápovědu",
    "  --version  vypíše verzi programu",
};

}  // namespace

int main(int argc, char** argv) {
  startProgram(argc, argv);
  answerStandardOptions("tab2txt", usage);
  while (!standardInput.atEnd()) {
    TableTextLineWriter line(standardOutput);
    // Values are 16 bits wide, so numbers above 255 survive the way through
    // table text; a bad token ends the program after the items in front of it.
    while (!standardInput.seekLineEnd()) {
      auto value = static_cast<std::uint16_t>(standardInput.readNumber());
      if (standardInput.seekLineEnd()) {
        line.writeLast(value);
      } else {
        line.write(value);
      }
    }
    standardInput.skipLine();
    standardOutput.endLine();
  }
  endProgram(0);
}
