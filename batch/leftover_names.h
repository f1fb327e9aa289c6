// The names of what a run leaves while it works and a later run may have to
// clean up when it was killed: hidden copies `.morvalik-TAG-PID-XXXXXX` and
// private folders `TAG-PID-XXXXXX`. The runner's tag (host.h) and the process
// number let a later run tell its own leftovers (the same tag: the number
// means the same process there) from another machine's or container's, and
// from a user's file of a like name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

inline constexpr std::string_view hiddenPrefix = ".morvalik-";
inline constexpr std::string_view batchPrefix = "morvalik-batch-";
// The length of the random end XXXXXX.
inline constexpr std::size_t suffixLength = 6;

// A new name `prefix`TAG-PID-XXXXXX for a leftover of this run, its end as
// unforeseeable as the system gives it, so that nobody can take it in advance.
std::string leftoverName(std::string_view prefix);

// The process that made the leftover of this name: its number when the name
// has exactly the shape `prefix`TAG-PID-XXXXXX with this run's tag, otherwise
// 0 (a user's file, another machine's or container's, an older release's).
pid_t leftoverMaker(std::string_view name, std::string_view prefix);

// TMPDIR, or /tmp where it is unset or empty.
std::filesystem::path temporaryFolder();

// This user's folder of the runs' private folders in the temporary folder,
// `morvalik-batch-UID`. One folder of the batch's own, rather than the
// temporary folder itself: a run then reads only it for leftovers, however
// full TMPDIR is.
std::filesystem::path privateHome();
