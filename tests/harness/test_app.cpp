// The main library of the test application. It reports what the launcher handed it, then runs
// the arguments that begin with '@' as commands, in order; every other argument is only
// reported. See README.md beside this file for the commands and the report. Built with
// ONEFILE_TEST_PROGRAM it is the same application as an ordinary program main instead; with
// ONEFILE_TEST_WINDOWS it has the window commands.

#include "../support/windows/program.hpp"
#include "line_output.h"

#include <onefile/run_code.h>
#include <onefile/run_names.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>

namespace {

HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);

const wchar_t *const handshake_variables[] = {
    L"" ONEFILE_ENV_PARENT,         L"" ONEFILE_ENV_TIME_US,        L"" ONEFILE_ENV_RANDOM,
    L"" ONEFILE_ENV_DIRECTORY,      L"" ONEFILE_ENV_ORIGINAL_ARGV0, L"" ONEFILE_ENV_START,
    L"" ONEFILE_ENV_STARTUP_WINDOW,
};

void report(const std::string &label, const std::wstring &text) {
    std::string line = label + " ";
    append_wide_token(line, text);
    write_line(out, line);
}

std::wstring module_path() {
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, length);
}

// The onefile executable that runs this application. A program main runs from the unpack
// directory: the tests start the executable by its full path, which the launcher hands on.
std::wstring launcher_path() {
#ifdef ONEFILE_TEST_PROGRAM
    static wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(L"" ONEFILE_ENV_ORIGINAL_ARGV0, buffer, 32768);
    return std::wstring(buffer, length < 32768 ? length : 0);
#else
    return module_path();
#endif
}

bool read_variable(const wchar_t *name, std::wstring &value) {
    static wchar_t buffer[32768];
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return false;
    }
    value.assign(buffer, length);
    return true;
}

std::wstring expand_variables(const std::wstring &text) {
    static wchar_t buffer[32768];
    DWORD length = ExpandEnvironmentStringsW(text.c_str(), buffer, 32768);
    return length == 0 ? text : std::wstring(buffer, length - 1);
}

