// Which machine and which set of process numbers a run belongs to, for what
// it leaves behind for later clean-up and for what it keeps per machine. A
// process number tells whether a run is gone only to a run on the same
// kernel, in the same set of process numbers: two machines sharing an
// archive or a temporary folder, or a container and its host, must never
// judge each other's leftovers by it.
#pragma once

#include <string>

// The kernel's boot and this process's PID namespace, as 12 hexadecimal
// digits: runs with the same tag see the same process numbers, so one can
// tell by kill(pid, 0) whether the other is gone. Another machine, another
// container, or the same machine after a reboot has another tag.
const std::string& runnerTag();

// This machine across its boots, as a folder name: its host name (letters,
// digits, '.', '-' and '_' only, at most 64 bytes; "host" when it has none
// of these), a '-', and 8 hexadecimal digits of its machine identity and
// host name. Machines that share a home keep their caches apart by it.
const std::string& machineName();
