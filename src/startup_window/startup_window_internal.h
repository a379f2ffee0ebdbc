// What the start-up display's files share: the window (startup_window.cpp)
// and the image it shows (startup_image.cpp).
#pragma once

#include <stdint.h>
#include <windows.h>

// The window's colours: the image is composed over the background.
constexpr COLORREF startup_background_colour = RGB(250, 250, 250);

// Loads user32 and gdi32 and makes the window, hidden, sized for the image
// (when the build carries one that decodes) or the product name. A user's
// close calls interrupt while the unpack runs. Null when it cannot be made.
// On the display's thread.
HWND create_startup_window(void (*interrupt)());

// Shows the window made above and handles its messages until it is
// destroyed; on the display's thread.
void run_startup_window();

// Destroys the window made above that never showed; on the display's thread.
void destroy_startup_window();

// Posts the close message to a start-up window; from any thread or process.
void post_startup_window_close(HWND window);

// True once the unpack has ended (end_startup_unpack).
bool startup_unpack_ended();

// How far the unpack has come, from 0 to 1: the smaller of its shares of the
// content bytes and of the entries, as the display shows it. An unpack of
// many small files spends its time on the files, one of a few large files on
// the bytes: the smaller share is the one that says how far it is.
double unpacked_share();

// The window once it shows, else null.
HWND shown_startup_window();

// Decodes the build's image with WIC into top-down 32-bit pixels composed
// over the background, at most the image limits of the build values. False
// when the build carries none or it does not decode.
bool decode_startup_image(uint32_t *pixels, uint32_t *width, uint32_t *height);