std::string hex32(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

// "-5" and "0xC0000005" alike, as the 32 bits they stand for.
int parse_exit_code(const std::wstring &text) {
    if (!text.empty() && text[0] == L'-') {
        return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
    }
    return static_cast<int>(std::wcstoul(text.c_str(), nullptr, 0));
}

std::wstring directory_of(const std::wstring &path) {
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

#ifdef ONEFILE_TEST_WINDOWS
// The colour @window fills its window with, which a screenshot finds again.
constexpr COLORREF window_colour = RGB(200, 40, 160);
HWND shown_window;
// What the window saves at the session's end (@session-file), as a program saves its work at
// logoff; empty for nothing.
std::wstring session_file;

void save_at_session_end() {
    if (session_file.empty()) {
        return;
    }
    HANDLE file =
        CreateFileW(session_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const char saved[] = "end-session";
    DWORD written = 0;
    WriteFile(file, saved, sizeof saved - 1, &written, nullptr);
    CloseHandle(file);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wparam) {
            save_at_session_end();
            write_line(out, "end-session");
            ExitProcess(0x2A);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// @window: shows a top-level window filled with window_colour and lets it paint.
void show_window() {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hbrBackground = CreateSolidBrush(window_colour);
    window_class.lpszClassName = L"onefile_test_window";
    RegisterClassW(&window_class);
    shown_window = CreateWindowExW(0, window_class.lpszClassName, L"onefile test window",
                                   WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320, 240, nullptr,
                                   nullptr, window_class.hInstance, nullptr);
    UpdateWindow(shown_window);
    write_line(out, shown_window != nullptr ? std::string("window-shown")
                                            : "window-error " + std::to_string(GetLastError()));
}

// @pump=MS: handles the window's messages for up to MS ms; the session's end ends the process.
void pump_messages(DWORD milliseconds) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
    }
}

// @close-window=CLASS: asks the top-level window of that class to close, as a user's close
// does; prints "closed-window", or "no-window" when there is none.
void close_window(const std::wstring &window_class) {
    HWND window = FindWindowW(window_class.c_str(), nullptr);
    write_line(out, window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0) ? "closed-window"
                                                                              : "no-window");
}

#ifndef ONEFILE_TEST_PROGRAM
// The library main with windows shows its own window and so closes the start-up window itself
// (@close-startup-window), as the name's export tells the launcher
// (ONEFILE_KEEPS_STARTUP_WINDOW_EXPORT).
extern "C" __declspec(dllexport) const int onefile_keeps_startup_window = 1;
#endif

// @close-startup-window: closes the start-up window that QUELVO_ONEFILE_STARTUP_WINDOW names
// with the registered message; prints "startup-window-closed" when that window still existed,
// else "no-startup-window".
void close_startup_window() {
    std::wstring value;
    HWND window = nullptr;
    if (read_variable(L"" ONEFILE_ENV_STARTUP_WINDOW, value)) {
        window = reinterpret_cast<HWND>(
            static_cast<uintptr_t>(std::wcstoull(value.c_str(), nullptr, 10)));
    }
    const bool closed =
        window != nullptr && IsWindow(window) &&
        PostMessageW(window, RegisterWindowMessageW(L"" ONEFILE_STARTUP_WINDOW_CLOSE_MESSAGE), 0,
                     0);
    write_line(out, closed ? "startup-window-closed" : "no-startup-window");
}

// @screenshot=PATH: the screen as a 24-bit BMP file; prints "screenshot" and the pixels that
// have the window's colour.
void take_screenshot(const std::wstring &path) {
    pump_messages(500);
    HDC screen = GetDC(nullptr);
    const int width = GetDeviceCaps(screen, HORZRES);
    const int height = GetDeviceCaps(screen, VERTRES);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
    std::string pixels(static_cast<size_t>(row) * height, '\0');
    GetDIBits(memory, bitmap, 0, height, &pixels[0], reinterpret_cast<BITMAPINFO *>(&header),
              DIB_RGB_COLORS);
    unsigned long matching = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char *bgr =
                reinterpret_cast<const unsigned char *>(&pixels[y * row + x * 3]);
            matching += RGB(bgr[2], bgr[1], bgr[0]) == window_colour ? 1 : 0;
        }
    }
    BITMAPFILEHEADER file_header = {};
    file_header.bfType = 0x4D42;
    file_header.bfOffBits = sizeof file_header + sizeof header;
    file_header.bfSize = file_header.bfOffBits + static_cast<DWORD>(pixels.size());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, &file_header, sizeof file_header, &written, nullptr);
    WriteFile(file, &header, sizeof header, &written, nullptr);
    WriteFile(file, pixels.data(), static_cast<DWORD>(pixels.size()), &written, nullptr);
    CloseHandle(file);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    write_line(out, "screenshot " + std::to_string(matching));
}
#endif

BOOL WINAPI ignore_event(DWORD event) {
    write_line(out, "ignored-event " + std::to_string(event));
    return TRUE;
}

// A command-line tool that ends on an interrupt with a code of its own.
int exit_code_on_event = 0;

BOOL WINAPI exit_on_event(DWORD event) {
    write_line(out, "exit-on-event " + std::to_string(event));
    ExitProcess(static_cast<UINT>(exit_code_on_event));
}

// One line of standard input, without its line end.
std::string read_input_line() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(in, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
        if (byte != '\r') {
            line += byte;
        }
    }
    return line;
}

// The path the next @launch starts the launcher executable by: its module path, or another
// way of writing it (@launch-path).
std::wstring launch_path;

