#include "process_liveness.h"

bool process_may_be_running(DWORD process_id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (process == nullptr) {
        // No such process gives an invalid parameter; a refusal, or any other
        // failure, leaves one that may exist.
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    // The process object, not its exit code: a process that ended with
    // STILL_ACTIVE (259) as its code has still ended.
    const bool running = WaitForSingleObject(process, 0) != WAIT_OBJECT_0;
    CloseHandle(process);
    return running;
}
