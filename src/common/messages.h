// The launcher's message texts, each stated once: the launcher writes them, and the tests of
// both sides expect them from here. Plain C++ without Windows' headers, so that the host-side
// tests read the same table. tests/windows/messages_test.cpp pins each text as designed.
#pragma once

inline constexpr char message_no_header[] = "Error, couldn't find attached data header.";
inline constexpr char message_no_memory[] = "Error, couldn't allocate memory.";
inline constexpr char message_bad_data[] = "Error, couldn't decode attached data.";
inline constexpr char message_no_handler[] = "Error, failed to register signal handler.";
inline constexpr char message_no_entry_point[] = "Error, DLL entry point not found.";
inline constexpr char message_load_failed[] = "Error, load DLL.";
inline constexpr char message_launch_failed[] = "Error, couldn't launch child";
inline constexpr char message_write_failed[] = "Error, couldn't unpack file to target path.";

// The messages around a path: the text before it and the text after it.
inline constexpr char message_open_failed_before[] = "Error, failed to open '";
inline constexpr char message_open_failed_after[] = "' for writing.";
inline constexpr char message_expand_failed_before[] = "Error, couldn't runtime expand spec '";
inline constexpr char message_expand_failed_after[] = "'.";
