/*
 * Opens a shared library and looks up its symbols, turning each failure into an exception with the
 * loader's own text.
 */
#include "core/platform/library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace platform {

Library::Library(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        // dlerror forgets its message once read, so it is called once and kept.
        const char* why = ::dlerror();
        throw std::runtime_error(why ? why : std::string("cannot load ") + soname);
    }
}

void* Library::symbol(const char* name) const {
    ::dlerror();
    // The dlerror call before this drops any older message, so the one read below belongs to this
    // lookup.
    void* found = ::dlsym(handle_, name);
    if (!found) {
        const char* why = ::dlerror();
        throw std::runtime_error(why ? why : std::string("no symbol ") + name);
    }
    return found;
}

}  // namespace platform
