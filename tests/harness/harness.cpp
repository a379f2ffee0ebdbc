// The test harness: starts one program with a raw command line, watches it and reports what
// happened as lines on its own standard output. See README.md beside this file for the
// options and the report.

#include "../support/windows/console_event.hpp"
#include "../support/windows/program.hpp"
#include "line_output.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs one program and turns what happened to it into report lines. The options are parsed in full
// and the environment changes applied before the program is created; its output then goes through
// pipes that threads drain while the main thread waits for the moment of the event, delivers it or
// terminates the program, and waits for the end. The waits for that moment, the exit and the
// reached descendants share one time budget counted from the start. Listings of the temporary
// folder frame the run, so that they can be compared. Errors of the harness itself leave through
// fail.
struct Options {
    std::wstring application;
    std::wstring command;
    // Kept apart from the text because an empty command line is a value too.
    bool have_command = false;
    std::wstring directory;
    std::wstring move_program_to;
    // A list in argument order, not a map: when a name comes twice, the later --set or --unset
    // wins.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> overlay; // none: unset
    std::vector<std::wstring> own_pid_names;
    bool no_std_handles = false;
    // Negative means no event; 0 is a real event number, Ctrl+C.
    int event = -1;
    DWORD event_after_ms = 0;
    // Narrow, because it is searched for in the raw bytes captured from standard output.
    std::string event_marker;
    bool event_to_all = true;
    // Read only once an event is due, so it has no effect without --event, whose number is then
    // not delivered.
    bool terminate_at_event = false;
    // Negative leaves the program alone after the event; 0 terminates it at once if it has not
    // ended by then.
    int terminate_after_event_ms = -1;
    DWORD timeout_ms = 60000;
};

HANDLE report_handle = GetStdHandle(STD_OUTPUT_HANDLE);

// What --terminate-at-event ends the started process with, as a task manager would.
constexpr UINT terminated_exit_code = 1;

// Being noreturn, it lets callers go on as if the condition they checked held.
[[noreturn]] void fail(const std::string &why) {
    onefile_test::fail_with("harness-error", why);
}

// The result is a report token, not a plain conversion: "a b" becomes "a%0020b".
std::string narrow(const std::wstring &text) {
    std::string line;
    append_wide_token(line, text);
    return line;
}

// Converts in two passes, the first only to learn the length. The byte count is passed explicitly,
// so no terminator is counted and zero bytes inside the text survive. Empty input returns early
// because MultiByteToWideChar fails on a length of 0.
std::wstring from_utf8(const std::string &bytes) {
    if (bytes.empty()) {
        return {};
    }
    int length =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                        length);
    return text;
}

// Text that would not survive Wine's conversion of the host's argument strings (non-ASCII
// under a C locale, line ends) is given as "hex:" and its UTF-8 bytes.
std::wstring decode_value(const std::wstring &value) {
    if (value.rfind(L"hex:", 0) != 0) {
        return value;
    }
    std::string bytes;
    // Starts behind the four units of "hex:" and takes two digits a step: "hex:c3a9" gives the
    // bytes C3 and A9, which from_utf8 joins into the single unit U+00E9.
    for (size_t i = 4; i + 1 < value.size(); i += 2) {
        bytes += static_cast<char>(std::wcstoul(value.substr(i, 2).c_str(), nullptr, 16));
    }
    return from_utf8(bytes);
}

std::string read_file_bytes(const std::wstring &path) {
    std::string bytes;
    if (!onefile_test::read_whole_file(path, bytes)) {
        fail("cannot read " + narrow(path));
    }
    return bytes;
}

// Base 0 lets the prefix choose: "16" and "0x10" are both 16, and "010" is 8. Text without a
// number gives 0.
DWORD parse_number(const std::wstring &text) {
    return static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 0));
}

// The system's text for an error number, fetched as the launcher fetches it for its
// system-error form, so that a test can expect that form exactly.
[[noreturn]] void print_system_message(DWORD number) {
    // FormatMessageA allocates the buffer itself, and it is left to the process exit below. If the
    // lookup fails, the pointer stays null and the message is reported as empty.
    char *text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, number, 1033, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message(text == nullptr ? "" : text, length);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
        message.pop_back();
    }
    std::string line = "system-message ";
    append_hex_bytes(line, message);
    write_line(report_handle, line);
    // Exits in the middle of option parsing, so --system-message works without --command and
    // starts no program.
    ExitProcess(0);
}

