/*
 * Turns the text form of an unmapped range into numbers and tests requests against such ranges.
 * The parser checks station, area and addresses in that order and stops at the first error; the
 * matcher decodes a request to the same station, area and address terms and looks for an overlap.
 * Both rely on one numbering of the areas, 0 to 3.
 */
#include "unmapped.h"

#include <QtCore/QStringList>
#include <algorithm>

#include "stations.h"

namespace rtusim {

// The range is written only on success; a failure leaves it as it was.
bool parseUnmapped(const QString& text, UnmappedRange* range, QString* why) {
    static const char* const areas[] = {"coils", "discrete", "input", "holding"};
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3) {
        *why = QStringLiteral("\"%1\" is not station:area:first-last").arg(text);
        return false;
    }
    bool ok = false;
    const int station = parts[0].toInt(&ok);
    if (!ok || station < minStation || station > maxStation) {
        *why = QStringLiteral("\"%1\": station %2..%3").arg(text).arg(minStation).arg(maxStation);
        return false;
    }
    int area = -1;
    // The index becomes the area number, so the order of the names must match the cases in
    // touchesRange.
    for (int i = 0; i < 4; ++i)
        if (parts[1] == QLatin1String(areas[i])) area = i;
    if (area < 0) {
        *why = QStringLiteral("\"%1\": area coils, discrete, input or holding").arg(text);
        return false;
    }
    // A single address gives one piece that serves as both bounds. "-5" fails because its first
    // piece is empty.
    const QStringList bounds = parts[2].split(QLatin1Char('-'));
    bool firstOk = false, lastOk = false;
    const int first = bounds.first().toInt(&firstOk);
    const int last = bounds.last().toInt(&lastOk);
    if (bounds.size() > 2 || !firstOk || !lastOk || first < 0 || last < first || last >= areaSize) {
        *why =
            QStringLiteral("\"%1\": addresses first-last within 0..%2").arg(text).arg(areaSize - 1);
        return false;
    }
    *range = UnmappedRange{station, area, first, last};
    return true;
}

bool touchesRange(const QList<UnmappedRange>& ranges, const QByteArray& request) {
    if (ranges.isEmpty() || request.size() < 6) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
    const int station = b[0], function = b[1];
    const int start = b[2] << 8 | b[3], word = b[4] << 8 | b[5];
    int area = -1, count = 0;
    switch (function) {
        case 1:
        case 15:
            area = 0;
            count = word;
            break;
        case 2:
            area = 1;
            count = word;
            break;
        case 4:
            area = 2;
            count = word;
            break;
        case 3:
        case 16:
            area = 3;
            count = word;
            break;
        // Here the second word is the value to write, not a count.
        case 5:
            area = 0;
            count = 1;
            break;
        case 6:
            area = 3;
            count = 1;
            break;
        default:
            return false;
    }
    // One past the last address. For a range 100-120, start 98 with count 2 ends at 100 and
    // misses; count 3 touches it. A count of 0 is tested as one address.
    const int end = start + std::max(count, 1);
    for (const UnmappedRange& r : ranges)
        if (r.station == station && r.area == area && start <= r.last && r.first < end) return true;
    return false;
}

}  // namespace rtusim