// @launch-path=upper: the module path in capitals; =short: with its directory in short form;
// anything else is taken as the path.
void set_launch_path(const std::wstring &form) {
    launch_path = launcher_path();
    if (form == L"upper") {
        for (wchar_t &unit : launch_path) {
            unit = towupper(unit);
        }
    } else if (form == L"short") {
        std::wstring directory = directory_of(launch_path);
        wchar_t buffer[32768];
        DWORD length = GetShortPathNameW(directory.c_str(), buffer, 32768);
        launch_path = std::wstring(buffer, length) + launch_path.substr(directory.size());
    } else {
        launch_path = form;
    }
    report("launch-path", launch_path);
}

// Starts the launcher executable again with "ARGS" behind its quoted path, its standard
// output and error going into one pipe that is read to the end here.
void launch_again(const std::wstring &arguments) {
    std::wstring command =
        L"\"" + (launch_path.empty() ? launcher_path() : launch_path) + L"\" " + arguments;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inheritable, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process = {};
    if (!onefile_test::create_process(nullptr, command.data(), TRUE, 0, nullptr, &startup,
                                      &process)) {
        write_line(out, "launch-error " + std::to_string(GetLastError()));
        CloseHandle(read_end);
        CloseHandle(write_end);
        return;
    }
    CloseHandle(write_end);
    CloseHandle(process.hThread);
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        output.append(chunk, got);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    write_line(out, "launch-exit " + hex32(code));
    std::string line = "launch-output ";
    append_hex_bytes(line, output);
    write_line(out, line);
}

// The clean-up routine of the launcher must meet a file that stays open after the run: a
// second instance of the launcher, started detached and without handles, opens it without
// sharing and keeps it open until hold_release appears in the unpack directory, or for MS at
// most. It is an instance of the same executable, so it takes the child role and runs this
// library with "@open", "@signal" and "@wait-for".
// The file whose creation in the unpack directory ends a hold: a test that has seen what it
// needs to lets the holder go at once.
const wchar_t hold_release[] = L"release-hold";

void hold_in_other_process(const std::wstring &request, const std::wstring &unpack_directory) {
    size_t comma = request.find(L',');
    std::wstring hold_ms = request.substr(0, comma);
    std::wstring path = unpack_directory + L"\\" + request.substr(comma + 1);
    std::wstring event_name = L"onefile-test-hold-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    std::wstring command = L"\"" + module_path() + L"\" \"@open=" + path + L"\" @signal=" +
                           event_name + L" @wait-for=" + hold_release + L"," + hold_ms;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    if (!onefile_test::create_process(nullptr, command.data(), FALSE, DETACHED_PROCESS, nullptr,
                                      &startup, &process)) {
        write_line(out, "hold-error " + std::to_string(GetLastError()));
        return;
    }
    constexpr DWORD holder_start_limit_ms = 20000;
    DWORD waited = WaitForSingleObject(ready, holder_start_limit_ms);
    write_line(out, std::string(waited == WAIT_OBJECT_0 ? "holding " : "hold-timeout ") +
                        std::to_string(process.dwProcessId));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(ready);
}

// Starts the launcher executable again with "ARGS" behind its quoted path and leaves it
// running: a program the application starts and does not wait for. Detached and without
// handles (@spawn), or with inherited handles, the standard handles among them
// (@spawn-inheriting).
void spawn(const std::wstring &arguments, bool inheriting) {
    std::wstring command = L"\"" + module_path() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!onefile_test::create_process(nullptr, command.data(), inheriting,
                                      inheriting ? 0 : DETACHED_PROCESS, nullptr, &startup,
                                      &process)) {
        write_line(out, "spawn-error " + std::to_string(GetLastError()));
        return;
    }
    write_line(out, "spawned " + std::to_string(process.dwProcessId));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

bool copy_tree(const std::wstring &from, const std::wstring &to, int &files) {
    if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ok = copy_tree(from + L"\\" + name, to + L"\\" + name, files) && ok;
        } else {
            ok = CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE) && ok;
            ++files;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

// Paths below the unpack directory pass MAX_PATH here on purpose: the long-path form.
std::wstring long_form(const std::wstring &path) {
    return L"\\\\?\\" + path;
}

