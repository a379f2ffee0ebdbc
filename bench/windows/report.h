// How the benchmark's Windows programs hand figures to the driver: "key value" lines appended
// to the file that ONEFILE_BENCH_REPORT names. Without the variable nothing is written.
#pragma once

#include <windows.h>

// Seconds on the performance counter, for intervals measured inside one process.
double counter_seconds();

// Appends "key seconds".
void report_seconds(const char *key, double seconds);

// Appends "key@ stamp", a system time as 100 ns units since 1601, which the driver turns into
// seconds since it started the command: now, or a time the program read elsewhere.
void report_time_stamp(const char *key);
void report_time_stamp_at(const char *key, const FILETIME &time);
