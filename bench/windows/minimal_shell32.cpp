// The minimal program, importing SHELL32 as the launcher does: the share of a start that goes
// to loading the shell's library and what it depends on.

#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
    // Never true when started without arguments; the call keeps the import in the image.
    if (command_line[0] != L'\0') {
        int count;
        LocalFree(CommandLineToArgvW(command_line, &count));
    }
    return 0;
}
