#pragma once
// Ending a process together with every process it started, and they in turn: a program that
// starts others (a script running a command) leaves none of them running.

#include <sys/types.h>

namespace terminal_host::process {

// SIGKILL to `root` and to every descendant found in /proc. Each process found is stopped first,
// and waited for (a moment at most) until it is, so that none starts another unseen while the
// rest are looked for. A process that left the tree before (its parent ended, so init took it)
// is not found. Reports nothing; the caller reaps `root`.
void kill_process_tree(pid_t root);

} // namespace terminal_host::process
