// The code page of a document found by its letters, a UTF-8 text told from
// one of a DOS code page, and names read as Czech: the heads of documents
// and names in every code page, and what is made of them.
#include "batch/code_pages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "batch/html_page.h"
#include "batch/options.h"
#include "batch/pdf_metadata.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view operator""_bytes(const char* text, std::size_t size) {
  return {text, size};
}

using Kind = HeaderCodePage::Kind;

const std::string examples = std::string(SOURCE_DIR) + "/examples";

// The sample letter in the code page, without its "@CT" line.
std::string headerless(const std::string& codePage) {
  std::string letter = readFile(examples + "/letter-" + codePage + ".602");
  return letter.substr(letter.find('\n') + 1);
}

struct HeadCase {
  std::string_view what;
  std::string head;
  Kind kind;
  CodePage codePage;
  bool utf8;
};

TEST(FindCodePage, ReadsTheHeadOfEachKindOfDocument) {
  const HeadCase cases[] = {
      {"UTF-8 that says @CT 0", "@CT 0\r\nÚstí nad Labem, žádost o příspěvek\r\n", Kind::known,
       CodePage::kamenicky, true},
      {"a UTF-8 note", "Poznámka: zítra přijedu v šest, Věra\n", Kind::absent, CodePage::kamenicky,
       true},
      {"a UTF-8 note cut short in its last letter", "Milá Věro, přijedu zítra \xC5", Kind::absent,
       CodePage::kamenicky, true},
      {"headerless cp852", headerless("cp852"), Kind::absent, CodePage::cp852, false},
      {"headerless kamenicky", headerless("kamenicky"), Kind::absent, CodePage::kamenicky, false},
      {"headerless koi8cs", headerless("koi8cs"), Kind::absent, CodePage::koi8cs, false},
      {"plain ASCII headerless", "Vazeny pane,\r\nposilam zadost.\r\n", Kind::absent,
       CodePage::kamenicky, false},
      // "ěá" in CP852 is D8 A0, valid UTF-8 for an Arabic letter: no Czech one.
      {"cp852 whose letters pair up as UTF-8", "@CT 1\r\nzem\xD8\xA0 \r\n", Kind::known,
       CodePage::cp852, false},
      // A soft line end (0x8D) is no UTF-8; the bytes of UTF-8's letters read
      // best as KOI8-ČS.
      {"UTF-8 letters with a soft line end", "Příliš \x8D\nžluťoučký kůň\r\n", Kind::absent,
       CodePage::koi8cs, false},
      // What follows the end marker is no part of the text.
      {"UTF-8 padded after its end", "Žluťoučký kůň\r\n\x1A\xFF\xFF", Kind::absent,
       CodePage::kamenicky, true},
  };
  for (const HeadCase& row : cases) {
    SCOPED_TRACE(row.what);
    HeaderCodePage found = readCodePage(row.head);
    EXPECT_EQ(found.kind, row.kind);
    EXPECT_EQ(found.codePage, row.codePage);
    EXPECT_EQ(found.utf8, row.utf8);
  }
}

// "Příloha 1 - žádost" in the bytes of each code page.
constexpr std::string_view inCp852 =
    "P\xFD\xA1loha 1 - \xA7\xA0"
    "dost";
constexpr std::string_view inKamenicky =
    "P\xA9\xA1loha 1 - \x91\xA0"
    "dost";
constexpr std::string_view inKoi8cs =
    "P\xD2\xC9loha 1 - \xDA\xC1"
    "dost";

struct NameCase {
  std::string_view name;
  std::optional<CodePage> codePage;
  std::string_view decoded;
};

