#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>

#include <string>

#include <onefile/run_names.h>

#include "common/process_liveness.h"
#include "launcher/launcher.h"
#include "support/windows/program.hpp"
#include "test_support.h"

namespace {

enum class Start { suspended, ended, reading_input };

// A process of its own: suspended, run to its end, or running until its standard input
// closes, with its image loaded.
struct StartedProcess {
    PROCESS_INFORMATION info = {};
    HANDLE input = nullptr;

    StartedProcess(const wchar_t *program, const std::wstring &arguments, Start start) {
        std::wstring command_line = L"\"" + std::wstring(program) + L"\" " + arguments;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        HANDLE read_end = nullptr;
        if (start == Start::reading_input) {
            SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
            CreatePipe(&read_end, &input, &inheritable, 0);
            SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = read_end;
        }
        if (!onefile_test::create_process(program, command_line.data(), read_end != nullptr,
                                          start == Start::suspended ? CREATE_SUSPENDED : 0, nullptr,
                                          &startup, &info)) {
            ADD_FAILURE() << "cannot start a process, error " << GetLastError();
        }
        if (read_end != nullptr) {
            CloseHandle(read_end);
        }
        if (start == Start::ended) {
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        wchar_t image[MAX_PATH];
        for (int tries = 0; start == Start::reading_input && tries < 500 &&
                            K32GetModuleFileNameExW(info.hProcess, nullptr, image, MAX_PATH) == 0;
             ++tries) {
            Sleep(10);
        }
    }
    ~StartedProcess() {
        // The handle kept an ended process's ID from coming round again meanwhile.
        TerminateProcess(info.hProcess, 0);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        if (input != nullptr) {
            CloseHandle(input);
        }
    }
};

std::wstring self_path() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

const wchar_t other_program[] = L"C:\\windows\\system32\\cmd.exe";

TEST(ProcessLiveness, OnlyAProcessTheSystemKnowsAsEndedOrAbsentIsNotRunning) {
    const std::wstring self = self_path();
    StartedProcess suspended(other_program, L"/c exit 0", Start::suspended);
    StartedProcess ended(self.c_str(), L"--print-child-command-line", Start::ended);
    // An exit code that reads as STILL_ACTIVE, from a process that has ended.
    StartedProcess ended_still_active(other_program, L"/c exit 259", Start::ended);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(ended_still_active.info.hProcess, &code));
    ASSERT_EQ(code, STILL_ACTIVE);
    const struct {
        const char *process;
        DWORD id;
        bool may_run;
    } cases[] = {
        {"this one", GetCurrentProcessId(), true},
        {"a suspended one", suspended.info.dwProcessId, true},
        {"an ended one", ended.info.dwProcessId, false},
        {"one that ended with code STILL_ACTIVE", ended_still_active.info.dwProcessId, false},
        {"an ID no process has", 2147483644, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(process_may_be_running(c.id), c.may_run) << c.process;
    }
}

// The role a process started by this test program takes when QUELVO_ONEFILE_PARENT names the
// given process ID and a run of the given name.
std::string role_in_started_process(DWORD parent_id, const std::wstring &run_name) {
    SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, std::to_wstring(parent_id).c_str());
    const auto [output, code] = run_self(L"--print-role-in-run " + run_name);
    SetEnvironmentVariableW(L"" ONEFILE_ENV_PARENT, nullptr);
    EXPECT_EQ(code, 0u);
    return output;
}

// A run's name, as a parent with this process's ID names its runs.
std::wstring run_of_this_process(const wchar_t *random) {
    return L"" ONEFILE_RUN_NAME_PREFIX + std::to_wstring(GetCurrentProcessId()) + L"_123456_" +
           random;
}

HANDLE make_sign(const std::wstring &name) {
    HANDLE sign = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    EXPECT_NE(sign, nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    return sign;
}

// Marks the run as a parent of this build does.
HANDLE mark_run(const std::wstring &run) {
    set_unpack_directory((L"Z:\\temp\\" + run).c_str());
    return make_sign(run_sign_name());
}

TEST(RoleSelection, ChildOnlyOfALiveProcessOfThisExecutableThatMarkedTheRunForThisBuild) {
    const std::wstring self = self_path();
    StartedProcess other(other_program, L"", Start::reading_input);
    StartedProcess ended(self.c_str(), L"--print-child-command-line", Start::ended);
    const DWORD this_process = GetCurrentProcessId();

    const std::wstring marked = run_of_this_process(L"marked-run0");
    const std::wstring unmarked = run_of_this_process(L"no-sign-run");
    const std::wstring other_build = run_of_this_process(L"otherbuild0");
    HANDLE sign = mark_run(marked);
    // The name another build's parent gives the same run: another identity behind it.
    HANDLE other_sign = make_sign(L"Local\\" + other_build + L"_" +
                                  std::wstring(onefile::build_identity_digits, L'f'));

    const struct {
        const char *named;
        DWORD parent_id;
        const std::wstring &run;
        const char *role;
    } cases[] = {
        {"this executable, the run marked for this build", this_process, marked, "child"},
        // As a cached start that runs the application itself: it marked nothing.
        {"this executable, the run unmarked", this_process, unmarked, "parent"},
        // As an updated executable behind the same path, started from the old build's run.
        {"this executable, the run marked for another build", this_process, other_build, "parent"},
        {"another executable", other.info.dwProcessId, marked, "parent"},
        {"an ended process", ended.info.dwProcessId, marked, "parent"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(role_in_started_process(c.parent_id, c.run), c.role) << c.named;
    }
    CloseHandle(sign);
    CloseHandle(other_sign);
}

// Keeps other processes from looking at this one, as a process under a restricted token finds
// its parent, until it goes out of scope.
struct UnopenableProcess {
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR old_descriptor = nullptr;

    UnopenableProcess() {
        GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, &old_dacl, nullptr, &old_descriptor);
        ACL empty;
        InitializeAcl(&empty, sizeof empty, ACL_REVISION);
        EXPECT_EQ(SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &empty, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    ~UnopenableProcess() {
        SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, old_dacl, nullptr);
        LocalFree(old_descriptor);
    }
};

// The named process created the one that looks and cannot be looked at: it is the parent
// only where it marked the run. A cached start that runs the application itself is such a
// creator of every program the application starts.
TEST(RoleSelection, CreatorThatCannotBeLookedAtIsTheParentOnlyOfARunItMarked) {
    const DWORD this_process = GetCurrentProcessId();
    const std::wstring marked = run_of_this_process(L"marked-run0");
    const std::wstring unmarked = run_of_this_process(L"no-sign-run");
    HANDLE sign = mark_run(marked);
    UnopenableProcess refusing;
    ASSERT_EQ(look_at_named_process(this_process), NamedProcess::unverified);
    EXPECT_EQ(role_in_started_process(this_process, marked), "child");
    EXPECT_EQ(role_in_started_process(this_process, unmarked), "parent");
    CloseHandle(sign);
}

TEST(RoleSelection, OwnProcessIsThisExecutable) {
    EXPECT_EQ(look_at_named_process(GetCurrentProcessId()), NamedProcess::this_executable);
}

} // namespace
