// A module that carries resources of its own.
extern "C" __attribute__((visibility("default"))) int ResModuleVersion() { return 1; }
