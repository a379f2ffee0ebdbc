// The library that needs_dependency.dll imports.

extern "C" __declspec(dllexport) int dependency_answer(void) {
    return 42;
}
