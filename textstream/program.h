// The program part of the text-stream layer: its start and end, the fatal
// report, the console interrupt, the arguments and the console's character
// set. Every program of the project begins with `startProgram` and ends
// through `endProgram` or `RunTimeError`.
#pragma once

#include <string_view>

#include "textstream/textstream.h"

// Prepares the layer: records the arguments and the program's name (the last
// part of argv[0], which the diagnostics name), opens a closed descriptor 0,
// 1 or 2 on the null device the other way round (so that no file takes its
// number and the stream still fails with EBADF), learns what the standard
// streams are bound to and which character set the console reads, catches the
// console interrupt, and ignores broken pipes and the file size limit (a write
// to a closed pipe then fails with the system's error 32, a write beyond the
// limit with 27).
void startProgram(int argc, char** argv);

// Whether standard output is a terminal whose locale (LC_ALL, LC_CTYPE, LANG)
// has the character set UTF-8, as learnt at start.
bool consoleUsesUtf8();

// The number of program arguments, as the platform delivered them.
int argumentCount();
// The k-th argument, counted from 1; empty when k exceeds the count.
ByteView argument(int k);

// Closes standard input and output, handing over what standard output still
// holds, and ends the process with the status. A failing final hand-over is
// ignored, except with status 0, where it ends the program as `RunTimeError`
// with that failure's code: a lost output is never reported as success.
[[noreturn]] void endProgram(int status, Where where = Where::current());

// Writes one line on standard error in the usual form of Linux tools, for a
// failure that the program goes on from (a name that does not open, before
// it is asked for again): the program, the file (for the empty name standard
// input when `reading`, else standard output) and the system's error, as in
// "morvalik: dopis.602: No such file or directory".
void reportFileFailure(ByteView name, bool reading, int error);
// The same line with the program's own words for the problem.
void reportFileProblem(ByteView name, bool reading, std::string_view problem);

// The fatal report: flushes the standard streams (ignoring failure), writes
// "Runtime error NNN at XXXX:XXXX." and CR LF to the process's standard output
// and ends the process with the code. The location is the line and column of
// the failing operation's call site, in hexadecimal. A failure of a stream
// is also described on standard error, in one line that names the program and
// the stream ("morvalik: t.tab: line 3: "x" is not a whole number",
// "morvalik: standard output: No space left on device").
//
// Once an interrupt has been requested the program ends with 255 instead,
// and no report is written.
[[noreturn]] void RunTimeError(int code, Where where = Where::current());
