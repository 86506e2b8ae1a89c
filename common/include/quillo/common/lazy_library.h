// Stand-ins for the functions of a shared library that a program calls but should not load at
// start: each forwards to the real function, and the library is loaded the first time one of its
// functions is called. A program links the stand-ins with --as-needed, which then leaves the
// library out of the ones the dynamic loader maps and relocates before main(). A library that
// cannot be loaded ends the process with an error line, as the loader itself would have.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace quillo::lazy_library {

struct Library {
    const char* soname;
    void* handle = nullptr;
    std::once_flag once;
};

[[noreturn]] inline void unavailable(const char* what, const char* why) {
    const std::string line = std::string("error: Could not load ") + what + ": " + (why ? why : "unknown error") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

inline void* symbol(Library& library, const char* name) {
    std::call_once(library.once, [&] { library.handle = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL); });
    if (!library.handle) unavailable(library.soname, ::dlerror());
    void* found = ::dlsym(library.handle, name);
    if (!found) unavailable(name, ::dlerror());
    return found;
}

}  // namespace quillo::lazy_library

#define QUILLO_LAZY_TEXT(x) #x
#define QUILLO_LAZY_NAME(x) QUILLO_LAZY_TEXT(x)
// A versioned file name from a version macro, as in QUILLO_LAZY_SONAME("libcrypto", OPENSSL_VERSION_MAJOR).
#define QUILLO_LAZY_SONAME(name, major) name ".so." QUILLO_LAZY_NAME(major)

// The real function, looked up once; `name` may be a macro (ICU renames its functions by version).
#define QUILLO_FORWARD(library, result, name, parameters, arguments)                                          \
    extern "C" result name parameters {                                                                       \
        using Function = result(*) parameters;                                                                \
        static const Function real =                                                                          \
            reinterpret_cast<Function>(::quillo::lazy_library::symbol(library, QUILLO_LAZY_NAME(name)));      \
        return real arguments;                                                                                \
    }
