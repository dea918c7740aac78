// Address texts into flat addresses: what names an item on the wire, and
// every way a text can fail to.
#include <gtest/gtest.h>

#include "planning/planning.h"

TEST(PlcAddressToFlat, TextsThatNameAnItemOnTheWire) {
    const struct {
        int kind;
        const char* text;
        int flat;
    } cases[] = {
        {3, "100.5", 1605},  {2, "0.0", 0},          {3, "65535.15", 1048575},
        {2, "007.01", 113},  {5, "100", 100},        {0, "0", 0},
        {1, "65535", 65535}, {7, "00065535", 65535},  // leading zeros are digits too
        {9, "7", 7},         {-1, "7", 7},            // kinds outside 0..7 take the plain path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " text \"" << c.text << '"');
        EXPECT_EQ(rtu::plcAddressToFlat(c.kind, QString::fromLatin1(c.text)), c.flat);
    }
}

TEST(PlcAddressToFlat, TextsThatNameNothingGiveMinusOne) {
    const struct {
        int kind;
        const char* text;
    } cases[] = {
        // Numbers past the wire's 16 bits.
        {5, "65536"},
        {5, "400001"},
        {0, "65540"},
        {3, "65536.0"},
        {4, "99999999999999999999"},  // no 32-bit wrap either
        {2, "268435456.0"},
        // Bit numbers past the register.
        {3, "1.16"},
        {2, "5.99"},
        {3, "1.20"},
        // Letters, signs, spaces, other separators.
        {5, "4O001"},
        {0, "abc"},
        {3, "12.x"},
        {3, "a.3"},
        {5, "-1"},
        {5, "+1"},
        {3, "-1.3"},
        {2, "1.-0"},
        {5, " 100"},
        {5, "100 "},
        {5, "100.5"},
        {5, "1e3"},
        {5, "0x10"},
        {4, "1,5"},
        // Empty texts and parts.
        {4, ""},
        {3, ""},
        {2, "."},
        {2, ".5"},
        {2, "5."},
        // Not exactly register.bit.
        {3, "100"},
        {2, "1.2.3"},
        {3, "1..2"},
        // Digits of other scripts are not decimal digits here.
        {5, "\xd9\xa1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " text \"" << c.text << '"');
        EXPECT_EQ(rtu::plcAddressToFlat(c.kind, QString::fromUtf8(c.text)), -1);
    }
}
