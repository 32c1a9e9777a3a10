// A module that carries one image for the update program's tests.
extern "C" int AurexFlashImageModule() { return 1; }
