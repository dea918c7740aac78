// The write journal of rtusim (--journal): every request that changed a
// station's memory, one line each, written before its reply goes out, so
// that a test on the other end of the line can tell what the memory holds at
// any moment from the journal's lines so far.
#ifndef RTUSIM_JOURNAL_H
#define RTUSIM_JOURNAL_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace rtusim {

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Creates or empties the file; error names it and the system's reason.
    bool open(const QString& path, QString* error);
    bool isOpen() const { return fd_ >= 0; }

    // Records `request` (a plain RTU request, CRC included) when it is a write
    // that `reply` shows carried out: a reply that is not an exception, or
    // none for a broadcast. The line is the request in hex; a broadcast
    // (station 0) appears once for every station that carried it out.
    void record(const QByteArray& request, const QByteArray& reply);

    // Function codes of the requests that change memory.
    static bool isWrite(int functionCode);

private:
    int fd_ = -1;
};

}  // namespace rtusim

#endif
