#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <cerrno>
#include <cstring>

namespace rtusim {

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

bool Journal::open(const QString& path, QString* error) {
    fd_ = ::open(QFile::encodeName(path).constData(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
    *error = QStringLiteral("cannot open journal %1: %2")
                 .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

bool Journal::isWrite(int functionCode) {
    switch (functionCode) {
        case 5:   // write single coil
        case 6:   // write single register
        case 15:  // write multiple coils
        case 16:  // write multiple registers
        case 22:  // mask write register
        case 23:  // read/write multiple registers
            return true;
        default:
            return false;
    }
}

void Journal::record(const QByteArray& request, const QByteArray& reply) {
    if (fd_ < 0 || request.size() < 2 || !isWrite(uint8_t(request.at(1)))) return;
    if (reply.size() >= 2 && (uint8_t(reply.at(1)) & 0x80) != 0) return;  // refused
    if (reply.isEmpty() && uint8_t(request.at(0)) != 0) return;           // not carried out
    const QByteArray line = request.toHex() + '\n';
    // One write(2) per line on an O_APPEND descriptor: a reader sees whole
    // lines or the start of the last one, never lines out of order.
    const char* at = line.constData();
    qint64 left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, at, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += n;
        left -= n;
    }
}

}  // namespace rtusim
