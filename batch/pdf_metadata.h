// What a document's PDF says about itself as an archive object, and how TeX
// is told: tex/morvalik-pdf.tex, read before the wrapper, takes the title, the
// language, the date (the document's modification time, so that the same
// document gives the same PDF on every run) and the file to attach as TeX
// macros from a file in the document's folder, which it reads once the
// converted document has been set. The TeX command and its environment are
// thus the same for every document of a run, and a TeX loaded once serves
// them all (tex_server.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch/code_pages.h"
#include "batch/flavours.h"
#include "batch/options.h"

namespace fs = std::filesystem;

// The name of the document's snapshot in its private folder, which morvalik
// converts and TeX attaches.
inline constexpr std::string_view attachedName = "source.602";
// The name of the file of the metadata's definitions, in its folder.
inline constexpr std::string_view parametersName = "pdf-metadata.tex";

struct PdfMetadata {
  // UTF-8: the document's name read by decodedName.
  std::string title;
  std::string language;
  // The name of the attached document in the PDF, read as the title is (the
  // attachment's Unicode name); empty: nothing attached.
  std::string sourceName;
  // Seconds since the epoch.
  std::int64_t date = 0;
  // The document's name as its bytes stand in the folder: the attachment's
  // file name, so that the original name is kept whatever its code page;
  // empty: its Unicode name's UTF-8.
  std::string sourceBytes = {};
};

// The document's name without its extension, as UTF-8: decodedName in the
// document's code page (the plan's), or without one in the page that reads
// it as Czech or Slovak.
std::string titleOf(const fs::path& document, std::optional<CodePage> codePage = std::nullopt);

// The metadata of the document's PDF under the run's options, dated
// `modified`: the modification time of the document's snapshot, never of a
// file its name leads to later. The names are read in `codePage` as titleOf
// reads them.
PdfMetadata metadataOf(const fs::path& document, std::int64_t modified, const BatchOptions& options,
                       std::optional<CodePage> codePage = std::nullopt);

// The TeX text that reads the font map at once (under pdfTeX and LuaTeX;
// MORVALIK_TEX_MAP_ONCE=0: when TeX first needs it) and morvalik-pdf.tex,
// and names the file of parameters: the same for every document.
std::string metadataRequest(TexInput input);

// The text of the file of parameters: TeX definitions. The title and the
// source's names go in hexadecimal (the title and the Unicode name as UTF-8,
// the file name as its own bytes), which TeX reads whatever bytes they hold.
std::string metadataParameters(const PdfMetadata& metadata);

// The date as a PDF writes it: D:YYYYMMDDHHmmSSZ.
std::string pdfDate(std::int64_t seconds);

// SOURCE_DATE_EPOCH and FORCE_SOURCE_DATE for the TeX runs: fixed, the same
// for every document, since the dates of the PDF come from the parameters.
std::vector<std::string> metadataEnvironment();

// The options that change the PDF beyond the engine, for the recipe.
std::string pdfSettings(const BatchOptions& options);

// The bytes in hexadecimal, two capital digits each.
std::string hexOf(std::string_view bytes);
