// index.html, the way into an archive of thousands of PDFs: a page at the top
// of the outputs with every document of the run (its folder, title, code
// page, size and date, links to its PDF, HTML and text outputs, and whether it
// was converted, is current or failed, with the reason). The page sorts and
// filters itself in the browser, without a server: a click on a column's
// heading sorts by it, the filter field keeps the rows that hold its text, and
// the address may give both (index.html#filter=dopis&sort=size).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/file_access.h"

// A document as the run left it.
struct IndexEntry {
  std::filesystem::path document;
  // The name of the code page that chose its table; empty when none did.
  std::string codePage;
  // "converted", "current" (skipped), or "failed: " and the reason.
  std::string status;
  // The converted output; its PDF, HTML and text siblings are linked where
  // they exist when the page is written.
  std::filesystem::path converted;
};

inline constexpr std::string_view indexName = "index.html";

// The folder of index.html: the output folder, or the current one.
std::filesystem::path indexFolder(const std::filesystem::path& outputFolder,
                                  const std::filesystem::path& currentFolder);

// One row of the page, as shown.
struct IndexRow {
  std::string folder;
  std::string title;
  std::string codePage;
  std::uintmax_t size = 0;
  // UTC, "YYYY-MM-DD HH:MM".
  std::string date;
  // (label, address relative to the page), for the outputs that exist.
  std::vector<std::pair<std::string, std::string>> links;
  std::string status;
};

// The row of an entry, with the links from a page in the folder `top`.
IndexRow rowOf(const IndexEntry& entry, const std::filesystem::path& top);

// The whole page: valid HTML5 in UTF-8, its script and style inside.
std::string indexPage(const std::vector<IndexRow>& rows);

// An output that the index links to: the link's label and the extension.
struct OutputKind {
  std::string_view label;
  std::string_view extension;
};

// Every output that the index links to: a flavour's output that is missing
// here gets no link (a test holds the flavours to it).
std::span<const OutputKind> indexOutputKinds();

// An address relative to the page: every byte but letters, digits and
// "-._~/" as %XX, so that any file name links.
std::string linkTo(const std::filesystem::path& relative);

// The entries of a run, from all its workers.
class ArchiveIndex {
 public:
  void add(IndexEntry entry);
  // Writes TOP/index.html whole, in the documents' order of names, and its
  // record (TOP/.morvalik-batch/index.html.index), as an output is written:
  // an index.html there that this program did not write (one its record
  // does not list with the bytes it holds) is foreign and kept, unless
  // `replaceForeign`. `shown` is TOP as the messages name it
  // (empty for the current folder), relative to the current folder. Empty, or
  // the line of the failure.
  std::string write(const std::filesystem::path& top, const std::filesystem::path& shown,
                    mode_t mode, bool replaceForeign);

 private:
  std::mutex mutex_;
  std::vector<IndexEntry> entries_;
};
