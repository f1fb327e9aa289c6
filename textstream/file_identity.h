// File identity: whether two names, or a name and a stream, are one file.
// The converter refuses an output that would overwrite its own document or
// table.
#pragma once

#include "textstream/textstream.h"

// Whether `name` (not empty) designates an existing regular file that is the
// very file `stream` is bound to (same device and inode, links followed).
bool namesFileOf(ByteView name, const TextStream& stream);

// Whether `writeName` (not empty) designates an existing regular file that is
// the one `readName` designates for reading; the empty `readName` stands for
// standard input.
bool namesSameFile(ByteView writeName, ByteView readName);

// Whether something (a file, a folder, a device) exists under the name.
bool nameExists(ByteView name);
