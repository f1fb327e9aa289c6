// The ends of a PDF's streams (batch/pdf_streams.h) on small PDFs made here:
// the bytes written, the cross-reference table that points at every object,
// and qpdf's judgement of the result.
#include "batch/pdf_streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

// An object of a hand-made PDF: its dictionary and, for a stream, its data
// and the bytes between the data and `endstream`.
struct PdfObject {
  std::string dictionary;
  std::string data = {};
  std::string end = {};
  // While this is false, pdfOf writes the dictionary alone and ignores `data` and `end`.
  bool stream = false;
};

// Leaves `stream` false, so the text goes straight between `obj` and `endobj`; it need not be a
// dictionary, as pageWith passes a bare number for object 6.
PdfObject plain(std::string dictionary) {
  return {std::move(dictionary)};
}

// `end` is not counted in the Length. A given `length` replaces the computed one word for word,
// which lets a case state a wrong number or a reference such as "6 0 R".
PdfObject stream(std::string_view data, std::string_view end, std::string length = {}) {
  if (length.empty()) length = std::to_string(data.size());
  return {"<< /Length " + length + " >>", std::string(data), std::string(end), true};
}

// The objects numbered from 1, a classic table of their offsets, and a
// trailer with `trailerExtra`.
std::string pdfOf(const std::vector<PdfObject>& objects, std::string_view trailerExtra = {}) {
  // These two lines take 9 + 6 = 15 bytes, so object 1 starts at offset 15. streamEndCases
  // searches for that number in the table.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's header is appended, since a table row must hold the offset of the
    // object's number.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i].dictionary;
    if (objects[i].stream) pdf += "\nstream\n" + objects[i].data + objects[i].end + "endstream";
    pdf += "\nendobj\n";
  }
  std::size_t table = pdf.size();
  // The count is one more than the objects because row 0 is the head of the free list: six objects
  // give "0 7".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // A row is exactly 20 bytes (10 digits, space, 5 digits, space, `n`, space, LF), plus the
    // terminating null. expectTablePointsAtObjects steps through the table by that width.
    char row[21];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
    pdf += row;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         std::string(trailerExtra) + " >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

