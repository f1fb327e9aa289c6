// The parts of morvalik-batch that make a PDF an archive object and the
// archive's index: what TeX is told, the boxes a log tells of, and the page.
#include <gtest/gtest.h>

#include <string>

#include "batch/index.h"
#include "batch/pdf_metadata.h"
#include "batch/tex_log.h"

namespace {

TEST(PdfMetadata, TellsTexTheTitleAndTheSourceInHexadecimalInAFileOfTheirOwn) {
  PdfMetadata metadata{"dopis č. 1 {%#\\}", "sk", "dopis č. 1 {%#\\}.602", 981173106};
  std::string text = metadataParameters(metadata);
  // Whatever the name holds, TeX reads only hexadecimal digits.
  EXPECT_NE(text.find("\\def\\morvalikpdftitlehex{646F70697320C48D2E2031207B25235C7D}"),
            std::string::npos);
  EXPECT_NE(text.find("\\def\\morvalikpdflanguage{sk}"), std::string::npos);
  EXPECT_NE(text.find("\\def\\morvalikpdfdate{D:20010203040506Z}"), std::string::npos);
  EXPECT_NE(text.find("\\def\\morvalikpdfsource{source.602}"), std::string::npos);
  EXPECT_NE(text.find("\\def\\morvalikpdfsourcenamehex{"), std::string::npos);
  metadata.sourceName.clear();
  EXPECT_EQ(metadataParameters(metadata).find("morvalikpdfsource"), std::string::npos);

  // The command and the environment hold nothing of the document's own.
  EXPECT_TRUE(
      metadataRequest(TexInput::latex)
          .ends_with("\\def\\morvalikpdfparameters{pdf-metadata.tex}\\input{morvalik-pdf}"));
  EXPECT_TRUE(metadataRequest(TexInput::latex).starts_with("\\ifx\\pdfextension"));
  EXPECT_TRUE(metadataRequest(TexInput::plain).ends_with("\\input morvalik-pdf "));
  EXPECT_EQ(pdfDate(0), "D:19700101000000Z");
}

TEST(TexLog, CountsTheBoxWarningsThatBeginALine) {
  struct Case {
    const char* log;
    int overfull;
    int underfull;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"Overfull \\hbox (4.3pt too wide) in paragraph at lines 17--23\n", 1, 0},
      {"x\nUnderfull \\hbox (badness 1314)\nOverfull \\vbox (2pt too high)\nUnderfull \\vbox", 1,
       2},
      // The words inside a line of the document's own text are no warning.
      {"l.3 an Overfull \\hbox in the text\n  Underfull \\hbox\n", 0, 0},
  };
  for (const Case& c : cases) {
    BoxCounts counts = countBoxes(c.log);
    EXPECT_EQ(counts.overfull, c.overfull) << c.log;
    EXPECT_EQ(counts.underfull, c.underfull) << c.log;
  }
}

TEST(ArchiveIndex, LinksAnyNameAndShowsItAsText) {
  EXPECT_EQ(linkTo("1994/zpráva č. 2.pdf"), "1994/zpr%C3%A1va%20%C4%8D.%202.pdf");
  EXPECT_EQ(linkTo("a&b#c?d\"e.pdf"), "a%26b%23c%3Fd%22e.pdf");

  IndexRow row{"a<b",
               "x & \"y\" \xFF",
               "cp852",
               1020,
               "2001-02-03 04:05",
               {{"PDF", "a.pdf"}},
               "failed: <no table>"};
  std::string page = indexPage({row});
  EXPECT_NE(
      page.find("<tr class=\"failed\"><td>a&lt;b</td><td>x &amp; &quot;y&quot; \xEF\xBF\xBD</td>"),
      std::string::npos);
  EXPECT_NE(page.find("<td data-value=\"1020\">1020</td>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"a.pdf\">PDF</a>"), std::string::npos);
  EXPECT_NE(page.find("<td>failed: &lt;no table&gt;</td>"), std::string::npos);
}

}  // namespace
