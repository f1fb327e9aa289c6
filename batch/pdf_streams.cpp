// The end of each stream of a PDF that TeX made, written for every reader.
#include "batch/pdf_streams.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t none = std::string_view::npos;
// Deeper than any dictionary TeX writes; a bound, so that no file can take
// the reader's stack.
constexpr int maxNesting = 32;
// The digits of an offset in the cross-reference table.
constexpr std::size_t offsetDigits = 10;
// Where `startxref` may stand: in the last bytes of the file.
constexpr std::size_t tailSize = 1024;

bool isWhite(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\f' ||
         byte == '\0';
}

bool isDelimiter(char byte) {
  return std::string_view("()<>[]{}/%").find(byte) != none;
}

bool isDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

bool isRegular(char byte) {
  return !isWhite(byte) && !isDelimiter(byte);
}

std::size_t skipWhite(std::string_view text, std::size_t at) {
  while (at < text.size() && isWhite(text[at])) ++at;
  return at;
}

// Past blanks and comments.
std::size_t skipBlanks(std::string_view text, std::size_t at) {
  for (at = skipWhite(text, at); at < text.size() && text[at] == '%'; at = skipWhite(text, at)) {
    while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
  }
  return at;
}

// The whole number that is all of `token`; none when it is not one (a sign,
// a point, more digits than an offset may have).
std::optional<std::uint64_t> numberOf(std::string_view token) {
  if (token.empty() || token.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : token) {
    if (!isDigit(digit)) return std::nullopt;
    value = value * 10 + std::uint64_t(digit - '0');
  }
  return value;
}

// The end of a literal string `( ... )` at `at`, whose parentheses nest and
// whose backslash takes the next byte as it is.
std::size_t literalEnd(std::string_view text, std::size_t at) {
  int depth = 0;
  for (; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '(') {
      ++depth;
    } else if (text[at] == ')' && --depth == 0) {
      return at + 1;
    }
  }
  return none;
}

// The end of the token at `at`: a string, a name, `<<`, `>>`, `[`, `]`, or a
// run of regular bytes (a number, a keyword); none at the end of the text or
// at a byte that starts no token.
std::size_t tokenEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return none;
  std::string_view rest = text.substr(at);
  if (rest.starts_with("<<") || rest.starts_with(">>")) return at + 2;
  if (rest[0] == '(') return literalEnd(text, at);
  if (rest[0] == '<') {
    std::size_t close = text.find('>', at);
    return close == none ? none : close + 1;
  }
  if (rest[0] == '[' || rest[0] == ']') return at + 1;
  std::size_t end = at + (rest[0] == '/' ? 1 : 0);
  while (end < text.size() && isRegular(text[end])) ++end;
  return end == at ? none : end;
}

std::string_view tokenAt(std::string_view text, std::size_t at) {
  std::size_t end = tokenEnd(text, at);
  return end == none ? std::string_view() : text.substr(at, end - at);
}

// A key of a dictionary and its value, as written.
using Entry = std::pair<std::string_view, std::string_view>;

std::size_t dictionaryEnd(std::string_view text, std::size_t at, int depth,
                          std::vector<Entry>* entries);

// The end of the value at `at`; none when there is none. `N G R` is one
// value, a reference.
std::size_t valueEnd(std::string_view text, std::size_t at, int depth) {
  if (depth > maxNesting || at >= text.size()) return none;
  if (text.substr(at).starts_with("<<")) return dictionaryEnd(text, at, depth + 1, nullptr);
  if (text[at] == '[') {
    for (at = skipBlanks(text, at + 1); at < text.size() && text[at] != ']';
         at = skipBlanks(text, at)) {
      at = valueEnd(text, at, depth + 1);
      if (at == none) return none;
    }
    return at < text.size() ? at + 1 : none;
  }
  std::size_t end = tokenEnd(text, at);
  if (end == none || text[at] == ']' || text.substr(at).starts_with(">>")) return none;
  if (!numberOf(text.substr(at, end - at))) return end;
  std::size_t generation = skipBlanks(text, end);
  std::size_t mark = skipBlanks(text, generation + tokenAt(text, generation).size());
  if (numberOf(tokenAt(text, generation)) && tokenAt(text, mark) == "R") return mark + 1;
  return end;
}

