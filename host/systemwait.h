// What the descriptor-based lines share: timed waits in microseconds, cut
// into slices so that Ctrl-C is seen in long ones, and the system's text for
// an errno.
#ifndef RTUHOST_SYSTEMWAIT_H
#define RTUHOST_SYSTEMWAIT_H

#include <QtCore/QString>
#include <algorithm>
#include <cstring>
#include <ctime>

constexpr qint64 kWaitSliceUs = 50000;

inline timespec toTimespec(qint64 us) {
    us = std::max<qint64>(0, us);
    return timespec{time_t(us / 1000000), long(us % 1000000) * 1000};
}

inline QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

#endif
