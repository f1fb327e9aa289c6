// The code pages of Czech and Slovak Text602 documents, with the number a
// document's "@CT n" line gives each, and reading that line from the head of
// a document. The one list of code pages: the command line, the names of the
// prepared tables and the messages all take theirs from it.
#pragma once

#include <cstddef>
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

// What the header of a document says about its code page.
struct HeaderCodePage {
  enum class Kind { absent, known, unknown };
  Kind kind = Kind::absent;
  // Known: the page named; absent: Kamenický, the word processor's default.
  CodePage codePage = CodePage::kamenicky;
  // Known and unknown: the "@CT" line as written, without its line end.
  std::string line;
};

// The dot-command lines are the lines at the very top of a document that
// begin with "@"; the first line that does not ends them. The first of them
// that is "@CT n" (any case, blanks before n optional) names the code page.
// A line ends at CR or LF; the byte 0x1A ends the document. An n that is not
// one of the numbers in codePageNames is unknown.
HeaderCodePage readCodePage(std::string_view header);

// How many bytes of a document readCodePage needs at most: dot-command lines
// that run on longer than this are taken as ending there.
inline constexpr std::size_t headerLimit = 64 * 1024;
