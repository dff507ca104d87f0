// Leak checking: onnxruntime keeps a few bytes of process-wide state it never frees, and JACK's client
// library its metadata store (Berkeley DB); neither is ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\nleak:libdb-5.3.so\n"; }
