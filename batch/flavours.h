// The kinds of output, each made by the prepared tables CODEPAGE-NAME.tab of
// its name: the one list of flavours, from which the command line, the names
// of tables and outputs, and the TeX run take theirs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "batch/code_pages.h"

enum class TexInput { plain, latex };

// How the TeX flavours lay the document out: as a document of the page's
// measure, or as the screen's lines in the typewriter font.
enum class Layout { document, typewriter };

// A flavour without a wrapper has no PDF. The output of a flavour with a page
// is put into the page wrapper (html/page.html among the data), so that a
// browser reads it whole.
struct Flavour {
  std::string_view name;
  // Of the converted file, which replaces the document's own.
  std::string_view extension;
  // The TeX file that typesets the converted file, under one of the engines.
  std::string_view wrapper;
  TexInput input;
  // The TeX engines that typeset it, the preferred first; empty names unused.
  std::array<std::string_view, 2> engines;
  bool page = false;
};

inline constexpr Flavour flavours[] = {
    {"latex", ".tex", "wrap-latex", TexInput::latex, {"pdflatex", "lualatex"}},
    {"csplain", ".tex", "wrap-csplain", TexInput::plain, {"pdfcsplain", ""}},
    {"plain", ".tex", "wrap-plain", TexInput::plain, {"pdfcsplain", "pdftex"}},
    {"text", ".txt", "", TexInput::plain, {"", ""}},
    {"html", ".html", "", TexInput::plain, {"", ""}, true},
};

const Flavour* flavourNamed(std::string_view name);
bool hasPdf(const Flavour& flavour);

// The file name of the prepared table for documents in the code page.
std::string preparedTableName(CodePage codePage, const Flavour& flavour);

// Whether the file name is that of a prepared table of some code page and
// flavour.
bool isPreparedTableName(std::string_view fileName);

// The TeX text that typesets `converted` (a file name without folders, in
// TeX's current folder) through the flavour's wrapper. With `emptyPage` it
// adds an empty box at the end, for a document in which TeX found nothing
// to put on a page: its PDF is then one empty page. The typewriter layout
// is asked for in front of the wrapper, which the macros read it from.
std::string texRequest(const Flavour& flavour, std::string_view converted, bool emptyPage = false,
                       Layout layout = Layout::document);

// The layout of the name ("document", "typewriter"), or nothing.
std::optional<Layout> layoutNamed(std::string_view name);
