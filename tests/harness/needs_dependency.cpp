// A main library that imports from a library of its own, to show where the launcher lets the
// loader look for it.

#include <onefile/run_code.h>

extern "C" __declspec(dllimport) int dependency_answer(void);

extern "C" int run_code(int, wchar_t **, const wchar_t *) {
    return dependency_answer();
}
