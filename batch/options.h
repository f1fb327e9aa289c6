// The command line of morvalik-batch: GNU-style options mixed with PATH
// words, read into BatchOptions with the usage error a person needs to see.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/code_pages.h"
#include "batch/flavours.h"

// The most documents worked on at once (-j).
inline constexpr int maxJobs = 1024;

// Generous: a document of several MiB converts and typesets in well under a
// minute; a table that makes TeX loop must not hang the run.
inline constexpr int defaultTimeLimit = 600;
inline constexpr int maxTimeLimit = 7 * 24 * 3600;
// The most shares --shard splits a run into: far more than the hosts or the
// tasks of a job array that share one archive.
inline constexpr int maxShards = 1000000;

struct BatchOptions {
  std::vector<std::string> paths;
  std::optional<CodePage> codePage;
  const Flavour* flavour = &flavours[0];
  // Only the TeX flavours have a layout other than the document's.
  Layout layout = Layout::document;
  // One of the flavour's engines; empty: the first of them on PATH.
  std::string engine;
  // One's own table for every document; empty: the prepared tables.
  std::filesystem::path table;
  // Where the prepared tables are; empty: found beside the program.
  std::filesystem::path tablesFolder;
  // Where the outputs go, mirroring the tree; empty: beside each document.
  std::filesystem::path outputFolder;
  // More names, one a line or NUL-separated; "-" is standard input.
  std::optional<std::string> filesFrom;
  bool nullSeparated = false;
  bool pdf = false;
  bool force = false;
  // Replace files at the outputs' places that the batch did not make.
  bool replaceForeign = false;
  // Convert files that are plainly not Text602 documents too.
  bool anyFile = false;
  // Follow links in a folder to files outside the folder walked.
  bool followLinks = false;
  bool dryRun = false;
  bool quiet = false;
  bool verbose = false;
  bool listTables = false;
  bool help = false;
  bool version = false;
  // 0: the number of processors.
  int jobs = 0;
  // The seconds a child (morvalik, TeX) may run before it is killed; 0: no
  // limit.
  int timeLimit = defaultTimeLimit;
  // With --pdf: the language the PDF names (cs or sk), whether the document
  // goes inside it as its source, and whether TeX's log is kept beside it.
  std::string language = "cs";
  bool attachSource = true;
  bool keepLogs = false;
  // index.html at the top of the outputs, listing every document of the run.
  bool index = false;
  // --shard=K/N: only the documents of the K-th of N shares (K from 1); 1/1:
  // every document.
  int shardNumber = 1;
  int shardCount = 1;
  // --summary=json: the summary also as one line of JSON on standard output.
  bool jsonSummary = false;
  // --tag=TEXT: the name of the run that its summary carries.
  std::optional<std::string> tag;
};

struct ParsedCommandLine {
  BatchOptions options;
  // Not empty: the command line is not usable, and this says why.
  std::string usageError;
};

// Long options take "=VALUE" or the next word, short ones may be bundled,
// "--" ends the options; words[0] is the program's name.
ParsedCommandLine parseCommandLine(std::span<const char* const> words);

std::string helpText();
