// Leak checking: fontconfig (under the window layer's text) keeps allocations
// of its own configuration for the life of the process, which LeakSanitizer
// reports at exit. Every test program links this (tarn_add_test), and so
// does a test host that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
