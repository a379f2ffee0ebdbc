// The example's main library: prints its packed message and the arguments.
#include <onefile/run_code.h>

#include <windows.h>

#include <string>

namespace {

void print(const std::wstring &text) {
    // The first call only measures: "é" is one unit but takes 2 bytes, so the text's own size
    // would not do for the buffer.
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        length, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

// The packed files lie beside the main library, under their relative names.
std::wstring read_packed(const std::wstring &directory, const wchar_t *relative) {
    HANDLE file = CreateFileW((directory + L"\\" + relative).c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A missing file becomes text to print, so the run goes on and its result stays the same.
        return L"(missing)\n";
    }
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    // A successful read of 0 bytes is the end of the file. Conversion waits until the chunks are
    // joined, as a 4096-byte boundary may split a UTF-8 sequence.
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    CloseHandle(file);
    // UTF-8 never decodes to more units than it has bytes, so this size is enough; the resize then
    // trims it, for "é" from 2 to 1.
    std::wstring text(bytes.size(), L'\0');
    text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, bytes.data(),
                                                        static_cast<int>(bytes.size()), text.data(),
                                                        static_cast<int>(text.size()))));
    return text;
}

} // namespace

extern "C" int run_code(int argc, wchar_t **argv, const wchar_t *main_library_path) {
    std::wstring directory = main_library_path;
    // Drops the last backslash too, since read_packed adds its own: C:\app\main.dll leaves C:\app.
    directory.resize(directory.rfind(L'\\'));
    print(read_packed(directory, L"data\\message.txt"));
    for (int i = 1; i < argc; ++i) {
        print(L"argument " + std::to_wstring(i) + L": " + argv[i] + L"\n");
    }
    return argc - 1;
}
