// Address texts into flat addresses.
#include <gtest/gtest.h>

#include "planning/planning.h"

TEST(PlcAddressToFlat, WrongSplitConversionOrKindPath) {
    const struct {
        int kind;
        const char* text;
        int flat;
    } cases[] = {
        {3, "100.5", 1605}, {2, "0.0", 0},   {3, "100", -1},    // no separator
        {2, "1.2.3", 18},                                       // a third part is ignored
        {2, ".5", 5},                                           // empty register part is 0
        {2, "5.", 80},                                          // empty bit part is 0
        {2, ".", 0},        {3, "a.3", 3},   {3, "-1.3", -13},  // negative: callers refuse it
        {3, "1.20", 36},                                        // the bit number is not limited
        {3, "2.4", 36},     {5, "100", 100}, {5, "100.5", 0},   // not a decimal integer
        {0, "abc", 0},      {4, "", 0},      {9, "7", 7},  // kinds outside 0..7 take the plain path
        {-1, "7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " text \"" << c.text << '"');
        EXPECT_EQ(rtu::plcAddressToFlat(c.kind, QString::fromLatin1(c.text)), c.flat);
    }
}
