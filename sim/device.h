// The device requests rtusim answers itself, which libmodbus does not: the
// diagnostics echo (FC 8 sub-function 0) and read device identification
// (FC 43 / MEI 14). FC 17, report server id, is libmodbus's own.
#ifndef RTUSIM_DEVICE_H
#define RTUSIM_DEVICE_H

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace rtusim {

struct Identity {
    // Objects 0..6 (vendor name, product code, revision, vendor URL, product
    // name, model name, user application name); an empty one is absent.
    QStringList objects;
    int perReply = 0;  // most objects one reply carries (0: as many as fit)
};

// Identity from "VENDOR;PRODUCT;REVISION[;URL;NAME;MODEL;APPLICATION]".
bool parseIdentity(const QString& text, Identity* identity);

// Whether the plain request `frame` (CRC included) is one of these.
bool isDeviceRequest(const QByteArray& frame);
// The reply to such a request (CRC included): the echo; the objects asked
// for; exception 1 for another FC 8 sub-function or MEI type, 3 for a read
// code outside 1..4, 2 for an object that is not there.
QByteArray deviceReply(const QByteArray& frame, const Identity& identity);

}  // namespace rtusim

#endif
