// The C++ runtime's per-thread exception state, kept in the module's static TLS block.
//
// libstdc++ reaches the exceptions a thread is handling through __cxa_get_globals, and
// its archive compiles that access for the general-dynamic model, as position-independent
// code that may end up in a module loaded late. Linked into this module it would be the
// module's only dynamic TLS (a __tls_get_addr call on x86-64, a TLS descriptor on
// AArch64): glibc would allocate the block on a thread's first throw and abort the
// process when it cannot. These definitions resolve the runtime's references before the
// archive is searched, so its member never joins the link (a second definition would
// fail it), and the state is an initial-exec variable like every other of the module.
//
// Only the build that links the runtime statically compiles this file: with a shared
// libstdc++, the runtime and the module would each keep a state of their own.
#include <cxxabi.h>

namespace {

// The Itanium C++ ABI's __cxa_eh_globals, which <cxxabi.h> leaves opaque: the chain of
// caught exceptions and the number of uncaught ones. Zero when a thread starts.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};
#if defined(__ARM_EABI_UNWINDER__)
#error "the 32-bit Arm exception ABI has a third member here"
#endif

[[gnu::tls_model("initial-exec")]] thread_local EhGlobals eh_globals{};

}  // namespace

namespace __cxxabiv1 {

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(&eh_globals);
}

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(&eh_globals);
}

}  // namespace __cxxabiv1
