// The end of each stream of a PDF that TeX made, written so that every reader
// counts the stream's data as long as its Length says.
//
// Before `endstream` the engines write their data and then one LF. When the
// data ends with a CR (a compressed stream does once in 256, since its last
// byte is one of its checksum's), a reader takes that CR and the LF for the
// line end before `endstream`, and the data for one byte shorter than its
// Length: a validator of archive PDFs rejects the file. Here such a stream
// gets one more CR after its data, so that CR LF is the line end and the data
// is exactly its Length again; every object after it moves by that byte in
// the cross-reference table and in `startxref`.
//
// Only the PDFs that the batch has TeX write are read, and only as far as the
// work needs: a classic cross-reference table of a file made at once (no
// cross-reference stream, no update appended), whose objects `N G obj` stand
// where the table says, each stream's Length given directly or as an object
// of its own (`/Length 12 0 R`). Anything else leaves the PDF as it is: a PDF
// is never made worse.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "batch/file_access.h"

// The PDF with every stream's end written as above; the same bytes when no
// stream needs it or when the PDF is not one it reads. The same input gives
// the same output.
std::string withExactStreamEnds(std::string_view pdf);

// Rewrites the PDF file `pdf` as withExactStreamEnds gives it (through
// writeNewFile, mode 0600), or leaves it when nothing changes.
FileError endStreamsExactly(const std::filesystem::path& pdf);
