// Runs of plain bytes: the conversion engine's fast path.
//
// Most bytes of a document are plain: they have no rule of their own and
// their entry is short. While the input buffer holds such bytes, a run copies
// their entries into a stage and writes the stage at once, instead of taking
// each byte through the main loop with its end test, hand-over test and call.
// An attribute switch only writes, so a run goes on across it, through the
// same switchAttribute as the main loop's; and so does a CR while no
// attribute is open, which then only writes its entry. What a run assumes,
// and why that is safe:
// - A plain byte does nothing but write its entry, and the line start after
//   it, after a switch or after a CR depends on that byte alone: a run leaves
//   `currentByte` and `atLineStart` as the main loop would after its last
//   byte. No handed-back byte waits while a run goes.
// - The buffered bytes are those that readByte would yield, and taking them
//   makes no system call. The end marker counts as no plain byte, so a run
//   stops in front of it as readUnlessAtEnd does; and a run begins with
//   atEnd, which refills an empty buffer with the very read that the main
//   loop would make there.
// - On a disk file, write hands the buffer over each time 128 bytes gather,
//   however the bytes are split among the calls: one write of the stage makes
//   the hand-overs that the writes of its entries would. A character device
//   hands over at every write, so there every byte takes the main loop.
// - The stage is written before either stream is used again.

#pragma once

#include "converter/conversion_state.h"

namespace conversion {

// Converts the document as the main loop does, step by step, but takes the
// runs of plain bytes in bulk wherever the input buffer holds them. For an
// output that collects its writes (a stream open for writing on anything but
// a character device).
void convertInRuns(TextStream& input, TextStream& output, const ReplacementTable& table);

}  // namespace conversion
