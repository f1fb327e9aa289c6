// The clean-up of what killed runs left: the hidden copies of unfinished
// outputs beside them, and their private folders in TMPDIR. Only what this
// user's runs of this runner's tag left, and whose process is gone, is
// removed (leftover_names.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "batch/file_access.h"

// The hidden copies (`.morvalik-TAG-PID-XXXXXX`, the name writeNewFile gives
// a file until it is complete) that runs killed while they wrote left: removed
// from each folder the first time a run writes into it. Only a regular file
// of this user named exactly so, with this run's tag (this machine since its
// boot, and this set of process numbers) and the number of a process that is
// gone, is removed: never a user's file of a like name, nor a copy of another
// machine or container working on the same folder. Safe to use from several
// workers.
class LeftCopies {
 public:
  void removeIn(const Folder& folder);

 private:
  std::mutex mutex_;
  // The identities of the folders done.
  std::unordered_set<std::uint64_t> swept_;
};

// Removes the private folders of this user that runs left which are gone
// (killed, so that they could not remove them): only those named with this
// run's tag, so that a run never removes the working folder of another
// machine or container sharing TMPDIR. Reads this user's folder of private
// folders alone, not TMPDIR, unless that folder cannot be used.
void removeLeftPrivateFolders();

// Removes this user's folder of private folders in TMPDIR if it is empty, so
// that a run leaves TMPDIR as it found it; at the end of a run (a folder
// removed with each private folder would be made again for the next
// document), and harmless while another run still works there.
void leavePrivateHome();
