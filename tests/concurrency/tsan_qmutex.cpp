// Test-only: makes QMutex visible to ThreadSanitizer.
//
// QMutex::lock, tryLock and unlock are out-of-line functions of libQt5Core,
// which is not instrumented, so ThreadSanitizer never sees the driver take
// or release a lock and reports every correctly locked access as a race.
// Suppressions cannot help: the racing frames are the driver's own. This
// file defines the three functions in the test executable, where they take
// precedence over the library's; each forwards to Qt's own (found with
// dlsym(RTLD_NEXT)) inside the mutex annotations of the race detector. With
// it correctly locked accesses are not reported, and a real race (an access
// outside the locks) is still caught. Linked only into the ThreadSanitizer
// build.
//
// QMutexLocker calls QMutex::lock and QMutex::unlock, never the inline
// QBasicMutex fast paths, so these three cover every lock the driver takes.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <QtCore/QMutex>
#include <cstdio>
#include <cstdlib>

namespace {

template <typename F>
F qtOwn(const char* symbol) {
    void* f = dlsym(RTLD_NEXT, symbol);
    if (!f) {
        std::fprintf(stderr, "tsan_qmutex: %s not found in libQt5Core\n", symbol);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

using LockFn = void (*)(QMutex*);
using TryLockFn = bool (*)(QMutex*, int);
using UnlockFn = void (*)(QMutex*);

unsigned creationFlags(const QMutex* m) {
    return m->isRecursive() ? __tsan_mutex_write_reentrant : 0u;
}

}  // namespace

void QMutex::lock() noexcept {
    static const LockFn own = qtOwn<LockFn>("_ZN6QMutex4lockEv");
    const unsigned flags = creationFlags(this);
    __tsan_mutex_pre_lock(this, flags);
    own(this);
    __tsan_mutex_post_lock(this, flags, 0);
}

bool QMutex::tryLock(int timeout) noexcept {
    static const TryLockFn own = qtOwn<TryLockFn>("_ZN6QMutex7tryLockEi");
    const unsigned flags = creationFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = own(this, timeout);
    __tsan_mutex_post_lock(this, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const UnlockFn own = qtOwn<UnlockFn>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    own(this);
    __tsan_mutex_post_unlock(this, 0);
}
