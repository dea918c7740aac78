#include <QtCore/QString>

#include "planning/planning.h"

namespace rtu {

int32_t plcAddressToFlat(int32_t kind, const QString& text) {
    if (kind == KindInputRegBit || kind == KindHoldingRegBit) {
        const QChar separator(QLatin1Char('.'));
        if (text.indexOf(separator) < 0) return -1;
        const int32_t reg = text.section(separator, 0, 0).toInt(nullptr, 10);
        const int32_t bit = text.section(separator, 1, 1).toInt(nullptr, 10);
        return static_cast<int32_t>((uint32_t(reg) << 4) + uint32_t(bit));
    }
    return text.toInt(nullptr, 10);
}

}  // namespace rtu
