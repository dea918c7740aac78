// The local register image: where each kind's values land in the flat areas
// and in station blocks, and that nothing lands outside an area.
#include "image/image.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "support.h"

namespace {

using rtu::RegisterImage;
using rtu::StationBlock;
using rtutest::bytes;
using rtutest::makeVar;

enum Area { Coils, Discretes, Inputs, Holdings };
constexpr int kAreaSizes[4] = {RegisterImage::kBitAreaSize, RegisterImage::kBitAreaSize,
                               2 * RegisterImage::kRegisterCount,
                               2 * RegisterImage::kRegisterCount};

uint8_t* areaOf(RegisterImage& im, Area a) {
    switch (a) {
        case Coils:
            return im.coilArea;
        case Discretes:
            return im.discreteArea;
        case Inputs:
            return im.inputRegArea;
        default:
            return im.holdingRegArea;
    }
}

// Offsets in `area` whose byte differs from `expected` (first few only).
std::vector<int> differences(const uint8_t* area, const std::vector<uint8_t>& expected) {
    std::vector<int> out;
    for (size_t i = 0; i < expected.size() && out.size() < 8; ++i)
        if (area[i] != expected[i]) out.push_back(int(i));
    return out;
}

class ImageTest : public ::testing::Test {
protected:
    std::unique_ptr<RegisterImage> image = std::make_unique<RegisterImage>();

    // Every area must equal `fill` (target area) or zero (the others), except
    // for the bytes listed in `changed` at `offset` of the target area.
    void expectAreas(Area target, uint8_t fill, int offset, const QByteArray& changed) {
        for (int a = Coils; a <= Holdings; ++a) {
            std::vector<uint8_t> expected(kAreaSizes[a], a == target ? fill : 0);
            if (a == target)
                for (int i = 0; i < changed.size(); ++i) expected[offset + i] = uint8_t(changed[i]);
            EXPECT_EQ(differences(areaOf(*image, Area(a)), expected), std::vector<int>())
                << "area " << a;
        }
    }
};

// --- flat stores -----------------------------------------------------------

struct FlatStore {
    const char* name;
    int kind, address, length;
    QByteArray data;
    Area area;
    uint8_t fill;        // the target area's bytes before the store
    int offset;          // first changed byte of the target area
    QByteArray changed;  // its bytes after the store
};

class FlatStoreTest : public ImageTest, public ::testing::WithParamInterface<FlatStore> {};

TEST_P(FlatStoreTest, LandsOnExactlyTheseBytes) {
    const FlatStore& c = GetParam();
    std::fill_n(areaOf(*image, c.area), kAreaSizes[c.area], c.fill);
    image->writeVarToImage(makeVar(c.kind, c.address, c.length, 1, c.data), false);
    expectAreas(c.area, c.fill, c.offset, c.changed);
    EXPECT_TRUE(image->stationBlockList.isEmpty());
}

const FlatStore kFlatStores[] = {
    // Only the value 1 sets a bit; 0 and 5 clear it.
    {"CoilOnlyOneSets", 0, 10, 3, bytes({1, 0, 5}), Coils, 0x00, 1, bytes({0x04})},
    {"CoilOtherValuesClear", 0, 10, 3, bytes({1, 0, 5}), Coils, 0xFF, 1, bytes({0xE7})},
    {"DiscreteUsesItsOwnArea", 1, 15, 2, bytes({1, 1}), Discretes, 0x00, 1, bytes({0x80, 0x01})},
    {"HoldingRegistersLowByteFirst", 5, 100, 2, bytes({0x34, 0x12, 0x78, 0x56}), Holdings, 0x00,
     200, bytes({0x34, 0x12, 0x78, 0x56})},
    {"InputRegistersLowByteFirst", 4, 7, 1, bytes({0x34, 0x12}), Inputs, 0x00, 14,
     bytes({0x34, 0x12})},
    // 0x12345678: the first register of the pair holds the high half.
    {"PairHighHalfFirst", 7, 200, 2, bytes({0x78, 0x56, 0x34, 0x12}), Holdings, 0x00, 400,
     bytes({0x34, 0x12, 0x78, 0x56})},
    {"InputPairHighHalfFirst", 6, 3, 2, bytes({0x78, 0x56, 0x34, 0x12}), Inputs, 0x00, 6,
     bytes({0x34, 0x12, 0x78, 0x56})},
    // Length 3 is one whole pair; register 202 keeps its old value.
    {"PairOddLengthLeavesThirdRegister", 7, 200, 3,
     bytes({0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD}), Holdings, 0xFF, 400,
     bytes({0x34, 0x12, 0x78, 0x56})},
    // Three data bytes cover one register only; register 51 keeps its value.
    {"ShortDataStoresCoveredRegistersOnly", 4, 50, 2, bytes({0x11, 0x22, 0x33}), Inputs, 0xFF, 100,
     bytes({0x11, 0x22})},
    {"LengthLimitsRegistersStored", 5, 10, 1, bytes({0x11, 0x22, 0x33, 0x44}), Holdings, 0x00, 20,
     bytes({0x11, 0x22})},
    // Register 100, bit 5 -> low-order byte, mask 0x20; bit 13 -> high-order byte.
    {"HoldingBitLowByte", 3, 1605, 1, bytes({1}), Holdings, 0x00, 200, bytes({0x20})},
    {"HoldingBitHighByte", 3, 1613, 1, bytes({1}), Holdings, 0x00, 201, bytes({0x20})},
    {"InputBitClears", 2, 1605, 1, bytes({0}), Inputs, 0xFF, 200, bytes({0xDF})},
    {"RegisterBitsAcrossRegisters", 3, 1615, 2, bytes({1, 1}), Holdings, 0x00, 201,
     bytes({0x80, 0x01})},
    {"KindEightChangesNothing", 8, 0, 4, bytes({1, 1, 1, 1}), Holdings, 0x00, 0, QByteArray()},
    {"KindMinusOneChangesNothing", -1, 0, 4, bytes({1, 1, 1, 1}), Coils, 0x00, 0, QByteArray()},
    {"ZeroLengthChangesNothing", 5, 0, 0, bytes({1, 2}), Holdings, 0x00, 0, QByteArray()},
    // Flat image: the station plays no part.
    {"StationIgnoredWhenFlat", 5, 1, 1, bytes({9, 8}), Holdings, 0x00, 2, bytes({9, 8})},
};

INSTANTIATE_TEST_SUITE_P(Image, FlatStoreTest, ::testing::ValuesIn(kFlatStores),
                         [](const auto& info) { return std::string(info.param.name); });

// --- stores and decodes at and past the area edges ----------------------------

struct EdgeCase {
    const char* name;
    bool decode;  // through a read reply instead of a store
    int kind, address, length;
    QByteArray data;  // store: the var's data; decode: the reply's data bytes
    Area area;
    int offset;
    QByteArray changed;
};

class EdgeTest : public ImageTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeTest, DropsItemsOutsideTheAreaAndSparesTheNeighbour) {
    const EdgeCase& c = GetParam();
    if (c.decode) {
        const QByteArray reply = rtutest::withCrc(bytes({1, 3, c.data.size()}) + c.data);
        image->decodeReplyIntoImage(rtu::parseReply(reply, reply.size()),
                                    makeVar(c.kind, c.address, c.length), false);
    } else {
        image->writeVarToImage(makeVar(c.kind, c.address, c.length, 1, c.data), false);
    }
    expectAreas(c.area, 0x00, c.offset, c.changed);
    EXPECT_TRUE(image->stationBlockList.isEmpty());
}

