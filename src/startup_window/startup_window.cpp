#include "startup_window.h"

#include <wchar.h>

#include <onefile/payload_format.h>
#include <onefile/run_names.h>

#include "../common/system_library.h"
#include "startup_window_internal.h"

// The progress bar and the text, in the window's lower part.
constexpr COLORREF bar_track_colour = RGB(214, 214, 214);
constexpr COLORREF bar_fill_colour = RGB(0, 120, 215);
constexpr COLORREF text_colour = RGB(32, 32, 32);
constexpr int bar_height = 8;
constexpr int bar_margin = 6;
// Without an image: room for a product name in one line.
constexpr int text_window_width = 480;
constexpr int text_window_height = 120;
constexpr int text_font_height = 22;
// Each repaint and each timer message is a request to the window system,
// which under Wine answers one at a time while the unpack's writers wait on
// it too: often enough for a bar that moves in steps a user still reads as
// smooth, and only when the bar has grown.
constexpr UINT refresh_milliseconds = 100;
// A program that is neither ready nor shows a window, or an application
// that keeps the window and never closes it, has it this long at most.
constexpr ULONGLONG latest_close_milliseconds = 10000;

// The few user32 and gdi32 functions the window uses, found at run time: a
// static import would load both at every start of every build.
static struct {
    decltype(&RegisterClassExW) register_class;
    decltype(&CreateWindowExW) create_window;
    decltype(&DestroyWindow) destroy_window;
    decltype(&ShowWindow) show_window;
    decltype(&DefWindowProcW) default_procedure;
    decltype(&GetMessageW) get_message;
    decltype(&DispatchMessageW) dispatch_message;
    decltype(&PostQuitMessage) post_quit_message;
    decltype(&SetTimer) set_timer;
    decltype(&InvalidateRect) invalidate_rect;
    decltype(&BeginPaint) begin_paint;
    decltype(&EndPaint) end_paint;
    decltype(&FillRect) fill_rect;
    decltype(&DrawTextW) draw_text;
    decltype(&GetSystemMetrics) get_system_metrics;
    decltype(&RegisterWindowMessageW) register_window_message;
    decltype(&WaitForInputIdle) wait_for_input_idle;
    decltype(&EnumWindows) enum_windows;
    decltype(&GetWindowThreadProcessId) get_window_thread_process_id;
    decltype(&IsWindowVisible) is_window_visible;
    decltype(&CreateSolidBrush) create_solid_brush;
    decltype(&CreateFontW) create_font;
    decltype(&SelectObject) select_object;
    decltype(&SetBkMode) set_background_mode;
    decltype(&SetTextColor) set_text_colour;
    decltype(&SetDIBitsToDevice) set_bits_to_device;
} ui;

static bool load_user32(HMODULE &user32) {
    user32 = load_system_library(L"user32.dll");
    return user32 != nullptr;
}

static bool load_ui() {
    HMODULE user32 = nullptr;
    HMODULE gdi32 = load_system_library(L"gdi32.dll");
    return load_user32(user32) && gdi32 != nullptr &&
           look_up_function(user32, "RegisterClassExW", ui.register_class) &&
           look_up_function(user32, "CreateWindowExW", ui.create_window) &&
           look_up_function(user32, "DestroyWindow", ui.destroy_window) &&
           look_up_function(user32, "ShowWindow", ui.show_window) &&
           look_up_function(user32, "DefWindowProcW", ui.default_procedure) &&
           look_up_function(user32, "GetMessageW", ui.get_message) &&
           look_up_function(user32, "DispatchMessageW", ui.dispatch_message) &&
           look_up_function(user32, "PostQuitMessage", ui.post_quit_message) &&
           look_up_function(user32, "SetTimer", ui.set_timer) &&
           look_up_function(user32, "InvalidateRect", ui.invalidate_rect) &&
           look_up_function(user32, "BeginPaint", ui.begin_paint) &&
           look_up_function(user32, "EndPaint", ui.end_paint) &&
           look_up_function(user32, "FillRect", ui.fill_rect) &&
           look_up_function(user32, "DrawTextW", ui.draw_text) &&
           look_up_function(user32, "GetSystemMetrics", ui.get_system_metrics) &&
           look_up_function(user32, "RegisterWindowMessageW", ui.register_window_message) &&
           look_up_function(user32, "WaitForInputIdle", ui.wait_for_input_idle) &&
           look_up_function(user32, "EnumWindows", ui.enum_windows) &&
           look_up_function(user32, "GetWindowThreadProcessId", ui.get_window_thread_process_id) &&
           look_up_function(user32, "IsWindowVisible", ui.is_window_visible) &&
           look_up_function(gdi32, "CreateSolidBrush", ui.create_solid_brush) &&
           look_up_function(gdi32, "CreateFontW", ui.create_font) &&
           look_up_function(gdi32, "SelectObject", ui.select_object) &&
           look_up_function(gdi32, "SetBkMode", ui.set_background_mode) &&
           look_up_function(gdi32, "SetTextColor", ui.set_text_colour) &&
           look_up_function(gdi32, "SetDIBitsToDevice", ui.set_bits_to_device);
}

