// The stress suite's view of Wine's own default handling of console events, with none of the
// launcher's code: a program whose handler holds the event a moment and then leaves it to the
// system, while its main thread loads user32 for the first time. Under Wine the C runtime
// library that user32 brings adds a console handler as it loads, with the loader's lock held,
// and the default handling ends the process, which takes the loader's lock, while the console's
// lock is held: the two wait for each other. A system that has no such wait ends the program
// with the default handling's code once the handler returns.
//
//   stress_default_handling [TAG]
//
// Says "ready" once its handler is there, "loaded" once user32 is.

#include <windows.h>

namespace {

volatile LONG event_came = 0;

// Long enough for the main thread to be inside user32's load when the system's handling goes on.
constexpr DWORD hold_milliseconds = 300;

BOOL WINAPI hold_the_event(DWORD) {
    InterlockedExchange(&event_came, 1);
    Sleep(hold_milliseconds);
    return FALSE;
}

void say(const char *line) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, lstrlenA(line), &written, nullptr);
}

} // namespace

int wmain() {
    SetConsoleCtrlHandler(hold_the_event, TRUE);
    say("ready\n");
    while (InterlockedCompareExchange(&event_came, 0, 0) == 0) {
        Sleep(1);
    }
    LoadLibraryW(L"user32.dll");
    say("loaded\n");
    // The system's handling ends the process meanwhile, where it can.
    Sleep(INFINITE);
    return 0;
}