const QByteArray kOnes8 = bytes({1, 1, 1, 1, 1, 1, 1, 1});
const QByteArray kFour = bytes({0x11, 0x22, 0x33, 0x44});

const EdgeCase kEdges[] = {
    // Bit 65543 is the last of the 8193-byte bit areas.
    {"CoilsPastEnd", false, 0, 65543, 8, kOnes8, Coils, 8192, bytes({0x80})},
    {"DiscretesPastEnd", false, 1, 65543, 8, kOnes8, Discretes, 8192, bytes({0x80})},
    {"CoilsNegative", false, 0, -8, 16, QByteArray(16, 1), Coils, 0, bytes({0xFF})},
    {"DiscretesNegative", false, 1, -8, 16, QByteArray(16, 1), Discretes, 0, bytes({0xFF})},
    {"CoilAtIntMax", false, 0, INT_MAX, 2, bytes({1, 1}), Coils, 0, QByteArray()},
    {"InputRegisterPastEnd", false, 4, 65535, 2, kFour, Inputs, 131070, bytes({0x11, 0x22})},
    {"HoldingRegisterPastEnd", false, 5, 65535, 2, kFour, Holdings, 131070, bytes({0x11, 0x22})},
    {"InputRegisterNegative", false, 4, -1, 2, kFour, Inputs, 0, bytes({0x33, 0x44})},
    {"HoldingRegisterAtIntMax", false, 5, INT_MAX, 2, kFour, Holdings, 0, QByteArray()},
    // The pair's second register (the low half) would be register 65536.
    {"InputPairPastEnd", false, 6, 65535, 2, kFour, Inputs, 131070, bytes({0x33, 0x44})},
    {"HoldingPairNegative", false, 7, -1, 2, kFour, Holdings, 0, bytes({0x11, 0x22})},
    // Flat address 1048575 is bit 15 of register 65535.
    {"InputBitPastEnd", false, 2, 1048575, 2, bytes({1, 1}), Inputs, 131071, bytes({0x80})},
    {"HoldingBitPastEnd", false, 3, 1048575, 2, bytes({1, 1}), Holdings, 131071, bytes({0x80})},
    {"InputBitNegative", false, 2, -16, 17, QByteArray(17, 1), Inputs, 0, bytes({0x01})},
    {"HoldingBitAtIntMax", false, 3, INT_MAX, 1, bytes({1}), Holdings, 0, QByteArray()},
    // Reply decoding: bit reads copy whole bytes from byte address / 8 on.
    {"DecodeCoilsPastEnd", true, 0, 65536, 2, bytes({0xA5, 0x5A}), Coils, 8192, bytes({0xA5})},
    {"DecodeDiscretesNegative", true, 1, -8, 2, bytes({0xA5, 0x5A}), Discretes, 0, bytes({0x5A})},
    {"DecodeInputRegistersPastEnd", true, 4, 65535, 2, kFour, Inputs, 131070, bytes({0x22, 0x11})},
    {"DecodeHoldingRegistersPastEnd", true, 5, 65535, 2, kFour, Holdings, 131070,
     bytes({0x22, 0x11})},
    {"DecodeHoldingRegistersNegative", true, 5, -1, 2, kFour, Holdings, 0, bytes({0x44, 0x33})},
};

