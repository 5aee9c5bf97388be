// What the process sets for itself first thing, before any thread or file exists. The data
// folder is the user's alone (umask 077), while a file saved at a path the user chose gets the
// mode the user's own programs would give it; and a deep folder walk has the descriptors it
// needs (it holds one per element of every open directory's path).
#pragma once

#include <sys/types.h>

namespace common {

// Records the umask the process started with, then narrows it to 077. Only the first call
// records.
void narrow_umask();

// 0666 less the umask the process started with: for files created at a path the user chose.
// Before narrow_umask, the umask in force.
mode_t user_file_mode();

// Raises the soft limit of open descriptors to the hard limit.
void raise_open_file_limit();

// Caps the malloc arenas the process's threads share at two; before the threads start.
void limit_malloc_arenas();

} // namespace common
