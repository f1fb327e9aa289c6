// index.html, the way into an archive: a page for each folder of documents.
#include "batch/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>

#include "batch/code_pages.h"
#include "batch/messages.h"
#include "batch/plan.h"
#include "batch/recipe.h"

namespace fs = std::filesystem;

namespace {

// The outputs a document may have beside its converted file.
constexpr std::array<OutputKind, 3> outputKinds{
    {{"PDF", ".pdf"}, {"HTML", ".html"}, {"text", ".txt"}}};

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// none or is cut short.
std::size_t sequenceLength(std::string_view text) {
  std::size_t length = utf8SequenceLength(text);
  // A lead byte can promise more bytes than are left. Answering 0 for that keeps callers within
  // `text` when they hand the length to `substr` and `remove_prefix`, neither of which may be
  // asked to go past the end.
  return length > text.size() ? 0 : length;
}

// Text for the page: the markup characters escaped, and a byte that is not
// UTF-8 (a name from another system) as U+FFFD.
std::string escaped(std::string_view text) {
  // Each round takes one sequence off the front. A byte that starts no whole sequence counts as
  // one byte, so the loop always advances and every such byte gives its own U+FFFD. The apostrophe
  // passes unescaped, so a value put into an attribute must stand in double quotes, as `cell` does
  // it.
  std::string result;
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    if (length == 0) {
      result += "\xEF\xBF\xBD";
      length = 1;
    } else if (length == 1 && std::string_view("&<>\"").find(text[0]) != std::string_view::npos) {
      result += text[0] == '&'   ? "&amp;"
                : text[0] == '<' ? "&lt;"
                : text[0] == '>' ? "&gt;"
                                 : "&quot;";
    } else {
      result += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return result;
}

std::string utcDate(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // A four-digit year fills 16 characters, as in "1994-03-07 08:15". With its fixed widths such
  // text sorts in order of time, which the date column relies on, since the page compares it as
  // text.
  char text[32];
  // Room for any year an int holds; nothing rather than bytes never written.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) return {};
  return text;
}

// `value` is the sort key: the page's `key` function prefers `data-value` and otherwise takes the
// cell's text in lower case. An empty value writes no attribute, so a row without a date falls
// back to its empty text.
std::string cell(std::string_view text, std::string_view value = {}) {
  std::string attribute = value.empty() ? "" : " data-value=\"" + escaped(value) + "\"";
  return "<td" + attribute + ">" + escaped(text) + "</td>";
}

std::string linksCell(const IndexRow& row) {
  std::string links;
  for (const auto& [label, address] : row.links) {
    if (!links.empty()) links += " ";
    // The address goes in unescaped. That holds only because `linkTo` leaves nothing but letters,
    // digits, "-._~/" and %XX, none of which can end the attribute; links filled in another way
    // must keep to this.
    links += "<a href=\"" + address + "\">" + escaped(label) + "</a>";
  }
  return "<td>" + links + "</td>";
}

std::string rowHtml(const IndexRow& row) {
  bool failed = row.status.starts_with("failed");
  // The cells must keep the order of the headings in `pageStart`, because the script finds a cell
  // by its heading's position. A new column needs both, at the same place. A size of 0 still gets
  // its sort key, since "0" is not an empty value.
  return std::string(failed ? "<tr class=\"failed\">" : "<tr>") + cell(row.folder) +
         cell(row.title) + cell(row.codePage) +
         cell(std::to_string(row.size), std::to_string(row.size)) + cell(row.date, row.date) +
         linksCell(row) + cell(row.status) + "</tr>\n";
}

// The script depends on these headings: `data-name` is what `sort=` in the address must match, and
// `data-kind="number"` makes a column compare as numbers, so that 900 comes before 1000. The table
// body opened here is closed by `pageEnd`. Being a raw string, the text must never contain a
// closing parenthesis directly followed by a double quote, which would end it.
constexpr std::string_view pageStart = R"(<!DOCTYPE html>
<html lang="cs">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Documents of the archive</title>
<style>
body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
th, td { padding: .2em .6em; text-align: left; border-bottom: 1px solid #ccc; }
th button { font: inherit; font-weight: bold; border: none; background: none; cursor: pointer; }
th[aria-sort="ascending"] button::after { content: " \25B2"; }
th[aria-sort="descending"] button::after { content: " \25BC"; }
tr.failed td { color: #a00; }
td:not(:last-child) { white-space: nowrap; }
</style>
</head>
<body>
<h1>Documents of the archive</h1>
<p><label for="filter">Filter:</label> <input id="filter" type="search"> <span id="shown"></span></p>
<table id="documents">
<thead>
<tr><th data-name="folder"><button type="button">Folder</button></th><th data-name="title"><button type="button">Title</button></th><th data-name="codepage"><button type="button">Code page</button></th><th data-name="size" data-kind="number"><button type="button">Size (bytes)</button></th><th data-name="date"><button type="button">Date (UTC)</button></th><th data-name="outputs"><button type="button">Outputs</button></th><th data-name="status"><button type="button">Status</button></th></tr>
</thead>
<tbody>
)";

// Sorting by a column's heading, the filter, and both from the address.
constexpr std::string_view pageEnd = R"(</tbody>
</table>
<script>
"use strict";
const table = document.getElementById("documents");
const body = table.tBodies[0];
const headings = Array.from(table.tHead.rows[0].cells);
const filter = document.getElementById("filter");
const shown = document.getElementById("shown");
let sorted = -1;
let descending = false;
function key(row, column) {
  const cell = row.cells[column];
  return cell.dataset.value !== undefined ? cell.dataset.value : cell.textContent.toLowerCase();
}
function sortBy(column) {
  descending = sorted === column ? !descending : false;
  sorted = column;
  const numbers = headings[column].dataset.kind === "number";
  const rows = Array.from(body.rows);
  rows.sort(function (a, b) {
    const x = key(a, column), y = key(b, column);
    const order = numbers ? Number(x) - Number(y) : x.localeCompare(y, "cs");
    return descending ? -order : order;
  });
  rows.forEach(function (row) { body.appendChild(row); });
  headings.forEach(function (heading) { heading.removeAttribute("aria-sort"); });
  headings[column].setAttribute("aria-sort", descending ? "descending" : "ascending");
}
function applyFilter() {
  const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
  let count = 0;
  Array.from(body.rows).forEach(function (row) {
    const text = row.textContent.toLowerCase();
    row.hidden = !words.every(function (word) { return text.includes(word); });
    if (!row.hidden) count += 1;
  });
  shown.textContent = count + " / " + body.rows.length;
}
headings.forEach(function (heading, column) {
  heading.querySelector("button").addEventListener("click", function () { sortBy(column); });
});
filter.addEventListener("input", applyFilter);
const settings = new URLSearchParams(location.hash.slice(1));
if (settings.has("filter")) filter.value = settings.get("filter");
const column = headings.findIndex(function (heading) {
  return heading.dataset.name === settings.get("sort");
});
if (column >= 0) sortBy(column);
applyFilter();
</script>
</body>
</html>
)";

}  // namespace

std::span<const OutputKind> indexOutputKinds() {
  return outputKinds;
}

std::string linkTo(const fs::path& relative) {
  // Taking each byte as unsigned keeps `byte >> 4` within 0 to 15, the range of `digits`. A blank
  // (0x20) becomes "%20" and the byte 0xE1 becomes "%E1". A "%" in a name becomes "%25", so the
  // browser does not decode it twice, while "/" stays to separate folders.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string address;
  for (unsigned char byte : relative.native()) {
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                 (byte >= '0' && byte <= '9') ||
                 std::string_view("-._~/").find(static_cast<char>(byte)) != std::string_view::npos;
    if (plain) {
      address += static_cast<char>(byte);
    } else {
      address += '%';
      address += digits[byte >> 4];
      address += digits[byte & 0x0F];
    }
  }
  return address;
}

IndexRow rowOf(const IndexEntry& entry, const fs::path& top) {
  IndexRow row;
  row.folder = entry.document.parent_path().native();
  row.title = entry.document.stem().native();
  row.codePage = entry.codePage;
  row.status = entry.status;
  struct stat status {};
  // A document that can no longer be read by `stat` keeps its row, with size 0 and an empty date.
  if (::stat(entry.document.c_str(), &status) == 0) {
    row.size = static_cast<std::uintmax_t>(status.st_size);
    row.date = utcDate(status.st_mtim.tv_sec);
  }
  // A document that failed before its outputs were named has none.
  std::error_code error;
  // Both paths are made absolute because `lexically_relative` compares them name by name, without
  // looking at the disk. With /w as the current folder, "out/letters/a.pdf" and the top "out"
  // become /w/out/letters/a.pdf and /w/out, which gives the link "letters/a.pdf".
  fs::path base = fs::absolute(entry.converted, error);
  fs::path page = fs::absolute(top, error);
  for (const auto& [label, extension] : outputKinds) {
    if (entry.converted.empty()) break;
    // The extension is replaced on a fresh copy of `base`, so it does not matter which output
    // `converted` names: "a.pdf" leads to "a.pdf", "a.html" and "a.txt". Those not on the disk are
    // passed over, the converted one included.
    fs::path output = fs::path(base).replace_extension(extension);
    if (!fs::is_regular_file(output, error)) continue;
    row.links.emplace_back(label, linkTo(output.lexically_relative(page)));
  }
  return row;
}

std::string indexPage(const std::vector<IndexRow>& rows) {
  std::string page(pageStart);
  // Rows appear in the order given, and that order stays until the reader sorts; `write` therefore
  // sorts the entries first.
  for (const IndexRow& row : rows) page += rowHtml(row);
  return page + std::string(pageEnd);
}

void ArchiveIndex::add(IndexEntry entry) {
  // Workers add entries while others do the same, and `write` sorts and reads the same vector
  // under this mutex.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

fs::path indexFolder(const fs::path& outputFolder, const fs::path& currentFolder) {
  return outputFolder.empty() ? currentFolder : outputFolder;
}

namespace {

constexpr std::string_view indexRecordName = "index.html.index";

// Puts the page at its place, free or ours as `place` found it, and records
// it as placed.
FileError placeIndex(const std::string& page, const OutputPlace& place, const Folder& top,
                     const fs::path& shown, mode_t mode) {
  // The page is first written whole in a private folder, then staged for `top`, and only then put
  // at its place. A failure in any of the earlier steps returns before `place` is called.
  PrivateFolder work;
  if (work.error() != 0) return {work.error(), "a temporary folder", true};
  fs::path made = work.path() / indexName;
  const FilePiece pieces[] = {{page, {}}};
  if (FileError failure = writeNewFile(made, pieces, mode)) return failure;
  StagedFile staged;
  if (FileError failure = staged.stage(made, {top, std::string(indexName), shown}, mode)) {
    return failure;
  }
  if (FileError failure = staged.place(!place.exists)) return failure;
  // The record holds the inode number and the change time of the page, so the status is read after
  // `place`: putting a file under its name can itself alter the change time.
  struct stat status {};
  if (int error = staged.status(status)) return {error, shown, true};
  if (FileError failure = syncFolder(top, shown)) return failure;
  PlacedOutput placed{std::string(indexName), page.size(), contentHash(page), status.st_ino,
                      changeTimeOf(status)};
  Folder records;
  fs::path recordsShown = shown.parent_path() / recordsFolder;
  if (FileError failure = openFolderBelow(top, recordsFolder, true, shown.parent_path(), records)) {
    return failure;
  }
  // The page comes from no recipe, so its record carries a default one and lists a single output.
  // The size and hash in it are those of the `page` text that was written.
  std::string text = recordText(Recipe{}, std::span(&placed, 1));
  const FilePiece record[] = {{text, {}}};
  if (FileError failure = writeNewFile(
          {records, std::string(indexRecordName), recordsShown / indexRecordName}, record, mode)) {
    return failure;
  }
  return syncFolder(records, recordsShown);
}

}  // namespace

std::string ArchiveIndex::write(const fs::path& top, const fs::path& shown, mode_t mode,
                                bool replaceForeign) {
  // Held until the end, so an `add` from another thread waits and the rows cannot change while the
  // page is built.
  std::lock_guard lock(mutex_);
  Folder folder;
  if (FileError failure = openFolder(top, folder)) return describe(failure);
  // Another run may write the same index at the same time.
  Folder records;
  // Declared after `records`, so it is destroyed before the folder in which the lock was taken.
  NameLock indexLock;
  fs::path recordsShown = shown / recordsFolder;
  if (FileError failure = openFolderBelow(folder, recordsFolder, true, shown, records)) {
    return describe(failure);
  }
  if (FileError failure = indexLock.lock(records, "lock", indexRecordName, recordsShown / "lock")) {
    return describe(failure);
  }
  std::string text;
  Record record;
  // A record that is absent or cannot be parsed counts as an empty one. It then lists no
  // index.html, so a page already there is not taken for this program's own.
  if (readRecordFile(top / recordsFolder / indexRecordName, text)) {
    record = readRecord(text).value_or(Record{});
  }
  // This path is both what is looked at and what messages name, so `shown` must lead from the
  // current folder to the same folder as `top`.
  fs::path place = shown / indexName;
  OutputPlace found = lookAtPlace(place, record, false);
  // `replaceForeign` alone is not enough: a foreign entry that is not `replaceable` is refused as
  // well. The check comes before the page is made, so the refusal leaves index.html as it was.
  if (found.kind == OutputPlace::Kind::foreign && !(replaceForeign && found.replaceable)) {
    return "--index: " + found.foreign;
  }
  // Workers finish in no fixed order, so sorting makes the page independent of their timing. Paths
  // compare folder by folder: "a/z" comes before "a-b/c", though as plain strings "-" sorts before
  // "/".
  std::sort(entries_.begin(), entries_.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.document < b.document; });
  std::vector<IndexRow> rows;
  for (const IndexEntry& entry : entries_) rows.push_back(rowOf(entry, top));
  if (FileError failure = placeIndex(indexPage(rows), found, folder, place, mode)) {
    return describe(failure);
  }
  return {};
}
