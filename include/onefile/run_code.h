/* The entry point of an application packed with onefile-pack: its main library exports
 * run_code, and the launcher calls it.
 *
 * What the launcher guarantees when it calls run_code:
 * - The call happens once, on the main thread of a second instance of the launcher executable
 *   (stack reserve 9,863,168 bytes), after every file of the application has been unpacked
 *   into a fresh directory below the user's temporary folder. That directory holds the main
 *   library; the application's other files lie beside it with the same relative paths they had
 *   when packed. It is deleted after the run, with everything the application creates below
 *   it, however deep (paths past MAX_PATH included); links in it are never followed and what
 *   they point to is never touched: a link that cannot be removed as a link stays, with the
 *   folders that hold it. Keep nothing there you want to keep.
 * - Programs the application starts with inherited handles, and other instances of the
 *   launcher executable it starts, hold that directory: one that holds it when the run ends
 *   keeps it in place, whole, instead of it being deleted from under it, and a later start
 *   removes it once they have ended. An instance started without inherited handles holds it
 *   a few milliseconds after it starts; if the deletion began first, that instance finds the
 *   directory gone and unpacks a fresh one of its own. No instance ever runs from a
 *   directory being deleted.
 * - argv[0] is the full path of the launcher executable; argv[1] to argv[argc - 1] are the
 *   arguments the launcher was started with, unchanged, empty ones included. argv is the
 *   runtime's parse of the command line, without wildcard expansion.
 * - main_library_path is the full path of the main library inside that directory. The
 *   libraries it imports are searched for in its own folder, in that directory (the same
 *   folder unless the main library lies in a subfolder) and in the system directory only.
 * - The environment holds QUELVO_ONEFILE_DIRECTORY, the directory that holds the launcher
 *   executable, and QUELVO_ORIGINAL_ARGV0, the program name as the user invoked it.
 * - The value returned becomes the exit code of the launcher, all 32 bits of it.
 * - An executable packed with --startup-window may have shown a start-up window while it
 *   unpacked. It is closed just before run_code is called, unless the main library exports a
 *   symbol named onefile_keeps_startup_window (ONEFILE_KEEPS_STARTUP_WINDOW_EXPORT in
 *   <onefile/run_names.h>): then it stays until the application posts the registered message
 *   "QUELVO_ONEFILE_STARTUP_WINDOW_CLOSE" (RegisterWindowMessageW) to the window whose handle
 *   QUELVO_ONEFILE_STARTUP_WINDOW holds in decimal, for instance once its own window shows,
 *   and at the latest 10 seconds after the application started. The variable is there only
 *   while such a window is the application's to close.
 * - The application may start the launcher executable again while it runs: that process runs
 *   run_code from the same directory, unpacking nothing, whatever the current directory or
 *   TEMP and TMP are by then. It finds that directory through the QUELVO_ONEFILE_ variables
 *   it inherits (the temporary folder, resolved to a full path once, is QUELVO_ONEFILE_TEMP):
 *   a relaunch that does not inherit them unchanged starts a run of its own. An executable of
 *   another build in its place (an update) starts a run of its own too.
 * - Programs the application starts run, like the application itself, in a job of the
 *   launcher's first process. When that process is ended from outside (TerminateProcess, as a
 *   task manager or a CI timeout does), the application and every such program still running
 *   end with it. On every other end of the run (the application returns, an error is reported,
 *   a console interrupt, close, logoff or shutdown) they are let go first and keep running, so
 *   a program that waits for the application to exit needs no knowledge of jobs. A program
 *   started with CREATE_BREAKAWAY_FROM_JOB leaves the job. Where the launcher itself runs in a
 *   job that does not allow a job of its own, there is none, and nothing ends with it.
 *   Windows Vista and 7 have no nested jobs: there an application that puts a program it starts
 *   into a job of its own gets ERROR_ACCESS_DENIED from AssignProcessToJobObject; start such a
 *   program with CREATE_BREAKAWAY_FROM_JOB first (the job allows it). Windows 8 and later nest.
 * - On Ctrl-C or Ctrl-Break the application gets 5 seconds to end before it is terminated; on a
 *   console close, logoff or shutdown, after which the system ends the launcher within about 5
 *   seconds, it gets 2, and the programs it started are let go at once. Then the directory is
 *   deleted; what the system's end of the launcher leaves of it, the next start of any onefile
 *   executable with the same temporary folder deletes. An application that ends within its
 *   time (for instance by handling Ctrl-C and returning) has its exit code passed on; otherwise
 *   the launcher ends with 0xC000013A (STATUS_CONTROL_C_EXIT). A console executable (packed
 *   with --console) and the application share the console it was started from, so Ctrl-C,
 *   Ctrl-Break and close reach the application too; a windowed one has no console. Logoff and
 *   shutdown reach the application only through windows of its own: at the session's end the
 *   launcher sends WM_QUERYENDSESSION and then WM_ENDSESSION (the system's lParam) to the
 *   top-level windows of the application and of the programs it started, within the
 *   application's 2 seconds, so that it can save its work and end with its own code before it
 *   is terminated. A window the system reaches later gets them a second time only if its
 *   process is still running then.
 *
 * An executable packed with --cache differs once its files are in the cache:
 * - run_code is called in the first and only instance: there is no second process. argv[0] is
 *   then the program as this process was invoked, the same text as QUELVO_ORIGINAL_ARGV0,
 *   which need not be a full path.
 * - A program the application starts from the launcher executable is a start of its own,
 *   which runs from the same cache entry.
 * - The directory is the cache entry below the user's cache folder. It persists after the run
 *   and is shared by every instance of the same build running at the same time: treat it as
 *   read-only and keep run-time data elsewhere.
 * - Console events reach the application as they would reach any program; the launcher
 *   handles none of them.
 * - When the cache cannot be used, the executable runs as described above.
 */
#ifndef ONEFILE_RUN_CODE_H
#define ONEFILE_RUN_CODE_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *main_library_path);

#ifdef __cplusplus
}
#endif

#endif
