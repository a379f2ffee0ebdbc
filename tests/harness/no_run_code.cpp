// A main library that exports something, but not run_code.

extern "C" __declspec(dllexport) int run_something(void) {
    return 0;
}