// The end of the dictionary at `at` (which starts `<<`), or none; its keys
// and values into `entries` where given.
std::size_t dictionaryEnd(std::string_view text, std::size_t at, int depth,
                          std::vector<Entry>* entries) {
  for (at = skipBlanks(text, at + 2); !text.substr(at).starts_with(">>");
       at = skipBlanks(text, at)) {
    std::string_view key = tokenAt(text, at);
    if (key.size() < 2 || key[0] != '/') return none;
    std::size_t value = skipBlanks(text, at + key.size());
    at = valueEnd(text, value, depth);
    if (at == none) return none;
    if (entries != nullptr) entries->emplace_back(key, text.substr(value, at - value));
  }
  return at + 2;
}

std::optional<std::string_view> valueOf(const std::vector<Entry>& entries, std::string_view key) {
  for (const auto& [name, value] : entries) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// An object in use as the cross-reference table lists it.
struct ObjectPlace {
  std::uint64_t number = 0;
  std::uint64_t generation = 0;
  std::size_t offset = 0;
  // Where the table writes the offset.
  std::size_t field = 0;
};

// The one classic cross-reference table of a file made at once.
struct CrossReference {
  std::vector<ObjectPlace> objects;
  std::size_t table = 0;
  // Where `startxref` writes the table's offset.
  std::size_t pointer = 0;
  std::size_t pointerEnd = 0;
};

// The offset after `startxref` near the end of the file, which ends with
// `%%EOF` and a line end at most.
bool readPointer(std::string_view pdf, CrossReference& reference) {
  std::size_t keyword = pdf.rfind("startxref");
  if (keyword == none || pdf.size() - keyword > tailSize) return false;
  reference.pointer = skipWhite(pdf, keyword + 9);
  reference.pointerEnd = reference.pointer;
  while (reference.pointerEnd < pdf.size() && isDigit(pdf[reference.pointerEnd])) {
    ++reference.pointerEnd;
  }
  auto table = numberOf(pdf.substr(reference.pointer, reference.pointerEnd - reference.pointer));
  std::size_t mark = skipWhite(pdf, reference.pointerEnd);
  if (!table || *table >= keyword || !pdf.substr(mark).starts_with("%%EOF")) return false;
  reference.table = std::size_t(*table);
  return skipWhite(pdf, mark + 5) == pdf.size();
}

// One row of the table at `at`: ten digits of offset, five of generation,
// `n` or `f`, and a two-byte line end.
bool readRow(std::string_view pdf, std::size_t at, std::uint64_t number,
             CrossReference& reference) {
  std::string_view row = pdf.substr(at, 20);
  if (row.size() != 20) return false;
  std::string_view end = row.substr(18);
  auto offset = numberOf(row.substr(0, offsetDigits));
  auto generation = numberOf(row.substr(11, 5));
  if (!offset || !generation || row[10] != ' ' || row[16] != ' ' ||
      (end != " \n" && end != " \r" && end != "\r\n")) {
    return false;
  }
  if (row[17] == 'f') return true;
  if (row[17] != 'n' || *offset >= reference.table) return false;
  reference.objects.push_back({number, *generation, std::size_t(*offset), at});
  return true;
}

// The sections of the table (`first count` and the rows) up to `trailer`.
bool readSections(std::string_view pdf, std::size_t& at, CrossReference& reference) {
  for (at = skipWhite(pdf, at); !pdf.substr(at).starts_with("trailer"); at = skipWhite(pdf, at)) {
    auto first = numberOf(tokenAt(pdf, at));
    std::size_t countAt = skipWhite(pdf, at + tokenAt(pdf, at).size());
    auto count = numberOf(tokenAt(pdf, countAt));
    if (!first || !count || *count > (pdf.size() - at) / 20) return false;
    at = skipWhite(pdf, countAt + tokenAt(pdf, countAt).size());
    for (std::uint64_t row = 0; row < *count; ++row, at += 20) {
      if (!readRow(pdf, at, *first + row, reference)) return false;
    }
  }
  return true;
}

// The table, and a trailer that tells of no earlier table (an update) nor a
// cross-reference stream beside it, directly before `startxref`.
std::optional<CrossReference> readCrossReference(std::string_view pdf) {
  CrossReference reference;
  if (!readPointer(pdf, reference)) return std::nullopt;
  std::size_t at = reference.table;
  if (tokenAt(pdf, at) != "xref" || !readSections(pdf, at += 4, reference)) return std::nullopt;
  std::vector<Entry> trailer;
  std::size_t dictionary = skipBlanks(pdf, at + 7);
  if (!pdf.substr(dictionary).starts_with("<<")) return std::nullopt;
  std::size_t end = dictionaryEnd(pdf, dictionary, 0, &trailer);
  if (end == none || valueOf(trailer, "/Prev") || valueOf(trailer, "/XRefStm")) {
    return std::nullopt;
  }
  std::size_t keyword = skipWhite(pdf, end);
  if (tokenAt(pdf, keyword) != "startxref" || skipWhite(pdf, keyword + 9) != reference.pointer) {
    return std::nullopt;
  }
  // In the order of their numbers, for the references of indirect Lengths.
  std::stable_sort(
      reference.objects.begin(), reference.objects.end(),
      [](const ObjectPlace& one, const ObjectPlace& other) { return one.number < other.number; });
  return reference;
}

// The position after `N G obj` at the object's place; none when the place
// holds another thing.
std::size_t objectBody(std::string_view pdf, const ObjectPlace& object) {
  std::size_t at = object.offset;
  std::size_t generation = skipWhite(pdf, at + tokenAt(pdf, at).size());
  std::size_t keyword = skipWhite(pdf, generation + tokenAt(pdf, generation).size());
  if (numberOf(tokenAt(pdf, at)) != object.number ||
      numberOf(tokenAt(pdf, generation)) != object.generation || tokenAt(pdf, keyword) != "obj") {
    return none;
  }
  return keyword + 3;
}

// The number that the object `N G obj` holds alone, as an indirect Length.
std::optional<std::uint64_t> heldNumber(std::string_view pdf, const CrossReference& reference,
                                        std::uint64_t number, std::uint64_t generation) {
  auto found = std::lower_bound(
      reference.objects.begin(), reference.objects.end(), number,
      [](const ObjectPlace& object, std::uint64_t wanted) { return object.number < wanted; });
  for (; found != reference.objects.end() && found->number == number; ++found) {
    if (found->generation != generation) continue;
    std::size_t body = objectBody(pdf, *found);
    if (body == none) return std::nullopt;
    std::size_t value = skipBlanks(pdf, body);
    std::string_view token = tokenAt(pdf, value);
    if (tokenAt(pdf, skipBlanks(pdf, value + token.size())) != "endobj") return std::nullopt;
    return numberOf(token);
  }
  return std::nullopt;
}

// A stream's Length: a number, or a reference to the object that holds one.
std::optional<std::uint64_t> lengthOf(std::string_view pdf, const CrossReference& reference,
                                      std::string_view value) {
  std::string_view number = tokenAt(value, 0);
  if (number.size() == value.size()) return numberOf(number);
  std::size_t generationAt = skipWhite(value, number.size());
  std::string_view generation = tokenAt(value, generationAt);
  auto object = numberOf(number);
  auto objectGeneration = numberOf(generation);
  if (!object || !objectGeneration ||
      skipWhite(value, generationAt + generation.size()) + 1 != value.size()) {
    return std::nullopt;
  }
  return heldNumber(pdf, reference, *object, *objectGeneration);
}

// What a stream's end needs.
enum class StreamEnd : std::uint8_t { right, needsReturn, unreadable };

// The end of the object's stream, if it is one; a PDF whose stream is not
// where its Length says is unreadable.
StreamEnd streamEndOf(std::string_view pdf, const CrossReference& reference,
                      const ObjectPlace& object, std::size_t& dataEnd) {
  std::size_t body = objectBody(pdf, object);
  if (body == none) return StreamEnd::unreadable;
  std::size_t dictionary = skipBlanks(pdf, body);
  if (!pdf.substr(dictionary).starts_with("<<")) return StreamEnd::right;
  std::vector<Entry> entries;
  std::size_t end = dictionaryEnd(pdf, dictionary, 0, &entries);
  if (end == none) return StreamEnd::unreadable;
  std::size_t keyword = skipWhite(pdf, end);
  if (tokenAt(pdf, keyword) != "stream") return StreamEnd::right;
  std::string_view eol = pdf.substr(keyword + 6, 2);
  std::size_t data = keyword + 6 + (eol == "\r\n" ? 2 : eol.starts_with('\n') ? 1 : 0);
  auto value = valueOf(entries, "/Length");
  auto length = value ? lengthOf(pdf, reference, *value) : std::nullopt;
  if (data == keyword + 6 || !length || *length > pdf.size() - data) return StreamEnd::unreadable;
  dataEnd = data + std::size_t(*length);
  std::string_view after = pdf.substr(dataEnd);
  if (after.starts_with("\nendstream")) {
    return dataEnd > data && pdf[dataEnd - 1] == '\r' ? StreamEnd::needsReturn : StreamEnd::right;
  }
  if (after.starts_with("\r\nendstream") || after.starts_with("\rendstream")) {
    return StreamEnd::right;
  }
  return StreamEnd::unreadable;
}

// The places where a CR goes (the ends of data that end with one), in
// order; none when the PDF is not one this reads.
std::optional<std::vector<std::size_t>> returnsNeeded(std::string_view pdf,
                                                      const CrossReference& reference) {
  std::vector<std::size_t> places;
  for (const ObjectPlace& object : reference.objects) {
    std::size_t dataEnd = 0;
    switch (streamEndOf(pdf, reference, object, dataEnd)) {
      case StreamEnd::right:
        break;
      case StreamEnd::needsReturn:
        places.push_back(dataEnd);
        break;
      case StreamEnd::unreadable:
        return std::nullopt;
    }
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  return places;
}

// The offset as ten digits.
std::string offsetField(std::size_t offset) {
  std::string digits = std::to_string(offset);
  return std::string(offsetDigits - std::min(offsetDigits, digits.size()), '0') + digits;
}

// The PDF with a CR at each place, every object's offset and the table's
// moved by the CRs before it. All places lie before the table.
std::string withReturns(std::string_view pdf, const CrossReference& reference,
                        const std::vector<std::size_t>& places) {
  std::string mended;
  mended.reserve(pdf.size() + places.size() + 1);
  std::size_t from = 0;
  for (std::size_t place : places) {
    mended.append(pdf.substr(from, place - from)).push_back('\r');
    from = place;
  }
  mended.append(pdf.substr(from, reference.pointer - from));
  mended.append(std::to_string(reference.table + places.size()));
  mended.append(pdf.substr(reference.pointerEnd));
  for (const ObjectPlace& object : reference.objects) {
    std::size_t before =
        std::size_t(std::lower_bound(places.begin(), places.end(), object.offset) - places.begin());
    mended.replace(object.field + places.size(), offsetDigits, offsetField(object.offset + before));
  }
  return mended;
}

// The PDF with a CR after each stream's data that ends with one; none when
// there is no such stream or the PDF is not one this reads.
std::optional<std::string> mendedStreamEnds(std::string_view pdf) {
  std::optional<CrossReference> reference = readCrossReference(pdf);
  if (!reference) return std::nullopt;
  std::optional<std::vector<std::size_t>> places = returnsNeeded(pdf, *reference);
  if (!places || places->empty()) return std::nullopt;
  std::string mended = withReturns(pdf, *reference, *places);
  // The mended file must read as one whose streams all end right, or the
  // PDF stays as TeX wrote it.
  std::optional<CrossReference> check = readCrossReference(mended);
  if (!check) return std::nullopt;
  std::optional<std::vector<std::size_t>> left = returnsNeeded(mended, *check);
  if (!left || !left->empty()) return std::nullopt;
  return mended;
}

}  // namespace

std::string withExactStreamEnds(std::string_view pdf) {
  return mendedStreamEnds(pdf).value_or(std::string(pdf));
}

FileError endStreamsExactly(const fs::path& pdf) {
  std::string text;
  if (FileError failure = readFile(pdf, text)) return failure;
  std::optional<std::string> mended = mendedStreamEnds(text);
  if (!mended) return {};
  const FilePiece pieces[] = {{*mended, {}}};
  return writeNewFile(pdf, pieces, 0600);
}
