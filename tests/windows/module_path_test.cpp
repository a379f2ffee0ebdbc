// The launcher's own path when the system cannot give it whole. The loader's record of the
// main module gets a longer name, as an executable deep in a long-path folder has: the system
// then cuts what GetModuleFileNameW gives to the buffer.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <stdexcept>
#include <string>

#include "launcher/launcher.h"
#include "paths/paths.h"
#include "test_support.h"

namespace {

const PEB *own_peb() {
    using Query = NTSTATUS(WINAPI *)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION information = {};
    if (query == nullptr || query(GetCurrentProcess(), ProcessBasicInformation, &information,
                                  sizeof information, nullptr) < 0) {
        throw std::runtime_error("the process's own PEB cannot be found");
    }
    return information.PebBaseAddress;
}

UNICODE_STRING &main_module_name() {
    const PEB *peb = own_peb();
    const HMODULE main_module = GetModuleHandleW(nullptr);
    LIST_ENTRY *list = &peb->Ldr->InMemoryOrderModuleList;
    for (LIST_ENTRY *link = list->Flink; link != list; link = link->Flink) {
        auto *entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (entry->DllBase == main_module) {
            return entry->FullDllName;
        }
    }
    throw std::runtime_error("the main module is not in the loader's list");
}

// Names the main module with a path of `units` units until the end of the scope.
class LongModuleName {
  public:
    explicit LongModuleName(size_t units)
        : saved_(main_module_name()), path_(L"C:\\" + std::wstring(units - 7, L'a') + L".exe") {
        UNICODE_STRING &name = main_module_name();
        name.Buffer = path_.data();
        name.Length = static_cast<USHORT>(path_.size() * sizeof(wchar_t));
        name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(wchar_t));
    }
    ~LongModuleName() {
        main_module_name() = saved_;
    }
    LongModuleName(const LongModuleName &) = delete;
    LongModuleName &operator=(const LongModuleName &) = delete;

    const std::wstring &path() const {
        return path_;
    }

  private:
    UNICODE_STRING saved_;
    std::wstring path_;
};

// A path that does not fit the binary path's buffer is never used cut: the form stays empty
// and is computed again at the next request.
TEST(GetBinaryPath, IsEmptyWhileThePathDoesNotFit) {
    wchar_t module[binary_path_capacity];
    GetModuleFileNameW(nullptr, module, binary_path_capacity);
    for (bool resolved : {false, true}) {
        {
            LongModuleName name(binary_path_capacity);
            EXPECT_STREQ(get_binary_path(resolved), L"") << resolved;
        }
        EXPECT_NE(get_binary_path(resolved)[0], L'\0') << resolved;
    }
    EXPECT_STREQ(get_binary_path(false), module);
}

TEST(GetBinaryPath, TakesAPathThatJustFits) {
    LongModuleName name(binary_path_capacity - 1);
    EXPECT_EQ(get_binary_path(false), name.path());
}

// The child command line starts with the module path, which holds at most
// wide_path_capacity - 1 units.
TEST(ChildCommandLine, AbortsWhenTheModulePathDoesNotFit) {
    EXPECT_EXIT(
        {
            LongModuleName name(wide_path_capacity);
            build_child_command_line();
        },
        ended_by_abort, "");
    LongModuleName name(wide_path_capacity - 1);
    const std::wstring line = build_child_command_line();
    EXPECT_EQ(line.substr(0, name.path().size()), name.path());
}

} // namespace
