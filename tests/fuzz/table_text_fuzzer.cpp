// The table text notation through the real tab2txt and txt2tab entries, with
// the arbitrary bytes taken both ways:
// - as table text T: txt2tab(tab2txt(txt2tab(T))) is txt2tab(T);
// - as a table file F: tab2txt reads its numbers as the rules say (or ends
//   with 106 at the first token that is no whole number), and txt2tab brings
//   its table text back to those numbers, taken by their low 16 bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/reference.h"
#include "textstream/textstream.h"

int tab2txtMain(int argc, char** argv);
int txt2tabMain(int argc, char** argv);

namespace {

struct ProgramRun {
  int status;
  std::string output;
};

ProgramRun run(int (*entry)(int, char**), std::string_view input) {
  int status = runProgramEntry(entry, input);
  return {status, standardOutputBytes()};
}

// The table file that txt2tab writes for the numbers.
std::string tableFileOf(const TableReading& reading) {
  std::string file;
  for (const std::vector<std::int32_t>& line : reading.lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) file += ' ';
      file += std::to_string(static_cast<std::uint16_t>(line[i]));
    }
    file += "\r\n";
  }
  return file;
}

void checkAsTableText(std::string_view text) {
  ProgramRun table = run(txt2tabMain, text);
  require(table.status == 0, "txt2tab takes any table text");
  ProgramRun editable = run(tab2txtMain, table.output);
  require(editable.status == 0, "tab2txt takes every table file that txt2tab writes");
  ProgramRun again = run(txt2tabMain, editable.output);
  require(again.status == 0 && again.output == table.output,
          "txt2tab(tab2txt(txt2tab(T))) is txt2tab(T)");
}

void checkAsTableFile(std::string_view file) {
  TableReading numbers = readTableByTheRules(file);
  ProgramRun editable = run(tab2txtMain, file);
  if (numbers.badToken) {
    require(editable.status == badNumber, "tab2txt ends with 106 at a token that is no number");
    return;
  }
  require(editable.status == 0, "tab2txt takes a table file of whole numbers");
  ProgramRun table = run(txt2tabMain, editable.output);
  require(table.status == 0 && table.output == tableFileOf(numbers),
          "txt2tab brings what tab2txt writes back to the numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = inputBytes(data, size);
  checkAsTableText(input);
  checkAsTableFile(input);
  return 0;
}
