// What a TeX log tells beyond success: the boxes TeX could not fill well,
// which a run of a thousand documents would otherwise never show.
#pragma once

#include <string_view>

struct BoxCounts {
  int overfull = 0;
  int underfull = 0;
  bool any() const { return overfull > 0 || underfull > 0; }
};

// The "Overfull \hbox", "Overfull \vbox", "Underfull ..." lines of the log.
BoxCounts countBoxes(std::string_view log);
