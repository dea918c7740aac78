// The exports catch the std::bad_alloc that Qt's containers throw when memory
// runs out. On 32-bit MinGW that works only when Qt5Core.dll and the catching
// module share one GCC runtime (libgcc_s_dw2-1.dll, libstdc++-6.dll): with a
// runtime linked into each, the throw inside Qt5Core.dll finds no handler in
// another module and ends the process. This program is such another module.
#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <climits>
#include <new>

TEST(WindowsRuntime, BadAllocFromQtCoreIsCaughtInAnotherModule) {
    QByteArray bytes;
    EXPECT_THROW(bytes.resize(INT_MAX - 64), std::bad_alloc);
    EXPECT_TRUE(bytes.isEmpty());
}
