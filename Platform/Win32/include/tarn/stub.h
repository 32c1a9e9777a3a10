// Stub entry points of the platform layers. A layer implements what the
// system calls; an entry that is there only because its interface has it
// (answering E_NOTIMPL, or S_OK doing nothing) starts with
//   TARN_STUB("IGraphBuilder::Render");
// The first time a process reaches a stub, one line goes to the debug sink
// (tarn/debug_sink.h):
//   "stub reached: IGraphBuilder::Render (called from libTarnfellFilters.so)\n"
// and every time, the observer set here hears of it: the test main fails a
// test that reaches a stub it did not allow (testing/stubs.h), so a new
// caller of an entry nobody implemented shows at once.
#pragma once

namespace tarn::stub {

// Called by TARN_STUB with the stub's name and the address it returns to.
void Reached(const char* name, const void* caller);

// Receives every reach: the stub's name and the calling module's file name.
using Observer = void (*)(const char* name, const char* module);
// Sets the observer (nullptr for none); returns the one it replaces.
Observer SetObserver(Observer observer);

}  // namespace tarn::stub

#define TARN_STUB(name) ::tarn::stub::Reached(name, __builtin_return_address(0))
