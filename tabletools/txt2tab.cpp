// txt2tab: table text on standard input becomes a table file on standard
// output, one line of decimal numbers, one space apart, for each line of text.
#include <cstddef>

#include "tabletools/table_text.h"
#include "textstream/textstream.h"

int main(int argc, char** argv) {
  startProgram(argc, argv);
  while (!standardInput.atEnd()) {
    // Only the first 255 bytes of a line count; an item cut there ends there.
    TextLine line = standardInput.readLine(maxLineLength);
    for (std::size_t position = 1; position <= line.size();) {
      TableTextItem item = decodeTableTextItem(line, position);
      standardOutput.writeNumber(item.value);
      if (item.next <= line.size()) standardOutput.writeByte(' ');
      position = item.next;
    }
    standardOutput.endLine();
  }
  endProgram(0);
}
