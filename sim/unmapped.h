// Unmapped ranges: addresses of a station's area that the simulated slave
// does not have. A request that touches one is refused with exception 2
// (illegal data address), as real slaves do for holes in their memory maps.
#ifndef RTUSIM_UNMAPPED_H
#define RTUSIM_UNMAPPED_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace rtusim {

struct UnmappedRange {
    int station = 0;
    int area = 0;  // 0 coils, 1 discrete inputs, 2 input registers, 3 holding registers
    int first = 0, last = 0;
};

// "station:area:first-last" (or a single address), area coils, discrete,
// input or holding. On failure `why` says what is wrong.
bool parseUnmapped(const QString& text, UnmappedRange* range, QString* why);

// Whether the plain Modbus RTU request touches one of the ranges of its station.
bool touchesRange(const QList<UnmappedRange>& ranges, const QByteArray& request);

// 2 when the plain Modbus RTU request touches an unmapped range of its
// station, else 0.
inline int unmappedRefusal(const QList<UnmappedRange>& ranges, const QByteArray& request) {
    return touchesRange(ranges, request) ? 2 : 0;
}

}  // namespace rtusim

#endif
