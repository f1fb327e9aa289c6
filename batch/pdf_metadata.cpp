/*
 * Gathers what one PDF says of itself and puts it into TeX definitions. Two texts come out:
 * metadataRequest gives the same one for every document and names the parameters file, while
 * metadataOf and then metadataParameters make that file's content for one document. Names pass as
 * hexadecimal, since a brace or backslash in them would otherwise act as TeX.
 */
#include "batch/pdf_metadata.h"

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "morvalik/version.h"

namespace {

// The value goes in as it is, so it must have balanced braces and nothing TeX would act on by
// mistake.
std::string definition(std::string_view name, std::string_view value) {
  return "\\def\\" + std::string(name) + "{" + std::string(value) + "}";
}

// The font map read at once, under pdfTeX or LuaTeX, rather than when the
// first page is shipped out: a TeX server then reads it before it forks,
// and not every document's child again; the same map, the same PDF.
// MORVALIK_TEX_MAP_ONCE=0 leaves it to TeX (for the benchmark).
std::string mapRequest() {
  const char* wanted = std::getenv("MORVALIK_TEX_MAP_ONCE");
  // Only the exact value "0" switches this off; unset, empty or any other text leaves it on.
  if (wanted != nullptr && std::string_view(wanted) == "0") return {};
  // LuaTeX is known by \pdfextension and pdfTeX by \pdfmapfile; an engine with neither is asked
  // for nothing.
  return "\\ifx\\pdfextension\\undefined\\ifx\\pdfmapfile\\undefined\\else"
         "\\pdfmapfile{pdftex.map}\\fi\\else\\pdfextension mapfile{pdftex.map}\\fi";
}

}  // namespace

std::string titleOf(const fs::path& document, std::optional<CodePage> codePage) {
  return decodedName(document.stem().native(), codePage);
}

PdfMetadata metadataOf(const fs::path& document, std::int64_t modified, const BatchOptions& options,
                       std::optional<CodePage> codePage) {
  PdfMetadata metadata;
  metadata.title = titleOf(document, codePage);
  metadata.language = options.language;
  if (options.attachSource) {
    metadata.sourceBytes = document.filename().native();
    metadata.sourceName = decodedName(metadata.sourceBytes, codePage);
  }
  metadata.date = modified;
  return metadata;
}

std::string metadataRequest(TexInput input) {
  // Outside LaTeX, \input reads a name up to a blank, so the last space ends the file name.
  return mapRequest() + definition("morvalikpdfparameters", parametersName) +
         (input == TexInput::latex ? "\\input{morvalik-pdf}" : "\\input morvalik-pdf ");
}

std::string metadataParameters(const PdfMetadata& metadata) {
  std::string text =
      definition("morvalikpdftitlehex", hexOf(metadata.title)) + "\n" +
      definition("morvalikpdflanguage", metadata.language) + "\n" +
      definition("morvalikpdfproducer", "morvalik-batch " + std::string(morvalik::version)) + "\n" +
      definition("morvalikpdfdate", pdfDate(metadata.date)) + "\n";
  // An empty name means no attachment, and then none of the source macros is defined.
  if (!metadata.sourceName.empty()) {
    text += definition("morvalikpdfsource", attachedName) + "\n" +
            definition("morvalikpdfsourcenamehex", hexOf(metadata.sourceName)) + "\n";
  }
  if (!metadata.sourceName.empty() && !metadata.sourceBytes.empty()) {
    text += definition("morvalikpdfsourcefilehex", hexOf(metadata.sourceBytes)) + "\n";
  }
  return text;
}

std::string pdfDate(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Stays as the result when gmtime_r cannot represent the time. Otherwise the time is UTC, as the
  // Z says: 86400 gives D:19700102000000Z.
  char text[32] = "D:19700101000000Z";
  if (::gmtime_r(&time, &parts) != nullptr)
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%SZ", &parts);
  return text;
}

std::vector<std::string> metadataEnvironment() {
  return {"SOURCE_DATE_EPOCH=0", "FORCE_SOURCE_DATE=1"};
}

std::string pdfSettings(const BatchOptions& options) {
  return "language " + options.language + (options.attachSource ? ", source attached" : "");
}

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * bytes.size());
  // Unsigned, so that the shift gives an index from 0 to 15: 0xE1 splits into 14 and 1, "E1".
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex;
}