static HWND window;
static UINT close_message;
static void (*interrupt_run)();
static HBRUSH background_brush, track_brush, fill_brush;
static HFONT text_font;
static int client_width, client_height;

static uint32_t image_pixels[onefile::startup_image_max_width * onefile::startup_image_max_height];
static uint32_t image_width, image_height;

// The application the window waits for, set from the main thread.
static SRWLOCK watch_lock = SRWLOCK_INIT;
static HANDLE watched_process;
static bool watched_is_program;
static ULONGLONG close_deadline;

static RECT bar_rect() {
    const int top = client_height - bar_margin - bar_height;
    return RECT{bar_margin, top, client_width - bar_margin, top + bar_height};
}

// The bar's filled part in pixels, and that part when it was last painted.
static LONG bar_fill_width() {
    const RECT bar = bar_rect();
    const LONG span = bar.right - bar.left;
    return static_cast<LONG>(unpacked_share() * span);
}
static LONG painted_fill_width = -1;

static void paint(HDC dc) {
    const RECT all = {0, 0, client_width, client_height};
    ui.fill_rect(dc, &all, background_brush);
    if (image_width != 0) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = static_cast<LONG>(image_width);
        info.bmiHeader.biHeight = -static_cast<LONG>(image_height); // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        ui.set_bits_to_device(dc, 0, 0, image_width, image_height, 0, 0, 0, image_height,
                              image_pixels, &info, DIB_RGB_COLORS);
    } else {
        RECT text = {bar_margin, 0, client_width - bar_margin, client_height - bar_height};
        ui.select_object(dc, text_font);
        ui.set_background_mode(dc, TRANSPARENT);
        ui.set_text_colour(dc, text_colour);
        ui.draw_text(dc, onefile::build_text(ONEFILE_BUILD_VALUES.product_name), -1, &text,
                     DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    }
    RECT bar = bar_rect();
    ui.fill_rect(dc, &bar, track_brush);
    painted_fill_width = bar_fill_width();
    bar.right = bar.left + painted_fill_width;
    ui.fill_rect(dc, &bar, fill_brush);
}

static BOOL CALLBACK finds_shown_window(HWND candidate, LPARAM process_id) {
    DWORD owner = 0;
    ui.get_window_thread_process_id(candidate, &owner);
    // False stops the enumeration: a visible window of the program is there.
    return !(owner == static_cast<DWORD>(process_id) && ui.is_window_visible(candidate));
}

// Whether the application has come far enough for the window to go.
static bool application_is_up() {
    AcquireSRWLockExclusive(&watch_lock);
    bool up = close_deadline != 0 && GetTickCount64() >= close_deadline;
    if (!up && watched_process != nullptr) {
        up = WaitForSingleObject(watched_process, 0) == WAIT_OBJECT_0;
        // A console program has no input to be idle for: that call fails at once.
        up = up || (watched_is_program &&
                    (ui.wait_for_input_idle(watched_process, 0) != WAIT_TIMEOUT ||
                     !ui.enum_windows(finds_shown_window,
                                      static_cast<LPARAM>(GetProcessId(watched_process)))));
    }
    ReleaseSRWLockExclusive(&watch_lock);
    return up;
}

static LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == close_message && close_message != 0) {
        ui.destroy_window(handle);
        return 0;
    }
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT state;
        paint(ui.begin_paint(handle, &state));
        ui.end_paint(handle, &state);
        return 0;
    }
    case WM_TIMER:
        if (application_is_up()) {
            ui.destroy_window(handle);
        } else if (!startup_unpack_ended() && bar_fill_width() != painted_fill_width) {
            const RECT bar = bar_rect();
            ui.invalidate_rect(handle, &bar, FALSE);
        }
        return 0;
    case WM_CLOSE:
        // The user's close: while the unpack runs it ends the run, after it
        // only the window goes.
        if (!startup_unpack_ended()) {
            interrupt_run();
        }
        ui.destroy_window(handle);
        return 0;
    case WM_DESTROY:
        ui.post_quit_message(0);
        return 0;
    default:
        return ui.default_procedure(handle, message, wparam, lparam);
    }
}

HWND create_startup_window(void (*interrupt)()) {
    if (!load_ui()) {
        return nullptr;
    }
    interrupt_run = interrupt;
    close_message = ui.register_window_message(L"" ONEFILE_STARTUP_WINDOW_CLOSE_MESSAGE);
    background_brush = ui.create_solid_brush(startup_background_colour);
    track_brush = ui.create_solid_brush(bar_track_colour);
    fill_brush = ui.create_solid_brush(bar_fill_colour);
    if (ONEFILE_BUILD_VALUES.startup_window == onefile::startup_window_image &&
        decode_startup_image(image_pixels, &image_width, &image_height)) {
        client_width = static_cast<int>(image_width);
        client_height = static_cast<int>(image_height) + bar_height + 2 * bar_margin;
    } else {
        image_width = 0;
        client_width = text_window_width;
        client_height = text_window_height;
        text_font = ui.create_font(-text_font_height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                   DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                   CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma");
    }
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"" ONEFILE_STARTUP_WINDOW_CLASS;
    if (ui.register_class(&window_class) == 0) {
        return nullptr;
    }
    // A popup has no frame: its client area is the whole window. Centred on
    // the primary monitor, which the screen metrics describe. No taskbar
    // button, as a splash has none; under Wine one also holds the window's
    // destruction up for two seconds.
    const int x = (ui.get_system_metrics(SM_CXSCREEN) - client_width) / 2;
    const int y = (ui.get_system_metrics(SM_CYSCREEN) - client_height) / 2;
    window = ui.create_window(WS_EX_TOOLWINDOW, window_class.lpszClassName,
                              onefile::build_text(ONEFILE_BUILD_VALUES.product_name), WS_POPUP, x,
                              y, client_width, client_height, nullptr, nullptr,
                              window_class.hInstance, nullptr);
    return window;
}

void destroy_startup_window() {
    ui.destroy_window(window);
}

void run_startup_window() {
    ui.set_timer(window, 1, refresh_milliseconds, nullptr);
    ui.show_window(window, SW_SHOWNOACTIVATE);
    MSG message;
    while (ui.get_message(&message, nullptr, 0, 0) > 0) {
        ui.dispatch_message(&message);
    }
}

void watch_startup_application(HANDLE process, bool program) {
    if (shown_startup_window() == nullptr) {
        return;
    }
    HANDLE own = nullptr;
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    AcquireSRWLockExclusive(&watch_lock);
    watched_process = own;
    watched_is_program = program;
    close_deadline = GetTickCount64() + latest_close_milliseconds;
    ReleaseSRWLockExclusive(&watch_lock);
}

void post_startup_window_close(HWND target) {
    HMODULE user32 = nullptr;
    decltype(&RegisterWindowMessageW) register_message;
    decltype(&PostMessageW) post_message;
    if (load_user32(user32) &&
        look_up_function(user32, "RegisterWindowMessageW", register_message) &&
        look_up_function(user32, "PostMessageW", post_message)) {
        post_message(target, register_message(L"" ONEFILE_STARTUP_WINDOW_CLOSE_MESSAGE), 0, 0);
    }
}