// The catalog, the page tree, a page whose contents are objects 4 and 5,
// and object 6 that holds the length of the second's data.
std::vector<PdfObject> pageWith(PdfObject first, PdfObject second) {
  // Read before `second` is moved into the list below. Object 6 exists in all these files, but
  // matters only when a stream's Length is "6 0 R".
  std::string length = std::to_string(second.data.size());
  return {plain("<< /Type /Catalog /Pages 2 0 R >>"),
          plain("<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
          plain("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents [4 0 R 5 0 R]"
                " /Resources << >> >>"),
          std::move(first),
          std::move(second),
          plain(length)};
}

// Content whose last byte is a CR, and content that ends otherwise.
constexpr std::string_view endsInReturn = "0 0 m 10 10 l S\r";
// Both contents are 16 bytes long, so a stated Length of 14 stops two bytes short of the data's
// end.
constexpr std::string_view endsInSpace = "0 0 m 20 20 l S ";

// Equal `pdf` and `expected` mean that the file must be left alone; the tests compare the two to
// choose what else to check.
struct StreamEndCase {
  const char* what;
  std::string pdf;
  std::string expected;
};

// The expected files are built by pdfOf as well, so their offsets and startxref already allow for
// the added bytes.
std::vector<StreamEndCase> streamEndCases() {
  std::string crossStream = pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInSpace, "\n")));
  std::size_t table = crossStream.rfind("xref\n");
  crossStream = crossStream.substr(0, table) +
                "7 0 obj\n<< /Type /XRef /Size 8 /Root 1 0 R /W [1 2 1] /Length 0 >>\nstream\n"
                "\nendstream\nendobj\nstartxref\n" +
                std::to_string(table) + "\n%%EOF\n";
  std::string update = pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInSpace, "\n")));
  std::string moved = update;
  // Object 1's row now points one byte past its start. The replacement is as long as the original,
  // so nothing else in the file shifts.
  moved.replace(moved.find("0000000015 00000 n"), 10, "0000000016");
  // Drops the last two bytes, so the file ends in "%%EO".
  std::string truncated = update.substr(0, update.size() - 2);
  // In the first row the data's final CR and the LF after it look like a single CR LF line end, so
  // a reader that goes by `endstream` could count 15 bytes instead of 16. With CR LF added after
  // the data, the CR stays part of it. The Length remains 16, while objects 5 and 6 and the table
  // move by one byte.
  return {
      {"a stream that ends in CR gets CR LF before endstream",
       pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInSpace, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\r\n"), stream(endsInSpace, "\n")))},
      {"streams that end otherwise stay",
       pdfOf(pageWith(stream(endsInSpace, "\n"), stream("0 0 m S\n", "\n"))),
       pdfOf(pageWith(stream(endsInSpace, "\n"), stream("0 0 m S\n", "\n")))},
      {"a stream that ends in CR and has CR LF already stays",
       pdfOf(pageWith(stream(endsInReturn, "\r\n"), stream(endsInSpace, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\r\n"), stream(endsInSpace, "\n")))},
      {"an indirect Length is followed to its object",
       pdfOf(pageWith(stream(endsInSpace, "\n"), stream(endsInReturn, "\n", "6 0 R"))),
       pdfOf(pageWith(stream(endsInSpace, "\n"), stream(endsInReturn, "\r\n", "6 0 R")))},
      {"two streams that end in CR get one CR each",
       pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInReturn, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\r\n"), stream(endsInReturn, "\r\n")))},
      {"a cross-reference stream: untouched", crossStream, crossStream},
      {"an update appended (/Prev): untouched",
       pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInSpace, "\n")), " /Prev 9"),
       pdfOf(pageWith(stream(endsInReturn, "\n"), stream(endsInSpace, "\n")), " /Prev 9")},
      {"a Length that does not reach endstream: untouched",
       pdfOf(pageWith(stream(endsInReturn, "\n", "14"), stream(endsInSpace, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\n", "14"), stream(endsInSpace, "\n")))},
      {"a Length past the end of the file: untouched",
       pdfOf(pageWith(stream(endsInReturn, "\n", "999999"), stream(endsInSpace, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\n", "999999"), stream(endsInSpace, "\n")))},
      {"an indirect Length of no object: untouched",
       pdfOf(pageWith(stream(endsInReturn, "\n", "9 0 R"), stream(endsInSpace, "\n"))),
       pdfOf(pageWith(stream(endsInReturn, "\n", "9 0 R"), stream(endsInSpace, "\n")))},
      {"an offset that misses its object: untouched", moved, moved},
      {"a file cut short: untouched", truncated, truncated},
      {"not a PDF: untouched", "stream\n\r\nendstream\n", "stream\n\r\nendstream\n"},
  };
}

// Whether every offset of the table's rows points at `N 0 obj`, and
// startxref at the table.
void expectTablePointsAtObjects(const std::string& pdf) {
  // The leading LF keeps the search from matching the tail of "startxref"; the 1 added steps over
  // it.
  std::size_t table = pdf.rfind("\nxref\n") + 1;
  std::size_t pointer = pdf.rfind("startxref\n") + 10;
  EXPECT_EQ(std::stoul(pdf.substr(pointer)), table);
  // Skips "xref\n" (5 bytes), the line with the counts, and the 20-byte row of object 0, which has
  // no object to point at.
  std::size_t rows = pdf.find('\n', table + 5) + 1 + 20;
  for (std::size_t number = 1; pdf.compare(rows, 7, "trailer") != 0; ++number, rows += 20) {
    std::size_t offset = std::stoul(pdf.substr(rows, 10));
    // The 6 is the length of " 0 obj"; the digits of the number come on top.
    EXPECT_EQ(pdf.substr(offset, std::to_string(number).size() + 6),
              std::to_string(number) + " 0 obj")
        << "object " << number;
  }
}

TEST(PdfStreams, EndsEachStreamSoThatItsLengthIsExact) {
  for (const StreamEndCase& row : streamEndCases()) {
    SCOPED_TRACE(row.what);
    std::string mended = withExactStreamEnds(row.pdf);
    EXPECT_EQ(hexBytes(mended), hexBytes(row.expected));
    // A second pass must change nothing, or repeated runs would keep adding CRs.
    EXPECT_EQ(withExactStreamEnds(mended), mended);
    // Untouched rows are left out because some have a table that is wrong on purpose, such as the
    // moved offset.
    if (row.pdf != row.expected) expectTablePointsAtObjects(mended);
  }
}

// startxref's number grows a digit where the CRs push the table past a
// power of ten.
TEST(PdfStreams, MovesTheTableAcrossAPowerOfTen) {
  // Both streams end in CR, so mending adds two bytes ahead of the table.
  auto objectsWith = [](std::size_t padding) {
    return pageWith(stream(endsInReturn, "\n"), stream(std::string(padding, 'x') + "\r", "\n"));
  };
  std::size_t unpadded = pdfOf(objectsWith(0)).rfind("xref\n");
  for (std::size_t table : {9997u, 9998u, 9999u}) {
    SCOPED_TRACE(table);
    std::vector<PdfObject> objects = objectsWith(table - unpadded);
    std::string mended = withExactStreamEnds(pdfOf(objects));
    // Indexes 3 and 4 are objects 4 and 5, the page's contents. Building the file again with the
    // longer ends gives the expected offsets.
    objects[3].end = objects[4].end = "\r\n";
    EXPECT_EQ(mended, pdfOf(objects));
    expectTablePointsAtObjects(mended);
  }
}

TEST(PdfStreams, RewritesTheFileOnlyWhenAStreamNeedsIt) {
  for (const StreamEndCase& row : streamEndCases()) {
    SCOPED_TRACE(row.what);
    FixtureFile file(row.pdf);
    struct stat before {};
    ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
    // False means success, also for files left as they are, even the one that is no PDF; true
    // reports a failure, as with the missing folder below.
    EXPECT_FALSE(endStreamsExactly(file.path()));
    EXPECT_EQ(hexBytes(file.contents()), hexBytes(row.expected));
    struct stat after {};
    ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
    // A mended file must have a new inode, so it is replaced rather than written in place; an
    // unchanged one must keep its own.
    EXPECT_EQ(before.st_ino == after.st_ino, row.pdf == row.expected);
  }
  EXPECT_TRUE(endStreamsExactly("no-such-folder/document.pdf"));
}

TEST(PdfStreams, QpdfFindsTheMendedFilesSound) {
  const char* qpdf = "/usr/bin/qpdf";
  if (::access(qpdf, X_OK) != 0) GTEST_SKIP() << "qpdf is not installed";
  for (const StreamEndCase& row : streamEndCases()) {
    // Rows to be left alone include files broken on purpose, which qpdf would rightly complain
    // about.
    if (row.pdf == row.expected) continue;
    SCOPED_TRACE(row.what);
    FixtureFile file(withExactStreamEnds(row.pdf));
    ProcessResult result = runProgram(qpdf, {"--check", file.path()});
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  }
}

}  // namespace