bool make_file(const std::wstring &path, DWORD attributes) {
    HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    WriteFile(file, "grown\n", 6, &written, nullptr);
    CloseHandle(file);
    return true;
}

// @grow=LEVELS,UNITS: a chain of LEVELS directories below "grown", each named with UNITS
// units, holding a file and a read-only file; every other directory is read-only as well.
// Prints the number of files and the length of the deepest directory's path.
void grow_tree(const std::wstring &request, const std::wstring &unpack_directory) {
    size_t comma = request.find(L',');
    const unsigned long levels = std::wcstoul(request.substr(0, comma).c_str(), nullptr, 10);
    const unsigned long units = std::wcstoul(request.substr(comma + 1).c_str(), nullptr, 10);
    std::wstring path = unpack_directory + L"\\grown";
    CreateDirectoryW(long_form(path).c_str(), nullptr);
    int files = 0;
    for (unsigned long level = 0; level < levels; ++level) {
        std::wstring name = std::to_wstring(level);
        name.insert(0, units > name.size() ? units - name.size() : 0, L'g');
        path += L"\\" + name;
        if (!CreateDirectoryW(long_form(path).c_str(), nullptr) ||
            !make_file(path + L"\\file.txt", FILE_ATTRIBUTE_NORMAL) ||
            !make_file(path + L"\\read-only.txt", FILE_ATTRIBUTE_READONLY)) {
            write_line(out, "grow-error " + std::to_string(level) + " " +
                                std::to_string(GetLastError()));
            return;
        }
        files += 2;
    }
    const size_t deepest = path.size();
    // Made read-only once filled, deepest first.
    for (unsigned long level = levels; level > 0; --level) {
        if (level % 2 == 0) {
            SetFileAttributesW(long_form(path).c_str(), FILE_ATTRIBUTE_READONLY);
        }
        path.erase(path.rfind(L'\\'));
    }
    write_line(out, "grown " + std::to_string(files) + " " + std::to_string(deepest));
}

// Files below a directory, long paths included.
int count_files(const std::wstring &directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(long_form(directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int files = 0;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            files += count_files(directory + L"\\" + name);
        } else {
            ++files;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

// @wait-parent=MS: waits until the launcher process named by QUELVO_ONEFILE_PARENT has ended,
// for at most MS: a program that must outlive its run's parent, however long the parent's
// clean-up takes.
void wait_for_parent(const std::wstring &limit_ms) {
    std::wstring parent;
    read_variable(L"" ONEFILE_ENV_PARENT, parent);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(parent.c_str(), nullptr, 10));
    if (process == nullptr) {
        write_line(out, "parent-gone");
        return;
    }
    const DWORD waited = WaitForSingleObject(process, std::wcstoul(limit_ms.c_str(), nullptr, 10));
    CloseHandle(process);
    write_line(out, waited == WAIT_OBJECT_0 ? "parent-ended" : "parent-wait-timeout");
}

// @wait-for=RELATIVE,MS: waits until RELATIVE exists in the unpack directory, for at most MS.
void wait_for(const std::wstring &request, const std::wstring &unpack_directory) {
    size_t comma = request.find(L',');
    const std::wstring path = unpack_directory + L"\\" + request.substr(0, comma);
    const ULONGLONG limit = std::wcstoull(request.substr(comma + 1).c_str(), nullptr, 10);
    const ULONGLONG start = GetTickCount64();
    while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() - start > limit) {
            report("wait-timeout", request.substr(0, comma));
            return;
        }
        Sleep(20);
    }
    report("found", request.substr(0, comma));
}

