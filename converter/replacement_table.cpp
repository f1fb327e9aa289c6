#include "converter/replacement_table.h"

void loadReplacementTable(TextStream& stream, ReplacementTable& table) {
  for (std::size_t line = 0; !stream.atEnd(); ++line) {
    // Lines beyond the table still have their tokens checked; their bytes go
    // into a scratch entry that is never stored.
    TableEntry beyond;
    TableEntry& entry = line < tableEntryCount ? table.entries[line] : beyond;
    entry.clear();
    while (!stream.seekLineEnd()) {
      entry.append(static_cast<std::uint8_t>(stream.readNumber()));
    }
    stream.skipLine();
  }
}
