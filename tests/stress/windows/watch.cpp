// The stress suite's watcher: starts a launcher with a raw command line, finds the child it
// starts, and polls both for memory and handle counts until they end, optionally delivering a
// console event on the way. It reports, one line each, when each process ended and with what
// exit code, so that the host can tell how long a child outlived its parent.
//
//   stress_watch --command LINE [--set NAME=VALUE]... [--event TYPE]
//                [--event-after-ms MS] [--event-after-marker TEXT]
//                [--event-after-entry-in FOLDER] [--timeout-ms MS]
//                [--terminate yes]
//                [--sample yes]
//
// Memory and handles are polled only with --sample: querying the system handle table every
// few milliseconds while processes start and end under console events has crashed Wine's
// server, so runs that deliver events go without it.
// With --event-after-marker the delay counts from the moment TEXT first shows on the
// launcher's standard output; with --event-after-entry-in it counts from the moment FOLDER first
// holds an entry, as the unpack directory appears in a temp folder of its own. Report lines:
// "create-error ERROR" (the launcher could not be started), "started PID", "child PID", "marker
// MS", "entry MS", "event TYPE MS", "parent-exit CODE MS", "child-exit CODE MS", "child-running",
// "timeout", "peak ROLE working-set BYTES private BYTES handles N", "stdout HEX".

#include "../../harness/line_output.h"
#include "../../support/windows/console_event.hpp"
#include "../../support/windows/program.hpp"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HANDLE report_handle = GetStdHandle(STD_OUTPUT_HANDLE);

[[noreturn]] void fail(const std::string &why) {
    onefile_test::fail_with("watch-error", why);
}

using onefile_test::now_ms;

struct Peaks {
    SIZE_T working_set = 0;
    SIZE_T private_bytes = 0;
    DWORD handles = 0;
    bool seen = false;
};

// The system's table of every open handle. GetProcessHandleCount answers 0 for another process
// under Wine, so the watcher counts the table's entries of the process instead.
struct HandleEntry {
    ULONG owner;
    UCHAR object_type;
    UCHAR flags;
    USHORT value;
    void *object;
    ULONG access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
constexpr ULONG system_handle_information = 16;
constexpr LONG status_info_length_mismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(WINAPI *)(ULONG, void *, ULONG, ULONG *);

DWORD count_handles(DWORD process_id) {
    static auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    static std::vector<unsigned char> buffer(1 << 20);
    if (query == nullptr) {
        return 0;
    }
    ULONG needed = 0;
    LONG status;
    while ((status = query(system_handle_information, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed)) ==
           status_info_length_mismatch) {
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed));
    }
    if (status < 0) {
        return 0;
    }
    const auto *table = reinterpret_cast<const HandleTable *>(buffer.data());
    DWORD count = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        count += table->entries[i].owner == process_id;
    }
    return count;
}

// The system keeps the peaks of memory; the handle count is only ever current, so the
// watcher keeps its own maximum of what it saw.
void sample(HANDLE process, Peaks &peaks) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                             sizeof counters)) {
        peaks.working_set = std::max(peaks.working_set, counters.PeakWorkingSetSize);
        peaks.private_bytes = std::max(peaks.private_bytes, counters.PeakPagefileUsage);
        peaks.seen = true;
    }
    peaks.handles = std::max(peaks.handles, count_handles(GetProcessId(process)));
}

DWORD find_child(DWORD parent, ULONGLONG parent_created) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (onefile_test::started_by(entry, parent, parent_created)) {
            found = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return found;
}

bool has_entry(const std::wstring &folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool entry = false;
    do {
        entry = std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0;
    } while (!entry && FindNextFileW(search, &found));
    FindClose(search);
    return entry;
}

void deliver_event(int event, HANDLE process, ULONGLONG started_at) {
    const LPTHREAD_START_ROUTINE routine = onefile_test::ctrl_routine();
    if (routine == nullptr) {
        fail("kernel32 has no CtrlRoutine");
    }
    if (onefile_test::deliver_console_event(process, routine, event)) {
        write_line(report_handle, "event " + std::to_string(event) + " " +
                                      std::to_string(now_ms() - started_at) + " " +
                                      std::to_string(GetProcessId(process)));
    }
}

using onefile_test::Capture;

