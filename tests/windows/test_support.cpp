/*
 * Builds the launcher tests' inputs and runs their helper processes. Payloads are made in two
 * steps: make_stream joins the entry records and closes them with the end marker, then make_blob
 * compresses that stream into one zstd frame and wraps it. The file helpers treat a missing path
 * as an ordinary result, while a failed compression or process start throws. The build values
 * defined here are linked in as a constant under a C name.
 */
#include "test_support.h"

#include "support/payload_blob.hpp"
#include "support/windows/program.hpp"

#include <windows.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// What an executable built by onefile-pack defines; the tests set their own
// payload source instead.
static constexpr onefile::BuildValues test_build_values() {
    onefile::BuildValues values = {0,
                                   0,
                                   onefile::main_kind_library,
                                   onefile::startup_window_off,
                                   0,
                                   0,
                                   {},
                                   u"Quarbel",
                                   u"Tarvolinde",
                                   u"1.2.3.4"};
    const char identity[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // Copies digit by digit, so the literal's closing null stays out of the array.
    for (size_t i = 0; i < onefile::build_identity_digits; ++i) {
        values.build_identity[i] = identity[i];
    }
    return values;
}
extern "C" const onefile::BuildValues ONEFILE_BUILD_VALUES = test_build_values();

std::string make_stream(const std::vector<Entry> &entries) {
    std::string stream;
    for (const Entry &entry : entries) {
        stream += test_support::entry_record(entry.name, entry.content);
    }
    return stream + test_support::end_marker();
}

std::string make_blob(const std::string &stream, int level, bool checksum) {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // The bound is zstd's worst case for this input size, so incompressible content still fits;
    // the frame is cut to its real length afterwards.
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    const size_t size =
        ZSTD_compress2(context, frame.data(), frame.size(), stream.data(), stream.size());
    // Freed before the error check, so the throw below does not leak the context.
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    frame.resize(size);
    return test_support::blob_around_frame(frame);
}

std::wstring make_scratch_directory() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring path = std::wstring(temp) + L"launcher_test_" +
                              std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(GetTickCount64());
    // Clears a leftover directory of the same process ID and tick count, so the result starts
    // empty.
    remove_tree(path);
    std::filesystem::create_directories(path);
    return path;
}

std::string read_file(const std::wstring &path) {
    // Binary mode keeps CR LF pairs as they are. A file that cannot be opened reads as an empty
    // string.
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool is_directory(const std::wstring &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would accept a missing
    // path.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void remove_tree(const std::wstring &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::pair<std::string, unsigned long> run_self(const std::wstring &arguments,
                                               DWORD creation_flags) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" " + arguments;

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE read_end, write_end;
    CreatePipe(&read_end, &write_end, &inheritable, 0);
    // Only the write end is meant for the child; the read end stays with this process.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!onefile_test::create_process(self, command_line.data(), TRUE, creation_flags, nullptr,
                                      &startup, &process)) {
        throw std::runtime_error("cannot start the test program again");
    }
    // While this process holds a write end, ReadFile would never report the end of the output and
    // the loop would hang.
    CloseHandle(write_end);
    std::string output;
    char buffer[4096];
    DWORD count;
    // Drained before waiting: a child blocked on a full pipe would never exit.
    while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        output.append(buffer, count);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {output, exit_code};
}
