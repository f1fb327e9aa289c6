#include "converter/front_end.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "converter/conversion_engine.h"
#include "converter/replacement_table.h"
#include "textstream/textstream.h"

namespace {

// A console text, written in the source as Unicode and stored in the
// Kamenický code page, one byte per character. A character outside the code
// page fails the build.
class ConsoleText {
 public:
  consteval ConsoleText(const char* text) {
    for (std::size_t i = 0; text[i] != '\0';) {
      char32_t character = decodeUtf8(text, i);
      bytes_[length_++] = kamenicky(character);
    }
  }
  ByteView view() const { return {bytes_.data(), length_}; }

 private:
  static consteval char32_t decodeUtf8(const char* text, std::size_t& i) {
    auto unit = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
    };
    char32_t lead = unit(i);
    if (lead < 0x80) {
      i += 1;
      return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
      i += 2;
      return ((lead & 0x1F) << 6) | (unit(i - 1) & 0x3F);
    }
    throw "only one- and two-byte characters occur in the console texts";
  }

  static consteval std::uint8_t kamenicky(char32_t character) {
    if (character < 0x80) return static_cast<std::uint8_t>(character);
    constexpr std::u32string_view upperHalf = U"ČüéďäĎŤčěĚĹÍľĺÄÁÉžŽôöÓůÚýÖÜŠĽÝŘťáíóúňŇŮÔšřŕŔ";
    std::size_t index = upperHalf.find(character);
    if (index == std::u32string_view::npos) throw "a character outside the Kamenický code page";
    return static_cast<std::uint8_t>(0x80 + index);
  }

  std::array<std::uint8_t, 80> bytes_{};
  std::size_t length_ = 0;
};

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
constexpr ConsoleText helpRequest = "/?";

constexpr int helpStatus = 2;
constexpr int outputNotCreatedStatus = 2;

struct ConverterRun {
  FileName inputName;
  FileName outputName;
  FileName tableName;
  bool opened = false;
  TextStream document;
  TextStream output;
  TextStream tableStream;
  ReplacementTable table;
};

void writeLine(ByteView text) {
  standardOutput.write(text);
  standardOutput.endLine();
}

void promptFileName(const ConsoleText& kindWord, FileName& name) {
  standardOutput.write(promptStart.view());
  standardOutput.write(kindWord.view());
  standardOutput.write(promptEnd.view());
  name.assign(standardInput.readLine(maxNameLength).view());
}

[[noreturn]] void showHelp() {
  for (const ConsoleText& line : helpScreen) writeLine(line.view());
  endProgram(helpStatus);
}

// Opens the stream under the name, asking for another name until one opens.
void openWithRetry(ConverterRun& run, TextStream& stream, FileName& name,
                   const ConsoleText& notFound, const ConsoleText& kindWord) {
  for (;;) {
    run.opened = stream.openRead(name.view()) == 0;
    if (run.opened) return;
    writeLine(notFound.view());
    promptFileName(kindWord, name);
  }
}

void openInput(ConverterRun& run) {
  openWithRetry(run, run.document, run.inputName, documentNotFound, inputKind);
}

// Naming the document or the table as the output would empty that file before
// it is read; such a run takes the failure path and nothing is emptied.
bool outputWouldDestroyInput(const ConverterRun& run) {
  return namesFileOf(run.outputName.view(), run.document) ||
         namesSameFile(run.outputName.view(), run.tableName.view());
}

void createOutput(ConverterRun& run) {
  if (!outputWouldDestroyInput(run) && run.output.openWrite(run.outputName.view()) == 0) return;
  writeLine(outputFailed.view());
  writeLine(endingWork.view());
  endProgram(outputNotCreatedStatus);
}

void openTable(ConverterRun& run) {
  openWithRetry(run, run.tableStream, run.tableName, tableNotFound, tableKind);
  loadReplacementTable(run.tableStream, run.table);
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
  standardOutput.write(arrow.view());
  standardOutput.write(run.outputName.view());
  standardOutput.endLine();
}

}  // namespace

void runConverter() {
  ConverterRun run;
  int count = argumentCount();
  if (count == 1 && std::ranges::equal(argument(1), helpRequest.view())) showHelp();
  if (count == 0) showHelp();
  gatherNames(run, count);
  openInput(run);
  createOutput(run);
  openTable(run);
  showBanner(run);
  convertDocument(run.document, run.output, run.table);
  writeLine(done.view());
  run.output.close();
  endProgram(0);
}