// One pass from left to right, in which a repeated single-value option keeps its last value.
// Checks that involve more than one option wait until the loop has seen them all.
Options parse_options(int argc, wchar_t **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::wstring name = argv[i];
        // Captures i by reference: taking a value also moves the loop past it, so a value that
        // looks like an option is not parsed as one.
        auto raw_value = [&]() -> std::wstring {
            if (i + 1 >= argc) {
                fail("option " + narrow(name) + " needs a value");
            }
            return argv[++i];
        };
        auto value = [&]() { return decode_value(raw_value()); };
        if (name == L"--application") {
            options.application = value();
        } else if (name == L"--command") {
            options.command = value();
            options.have_command = true;
        } else if (name == L"--command-file") {
            // Only the path goes through the "hex:" decoding. The file's content is taken whole as
            // UTF-8, a line end at its end included.
            options.command = from_utf8(read_file_bytes(value()));
            options.have_command = true;
        } else if (name == L"--directory") {
            options.directory = value();
        } else if (name == L"--move-program-to") {
            options.move_program_to = value();
        } else if (name == L"--set") {
            // Taken raw because "hex:" may stand only behind the equals sign: NAME=hex:41 sets
            // NAME to "A".
            std::wstring assignment = raw_value();
            size_t equals = assignment.find(L'=');
            // The first equals sign splits, so the value may contain more of them; position 0
            // would mean an empty name.
            if (equals == 0 || equals == std::wstring::npos) {
                fail("--set needs NAME=VALUE");
            }
            options.overlay.emplace_back(assignment.substr(0, equals),
                                         decode_value(assignment.substr(equals + 1)));
        } else if (name == L"--unset") {
            options.overlay.emplace_back(value(), std::nullopt);
        } else if (name == L"--set-harness-pid") {
            options.own_pid_names.push_back(value());
        } else if (name == L"--no-std-handles") {
            options.no_std_handles = true;
        } else if (name == L"--event") {
            options.event = static_cast<int>(parse_number(value()));
        } else if (name == L"--event-after-ms") {
            options.event_after_ms = parse_number(value());
        } else if (name == L"--event-after-marker") {
            std::wstring marker = value();
            options.event_marker.assign(marker.begin(), marker.end());
        } else if (name == L"--event-to") {
            std::wstring target = value();
            if (target != L"all" && target != L"started") {
                fail("--event-to takes all or started");
            }
            options.event_to_all = target == L"all";
        } else if (name == L"--terminate-at-event") {
            options.terminate_at_event = true;
        } else if (name == L"--terminate-after-event-ms") {
            options.terminate_after_event_ms = static_cast<int>(parse_number(value()));
        } else if (name == L"--timeout-ms") {
            options.timeout_ms = parse_number(value());
        } else if (name == L"--system-message") {
            print_system_message(parse_number(value()));
        } else {
            fail("unknown option " + narrow(name));
        }
    }
    if (!options.have_command) {
        fail("--command or --command-file is required");
    }
    // The file to rename is taken from --application; it is not worked out from the command line.
    if (!options.move_program_to.empty() && options.application.empty()) {
        fail("--move-program-to needs --application");
    }
    return options;
}

// Changes the harness's own environment, so it must run before the program is created. It also
// comes before temp_folder, whose GetTempPathW reads TMP and TEMP: a test that sets them moves the
// listed folder too. The process id variables come last and override a --set of the same name.
void apply_overlay(const Options &options) {
    for (const auto &[name, value] : options.overlay) {
        // A null pointer removes the variable, whereas an empty string would keep it with an empty
        // value.
        SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
    std::wstring own_pid = std::to_wstring(GetCurrentProcessId());
    for (const auto &name : options.own_pid_names) {
        SetEnvironmentVariableW(name.c_str(), own_pid.c_str());
    }
}

// Walks depth first, writing a folder's line before its contents. Both root and relative must be
// empty or end in a backslash, as names are appended directly; GetTempPathW returns such a path.
void list_folder(const std::wstring &root, const std::wstring &relative, const char *label) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + relative + L"*").c_str(), &found);
    // A folder that cannot be searched adds no lines and does not stop the report.
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::wstring name = found.cFileName;
        // Following these entries would make the recursion revisit the same folders.
        if (name == L"." || name == L"..") {
            continue;
        }
        std::string line = label;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            line += " d ";
            append_wide_token(line, relative + name);
            write_line(report_handle, line);
            list_folder(root, relative + name + L"\\", label);
        } else {
            // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301.
            ULONGLONG size =
                (static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            line += " f " + std::to_string(size) + " ";
            append_wide_token(line, relative + name);
            write_line(report_handle, line);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::wstring temp_folder() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // For a buffer that is too small the call returns the size it needs, so a length above
    // MAX_PATH means there is no path in it.
    if (length == 0 || length > MAX_PATH) {
        fail("GetTempPathW failed");
    }
    return std::wstring(buffer, length);
}

// Each captured stream is drained by its own thread, so that neither can fill up and stall
// the program while the other is being read.
using onefile_test::Capture;
using onefile_test::now_ms;

// The started process and, for a console-wide event, everything it started since, the way a
// console reaches every process attached to it.
std::vector<DWORD> event_targets(DWORD started, bool all) {
    std::vector<DWORD> targets = {started};
    if (!all) {
        return targets;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        fail("CreateToolhelp32Snapshot failed");
    }
    std::vector<PROCESSENTRY32W> processes;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        processes.push_back(entry);
    }
    CloseHandle(snapshot);
    // The list grows while it is walked, which finds indirect descendants: the started process
    // adds its child, and the child's turn adds the grandchild. An index is used because push_back
    // may move the elements.
    for (size_t known = 0; known < targets.size(); ++known) {
        // Windows reuses process ids, so a parent id alone may point to an earlier process; the
        // creation time goes along to tell them apart.
        const ULONGLONG created = onefile_test::process_created(targets[known]);
        for (const auto &process : processes) {
            if (onefile_test::started_by(process, targets[known], created)) {
                targets.push_back(process.th32ProcessID);
            }
        }
    }
    return targets;
}

