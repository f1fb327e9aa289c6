#include "converter/front_end.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "converter/conversion_engine.h"
#include "converter/replacement_table.h"
#include "textstream/console_text.h"
#include "textstream/file_identity.h"
#include "textstream/program.h"
#include "textstream/textstream.h"

namespace {

constexpr ConsoleText helpScreen[] = {
    " ",
    "Volání programu: ",
    "morvalik vstup.soubor výstup.soubor tabulka.náhrad ",
    " ",
    "Program transformuje text ve formátu Text602 ",
    "        do formátu TeXu podle tabulky nahrazení ",
    " ",
    "Tabulku nahrazení lze modifikovat dle Vašich přání, ",
    "připravené tabulky předpokládají normu \"KeybCS2\" ",
    " ",
    "Tabulka nahrazení je textový soubor celých čísel ",
    "i-tý řádek obsahuje nahrazení znaku s ordinárním číslem (i-1)",
    "                 znaky s odpovídajícími ordinálními hodnotami",
    "Např.: 14.řádek obsahuje 13 10 13   ",
    "       tj. <CR> je nahrazeno <CR><LF><CR> ",
    "Řádky 257 a dál odpovídají ukončení \"Bold\", \"Kurzivy\" atd.",
    "",
    "Mnoho okouzlujících chvil v TeXurii ",
    "   přejí všem řádným členům VELOSKu ",
    "            autoři programu morvalik a VELOSK ",
};

constexpr ConsoleText inputKind = "vstupního";
constexpr ConsoleText outputKind = "výstupního";
constexpr ConsoleText tableKind = "transformačního";
constexpr ConsoleText promptStart = "Zadejte jméno ";
constexpr ConsoleText promptEnd = " souboru: ";
constexpr ConsoleText documentNotFound = "Soubor nenalezen. Znovu.";
constexpr ConsoleText tableNotFound = "Nahrazovací soubor nenalezen. Znovu.";
constexpr ConsoleText outputFailed = "Došlo k závažné chybě při zápisu do výstupního souboru.";
constexpr ConsoleText endingWork = "Program ukončuje svou činnost.";
constexpr ConsoleText done = "Hotovo.";
constexpr ConsoleText arrow = "->";

// Standard error speaks English, as the system's own messages there do.
constexpr std::string_view refusedOutput =
    "not overwritten: the document, the table, or an existing .602 or .tab file";

constexpr int helpStatus = 2;
constexpr int outputNotCreatedStatus = 2;
constexpr int endOfAnswersStatus = 2;

struct ConverterRun {
  FileName inputName;
  FileName outputName;
  FileName tableName;
  TextStream document;
  TextStream output;
  TextStream tableStream;
  ReplacementTable table;
};

void writeText(const ConsoleText& text) {
  standardOutput.write(consoleBytes(text));
}

// Standard input at its end answers nothing: a script whose input is used up
// must not get standard input or output in place of a name it never gave.
[[noreturn]] void endForWantOfAnswer() {
  standardOutput.endLine();
  writeConsoleLine(endingWork);
  endProgram(endOfAnswersStatus);
}

void promptFileName(const ConsoleText& kindWord, FileName& name) {
  writeText(promptStart);
  writeText(kindWord);
  writeText(promptEnd);
  if (standardInput.atEnd()) endForWantOfAnswer();
  name = standardInput.readAnswer();
}

void writeHelpScreen() {
  for (const ConsoleText& line : helpScreen) writeConsoleLine(line);
}

// Opens the stream under the name, asking for another name until one opens.
// Each failure is told on standard error too, in the form that scripts and
// other programs read, before the console asks again.
void openWithRetry(TextStream& stream, FileName& name, const ConsoleText& notFound,
                   const ConsoleText& kindWord) {
  while (int error = stream.openRead(name.view())) {
    reportFileFailure(name.view(), true, error);
    writeConsoleLine(notFound);
    promptFileName(kindWord, name);
  }
}

void openInput(ConverterRun& run) {
  openWithRetry(run.document, run.inputName, documentNotFound, inputKind);
}

bool endsWithIgnoringCase(ByteView name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  ByteView tail = name.subspan(name.size() - ending.size());
  return std::ranges::equal(tail, ending, [](std::uint8_t byte, char wanted) {
    std::uint8_t lower = byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
    return lower == static_cast<std::uint8_t>(wanted);
  });
}

// An existing Text602 document or table file is what a user keeps: naming
// one as the output (two arguments swapped, say) would destroy it.
bool namesKeptFile(ByteView name) {
  return (endsWithIgnoringCase(name, ".602") || endsWithIgnoringCase(name, ".tab")) &&
         nameExists(name);
}

// Naming the document or the table as the output would empty that file before
// it is read; such a run takes the failure path and nothing is emptied.
bool outputWouldDestroyInput(const ConverterRun& run) {
  return namesFileOf(run.outputName.view(), run.document) ||
         namesSameFile(run.outputName.view(), run.tableName.view()) ||
         namesKeptFile(run.outputName.view());
}

void createOutput(ConverterRun& run) {
  if (outputWouldDestroyInput(run)) {
    reportFileProblem(run.outputName.view(), false, refusedOutput);
  } else if (int error = run.output.openWriteKeepingContents(run.outputName.view())) {
    reportFileFailure(run.outputName.view(), false, error);
  } else {
    return;
  }
  writeConsoleLine(outputFailed);
  writeConsoleLine(endingWork);
  endProgram(outputNotCreatedStatus);
}

// An existing output is emptied only once the table has loaded whole: a run
// that ends at a table that does not open, at a bad number in it or by an
// interrupt leaves the output as it was.
void openTable(ConverterRun& run) {
  openWithRetry(run.tableStream, run.tableName, tableNotFound, tableKind);
  loadReplacementTable(run.tableStream, run.table);
  run.output.emptyKeptContents();
}

void gatherNames(ConverterRun& run, int count) {
  run.inputName.assign(argument(1));
  if (count >= 2) {
    run.outputName.assign(argument(2));
  } else {
    promptFileName(outputKind, run.outputName);
  }
  if (count >= 3) {
    run.tableName.assign(argument(3));
  } else {
    promptFileName(tableKind, run.tableName);
  }
}

void showBanner(const ConverterRun& run) {
  standardOutput.endLine();
  standardOutput.write(run.inputName.view());
  writeText(arrow);
  standardOutput.write(run.outputName.view());
  standardOutput.endLine();
}

}  // namespace

void runConverter() {
  answerStandardOptions("morvalik", helpScreen);
  int count = argumentCount();
  if (count == 0 || (count == 1 && firstArgumentIs("/?"))) {
    writeHelpScreen();
    endProgram(helpStatus);
  }
  ConverterRun run;
  gatherNames(run, count);
  openInput(run);
  createOutput(run);
  openTable(run);
  showBanner(run);
  convertDocument(run.document, run.output, run.table);
  writeConsoleLine(done);
  run.output.close();
  endProgram(0);
}
