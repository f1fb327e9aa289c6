// morvalik-batch as a whole: converts an archive of Text602 documents into
// TeX, text or HTML, and with --pdf into PDF, by running morvalik (and TeX)
// once for each document, several documents at once.
//
// The units, in the order a run uses them: options (the command line),
// data_files (the tables, wrappers and programs), walk (finding the
// documents), code_pages (each one's code page), plan (what to do with it,
// by the record of each output that recipe keeps), document_steps (doing it,
// through processes and file_access) and report (what the user is told). Failures of one document
// are part of its plan or its outcome, never of the run: the others go on.
#pragma once

#include <span>

// Parses the words, finds the data and the documents, converts them,
// reports, and returns the exit status (0 when no document failed, 1 when
// one did, 2 for a usage error).
int runBatch(std::span<const char* const> words);
