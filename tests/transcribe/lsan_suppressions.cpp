// Leak checking: onnxruntime keeps a few bytes of process-wide state it never frees; that is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
