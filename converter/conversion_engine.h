// The conversion engine: a Text602 document in, the table's strings out.
//
// Every byte is written as its table entry, with four rules of the document
// format on top: the eleven attribute codes switch an attribute and write its
// opening or closing string; a CR while an attribute is open gathers the line
// ends that follow and moves an attribute switch that ends them in front of
// them; a line that begins with "@" is dropped with its line end, or written
// through strings of the table's own (see takeDotLine in the source); and the pair
// 0xAD 0x8D writes "\-" (or the table's own string for it, see
// formattingHyphen in the source) and drops the byte after it. Every other byte that a
// rule reads ahead (the byte after a lone 0xAD, the byte that ends a run of
// line ends) is then handled by its own rule, as the main loop handles a byte
// it reads.
#pragma once

#include "converter/replacement_table.h"
#include "textstream/textstream.h"

// Converts the document from `input` to `output` until `input` is at its end:
// the physical end, or the first end marker, except one that directly follows
// the pair 0xAD 0x8D and is dropped with it.
// Writes nothing after the last byte's replacement: attributes still open stay
// unclosed. Closes neither stream.
void convertDocument(TextStream& input, TextStream& output, const ReplacementTable& table);

// The same conversion with every byte taken one at a time through the rules,
// never in a bulk run: the reference that the runs are tested against.
void convertDocumentByteByByte(TextStream& input, TextStream& output,
                               const ReplacementTable& table);