TEST(DecodedName, ReadsANameInItsCodePageOrInTheOneThatReadsAsCzech) {
  const NameCase cases[] = {
      {inCp852, std::nullopt, "Příloha 1 - žádost"},
      {inKamenicky, std::nullopt, "Příloha 1 - žádost"},
      {inKoi8cs, std::nullopt, "Příloha 1 - žádost"},
      {inCp852, CodePage::cp852, "Příloha 1 - žádost"},
      // The document's code page decides, even where another reads better.
      {inCp852, CodePage::kamenicky, "P²íloha 1 - Ôádost"},
      // A name that is UTF-8 stays as it is, whatever the document's page.
      {"Příloha 1 - žádost", CodePage::koi8cs, "Příloha 1 - žádost"},
      {"dopis", CodePage::cp852, "dopis"},
      // A byte that the page has no character for.
      {"a\x80z", CodePage::koi8cs, "a\uFFFDz"},
      // 0x8D, a soft line end in a document, is a letter in a name.
      {"Kr\x8D\x87", CodePage::kamenicky, "Krĺč"},
      {"\x8D"
       "abl",
       CodePage::cp852, "Źabl"},
      // UTF-8 cut short is no UTF-8.
      {"ko\xC5", CodePage::cp852, "ko┼"},
  };
  for (const NameCase& row : cases) {
    SCOPED_TRACE(hexBytes(row.name));
    EXPECT_EQ(decodedName(row.name, row.codePage), row.decoded);
  }
}

struct RecodeCase {
  std::string_view text;
  CodePage codePage;
  std::string_view bytes;
  std::size_t missing;
};

TEST(RecodedFromUtf8, WritesTheTextInTheBytesOfTheCodePage) {
  const RecodeCase cases[] = {
      {"@CT 0\r\nPříloha 1 - žádost\r\n", CodePage::kamenicky,
       "@CT 0\r\nP\xA9\xA1loha 1 - \x91\xA0"
       "dost\r\n",
       0},
      {"Příloha 1 - žádost", CodePage::cp852, inCp852, 0},
      {"Příloha 1 - žádost", CodePage::koi8cs, inKoi8cs, 0},
      // The no-break space is the hard space; attribute codes and NUL stay.
      {"a\u00A0\x02"
       "b\x02\0"_bytes,
       CodePage::cp852,
       "a\xFE\x02"
       "b\x02\0"_bytes,
       0},
      // A letter the page lacks (ł in KOI8-ČS), a sign none has, a stray
      // continuation byte and a sequence cut short.
      {"łza €\x80\xC5", CodePage::koi8cs, "?za ???", 4},
  };
  for (const RecodeCase& row : cases) {
    SCOPED_TRACE(row.text);
    RecodedText recoded = recodedFromUtf8(row.text, row.codePage);
    EXPECT_EQ(hexBytes(recoded.bytes), hexBytes(row.bytes));
    EXPECT_EQ(recoded.missing, row.missing);
  }
  // What is recoded converts back: each page's letters read as Czech.
  for (const CodePageName& page : codePageNames) {
    std::string text = "Žluťoučký kůň úpěl ďábelské ódy";
    std::string bytes = recodedFromUtf8(text, page.codePage).bytes;
    EXPECT_EQ(decodedName(bytes, page.codePage), text) << page.name;
  }
}

TEST(DecodedName, TitlesThePdfAndThePageAndKeepsTheAttachmentsBytes) {
  std::string name = std::string(inCp852) + ".602";
  BatchOptions options;
  options.attachSource = true;
  PdfMetadata metadata = metadataOf(fs::path("archiv") / name, 0, options, CodePage::cp852);
  EXPECT_EQ(metadata.title, "Příloha 1 - žádost");
  EXPECT_EQ(metadata.sourceName, "Příloha 1 - žádost.602");
  EXPECT_EQ(metadata.sourceBytes, name);
  std::string parameters = metadataParameters(metadata);
  EXPECT_NE(parameters.find("\\def\\morvalikpdftitlehex{" + hexOf("Příloha 1 - žádost") + "}"),
            std::string::npos);
  EXPECT_NE(
      parameters.find("\\def\\morvalikpdfsourcenamehex{" + hexOf("Příloha 1 - žádost.602") + "}"),
      std::string::npos);
  EXPECT_NE(parameters.find("\\def\\morvalikpdfsourcefilehex{" + hexOf(name) + "}"),
            std::string::npos);
  // Without the plan's code page, the one that reads it as Czech.
  EXPECT_EQ(titleOf(fs::path(std::string(inKamenicky) + ".602")), "Příloha 1 - žádost");
  EXPECT_EQ(titledWrapper("<title>Dokument</title>", titleOf(name)),
            "<title>Příloha 1 - žádost</title>");
}

}  // namespace
