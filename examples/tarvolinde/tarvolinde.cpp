// The example application's main library: greets, shows what the launcher handed it and
// prints files that were packed beside it.

#include <onefile/run_code.h>

#include <windows.h>

#include <string>

namespace {

void print(const std::wstring &text) {
    // Sizes the UTF-8 buffer first; with the length given explicitly, no terminator is counted or
    // written.
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        length, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

std::wstring variable(const wchar_t *name) {
    // Holds the longest value Windows allows, 32767 units, and its terminator.
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(name, value, 32768);
    // On success the length leaves out the terminator; for a buffer too small it is the size
    // needed, hence the upper check. An empty variable also gives 0 and so reads as not set.
    return length == 0 || length >= 32768 ? L"(not set)" : std::wstring(value, length);
}

// Packed files lie beside the main library, under the relative names they had when packed.
bool print_packed_file(const std::wstring &library_directory, const wchar_t *relative) {
    HANDLE file = CreateFileW((library_directory + L"\\" + relative).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        print(std::wstring(L"cannot open ") + relative + L"\n");
        return false;
    }
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    DWORD written = 0;
    // The file's bytes go out as they are, without the conversion that print does for wide text.
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
    // True means that the file could be opened, even if it was empty.
    return true;
}

} // namespace

// A missing file does not stop the run: the remaining output still follows, and the result is 0
// only if all three files opened.
extern "C" int run_code(int argc, wchar_t **argv, const wchar_t *main_library_path) {
    std::wstring library_directory = main_library_path;
    library_directory.resize(library_directory.rfind(L'\\'));

    bool found = print_packed_file(library_directory, L"assets\\banner.txt");
    // The call stands left of && so that it runs even when found is already false; the other way
    // round, a missing banner would keep the greeting from being printed.
    found = print_packed_file(library_directory, L"data\\greeting.txt") && found;
    print(L"\nI was started as        " + variable(L"QUELVO_ORIGINAL_ARGV0") + L"\n");
    print(L"from the folder         " + variable(L"QUELVO_ONEFILE_DIRECTORY") + L"\n");
    print(L"and I run from          " + library_directory + L"\n");
    if (argc <= 1) {
        print(L"with no arguments.\n");
    }
    // Starts at 1 because argv[0] is not an argument: argc 3 prints arguments 1 and 2.
    for (int i = 1; i < argc; ++i) {
        print(L"argument " + std::to_wstring(i) + L":             [" + argv[i] + L"]\n");
    }
    print(L"\nColours of the day:\n");
    found = print_packed_file(library_directory, L"data\\colours\\palette.txt") && found;
    return found ? 0 : 1;
}
