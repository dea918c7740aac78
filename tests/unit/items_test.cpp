// The items a request record covers, the rule the driver and its hosts share.
#include <gtest/gtest.h>

#include "encoding/encoding.h"

namespace {

TEST(ItemsCovered, EachKindOfRecordInItsAreasUnits) {
    struct Case {
        int32_t kind, direction, address, length, marks;
        int64_t first, count;
        bool bits;
    } cases[] = {
        {KindCoil, 0, 0, 5, 0, 0, 40, true},               // 5 bytes of coils
        {KindCoil, 0, 3, 40, ReadExactBits, 3, 40, true},  // 40 bits from bit 3
        {KindDiscreteInput, 0, 8, 1, 0, 8, 8, true},
        {KindCoil, 1, 500, 5, 0, 500, 5, true},                   // an FC 15 of 5 coils
        {KindCoil, 1, 7, 1, 0, 7, 1, true},                       // FC 5
        {KindHoldingRegBit, 1, 16 * 12 + 3, 1, 0, 195, 1, true},  // bit 12.3 written
        {KindHoldingRegBit, 0, 12, 2, 0, 12, 2, false},           // its registers read
        {KindHoldingReg, 0, 100, 10, 0, 100, 10, false},
        {KindHoldingRegPair, 0, 200, 4, 0, 200, 4, false},  // two pairs, four registers
        {KindInputReg, 0, 9, 0, 0, 9, 0, false},            // nothing asked
    };
    for (const Case& c : cases) {
        PlcVar v;
        v.kind = c.kind;
        v.direction = c.direction;
        v.address = c.address;
        v.length = c.length;
        v.reserved52 = c.marks;
        const rtu::ItemSpan s = rtu::itemsCovered(v);
        EXPECT_EQ(s.first, c.first) << c.kind << "/" << c.direction << " at " << c.address;
        EXPECT_EQ(s.count, c.count) << c.kind << "/" << c.direction << " at " << c.address;
        EXPECT_EQ(s.bits, c.bits) << c.kind << "/" << c.direction << " at " << c.address;
    }
}

}  // namespace
