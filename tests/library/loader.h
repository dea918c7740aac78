// Loads the built driver the way a host does: dlopen/dlsym on Linux,
// LoadLibrary/GetProcAddress on Windows.
#ifndef RTUMASTER_TESTS_LIBRARY_LOADER_H
#define RTUMASTER_TESTS_LIBRARY_LOADER_H

#include <string>

#include "rtumaster_exports.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Leftovers of 16-bit Windows that would eat ordinary names.
#undef far
#undef near
#else
#include <dlfcn.h>
#endif

namespace rtutest {

// The library's handle, or nullptr with the reason in `error`.
inline void* openLibrary(const char* path, std::string& error) {
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(path);
    if (!handle) error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
#else
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) error = dlerror();
    return handle;
#endif
}

inline void* findSymbol(void* library, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

// Resolves every export of `library` into `api`. False when one that a
// driver must have is absent; `missing` then names each of them.
inline bool resolveExports(void* library, rtumaster::Exports& api, std::string& missing) {
    return api.resolve(
        [&](const char* name) { return findSymbol(library, name); },
        [&](const char* name) { missing += std::string(missing.empty() ? "" : ", ") + name; });
}

// True when the library was unloaded without complaint.
inline bool closeLibrary(void* library, std::string& error) {
#if defined(_WIN32)
    if (FreeLibrary(static_cast<HMODULE>(library))) return true;
    error = "FreeLibrary failed, error " + std::to_string(GetLastError());
    return false;
#else
    if (dlclose(library) == 0) return true;
    error = dlerror();
    return false;
#endif
}

// The library with every export resolved into `api`, or nullptr with the
// reason in `error` (the library is then closed again).
inline void* openDriver(const char* path, rtumaster::Exports& api, std::string& error) {
    void* library = openLibrary(path, error);
    if (!library) return nullptr;
    std::string missing;
    if (resolveExports(library, api, missing)) return library;
    error = "exports missing: " + missing;
    std::string ignored;
    closeLibrary(library, ignored);
    return nullptr;
}

// Whether the library is still mapped into the process (after closeLibrary).
inline bool isLoaded(const char* path) {
#if defined(_WIN32)
    return GetModuleHandleA(path) != nullptr;
#else
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
#endif
}

}  // namespace rtutest

#endif
