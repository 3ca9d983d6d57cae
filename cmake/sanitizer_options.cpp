// Compiled into every program of the AddressSanitizer tree. Undefined behaviour traps
// there (an illegal instruction); AddressSanitizer then prints the stack with file and
// line, as for its own findings, instead of the bare signal.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
