// The words of every message the batch writes: names made safe for one line,
// the text of a failed read or write, and a problem written on standard
// error. Below the report, so that any unit may phrase its failures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "batch/file_access.h"

inline constexpr std::string_view programName = "morvalik-batch";

// A name written into a message: control bytes as \ooo, so that a message
// stays one line.
std::string displayName(const std::filesystem::path& path);

// "cannot read NAME: REASON" or "cannot write NAME: REASON".
std::string describe(const FileError& failure);

// The system's text for an error number.
std::string errorText(int error);

// Writes "morvalik-batch: MESSAGE" on standard error, with the hint to --help
// for a usage error.
void printProblem(std::string_view message, bool hintHelp = false);
