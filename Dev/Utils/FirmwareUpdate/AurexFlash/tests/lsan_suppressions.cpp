// Leak checking: fontconfig keeps allocations of its own configuration for
// the life of the process, which LeakSanitizer reports at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
