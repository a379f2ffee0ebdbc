// The smallest program of the launcher's kind (GUI subsystem, wide entry, static runtime):
// what starting any program costs under the same system. Given a number, it stays that many
// milliseconds before ending, so that its memory can be read from outside.

#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
    if (command_line[0] != L'\0')
        Sleep(static_cast<DWORD>(std::wcstoul(command_line, nullptr, 10)));
    return 0;
}
