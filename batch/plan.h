// What to do with each document: its code page and table, its outputs,
// whether they are current, whether the files at their places are the
// batch's own, and whether its outputs clash with another's. Planning reads
// the document's head, its outputs' record and the status of their places
// (an output's bytes only when its size or identity differ from the
// record's); it writes nothing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "batch/code_pages.h"
#include "batch/data_files.h"
#include "batch/recipe.h"
#include "batch/walk.h"

// The outputs of a document: the converted file, and with --pdf the PDF and
// the TeX log that a failure leaves.
struct DocumentOutputs {
  std::filesystem::path converted;
  std::filesystem::path pdf;
  std::filesystem::path log;
};

// Beside the document, or under the output folder at its mirror name; the
// document's extension is replaced (or, without one, added to).
DocumentOutputs outputsOf(const FoundDocument& document, const BatchSetup& setup);

// What is at the place of one output when the document is planned. A place
// is free when nothing is there or an empty file; ours when the record of
// the outputs lists the file there with the bytes it holds (or a record of
// an earlier release, which listed nothing, stands for it); any other file,
// a link or a folder there is foreign: the batch did not make it.
struct OutputPlace {
  enum class Kind { free, ours, foreign };
  std::filesystem::path path;
  Kind kind = Kind::free;
  // Whether anything is there, and its identity: inode and change time.
  bool exists = false;
  bool empty = false;
  std::uint64_t inode = 0;
  std::int64_t changeTime = 0;
  // For Kind::foreign: the line that says so and what to do; and whether
  // --replace-foreign may replace it (a folder it may not).
  std::string foreign;
  bool replaceable = true;
};

// The places of the outputs of DocumentOutputs, in the same order.
struct OutputPlaces {
  OutputPlace converted;
  OutputPlace pdf;
  OutputPlace log;
};

struct DocumentPlan {
  enum class Step { convert, skip, fail };
  FoundDocument document;
  bool headerRead = false;
  HeaderCodePage header;
  // The page whose table is used: from the header or from --code-page.
  std::optional<CodePage> codePage;
  std::filesystem::path table;
  DocumentOutputs outputs;
  Step step = Step::convert;
  // For Step::fail: what is wrong, as one line.
  std::string failure;
  // For Step::convert: why the outputs are not current ("changed: table").
  std::string reason;
  // What this run makes the outputs from: recorded once they are in place.
  Recipe recipe;
  // The document file's identity, to tell the same document named twice.
  std::uint64_t identity = 0;
  // The document, open since its head was read (null where it could not be
  // read): its conversion copies it from here, so that no name of it is
  // opened again, and whatever is swapped in at the name meanwhile is never
  // read.
  std::shared_ptr<const HeldFile> opened;
  // The document's permission bits, which its outputs get.
  mode_t mode = 0644;
  // What is at each output's place, and the record of the outputs as read
  // (format 0: none, or a damaged one).
  OutputPlaces places;
  Record record;
};

// Looks at the place as planDocument does, with the record of the outputs
// there and whether a record of an earlier release stands for the file.
// With a folder held open (not AT_FDCWD), the file of the place's name in
// that folder.
OutputPlace lookAtPlace(const std::filesystem::path& place, const Record& record, bool earlierOwns,
                        int folder = AT_FDCWD);

// More than any record holds: a longer file is no record.
inline constexpr std::size_t recordLimit = 16384;

// Reads a record file, at most recordLimit bytes of it: false where there is
// none, or a link, a pipe or anything but a regular file (which a record
// never is) is there.
// `file` is found in the folder held open, or by its name for AT_FDCWD.
bool readRecordFile(const std::filesystem::path& file, std::string& text, int folder = AT_FDCWD);

// The line of a failure for a foreign file at the place: what it is and
// what to do.
std::string foreignLine(const std::filesystem::path& place, std::string_view what,
                        bool replaceable);

// A file's change time in nanoseconds: with its inode, the identity of an
// output as placed.
std::int64_t changeTimeOf(const struct stat& status);

// The identity of a file (its device and inode) as one number.
std::uint64_t identityOf(const struct stat& status);

// What the head of a file shows it to be when that is plainly not a Text602
// document, which is text: "a PNG picture" for the signature of a common
// binary format (ELF, PNG, JPEG, GIF, PDF, ZIP, a Windows program), "NUL
// bytes" for a head that holds one before its first end marker (0x1A): what
// follows the marker is no part of the text, and files recovered from
// floppies are often padded there with NUL bytes. Empty for anything else.
std::string_view foreignFormat(std::string_view head);

// Opens the document once (through the folder the walk found it in, following
// no link unless the walk found one; a document named directly by its name,
// links followed), reads its header and its outputs' record, and decides;
// writes no file. The plan holds the document open. A foreign file at the
// place of an output that the run would write fails the document, unless
// --replace-foreign (a folder fails it always); so does an output that would
// be the index of --index. The outputs are current, and the document
// skipped, when each is ours and not empty and the record names this run's
// recipe: the outputs' sizes and identities are compared, and a file is read
// only when they differ. With --table the code page does not choose
// anything, so an unknown one is no failure. A file of a foreignFormat
// fails, unless --any-file.
DocumentPlan planDocument(const FoundDocument& document, const BatchSetup& setup);

// One line of the dry run: the document, the code page found, the table and
// what would be done.
std::string describePlan(const DocumentPlan& plan, const BatchOptions& options);

// The converted outputs of the documents planned so far in a run, each with
// the document that writes it; safe to use from several workers.
class OutputClaims {
 public:
  explicit OutputClaims(const BatchSetup& setup);

  // Claims the plan's outputs. False for a document handed out before under
  // another name: it is done once. A different document with the same output
  // turns the plan into a failure.
  bool claim(DocumentPlan& plan);

 private:
  const BatchSetup& setup_;
  bool needed_;
  std::mutex mutex_;
  // A hash of the output's absolute name, with the identity of its document.
  std::unordered_map<std::size_t, std::uint64_t> claimed_;
};