INSTANTIATE_TEST_SUITE_P(Image, EdgeTest, ::testing::ValuesIn(kEdges),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a new image -------------------------------------------------------------

// A new image's areas are zero whatever its memory held before, down to a
// single stray byte at either end of an area or in a bit area's last byte.
TEST(NewImageTest, StartsAllZeroOverAnyOldBytes) {
    struct Stray {
        Area area;
        int offset;  // -1: every byte of every area stray
    };
    const Stray cases[] = {{Coils, 0},
                           {Coils, RegisterImage::kBitAreaSize - 1},
                           {Discretes, 4096},
                           {Discretes, RegisterImage::kBitAreaSize - 1},
                           {Inputs, 0},
                           {Inputs, 2 * RegisterImage::kRegisterCount - 1},
                           {Holdings, 2 * RegisterImage::kRegisterCount - 1},
                           {Coils, -1}};
    for (const Stray& c : cases) {
        SCOPED_TRACE(testing::Message() << "area " << c.area << " offset " << c.offset);
        void* memory = ::operator new(sizeof(RegisterImage));
        {
            // Where the areas lie in the object, from an image built there once.
            RegisterImage* first = new (memory) RegisterImage;
            const auto at = [&](Area a) {
                return size_t(areaOf(*first, a) - static_cast<uint8_t*>(memory));
            };
            size_t offsets[4] = {at(Coils), at(Discretes), at(Inputs), at(Holdings)};
            first->~RegisterImage();
            uint8_t* raw = static_cast<uint8_t*>(memory);
            for (int a = Coils; a <= Holdings; ++a)
                std::fill(raw + offsets[a], raw + offsets[a] + kAreaSizes[a],
                          uint8_t(c.offset < 0 ? 0xA5 : 0));
            if (c.offset >= 0) raw[offsets[c.area] + c.offset] = 0x5A;
        }
        RegisterImage* im = new (memory) RegisterImage;
        for (int a = Coils; a <= Holdings; ++a) {
            EXPECT_EQ(differences(areaOf(*im, Area(a)), std::vector<uint8_t>(kAreaSizes[a], 0)),
                      std::vector<int>())
                << "area " << a;
        }
        im->~RegisterImage();
        ::operator delete(memory);
    }
}

// --- station blocks ------------------------------------------------------------

StationBlock block(int station, int kind, int blockAddress, const QByteArray& data) {
    StationBlock b;
    b.station = station;
    b.kind = kind;
    b.blockAddress = blockAddress;
    b.data = data;
    return b;
}

void expectBlocks(const QList<StationBlock>& actual, const std::vector<StationBlock>& expected) {
    ASSERT_EQ(actual.size(), int(expected.size()));
    for (int i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].station, expected[i].station);
        EXPECT_EQ(actual[i].kind, expected[i].kind);
        EXPECT_EQ(actual[i].blockAddress, expected[i].blockAddress);
        EXPECT_EQ(actual[i].data.toHex(), expected[i].data.toHex());
    }
}

