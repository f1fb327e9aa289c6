// tab2txt: a table file on standard input becomes table text on standard
// output, one line of items for each line of numbers.
#include "tabletools/table_text.h"
#include "textstream/textstream.h"

int main(int argc, char** argv) {
  startProgram(argc, argv);
  while (!standardInput.atEnd()) {
    TableTextLineWriter line(standardOutput);
    // Values are 16 bits wide, so numbers above 255 survive the way through
    // table text; a bad token ends the program after the items in front of it.
    while (!standardInput.seekLineEnd()) {
      line.write(static_cast<std::uint16_t>(standardInput.readNumber()));
    }
    standardInput.skipLine();
    standardOutput.endLine();
  }
  endProgram(0);
}
