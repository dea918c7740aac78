// Test-only: the race detector's view of Qt's implicit sharing.
//
// QByteArray and QString share their data between copies and count the
// copies with atomic operations. Inline code (copies and destructors in the
// driver) is instrumented, but the out-of-line parts live in libQt5Core,
// which is not: when the last reference is dropped inside the library (for
// example in QByteArray::operator=), the race detector sees the library free
// the block without the atomic decrement that orders it after the other
// threads' decrements, and reports a race that cannot happen. Interposing
// the library's functions does not help, since calls inside it are bound
// locally. So the detector is told to ignore what libQt5Core does through
// its interceptors (free, memcpy and the like). Every access the driver
// itself makes is still checked, and so is every lock it takes (see
// tsan_qmutex.cpp).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so\n";
}
