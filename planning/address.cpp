#include <QtCore/QString>

#include "planning/planning.h"

namespace rtu {
namespace {

// The number that `text` from `from` to `to` (exclusive) spells in decimal
// digits, or -1 when that part is empty, holds anything but the digits 0-9
// or passes `max`.
int32_t decimalPart(const QString& text, int from, int to, int32_t max) {
    if (from >= to) return -1;
    int64_t value = 0;
    for (int i = from; i < to; ++i) {
        const ushort c = text.at(i).unicode();
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > max) return -1;  // also keeps a long run of digits from overflowing
    }
    return int32_t(value);
}

}  // namespace

int32_t plcAddressToFlat(int32_t kind, const QString& text) {
    if (kind == KindInputRegBit || kind == KindHoldingRegBit) {
        const int dot = text.indexOf(QLatin1Char('.'));
        if (dot < 0) return -1;
        const int32_t reg = decimalPart(text, 0, dot, kMaxWireAddress);
        // Exactly one separator: "1.2.3" fails on the bit part's second ".".
        const int32_t bit = decimalPart(text, dot + 1, text.size(), kBitsPerRegister - 1);
        if (reg < 0 || bit < 0) return -1;
        return reg * kBitsPerRegister + bit;
    }
    return decimalPart(text, 0, text.size(), kMaxWireAddress);
}

}  // namespace rtu