// Returns the processes that got the event with their handles still open, so that wmain can wait
// for them and read their exit codes even after they end.
std::vector<std::pair<DWORD, HANDLE>> deliver_event(int event, const std::vector<DWORD> &targets,
                                                    ULONGLONG started_at) {
    const LPTHREAD_START_ROUTINE routine = onefile_test::ctrl_routine();
    if (routine == nullptr) {
        fail("kernel32 has no CtrlRoutine");
    }
    std::vector<std::pair<DWORD, HANDLE>> reached;
    for (DWORD pid : targets) {
        // The thread and memory rights serve the delivery; SYNCHRONIZE and the query right serve
        // the later wait and exit code.
        HANDLE process =
            OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                            PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                        FALSE, pid);
        // A process may have ended since the snapshot, so one that cannot be opened is passed
        // over.
        if (process == nullptr) {
            continue;
        }
        if (!onefile_test::deliver_console_event(process, routine, event)) {
            CloseHandle(process);
            continue;
        }
        // Event number, milliseconds since the start, process id: "event 0 250 1234" is Ctrl+C
        // delivered to process 1234 after 250 ms.
        write_line(report_handle, "event " + std::to_string(event) + " " +
                                      std::to_string(now_ms() - started_at) + " " +
                                      std::to_string(pid));
        reached.emplace_back(pid, process);
    }
    return reached;
}