void report_peaks(const char *role, const Peaks &peaks) {
    if (!peaks.seen) {
        return;
    }
    write_line(report_handle, std::string("peak ") + role + " working-set " +
                                  std::to_string(peaks.working_set) + " private " +
                                  std::to_string(peaks.private_bytes) + " handles " +
                                  std::to_string(peaks.handles));
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    std::wstring command;
    int event = -1;
    DWORD event_after_ms = 0;
    DWORD timeout_ms = 120000;
    bool sampling = false;
    // At the event's moment, end the parent with TerminateProcess instead, as a task manager
    // does; the event's type is then unused.
    bool terminate = false;
    std::wstring entry_folder;
    Capture out;
    for (int i = 1; i < argc; ++i) {
        std::wstring name = argv[i];
        if (i + 1 >= argc) {
            fail("option needs a value");
        }
        std::wstring value = argv[++i];
        if (name == L"--command") {
            command = value;
        } else if (name == L"--set") {
            size_t equals = value.find(L'=');
            if (equals == 0 || equals == std::wstring::npos) {
                fail("--set needs NAME=VALUE");
            }
            SetEnvironmentVariableW(value.substr(0, equals).c_str(),
                                    value.substr(equals + 1).c_str());
        } else if (name == L"--event") {
            event = static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
        } else if (name == L"--event-after-ms") {
            event_after_ms = std::wcstoul(value.c_str(), nullptr, 10);
        } else if (name == L"--event-after-marker") {
            out.marker.assign(value.begin(), value.end());
        } else if (name == L"--event-after-entry-in") {
            entry_folder = value;
        } else if (name == L"--timeout-ms") {
            timeout_ms = std::wcstoul(value.c_str(), nullptr, 10);
        } else if (name == L"--sample") {
            sampling = value == L"yes";
        } else if (name == L"--terminate") {
            terminate = value == L"yes";
        } else {
            fail("unknown option");
        }
    }
    if (command.empty()) {
        fail("--command is required");
    }

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (!onefile_test::open_capture(out)) {
        fail("CreatePipe failed");
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
    startup.hStdOutput = out.write_end;
    startup.hStdError = out.write_end;

    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION parent = {};
    ULONGLONG started_at = now_ms();
    if (!onefile_test::create_process(nullptr, line.data(), TRUE, 0, nullptr, &startup, &parent)) {
        write_line(report_handle, "create-error " + std::to_string(GetLastError()));
        return 0;
    }
    CloseHandle(parent.hThread);
    onefile_test::start_draining(out);
    CloseHandle(startup.hStdInput);
    write_line(report_handle, "started " + std::to_string(parent.dwProcessId));
    const ULONGLONG parent_created = onefile_test::process_created(parent.dwProcessId);

    constexpr DWORD poll_ms = 2;
    HANDLE child = nullptr;
    Peaks parent_peaks;
    Peaks child_peaks;
    bool event_sent = event < 0;
    bool parent_ended = false;
    bool child_ended = false;
    bool marker_reported = false;
    ULONGLONG entry_at = 0;
    ULONGLONG parent_ended_at = 0;
    for (;;) {
        ULONGLONG now = now_ms();
        if (now - started_at >= timeout_ms) {
            write_line(report_handle, "timeout");
            break;
        }
        if (!parent_ended) {
            if (sampling) {
                sample(parent.hProcess, parent_peaks);
            }
            if (WaitForSingleObject(parent.hProcess, 0) == WAIT_OBJECT_0) {
                parent_ended = true;
                parent_ended_at = now_ms();
                write_line(report_handle, "parent-exit " +
                                              onefile_test::exit_code_text(parent.hProcess) + " " +
                                              std::to_string(parent_ended_at - started_at));
            }
        }
        if (child == nullptr && !parent_ended) {
            if (DWORD id = find_child(parent.dwProcessId, parent_created)) {
                child =
                    OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE |
                                    PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE,
                                FALSE, id);
                if (child != nullptr) {
                    write_line(report_handle, "child " + std::to_string(id));
                }
            }
        }
        if (child != nullptr && !child_ended) {
            if (sampling) {
                sample(child, child_peaks);
            }
            if (WaitForSingleObject(child, 0) == WAIT_OBJECT_0) {
                child_ended = true;
                write_line(report_handle, "child-exit " + onefile_test::exit_code_text(child) +
                                              " " + std::to_string(now_ms() - started_at));
            }
        }
        EnterCriticalSection(&out.lock);
        ULONGLONG marker_at = out.marker_at;
        LeaveCriticalSection(&out.lock);
        if (marker_at != 0 && !marker_reported) {
            marker_reported = true;
            write_line(report_handle, "marker " + std::to_string(marker_at - started_at));
        }
        if (!entry_folder.empty() && entry_at == 0 && has_entry(entry_folder)) {
            entry_at = now_ms();
            write_line(report_handle, "entry " + std::to_string(entry_at - started_at));
        }
        if (!event_sent && !parent_ended) {
            ULONGLONG from = !entry_folder.empty() ? entry_at
                             : out.marker.empty()  ? started_at
                                                   : marker_at;
            // A fresh clock: the moment counted from may have come after this round began.
            if (from != 0 && now_ms() - from >= event_after_ms) {
                event_sent = true;
                if (terminate) {
                    TerminateProcess(parent.hProcess, 1);
                    write_line(report_handle, "event " + std::to_string(event) + " " +
                                                  std::to_string(now_ms() - started_at) +
                                                  " terminated");
                } else {
                    deliver_event(event, parent.hProcess, started_at);
                    if (child != nullptr && !child_ended) {
                        deliver_event(event, child, started_at);
                    }
                }
            }
        }
        if (parent_ended && (child == nullptr || child_ended)) {
            break;
        }
        Sleep(poll_ms);
    }
    if (child != nullptr && !child_ended) {
        write_line(report_handle, "child-running");
    }
    report_peaks("parent", parent_peaks);
    report_peaks("child", child_peaks);
    // The pipe stays open as long as anything the run started holds it; the report must not wait
    // for that.
    WaitForSingleObject(out.thread, 2000);
    EnterCriticalSection(&out.lock);
    std::string line_out = "stdout ";
    append_hex_bytes(line_out, out.bytes);
    LeaveCriticalSection(&out.lock);
    write_line(report_handle, line_out);
    write_line(report_handle, "end");
    ExitProcess(0);
}
