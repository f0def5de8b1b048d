#pragma once
// Stack traces of the calling thread and the names of code addresses (RtlCaptureStackBackTrace and the symbol
// handler's SymInitialize, SymFromAddr, SymGetLineFromAddr64, SymCleanup): return addresses from the C library's
// backtrace, names from the dynamic symbol table (dladdr), demangled. The program and its tests are linked so that
// their own functions are in that table. Source lines are not known here.
#include <cstdint>
#include <string>

namespace platform {

// Up to count return addresses, the caller of this function first after skipping framesToSkip of them; the
// number stored.
uint16_t captureStackBackTrace(uint32_t framesToSkip, uint32_t count, void** frames);

// Starts the symbol handler for the process (fault point "SymInitialize"). The search path is kept for its
// caller's sake; names come from the loaded modules.
bool symInitialize(const std::string& searchPath);
// The name of the function that holds the address; false with ERROR_INVALID_ADDRESS when none is known.
bool symFromAddr(const void* address, std::string& name);
// The source file and line of the address; false with ERROR_NOT_FOUND (not known here).
bool symGetLineFromAddr64(const void* address, std::string& file, uint32_t& line);
bool symCleanup();

} // namespace platform
