// morvalik-batch as a whole: converts an archive of Text602 documents into
// TeX, text or HTML, and with --pdf into PDF, by running morvalik (and TeX)
// once for each document, several documents at once.
//
// The units, in the order a run uses them: options (the command line, with
// flavours, the kinds of output), data_files (the tables, wrappers and
// programs), walk (finding the documents), code_pages (each one's code
// page), plan (what to do with it, by the record of each output that recipe
// keeps), document_steps (doing it: processes starts morvalik and TeX,
// tex_server keeps TeX loaded, tex_log reads what TeX wrote, html_page wraps
// a fragment, pdf_metadata and pdf_streams finish a PDF), index (the pages
// into the archive) and report (what the user is told). Below them all,
// file_access reads and writes files, leftover_names names what a run may
// leave, leftovers cleans up after killed runs, host tells this machine and
// its process numbers apart, and messages words every message. Failures of
// one document are part of its plan or its outcome, never of the run: the
// others go on.
#pragma once

#include <span>

// Parses the words, finds the data and the documents, converts them,
// reports, and returns the exit status (0 when no document failed, 1 when
// one did, 2 for a usage error).
int runBatch(std::span<const char* const> words);
