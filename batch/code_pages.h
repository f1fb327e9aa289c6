// The code pages of Czech and Slovak Text602 documents, with the number a
// document's "@CT n" line gives each, and reading that line from the head of
// a document, or finding the code page its letters are in. The one list of
// code pages: the command line, the names of the prepared tables and the
// messages all take theirs from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class CodePage { kamenicky, cp852, koi8cs };

struct CodePageName {
  CodePage codePage;
  // The name in table file names and in --code-page.
  std::string_view name;
  // The n of a document's "@CT n" line.
  int number;
  std::string_view title;
};

inline constexpr CodePageName codePageNames[] = {
    {CodePage::kamenicky, "kamenicky", 0, "Kamenický"},
    {CodePage::cp852, "cp852", 1, "CP852 (Latin 2)"},
    {CodePage::koi8cs, "koi8cs", 2, "KOI8-ČS"},
};

const CodePageName& nameOf(CodePage codePage);
std::optional<CodePage> codePageNamed(std::string_view name);

// "0 Kamenický, 1 CP852 (Latin 2), ...": the numbers a "@CT" line may give.
std::string knownCodePageNumbers();

// What the head of a document says about its code page.
struct HeaderCodePage {
  enum class Kind { absent, known, unknown };
  Kind kind = Kind::absent;
  // Known: the page named; absent: the page found by czechCodePageOf (for a
  // UTF-8 text, Kamenický).
  CodePage codePage = CodePage::kamenicky;
  // Known and unknown: the "@CT" line as written, without its line end.
  std::string line;
  // The text is UTF-8 (isCzechUtf8), whatever the "@CT" line says: no
  // prepared table reads it as it is.
  bool utf8 = false;
};

// The dot-command lines are the lines at the very top of a document that
// begin with "@"; the first line that does not ends them. The first of them
// that is "@CT n" (any case, blanks before n optional) names the code page.
// A line ends at CR or LF; the byte 0x1A ends the document. An n that is not
// one of the numbers in codePageNames is unknown. Whatever the line, a head
// that isCzechUtf8 is marked utf8; without an "@CT" line, any other head's
// code page is czechCodePageOf it.
HeaderCodePage readCodePage(std::string_view header);

// How many bytes of a document readCodePage needs at most: dot-command lines
// that run on longer than this are taken as ending there.
inline constexpr std::size_t headerLimit = 64 * 1024;

// Why a document whose head is marked utf8 gets no table: the option named
// converts it anyway, read as the code page it names.
inline constexpr std::string_view utf8Refusal =
    "its text is UTF-8, which no prepared table reads; --code-page converts it anyway, read as "
    "that code page";

// The character of the byte in the code page as UTF-8, as the text tables
// write it: a byte below 0x80 as itself; empty where the page has none
// (0x8D, which marks a soft line end in every Text602 document, among them).
std::string_view characterOf(CodePage codePage, std::uint8_t byte);

// How many bytes the UTF-8 sequence at the start of `text` (not empty)
// takes: 1 for ASCII; 0 where it is none (a lone continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF); `text.size() + 1` where it is
// the valid start of one cut short by the end of `text`. The batch's one
// UTF-8 reader.
std::size_t utf8SequenceLength(std::string_view text);

// The code page in which the bytes 0x80 to 0xFF read as the most Czech and
// Slovak letters, each weighted by how often the languages use it (á, í, ř,
// š, ž, ě, ... most); a tie, and bytes without any, go to the page that comes
// first in codePageNames (Kamenický). The text is read up to its first 0x1A.
CodePage czechCodePageOf(std::string_view text);

// Whether the text (up to its first 0x1A) is UTF-8 throughout, but for a
// character cut short at its very end (a head read up to a limit), and more
// than half of its characters beyond ASCII are Czech and Slovak letters: a
// document of a DOS code page is UTF-8 by chance only where its accented
// letters happen to pair up, and such pairs are then no Czech letters.
bool isCzechUtf8(std::string_view text);

// A UTF-8 text in the bytes of the code page, so that the page's prepared
// table converts it: ASCII as it is, every other character as the byte that
// characterOf maps to it (the no-break space as 0xFE, Text602's hard space),
// and a character the page lacks, or a byte that is no UTF-8, as "?", which
// `missing` counts. For the snapshot of a document whose head isCzechUtf8:
// recoded into the page of its "@CT" line, it converts as that page.
struct RecodedText {
  std::string bytes;
  std::size_t missing = 0;
};
RecodedText recodedFromUtf8(std::string_view text, CodePage codePage);

// The name as UTF-8: a name that is UTF-8 as it is; any other read in the
// code page, or without one in czechCodePageOf(name), a byte that the page
// has no character for as U+FFFD. In a name, 0x8D is the page's own letter
// (Kamenický ĺ, CP852 Ź), which characterOf leaves out.
std::string decodedName(std::string_view name, std::optional<CodePage> codePage);