TEST_F(ImageTest, FindOrCreateAppendsInOrderAndKeepsIndexPerKey) {
    const int a = image->findOrCreateStationBlock(1, 0, 8);
    const int b = image->findOrCreateStationBlock(2, 0, 8);   // other station
    const int c = image->findOrCreateStationBlock(1, 1, 8);   // other kind
    const int d = image->findOrCreateStationBlock(1, 0, 16);  // other address
    const int e = image->findOrCreateStationBlock(-1, 5, INT_MIN);
    EXPECT_EQ(std::vector<int>({a, b, c, d, e}), std::vector<int>({0, 1, 2, 3, 4}));
    image->stationBlockList[b].data = bytes({7});
    EXPECT_EQ(image->findOrCreateStationBlock(2, 0, 8), b);
    EXPECT_EQ(image->findOrCreateStationBlock(-1, 5, INT_MIN), e);
    EXPECT_EQ(image->findOrCreateStationBlock(1, 0, 8), a);
    const QByteArray zero4(4, '\0');
    expectBlocks(image->stationBlockList,
                 {block(1, 0, 8, zero4), block(2, 0, 8, bytes({7})), block(1, 1, 8, zero4),
                  block(1, 0, 16, zero4), block(-1, 5, INT_MIN, zero4)});
}

struct StationStore {
    const char* name;
    std::vector<PlcVar> stores;
    std::vector<StationBlock> blocks;  // the whole list afterwards, in order
};

class StationStoreTest : public ImageTest, public ::testing::WithParamInterface<StationStore> {};

TEST_P(StationStoreTest, LeavesExactlyTheseBlocks) {
    for (const PlcVar& v : GetParam().stores) image->writeVarToImage(v, true);
    expectBlocks(image->stationBlockList, GetParam().blocks);
    expectAreas(Coils, 0, 0, QByteArray());  // the flat areas stay untouched
}

const StationStore kStationStores[] = {
    // Bits 6, 7 and 8 of register 100: byte 0 mask 0xC0, byte 1 mask 0x01.
    {"HoldingBitsChangeBlockBytesInPlace",
     {makeVar(3, 1606, 3, 7, bytes({1, 1, 1}))},
     {block(7, 5, 100, bytes({0xC0, 0x01, 0, 0}))}},
    {"RegisterBitValueTwoLeavesTheBit",
     {makeVar(2, 33, 1, 2, bytes({1})), makeVar(2, 33, 1, 2, bytes({2}))},
     {block(2, 4, 2, bytes({0x02, 0, 0, 0}))}},
    {"RegisterBitValueZeroClears",
     {makeVar(2, 33, 1, 2, bytes({1})), makeVar(2, 33, 1, 2, bytes({0}))},
     {block(2, 4, 2, bytes({0, 0, 0, 0}))}},
    {"CoilValueTwoClears",
     {makeVar(0, 3, 1, 2, bytes({1})), makeVar(0, 3, 1, 2, bytes({2}))},
     {block(2, 0, 0, bytes({0}))}},
    // Coil 13 lives in the block of bits 8..15, at bit position 5; one byte.
    {"CoilBlockIsOneByte", {makeVar(0, 13, 1, 4, bytes({1}))}, {block(4, 0, 8, bytes({0x20}))}},
    {"BitsSpanTwoBitBlocks",
     {makeVar(1, 6, 4, 3, bytes({1, 1, 1, 1}))},
     {block(3, 1, 0, bytes({0xC0})), block(3, 1, 8, bytes({0x03}))}},
    // The pair's low half goes into the block of the second register, first.
    {"PairAndRegisterShareInputBlock",
     {makeVar(6, 10, 2, 5, bytes({0x78, 0x56, 0x34, 0x12})), makeVar(4, 11, 1, 5, bytes({1, 2}))},
     {block(5, 4, 11, bytes({1, 2})), block(5, 4, 10, bytes({0x34, 0x12}))}},
    {"HoldingKindsShareBlockKindFive",
     {makeVar(7, 0, 2, 1, bytes({0x78, 0x56, 0x34, 0x12})), makeVar(3, 16, 1, 1, bytes({1}))},
     {block(1, 5, 1, bytes({0x79, 0x56})), block(1, 5, 0, bytes({0x34, 0x12}))}},
    {"StationsKeptApart",
     {makeVar(5, 4, 1, 1, bytes({1, 0})), makeVar(5, 4, 1, 2, bytes({2, 0}))},
     {block(1, 5, 4, bytes({1, 0})), block(2, 5, 4, bytes({2, 0}))}},
    // Only items that `data` covers create blocks.
    {"ShortDataCreatesNoBlockForUncoveredRegister",
     {makeVar(5, 20, 2, 1, bytes({1, 2, 3}))},
     {block(1, 5, 20, bytes({1, 2}))}},
    {"ShortDataCreatesNoBlockForUncoveredBit",
     {makeVar(0, 0, 16, 1, bytes({1}))},
     {block(1, 0, 0, bytes({0x01}))}},
    {"KindsEightAndMinusOneCreateNothing",
     {makeVar(8, 0, 1, 1, bytes({1, 1})), makeVar(-1, 0, 1, 1, bytes({1, 1}))},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Image, StationStoreTest, ::testing::ValuesIn(kStationStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