// @version-info: the launcher executable's version block and resources, as Windows reads them.
void report_version_info() {
    const std::wstring path = launcher_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string block(size, '\0');
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, &block[0])) {
        write_line(out, "version-error " + std::to_string(GetLastError()));
        return;
    }
    void *value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(&block[0], L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        write_line(out, "version-fixed " + hex32(fixed->dwFileVersionMS) + " " +
                            hex32(fixed->dwFileVersionLS) + " " + hex32(fixed->dwProductVersionMS) +
                            " " + hex32(fixed->dwProductVersionLS));
    }
    for (const wchar_t *key :
         {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        if (VerQueryValueW(&block[0], query.c_str(), &value, &length)) {
            report("version-" + std::string(key, key + std::wcslen(key)),
                   static_cast<const wchar_t *>(value));
        }
    }
    // The launcher's file, not this process's image: a program main is a file of its own.
    HMODULE launcher = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (launcher == nullptr) {
        write_line(out, "resources-error " + std::to_string(GetLastError()));
        return;
    }
    // RT_MANIFEST, RT_GROUP_ICON and RT_ICON.
    for (const auto &[name, type] :
         {std::pair<const char *, WORD>{"manifest", 24}, {"icon-group", 14}, {"icon", 3}}) {
        HRSRC found = FindResourceW(launcher, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(type));
        write_line(out, std::string(name) + " " +
                            (found ? std::to_string(SizeofResource(launcher, found)) : "none"));
    }
    FreeLibrary(launcher);
}

bool starts_with(const std::wstring &text, const wchar_t *prefix, std::wstring &rest) {
    size_t length = std::wcslen(prefix);
    if (text.compare(0, length, prefix) != 0) {
        return false;
    }
    rest = text.substr(length);
    return true;
}

} // namespace