void report_exit(const char *label, HANDLE process) {
    write_line(report_handle, label + onefile_test::exit_code_text(process));
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    Options options = parse_options(argc, argv);
    apply_overlay(options);

    int parsed_count = 0;
    // Reports how the system splits the raw command line, independently of the program's own
    // parsing. For an empty string the call returns the harness's own path instead of nothing.
    wchar_t **parsed = CommandLineToArgvW(options.command.c_str(), &parsed_count);
    for (int i = 0; parsed != nullptr && i < parsed_count; ++i) {
        write_line(report_handle, "parse " + std::to_string(i) + " " + narrow(parsed[i]));
    }

    std::wstring temp = temp_folder();
    write_line(report_handle, "temp-folder " + narrow(temp));
    list_folder(temp, L"", "temp-before");

    Capture out;
    Capture err;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // Set even with --no-std-handles: the three handles then stay null, and the program starts
    // without any.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (!options.no_std_handles) {
        if (!onefile_test::open_capture(out) || !onefile_test::open_capture(err)) {
            fail("CreatePipe failed");
        }
        // A handle reaches the program only if it is inheritable. Reading NUL gives end of file at
        // once, so the program cannot block on input.
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        startup.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, 0, nullptr);
        startup.hStdOutput = out.write_end;
        startup.hStdError = err.write_end;
    }

    // CreateProcessW may write into the command line, so it gets a private copy.
    std::vector<wchar_t> command(options.command.begin(), options.command.end());
    // The iterators copy only the text, without the terminator that the call needs.
    command.push_back(L'\0');
    PROCESS_INFORMATION process = {};
    ULONGLONG started_at = now_ms();
    const bool move_program = !options.move_program_to.empty();
    // Handles are inherited only when there are standard handles to pass on. With
    // --move-program-to the process starts suspended, so that none of its code runs before its
    // file has the new name.
    if (!onefile_test::create_process(
            options.application.empty() ? nullptr : options.application.c_str(), command.data(),
            !options.no_std_handles, move_program ? CREATE_SUSPENDED : 0,
            options.directory.empty() ? nullptr : options.directory.c_str(), &startup, &process)) {
        // A failed start is a result a test may expect, not a harness error; the report stops here
        // without an "end" line.
        write_line(report_handle, "create-error " + std::to_string(GetLastError()));
        return 0;
    }
    if (move_program) {
        // A running program's file may be renamed: the process then no longer
        // finds itself under the name the system reports for it.
        if (!MoveFileExW(options.application.c_str(), options.move_program_to.c_str(), 0)) {
            // Still suspended, the process would otherwise stay behind after the harness has gone.
            TerminateProcess(process.hProcess, 1);
            fail("cannot move the program (error " + std::to_string(GetLastError()) + ")");
        }
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    write_line(report_handle, "started " + std::to_string(process.dwProcessId));
    if (!options.no_std_handles) {
        onefile_test::start_draining(out);
        onefile_test::start_draining(err);
        CloseHandle(startup.hStdInput);
    }

    // What is left of the one budget that starts with the program. The comparison comes first
    // because the subtraction is unsigned: with a limit of 60000 and 61000 spent it would wrap to
    // a huge wait, not 0.
    auto remaining_ms = [&]() -> DWORD {
        ULONGLONG spent = now_ms() - started_at;
        return spent >= options.timeout_ms ? 0 : static_cast<DWORD>(options.timeout_ms - spent);
    };

    std::vector<std::pair<DWORD, HANDLE>> reached;
    if (options.event >= 0) {
        constexpr DWORD poll_ms = 5;
        for (;;) {
            // With a marker, both conditions must hold: the delay has passed and the marker is in
            // the output captured so far, which is fetched anew on each round.
            bool due = now_ms() - started_at >= options.event_after_ms;
            if (due && !options.event_marker.empty()) {
                due = out.snapshot().find(options.event_marker) != std::string::npos;
            }
            // The wait on the process doubles as the pause between polls, so a program that ends
            // early is noticed at once.
            if (due || WaitForSingleObject(process.hProcess, poll_ms) != WAIT_TIMEOUT ||
                remaining_ms() == 0) {
                break;
            }
        }
        // The loop also ends when the program has exited, and then there is nothing to send an
        // event to.
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
            if (options.terminate_at_event) {
                TerminateProcess(process.hProcess, terminated_exit_code);
                write_line(report_handle, "terminated " + std::to_string(now_ms() - started_at));
            } else {
                reached = deliver_event(options.event,
                                        event_targets(process.dwProcessId, options.event_to_all),
                                        started_at);
                // Gives the program this long to end by itself after the event before it is
                // terminated.
                if (options.terminate_after_event_ms >= 0 &&
                    WaitForSingleObject(process.hProcess,
                                        static_cast<DWORD>(options.terminate_after_event_ms)) ==
                        WAIT_TIMEOUT) {
                    TerminateProcess(process.hProcess, terminated_exit_code);
                    write_line(report_handle,
                               "terminated " + std::to_string(now_ms() - started_at));
                }
            }
        }
    }

    if (WaitForSingleObject(process.hProcess, remaining_ms()) == WAIT_TIMEOUT) {
        write_line(report_handle, "timeout");
        // Descendants are ended too, whatever --event-to said, since one left running could hold
        // the output pipes open.
        for (DWORD pid : event_targets(process.dwProcessId, true)) {
            HANDLE victim = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
            if (victim != nullptr) {
                TerminateProcess(victim, 0xDEAD);
                CloseHandle(victim);
            }
        }
        // TerminateProcess returns before the process has ended; only after this wait is the exit
        // code final.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    ULONGLONG ended_at = now_ms();
    report_exit("exit-code ", process.hProcess);
    write_line(report_handle, "elapsed-ms " + std::to_string(ended_at - started_at));

    for (const auto &[pid, handle] : reached) {
        // The started process can be in the list as well, but its exit code is already reported.
        if (handle == nullptr || pid == process.dwProcessId) {
            continue;
        }
        // Descendants get only what remains of the budget; once it is used up, this merely checks
        // whether they have ended.
        if (WaitForSingleObject(handle, remaining_ms()) == WAIT_TIMEOUT) {
            write_line(report_handle, "descendant " + std::to_string(pid) + " running");
        } else {
            report_exit(("descendant " + std::to_string(pid) + " ").c_str(), handle);
        }
    }

    if (!options.no_std_handles) {
        // A process that outlives the run while holding the pipes must not hang the report.
        constexpr DWORD drain_grace_ms = 5000;
        HANDLE threads[] = {out.thread, err.thread};
        // Waits for both threads together. After a timeout the report goes on with the bytes
        // captured so far.
        if (WaitForMultipleObjects(2, threads, TRUE, drain_grace_ms) == WAIT_TIMEOUT) {
            write_line(report_handle, "output-still-open");
        }
        std::string line = "stdout ";
        append_hex_bytes(line, out.snapshot());
        write_line(report_handle, line);
        line = "stderr ";
        append_hex_bytes(line, err.snapshot());
        write_line(report_handle, line);
    }
    // Uses the same root as "temp-before", so the relative paths of both listings match up line by
    // line.
    list_folder(temp, L"", "temp-after");
    write_line(report_handle, "end");
    // The drain threads may still sit in a read; ending the process ends them.
    ExitProcess(0);
}
