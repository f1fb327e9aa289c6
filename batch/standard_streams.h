// The run's own standard streams, made safe before anything else is opened.
#pragma once

// Opens the null device on each of descriptors 0, 1 and 2 that the run was
// started without: the next file opened would otherwise take that number,
// and the run's messages would go into a pipe, a document or an output. Then
// ignores SIGPIPE and SIGXFSZ, so that a reader that went away or a limit on
// file sizes makes a write fail (and be reported) instead of ending the run.
// Returns 0, or the system's error number when the null device cannot be
// opened.
int prepareStandardStreams();
