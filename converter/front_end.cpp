#include "converter/front_end.h"

#include <sys/types.h>
#include <unistd.h>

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

constexpr ConsoleText tablesByName =
    "Připravené tabulky (např. cp852-latex.tab) stačí zadat jménem,";
// Followed by the folder that the prepared tables were found in.
constexpr ConsoleText tablesFolderLine = "jsou ve složce ";
constexpr ConsoleText noTablesFolder = "(nenalezena)";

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

// Appends the bytes; false when the name is full.
bool appendBytes(FileName& name, std::string_view bytes) {
  for (char byte : bytes) {
    if (!name.append(static_cast<std::uint8_t>(byte))) return false;
  }
  return true;
}

// The folder `levels` above the running program (0: its own folder),
// symbolic links resolved; empty when it cannot be read.
FileName programFolder(int levels) {
  std::array<char, maxNameLength> path{};
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  FileName folder;
  if (length <= 0 || static_cast<std::size_t>(length) == path.size()) return folder;
  std::string_view text(path.data(), static_cast<std::size_t>(length));
  for (int level = 0; level <= levels && !text.empty(); ++level) {
    text = text.substr(0, text.rfind('/'));
  }
  appendBytes(folder, text);
  return folder;
}

// The prepared tables: beside the program (the build tree), or in the share
// folder of the installation the program is in (PREFIX/share/morvalik/
// tables, whatever PREFIX the installation chose); empty when neither is.
FileName preparedTablesFolder() {
  FileName beside = programFolder(0);
  if (!beside.empty() && appendBytes(beside, "/tables") && nameExists(beside.view())) {
    return beside;
  }
  FileName installed = programFolder(1);
  if (!installed.empty() && appendBytes(installed, "/share/morvalik/tables") &&
      nameExists(installed.view())) {
    return installed;
  }
  return {};
}

// A bare name (no slash) of a file that is not in the current folder names
// the prepared table of that name, where there is one: `morvalik dopis.602
// dopis.tex cp852-latex.tab` works from any folder.
void findPreparedTable(FileName& name) {
  ByteView bytes = name.view();
  if (bytes.empty() || std::ranges::find(bytes, '/') != bytes.end() || nameExists(bytes)) return;
  FileName candidate = preparedTablesFolder();
  if (candidate.empty() || !candidate.append('/')) return;
  for (std::uint8_t byte : bytes) {
    if (!candidate.append(byte)) return;
  }
  if (nameExists(candidate.view())) name = candidate;
}

void writeHelpScreen() {
  for (const ConsoleText& line : helpScreen) writeConsoleLine(line);
  writeConsoleLine(tablesByName);
  writeText(tablesFolderLine);
  FileName folder = preparedTablesFolder();
  if (folder.empty()) writeText(noTablesFolder);
  standardOutput.write(folder.view());
  standardOutput.endLine();
}

// Opens the stream under the name, asking for another name until one opens.
// Each failure is told on standard error too, in the form that scripts and
// other programs read, before the console asks again.
// A table's name (`isTable`) is looked for among the prepared tables too.
void openWithRetry(TextStream& stream, FileName& name, const ConsoleText& notFound,
                   const ConsoleText& kindWord, bool isTable = false) {
  while (true) {
    if (isTable) findPreparedTable(name);
    int error = stream.openRead(name.view());
    if (error == 0) return;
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
  openWithRetry(run.tableStream, run.tableName, tableNotFound, tableKind, true);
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
  // The help names the tables' folder, which the standard answer cannot.
  if (firstArgumentIs("--help")) {
    writeHelpScreen();
    endProgram(0);
  }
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
