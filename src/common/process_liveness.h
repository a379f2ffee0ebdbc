// The one answer to "may this process still be running?", which every part
// that keeps or deletes something for a process ID asks.
#pragma once

#include <windows.h>

// False only when the system says that no process has the ID, or that the
// process with it has ended; true otherwise, also when the process exists
// but refuses to be opened or waited for. A process ID comes round again, so
// true may name an unrelated process: callers that need the same program
// check more on top.
bool process_may_be_running(DWORD process_id);