static int run_application(int argc, wchar_t **argv, const wchar_t *main_library_path) {
    write_line(out, "pid " + std::to_string(GetCurrentProcessId()));
    report("module", module_path());
    report("command-line", GetCommandLineW());
    write_line(out, "argc " + std::to_string(argc));
    for (int i = 0; i < argc; ++i) {
        report("arg " + std::to_string(i), argv[i]);
    }
    report("main-library", main_library_path);
    std::wstring value;
    for (const wchar_t *name : handshake_variables) {
        std::string label(name, name + std::wcslen(name));
        if (read_variable(name, value)) {
            report("env " + label, value);
        } else {
            write_line(out, "env-unset " + label);
        }
    }

    const std::wstring unpack_directory = directory_of(main_library_path);
    int exit_code = 0;
    for (int i = 1; i < argc; ++i) {
        std::wstring command = argv[i];
        std::wstring rest;
        if (starts_with(command, L"@exit=", rest)) {
            exit_code = parse_exit_code(rest);
        } else if (starts_with(command, L"@say=", rest)) {
            report("say", rest);
        } else if (starts_with(command, L"@sleep=", rest)) {
            Sleep(std::wcstoul(rest.c_str(), nullptr, 10));
        } else if (command == L"@ignore-events") {
            SetConsoleCtrlHandler(ignore_event, TRUE);
        } else if (starts_with(command, L"@exit-on-event=", rest)) {
            exit_code_on_event = parse_exit_code(rest);
            SetConsoleCtrlHandler(exit_on_event, TRUE);
        } else if (command == L"@read-line") {
            std::string line = read_input_line();
            report("read", std::wstring(line.begin(), line.end()));
        } else if (starts_with(command, L"@setenv=", rest)) {
            size_t equals = rest.find(L'=');
            SetEnvironmentVariableW(rest.substr(0, equals).c_str(),
                                    expand_variables(rest.substr(equals + 1)).c_str());
        } else if (starts_with(command, L"@unsetenv=", rest)) {
            SetEnvironmentVariableW(rest.c_str(), nullptr);
        } else if (starts_with(command, L"@setenv-wrapped-parent=", rest)) {
            read_variable(L"" ONEFILE_ENV_PARENT, value);
            unsigned long long wrapped = std::wcstoull(value.c_str(), nullptr, 10) + (1ull << 32);
            SetEnvironmentVariableW(rest.c_str(), std::to_wstring(wrapped).c_str());
        } else if (starts_with(command, L"@launch-path=", rest)) {
            set_launch_path(rest);
        } else if (starts_with(command, L"@replace-executable=", rest)) {
            const std::wstring executable = launcher_path();
            const bool replaced =
                MoveFileExW(executable.c_str(), (executable + L".old").c_str(), 0) &&
                CopyFileW(rest.c_str(), executable.c_str(), TRUE);
            write_line(out, replaced ? std::string("replaced")
                                     : "replace-error " + std::to_string(GetLastError()));
        } else if (starts_with(command, L"@launch=", rest)) {
            launch_again(rest);
        } else if (starts_with(command, L"@spawn=", rest)) {
            spawn(rest, false);
        } else if (starts_with(command, L"@hold=", rest)) {
            hold_in_other_process(rest, unpack_directory);
        } else if (starts_with(command, L"@open=", rest)) {
            // Left open on purpose until the process ends.
            HANDLE file =
                CreateFileW(rest.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            write_line(out, file == INVALID_HANDLE_VALUE
                                ? "open-error " + std::to_string(GetLastError())
                                : std::string("opened"));
        } else if (starts_with(command, L"@signal=", rest)) {
            HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, rest.c_str());
            SetEvent(event);
            CloseHandle(event);
        } else if (starts_with(command, L"@copy-to=", rest)) {
            int files = 0;
            bool ok = copy_tree(unpack_directory, rest, files);
            write_line(out, (ok ? "copied " : "copy-error ") + std::to_string(files));
        } else if (starts_with(command, L"@delete=", rest)) {
            bool ok = DeleteFileW((unpack_directory + L"\\" + rest).c_str());
            report(ok ? "deleted" : "delete-error", rest);
        } else if (starts_with(command, L"@exists=", rest)) {
            DWORD attributes = GetFileAttributesW((unpack_directory + L"\\" + rest).c_str());
            report(attributes == INVALID_FILE_ATTRIBUTES ? "missing" : "exists", rest);
        } else if (starts_with(command, L"@grow=", rest)) {
            grow_tree(rest, unpack_directory);
        } else if (command == L"@count") {
            write_line(out, "files " + std::to_string(count_files(unpack_directory)));
        } else if (starts_with(command, L"@spawn-inheriting=", rest)) {
            spawn(rest, true);
        } else if (starts_with(command, L"@wait-for=", rest)) {
            wait_for(rest, unpack_directory);
        } else if (starts_with(command, L"@wait-parent=", rest)) {
            wait_for_parent(rest);
        } else if (starts_with(command, L"@chdir=", rest)) {
            report(SetCurrentDirectoryW(rest.c_str()) ? "chdir" : "chdir-error", rest);
#ifdef ONEFILE_TEST_WINDOWS
        } else if (command == L"@window") {
            show_window();
        } else if (starts_with(command, L"@pump=", rest)) {
            pump_messages(std::wcstoul(rest.c_str(), nullptr, 10));
        } else if (starts_with(command, L"@screenshot=", rest)) {
            take_screenshot(rest);
        } else if (starts_with(command, L"@session-file=", rest)) {
            session_file = rest;
        } else if (starts_with(command, L"@close-window=", rest)) {
            close_window(rest);
        } else if (command == L"@close-startup-window") {
            close_startup_window();
#endif
        } else if (command == L"@version-info") {
            report_version_info();
        } else if (command[0] == L'@') {
            report("unknown-command", command);
            return 99;
        }
    }
    write_line(out, "return " + hex32(static_cast<DWORD>(exit_code)));
    return exit_code;
}

#ifdef ONEFILE_TEST_PROGRAM
// A program that needs a library beside it, as most do.
extern "C" __declspec(dllimport) int dependency_answer(void);

int wmain(int argc, wchar_t **argv) {
    write_line(out, "dependency " + std::to_string(dependency_answer()));
    return run_application(argc, argv, module_path().c_str());
}
#else
extern "C" int run_code(int argc, wchar_t **argv, const wchar_t *main_library_path) {
    return run_application(argc, argv, main_library_path);
}
#endif
