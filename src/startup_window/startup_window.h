// The start-up display of a build packed with --startup-window: while a slow
// first start unpacks, a window with the build's image or product name and a
// progress bar (a windowed executable), or a progress line on the console's
// standard error (a console executable). It runs on a thread of its own and
// loads what it needs (user32, gdi32, ole32 with WIC) only once it shows.
#pragma once

#include <windows.h>

// Starts the display's thread when the build asks for one; it shows nothing
// until the unpack has run for a moment. A user who closes the window while
// the unpack runs calls interrupt, on the window's thread. Call once, before
// the unpack, with the console's interrupt handling in place.
void begin_startup_display(void (*interrupt)());

// The unpack has ended. Erases a progress line before it returns; a window
// that shows stays, and its handle goes to QUELVO_ONEFILE_STARTUP_WINDOW
// for the application. A window still being made never shows. Call before
// the application starts; does nothing when no display was begun.
void end_startup_unpack();

// Waits, bounded, until a window being made when the unpack ended is made:
// Wine's desktop process must be up before this process ends. The
// launcher's wait_for_windows_made calls it.
void wait_for_startup_display();

// The application runs as this process: a library main's (child or cached
// start), or with a program main the program. For a program the window
// closes once it is ready for input or shows a window of its own, or at its
// end; for a library main see release_startup_window. At the latest the
// window closes a fixed time after the application started.
void watch_startup_application(HANDLE process, bool program);

// In the process that calls run_code, just before the call: closes the
// window named by QUELVO_ONEFILE_STARTUP_WINDOW and removes the variable,
// unless the main library exports onefile_keeps_startup_window: then the
// application closes it with the registered message when it is ready.
void release_startup_window(HMODULE main_library);
