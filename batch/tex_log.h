// Reading what TeX wrote: its log and its terminal text, for the error that
// stopped it, an empty document, and the boxes TeX could not fill well, which
// a run of a thousand documents would otherwise never show.
#pragma once

#include <string>
#include <string_view>

struct BoxCounts {
  int overfull = 0;
  int underfull = 0;
  bool any() const { return overfull > 0 || underfull > 0; }
};

// The "Overfull \hbox", "Overfull \vbox", "Underfull ..." lines of the log.
BoxCounts countBoxes(std::string_view log);

// The first error line of a TeX log ("! ..."), with the number of the
// document line that it points at when the log gives one; empty when there
// is no error line.
std::string firstTexError(std::string_view log);

// The first error TeX wrote on its terminal ("! " and a capital), as
// firstTexError reads it; empty when there is none. Some errors (a line
// longer than TeX's buffer) reach the terminal alone, where they may follow
// other text on its line.
std::string terminalError(std::string_view terminal);

// Whether the log says TeX found nothing to put on a page.
bool saysNoPages(std::string_view log);
