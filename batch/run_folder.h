// The run's own folder under TMPDIR (or /tmp): it holds the documents'
// private folders, a lock that the run holds while it lives, and a note of
// each hidden file the run is writing in the archive before it renames it
// into place. A run ended by SIGKILL can remove neither; the next run with the
// same TMPDIR removes both, once the lock of the killed run is free.
#pragma once

#include <filesystem>

namespace fs = std::filesystem;

class RunFolder {
 public:
  // Removes what the runs that are gone left, then makes this run's folder,
  // which PrivateFolder and noteHiddenFile use while this object lives.
  RunFolder();
  // Removes the folder with what it holds.
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // 0 when the folder exists, otherwise the system's error number.
  int error() const { return error_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int error_ = 0;
  int lock_ = -1;
};

// Where private folders are made: the run's folder while there is one,
// otherwise TMPDIR (or /tmp).
fs::path temporaryBase();

// Notes a hidden file just made in the archive, so that the next run removes
// it if this one is killed before the file is renamed or removed. Returns
// the note, for forgetHiddenFile; empty while no run folder exists.
fs::path noteHiddenFile(const fs::path& file);

// Drops the note once its file is renamed or removed, so that the notes
// never outnumber the files being written at once.
void forgetHiddenFile(const fs::path& note);
