// Fault soak: the host's exchange loop against rtusim on a pty while the
// simulator drops, corrupts, delays past the response timeout and refuses
// replies, sends them in bursts and falls silent, and the screens write
// into the tags being read.
//
// The run has phases; soak.sh starts one rtusim per phase. Before phase i the
// program waits for <control>/go.i, after it writes <control>/done.i and stops
// using the line. The last phase runs against a simulator without faults.
//
// The loop ends a reply when it is complete by its own count (byte count of a
// read, fixed size of an echo or an exception) and the line then stays quiet
// for the frame gap; bytes that follow at once make it garbled. After a try
// that got no whole reply it keeps the line for a guard time and discards
// what arrives, so that a late reply is never taken for the next request.
//
// Checks:
// - every result against the retry rules: with retry limit R a failing frame
//   yields R results 0 and then the give-up code of what the last try
//   received; an accepted reply yields 1 (100 foreign); an exception reply
//   fails the request at once with the wrong-length code and discards
//   nothing, except busy (6) and acknowledge (5), which are tried again like
//   a lost reply, and whose give-up discards nothing either;
// - every frame: station 1..247, start + quantity within the area, quantity
//   within the protocol's limits, inside what its request asked for;
// - the simulator's memory at every moment is its pattern plus the lines of
//   its write journal so far (cross-checked with its dump after each phase).
//   After every exchange each tag the host shows as good (its items' last
//   news was an accepted read or an echoed write, and no write to them is
//   queued or on the line) must equal that memory, and so must every
//   one-shot read reported done;
// - every screen write gets one result: ok only when every request it made
//   was echoed, and then its values are on the slave; otherwise refused
//   (exception, and the slave's memory did not change), given up or
//   discarded (a give-up of its station, or replaced by a newer write while
//   queued). The host keeps a model of the driver's write list to know
//   which; the driver's frames and list sizes must agree with it;
// - one-shot reads are each reported exactly once, the loop keeps finishing
//   requests, the resident memory stays flat, and after the faults one clean
//   scan brings every tag back to the simulator's memory.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtumaster.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

namespace {

constexpr int32_t kLocalOrigin = 7;
constexpr int32_t kForeignOrigin = 8;
constexpr int32_t kForeignJobBase = 1000000;
constexpr int kStations[] = {1, 2, 3};
constexpr int kBaud = 19200;
constexpr int kMaxPerRequest = 8;

// ---------------------------------------------------------------- checks

int failures = 0;

void fail(const char* format, ...) {
    if (++failures > 25) return;  // the first ones tell the story
    va_list args;
    va_start(args, format);
    std::fputs("soak: FAIL: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// A value shown wrong or an ok write not on the slave: a failure, or with
// countWrong only counted (the first few printed).
bool countWrong = false;

void wrong(qint64* count, const char* format, ...) {
    ++*count;
    if (countWrong && *count > 5) return;
    if (!countWrong) ++failures;
    if (failures > 25) return;
    va_list args;
    va_start(args, format);
    std::fputs(countWrong ? "soak: WRONG: " : "soak: FAIL: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

QByteArray hex(const QByteArray& bytes) {
    return bytes.toHex(' ');
}

uint16_t crc16(const QByteArray& bytes, int length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= uint8_t(bytes.at(i));
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bool crcOk(const QByteArray& reply) {
    const int n = reply.size();
    if (n < 2) return false;
    const uint16_t crc = crc16(reply, n - 2);
    return uint8_t(reply.at(n - 2)) == (crc & 0xFF) && uint8_t(reply.at(n - 1)) == (crc >> 8);
}

int word(const QByteArray& b, int at) {
    return (uint8_t(b.at(at)) << 8) | uint8_t(b.at(at + 1));
}

// Resident memory, and the part of it not backed by files (heap and stacks):
// code pages of the libraries come in as paths run for the first time.
struct Resident {
    qint64 total = -1;
    qint64 anonymous = -1;
};

Resident resident() {
    Resident r;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return r;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 3) return r;
    const qint64 page = sysconf(_SC_PAGESIZE);
    r.total = fields.at(1).toLongLong() * page;
    r.anonymous = (fields.at(1).toLongLong() - fields.at(2).toLongLong()) * page;
    return r;
}

double mib(qint64 bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------- frames and items

enum Area { AreaCoil = 0, AreaDiscrete = 1, AreaInput = 2, AreaHolding = 3 };

// Items of one area of one station: coils or discrete inputs by bit,
// registers by number.
struct Span {
    int station = -1;
    int area = -1;
    int start = 0;
    int count = 0;
    bool valid() const { return station >= 0 && count > 0; }
    bool overlaps(const Span& o) const {
        return station == o.station && area == o.area && start < o.start + o.count &&
               o.start < start + count;
    }
    bool inside(const Span& o) const {
        return station == o.station && area == o.area && start >= o.start &&
               start + count <= o.start + o.count;
    }
};

// The items a plain RTU request addresses, from its own bytes.
Span spanOfFrame(const QByteArray& f) {
    Span s;
    if (f.size() < 8) return s;
    s.station = uint8_t(f.at(0));
    s.start = word(f, 2);
    const int function = uint8_t(f.at(1));
    switch (function) {
        case 1:
        case 15:
            s.area = AreaCoil;
            break;
        case 2:
            s.area = AreaDiscrete;
            break;
        case 3:
        case 6:
        case 16:
            s.area = AreaHolding;
            break;
        case 4:
            s.area = AreaInput;
            break;
        case 5:
            s.area = AreaCoil;
            break;
        default:
            return Span();
    }
    s.count = function == 5 || function == 6 ? 1 : word(f, 4);
    return s;
}

// The items a request record asks for: bits for kinds 0 and 1 (a read's
// length counts bytes of 8), registers for the others (a bit kind's address
// is its register in a read, its bit in a write).
Span spanOfVar(const PlcVar& v) {
    Span s;
    s.station = v.station;
    const bool write = v.direction == 1;
    switch (v.kind) {
        case KindCoil:
        case KindDiscreteInput:
            s.area = v.kind == KindCoil ? AreaCoil : AreaDiscrete;
            s.start = v.address;
            s.count = write ? v.length : 8 * v.length;
            break;
        case KindInputRegBit:
        case KindHoldingRegBit:
            s.area = v.kind == KindInputRegBit ? AreaInput : AreaHolding;
            s.start = write ? v.address / 16 : v.address;
            s.count = write ? 1 : v.length;
            break;
        default:
            s.area = v.kind == KindInputReg || v.kind == KindInputRegPair ? AreaInput : AreaHolding;
            s.start = v.address;
            s.count = v.length;
            break;
    }
    return s;
}

// The items a host read or write of `count` items of `kind` at flat address
// `a` covers.
Span spanOfItems(int kind, int station, int a, int count) {
    Span s;
    s.station = station;
    switch (kind) {
        case KindCoil:
        case KindDiscreteInput:
            s.area = kind == KindCoil ? AreaCoil : AreaDiscrete;
            s.start = a;
            s.count = count;
            break;
        case KindInputRegBit:
        case KindHoldingRegBit:
            s.area = kind == KindInputRegBit ? AreaInput : AreaHolding;
            s.start = a / 16;
            s.count = (a + count - 1) / 16 - a / 16 + 1;
            break;
        default:
            s.area = kind == KindInputReg || kind == KindInputRegPair ? AreaInput : AreaHolding;
            s.start = a;
            s.count = count;
            break;
    }
    return s;
}

// What every frame on the wire must be: a station that exists, an address
// range inside the area, a quantity the protocol allows, and nothing the
// request did not ask for.
void checkFrame(const QByteArray& f, const PlcVar& var) {
    const Span s = spanOfFrame(f);
    if (!s.valid() && f.size() >= 8) {
        fail("frame %s: no request the loop knows", hex(f).constData());
        return;
    }
    const int function = uint8_t(f.at(1));
    const int limit = function <= 2 ? 2000 : function <= 4 ? 125 : function == 15 ? 1968 : 123;
    if (s.station < 1 || s.station > 247 || s.start + s.count > 65536 || s.count < 1 ||
        ((function <= 4 || function >= 15) && s.count > limit))
        fail("frame %s: station, range or quantity off the wire", hex(f).constData());
    if (function == 5 && word(f, 4) != 0xFF00 && word(f, 4) != 0)
        fail("frame %s: a coil value other than on or off", hex(f).constData());
    if (!s.inside(spanOfVar(var)))
        fail(
            "frame %s addresses more than its request (kind %d, station %d, address %d, "
            "length %d)",
            hex(f).constData(), var.kind, var.station, var.address, var.length);
}

// The length a reply announces by itself: 5 for an exception, 5 + its byte
// count for a read, 8 for a write's echo; 0 while too few bytes are in to
// tell, -1 for bytes that are no reply of a function the loop sends.
int ownLength(const QByteArray& b) {
    if (b.size() < 2) return 0;
    const uint8_t function = uint8_t(b.at(1));
    if (function & 0x80) return 5;
    if (function >= 1 && function <= 4) return b.size() < 3 ? 0 : 5 + uint8_t(b.at(2));
    if (function == 5 || function == 6 || function == 15 || function == 16) return 8;
    return -1;
}

// ---------------------------------------------------------------- the line

class Line {
public:
    // How a reply ended. Complete: by its own count, then the frame gap
    // passed quietly. Garbled: more bytes came at once. Cut: part of a reply,
    // then silence past its time. Noise: bytes of no known reply, ended by
    // silence. Timeout: nothing.
    enum class End { Complete, Garbled, Cut, Noise, Timeout };
    struct Reply {
        QByteArray bytes;
        End end = End::Timeout;
        qint64 firstByteUs = -1;  // on the line's clock
    };
    // What arrived while the line was kept after a failed try.
    struct Late {
        int bytes = 0;
        qint64 lastSinceSendUs = -1;  // its last byte, from the end of the request
    };

    Line(int gapUs, int floorMs) : gapUs_(gapUs), floorUs_(qint64(floorMs) * 1000) {
        clock_.start();
        charUs_ = 10 * 1e6 / kBaud;
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const QString& path) {
        fd_ =
            ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) return false;
        cfmakeraw(&tio);
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tio.c_cflag |= CLOCAL | CREAD;
        return tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    // Whatever is waiting before a request is no reply to it: read and drop.
    int discard() {
        QByteArray stray;
        readSome(stray);
        return stray.size();
    }

    bool send(const QByteArray& bytes) {
        int done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += int(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out{fd_, POLLOUT, 0};
                ::poll(&out, 1, 50);
            } else {
                return false;
            }
        }
        sentUs_ = nowUs();
        return true;
    }

    Reply receive(int expectedLength, int timeoutMs) {
        Reply r;
        const qint64 firstByteDeadline = sentUs_ + qint64(timeoutMs) * 1000;
        // The whole reply is due within the timeout plus its own time on the
        // line; a pause inside it ends it only once that is over and the line
        // has been quiet for the floor (adapters deliver bytes in bursts).
        const qint64 replyDeadline =
            firstByteDeadline + qint64((expectedLength > 0 ? expectedLength : 256) * charUs_);
        for (;;) {
            if (readSome(r.bytes) > 0 && r.firstByteUs < 0) r.firstByteUs = lastByteUs_;
            const qint64 now = nowUs();
            qint64 until;
            if (r.bytes.isEmpty()) {
                if (now >= firstByteDeadline) {
                    r.end = End::Timeout;
                    break;
                }
                until = firstByteDeadline;
            } else {
                const int own = ownLength(r.bytes);
                if (own > 0 && r.bytes.size() > own) {
                    r.end = End::Garbled;
                    break;
                }
                if (own > 0 && r.bytes.size() == own) {
                    until = lastByteUs_ + gapUs_;
                    if (now >= until) {
                        r.end = End::Complete;
                        break;
                    }
                } else {
                    until = std::max(replyDeadline, lastByteUs_ + floorUs_);
                    if (own < 0) until = std::min(until, lastByteUs_ + floorUs_);
                    // A line that keeps talking still ends the exchange in bounded time.
                    until = std::min(until, replyDeadline + 1000000);
                    if (now >= until) {
                        r.end = own < 0 ? End::Noise : End::Cut;
                        break;
                    }
                }
            }
            wait(until - now);
        }
        if (r.end == End::Garbled) drain(r.bytes);
        return r;
    }

    // Keeps the line for `ms` after a failed try, and on while bytes keep
    // coming (up to a second), discarding what arrives.
    Late guard(int ms) {
        Late late;
        QByteArray got;
        const qint64 start = nowUs();
        qint64 until = start + qint64(ms) * 1000;
        for (;;) {
            if (readSome(got) > 0) until = std::max(until, lastByteUs_ + floorUs_);
            const qint64 now = nowUs();
            if (now >= until || now - start > 1000000) break;
            wait(until - now);
        }
        late.bytes = got.size();
        if (!got.isEmpty()) late.lastSinceSendUs = lastByteUs_ - sentUs_;
        return late;
    }

    qint64 sinceSendUs() const { return nowUs() - sentUs_; }
    qint64 sentUs() const { return sentUs_; }
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }

private:
    int readSome(QByteArray& into) {
        int total = 0;
        for (;;) {
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                into.append(chunk, int(n));
                total += int(n);
                lastByteUs_ = nowUs();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return total;
        }
    }

    void wait(qint64 us) {
        if (us <= 0) return;
        pollfd in{fd_, POLLIN, 0};
        const timespec t{time_t(us / 1000000), long(us % 1000000) * 1000};
        ::ppoll(&in, 1, &t, nullptr);
    }

    // Reads until the line has been quiet for the floor (at most a second).
    void drain(QByteArray& into) {
        const qint64 start = nowUs();
        for (;;) {
            readSome(into);
            const qint64 now = nowUs();
            if (now - lastByteUs_ >= floorUs_ || now - start > 1000000) break;
            wait(lastByteUs_ + floorUs_ - now);
        }
    }

    int fd_ = -1;
    QElapsedTimer clock_;
    double charUs_ = 0;
    qint64 gapUs_;
    qint64 floorUs_;
    qint64 sentUs_ = 0;
    qint64 lastByteUs_ = 0;
};

// ---------------------------------------------------------------- slave memory

// The simulator's memory: rtusim's fill pattern plus the writes its journal
// says it carried out.
class SlaveModel {
public:
    static bool patternCoil(int, int b) { return b % 3 == 0; }
    static bool patternDiscrete(int, int b) { return b % 5 == 0; }
    static uint16_t patternHolding(int s, int r) { return uint16_t((r * 7 + s) & 0xFFFF); }
    static uint16_t patternInput(int s, int r) { return uint16_t((r * 11 + s) & 0xFFFF); }

    bool coil(int s, int b) const {
        const auto it = coils_.find({s, b});
        return it != coils_.end() ? it->second : patternCoil(s, b);
    }
    uint16_t holding(int s, int r) const {
        const auto it = holdings_.find({s, r});
        return it != holdings_.end() ? it->second : patternHolding(s, r);
    }
    const std::map<std::pair<int, int>, bool>& coils() const { return coils_; }
    const std::map<std::pair<int, int>, uint16_t>& holdings() const { return holdings_; }

    void reset() {
        coils_.clear();
        holdings_.clear();
    }

    // A write request the simulator carried out; station 0 reaches every station.
    bool apply(const QByteArray& f) {
        if (f.size() < 8 || !crcOk(f)) return false;
        const int station = uint8_t(f.at(0));
        for (int s : kStations) {
            if (station != 0 && station != s) continue;
            const int start = word(f, 2);
            switch (uint8_t(f.at(1))) {
                case 5:
                    coils_[{s, start}] = word(f, 4) == 0xFF00;
                    break;
                case 6:
                    holdings_[{s, start}] = uint16_t(word(f, 4));
                    break;
                case 15:
                    for (int i = 0; i < word(f, 4) && 7 + i / 8 < f.size() - 2; ++i)
                        coils_[{s, start + i}] = (uint8_t(f.at(7 + i / 8)) >> (i % 8)) & 1;
                    break;
                case 16:
                    for (int i = 0; i < word(f, 4) && 8 + 2 * i < f.size() - 2; ++i)
                        holdings_[{s, start + i}] = uint16_t(word(f, 7 + 2 * i));
                    break;
                default:
                    return false;
            }
        }
        return true;
    }

    // The bytes GetRegisterData gives for `count` items at flat address `a`.
    QByteArray expected(int kind, int s, int a, int count) const {
        const bool bits = kind <= KindHoldingRegBit;
        QByteArray out(bits ? count : 2 * count, '\0');
        const auto reg = [&](int r) {
            return kind == KindInputRegBit || kind == KindInputReg || kind == KindInputRegPair
                       ? patternInput(s, r)
                       : holding(s, r);
        };
        const auto put = [&](int at, uint16_t v) {
            out[at] = char(v & 0xFF);
            out[at + 1] = char(v >> 8);
        };
        for (int i = 0; i < count; ++i) {
            const int n = a + i;
            switch (kind) {
                case KindCoil:
                    out[i] = char(coil(s, n));
                    break;
                case KindDiscreteInput:
                    out[i] = char(patternDiscrete(s, n));
                    break;
                case KindInputRegBit:
                case KindHoldingRegBit:
                    out[i] = char((reg(n / 16) >> (n % 16)) & 1);
                    break;
                case KindInputReg:
                case KindHoldingReg:
                    put(2 * i, reg(n));
                    break;
                default:
                    break;
            }
        }
        if (kind == KindInputRegPair || kind == KindHoldingRegPair) {
            // Least significant half first: the second register of each pair.
            for (int k = 0; k < count / 2; ++k) {
                put(4 * k, reg(a + 2 * k + 1));
                put(4 * k + 2, reg(a + 2 * k));
            }
        }
        return out;
    }

private:
    std::map<std::pair<int, int>, bool> coils_;
    std::map<std::pair<int, int>, uint16_t> holdings_;
};

// rtusim's --journal file, read as it grows.
class Journal {
public:
    ~Journal() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        pending_.clear();
        lines_ = 0;
    }
    bool open(const QString& path) {
        close();
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    // Applies the whole lines written since the last call; returns how many
    // (their frames are in recent()).
    int sync(SlaveModel& model) {
        recent_.clear();
        if (fd_ < 0) return 0;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) pending_.append(chunk, int(n));
        int applied = 0;
        int end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QByteArray frame = QByteArray::fromHex(pending_.left(end));
            pending_.remove(0, end + 1);
            if (!model.apply(frame)) fail("journal line %s is no write", hex(frame).constData());
            recent_.push_back(frame);
            ++applied;
        }
        lines_ += applied;
        return applied;
    }
    qint64 lines() const { return lines_; }
    const std::vector<QByteArray>& recent() const { return recent_; }

private:
    int fd_ = -1;
    QByteArray pending_;
    std::vector<QByteArray> recent_;
    qint64 lines_ = 0;
};

// ---------------------------------------------------------------- tags and requests

struct Target {
    int32_t kind;
    QString address;
    int32_t length;  // bits for kinds 0..3, registers for 4..7
};

int32_t flatAddress(const Target& t) {
    QString text = t.address;
    return PLCAddressChangeIntef(t.kind, &text);
}

// Every kind, block reads split at the block maximum of 8 and merged where near.
const std::vector<Target> kTags = {
    {KindCoil, QStringLiteral("0"), 40},
    {KindCoil, QStringLiteral("100"), 5},
    {KindDiscreteInput, QStringLiteral("3"), 24},
    {KindInputRegBit, QStringLiteral("20.0"), 20},
    {KindHoldingRegBit, QStringLiteral("30.3"), 8},
    {KindInputReg, QStringLiteral("0"), 12},
    {KindHoldingReg, QStringLiteral("0"), 20},
    {KindHoldingReg, QStringLiteral("50"), 4},
    {KindInputRegPair, QStringLiteral("40"), 4},
    {KindHoldingRegPair, QStringLiteral("60"), 6},
};

// One-shot reads outside the tags, some of them in several chunks.
const std::vector<Target> kOneShots = {
    {KindHoldingReg, QStringLiteral("200"), 20},    {KindInputReg, QStringLiteral("300"), 5},
    {KindCoil, QStringLiteral("500"), 100},         {KindDiscreteInput, QStringLiteral("600"), 12},
    {KindHoldingRegPair, QStringLiteral("400"), 4}, {KindInputRegBit, QStringLiteral("700.3"), 20},
};

// Writes into the tags: FC 5, FC 16, FC 6, a holding-register bit (read step
// and write step) and a 32-bit pair.
const std::vector<Target> kWrites = {
    {KindCoil, QStringLiteral("1"), 4},
    {KindHoldingReg, QStringLiteral("2"), 3},
    {KindHoldingReg, QStringLiteral("52"), 1},
    {KindHoldingRegBit, QStringLiteral("30.9"), 1},
    {KindHoldingRegPair, QStringLiteral("60"), 2},
};

// ---------------------------------------------------------------- one-shot reports

using Pair = std::pair<int32_t, int32_t>;
struct OneShot {
    Target target;
    int station;
};
std::map<Pair, OneShot> outstanding;          // queued own one-shot reads not yet reported
std::map<Pair, int>* lastReported = nullptr;  // statuses, while the clean phase collects them
std::vector<std::pair<Pair, int>> reportsThisCall;
std::vector<OneShot> doneThisCall;  // reported done: their values are shown now

void RTUMASTER_CALL onCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                 int32_t status) {
    const Pair pair(requesterId, jobId);
    reportsThisCall.emplace_back(pair, status);
    if (context != kLocalOrigin * 100) fail("callback context %d", context);
    if (status != 1 && status != 2)
        fail("one-shot (%d, %d) reported status %d", requesterId, jobId, status);
    if (jobId >= kForeignJobBase) fail("foreign one-shot (%d, %d) reported", requesterId, jobId);
    const auto it = outstanding.find(pair);
    if (it == outstanding.end()) {
        fail("one-shot (%d, %d) reported again or never queued (status %d)", requesterId, jobId,
             status);
        return;
    }
    if (status == 1) doneThisCall.push_back(it->second);
    outstanding.erase(it);
    if (lastReported) (*lastReported)[pair] = status;
}

// ---------------------------------------------------------------- the watchdog

std::atomic<qint64> lastFinishMs{0};
std::atomic<bool> watching{false};
QElapsedTimer sinceStart;

void watchdog(int limitMs, std::atomic<bool>* stop) {
    while (!*stop) {
        QThread::msleep(100);
        if (watching && sinceStart.elapsed() - lastFinishMs > limitMs) {
            std::fprintf(stderr,
                         "soak: FAIL: no request finished for %lld ms: the host loop stalled\n",
                         static_cast<long long>(sinceStart.elapsed() - lastFinishMs));
            std::fflush(stderr);
            _exit(3);
        }
    }
}

// ---------------------------------------------------------------- the soak

struct Settings {
    QString device;
    QString control;
    int faultyPhases = 2;
    int exchanges = 30000;  // over all faulty phases
    int retryLimit = 2;
    int timeoutMs = 20;
    int cleanTimeoutMs = 500;
    int gapUs = 2006;  // 3.5 characters at 19200 baud
    int floorMs = 10;  // silence that ends bytes of no known reply, or a cut one
    int guardMs = 20;  // least guard after a failed try
    int guardCeilingMs = 500;
    int watchdogMs = 5000;
    int warmup = 3000;
    int writeEvery = 11;              // exchanges between two screen writes
    double rssSlackMiB = 1.0;         // all resident pages
    double anonymousSlackMiB = 0.25;  // heap and stacks: a leak shows here first
    uint32_t seed = 1;
    bool trace = false;  // every exchange on stderr
};

enum Expect { Accept, NoReply, BadLength, BadReply, Busy, Refused };

// The code of a Modbus exception reply to `request`, or -1.
int exceptionCode(const QByteArray& reply, const QByteArray& request) {
    if (reply.size() != 5 || !crcOk(reply) || reply.at(0) != request.at(0) ||
        uint8_t(reply.at(1)) != (uint8_t(request.at(1)) | 0x80))
        return -1;
    return uint8_t(reply.at(2));
}

struct Stats {
    qint64 exchanges = 0;
    qint64 requests = 0;  // finished or given up
    qint64 retries = 0;   // results 0
    qint64 giveUps = 0;
    qint64 recoveries = 0;
    qint64 noReply = 0, badLength = 0, badReply = 0;
    qint64 busy = 0, refused = 0;  // exception replies tried again, and failing at once
    qint64 misattributed = 0;  // well-formed read replies of another station or function, refused
    qint64 garbled = 0, cut = 0, noise = 0, shortByCount = 0;
    qint64 guards = 0, lateInGuard = 0, lateBytes = 0, strayBefore = 0;
    qint64 oneShots = 0, oneShotsFailed = 0, foreign = 0;
    qint64 slowestSecond = -1;  // fewest requests finished in a whole second
    // Values shown: tag readings shown good and checked against the
    // simulator, readings not shown good, and one-shot reads checked.
    qint64 shownGood = 0, shownWrong = 0, notShown = 0, oneShotValues = 0;
    // Screen writes and their results.
    qint64 writes = 0, writesOk = 0, writesRefused = 0, writesGivenUp = 0, writesDiscarded = 0;
    qint64 writesSuperseded = 0, givenUpButCarriedOut = 0, writesOkNotOnSlave = 0;
};

// A screen write (one SetRegisterData) and what became of it.
struct HostWrite {
    enum Outcome { Pending, Ok, Refused, GivenUp, Discarded };
    int station = 0;
    Target target;
    int a = 0;
    QByteArray values;
    int piecesLeft = 0;
    Outcome firstFailure = Pending;
};

// One entry of the driver's write list as the host models it.
struct WriteEntry {
    int writeId;
    int station, kind, address, length;
    Span items() const {
        return spanOfItems(kind, station, address, kind == KindHoldingRegBit ? 1 : length);
    }
};

class Soak {
public:
    explicit Soak(const Settings& s)
        : s_(s), line_(s.gapUs, s.floorMs), random_(s.seed), guardMs_{} {}

    int run() {
        if (!line_.open(s_.device)) {
            std::fprintf(stderr, "soak: cannot open %s: %s\n", qPrintable(s_.device),
                         std::strerror(errno));
            return 2;
        }
        setUp();
        std::atomic<bool> stop{false};
        sinceStart.start();
        std::thread dog(watchdog, s_.watchdogMs, &stop);

        const int perPhase = s_.exchanges / s_.faultyPhases;
        for (int phase = 0; phase < s_.faultyPhases && failures == 0; ++phase) {
            if (!begin(phase)) break;
            faultyPhase(phase, perPhase);
            end(phase);
        }
        if (failures == 0 && begin(s_.faultyPhases)) {
            cleanPhase();
            end(s_.faultyPhases);
        }
        stop = true;
        dog.join();
        SetComInfo(nullptr);
        if (failures == 0) checkMemory();
        summary();
        return failures == 0 ? 0 : 1;
    }

private:
    void setUp() {
        std::memset(&info_, 0, sizeof info_);
        info_.maxPerRequest = kMaxPerRequest;
        info_.defaultStation = 1;
        info_.retryLimit = s_.retryLimit;
        info_.perStation = 1;
        info_.localOrigin = kLocalOrigin;
        info_.writeMode = 2;
        info_.callbackContext = kLocalOrigin * 100;
        SetComInfo(&info_);
        RegistCallBackFuncIntf(onCompletion, 0);
        for (int station : kStations) {
            for (const Target& t : kTags) {
                HostVar v;
                v.kind = uint8_t(t.kind);
                v.station = uint8_t(station);
                v.addressText = t.address;
                v.name = QStringLiteral("s%1.k%2.%3").arg(station).arg(t.kind).arg(t.address);
                v.length = t.length;
                tags_.append(v);
            }
        }
        ReCreatReadVarList(&tags_);
        cyclicCount_ = AddListReadVar(nullptr);
        if (cyclicCount_ <= 0) fail("the tags planned %d block reads", cyclicCount_);
        for (int& g : guardMs_) g = s_.guardMs;
    }

    // ------------------------------------------------------------ phases

    bool begin(int phase) {
        watching = false;
        const QString go = controlFile(QStringLiteral("go.%1").arg(phase));
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(go)) {
            if (waited.elapsed() > 30000) {
                fail("no %s after 30 s", qPrintable(go));
                return false;
            }
            QThread::msleep(5);
        }
        if (phase > 0) {
            readSimulatorCounters(phase - 1);
            journal_.sync(model_);
            checkDump(phase - 1);
        }
        // A new simulator with its pattern: what the screens knew is of the old one.
        model_.reset();
        good_.clear();
        if (!journal_.open(controlFile(QStringLiteral("journal.%1").arg(phase))))
            fail("no simulator journal of phase %d", phase);
        // A new simulator answers what an old one left unread; let it pass.
        QThread::msleep(60);
        line_.discard();
        phaseClock_.start();
        phaseExchanges_ = stats_.exchanges;
        markFinish();
        secondStart_ = sinceStart.elapsed();
        secondCount_ = 0;
        watching = true;
        return true;
    }

    void end(int phase) {
        watching = false;
        const double seconds = phaseClock_.elapsed() / 1000.0;
        const qint64 n = stats_.exchanges - phaseExchanges_;
        const Resident now = resident();
        std::fprintf(stderr,
                     "soak: phase %d: %lld exchanges in %.1f s (%.0f/s), RSS %.2f MiB (%.2f MiB "
                     "anonymous), guards %d/%d/%d ms\n",
                     phase, static_cast<long long>(n), seconds, seconds > 0 ? n / seconds : 0.0,
                     mib(now.total), mib(now.anonymous), guardMs_[1], guardMs_[2], guardMs_[3]);
        QFile done(controlFile(QStringLiteral("done.%1").arg(phase)));
        if (!done.open(QIODevice::WriteOnly)) fail("cannot write %s", qPrintable(done.fileName()));
    }

    void faultyPhase(int phase, int exchanges) {
        const qint64 stopAt = stats_.exchanges + exchanges;
        while (stats_.exchanges < stopAt && failures == 0) {
            if (phase == 0 && stats_.exchanges == s_.warmup) rssWarm_ = resident();
            const qint64 k = stats_.exchanges;
            if (k % s_.writeEvery == 0) {
                queueWrite(false, false);
                // Now and then a second write of the same tag while the first waits.
                if (k % (7 * s_.writeEvery) == 0) queueWrite(false, true);
            }
            if (k % 17 == 0 && outstanding.size() < 12) queueOneShot(kLocalOrigin);
            if (k % 97 == 0) queueOneShot(kForeignOrigin);
            if (k % 7 == 0) readScreen();
            exchange(s_.timeoutMs, false);
        }
        if (rssWarm_.total < 0) rssWarm_ = resident();
        drain(s_.timeoutMs, false);
        if (failures == 0 && !outstanding.empty())
            fail("phase %d: %zu one-shot reads never reported after their lists emptied", phase,
                 outstanding.size());
        checkWritesSettled(phase);
        rssFaultsEnd_ = resident();
    }

    void cleanPhase() {
        // One full turn of the cyclic list, every request answered at once.
        finishCyclic(cyclicCount_ + 1, true);
        if (info_.scanComplete != 1) fail("scanComplete %d after a clean scan", info_.scanComplete);
        compareTags("after the faults");

        // Writes and one-shot reads against a healthy line are all carried out.
        const qint64 okBefore = stats_.writesOk;
        for (size_t i = 0; i < kWrites.size() * 3; ++i) queueWrite(true, false);
        std::map<Pair, int> statuses;
        lastReported = &statuses;
        for (size_t i = 0; i < kOneShots.size() * 3; ++i) queueOneShot(kLocalOrigin);
        drain(s_.cleanTimeoutMs, true);
        finishCyclic(cyclicCount_, true);
        if (!outstanding.empty())
            fail("%zu clean one-shot reads never reported", outstanding.size());
        lastReported = nullptr;
        if (statuses.size() != kOneShots.size() * 3)
            fail("%zu of %zu clean one-shot reads reported", statuses.size(), kOneShots.size() * 3);
        for (const auto& report : statuses)
            if (report.second != 1)
                fail("clean one-shot (%d, %d) reported status %d", report.first.first,
                     report.first.second, report.second);
        if (stats_.writesOk - okBefore != qint64(kWrites.size() * 3))
            fail("%lld of %zu clean writes reported ok",
                 static_cast<long long>(stats_.writesOk - okBefore), kWrites.size() * 3);
        checkWritesSettled(s_.faultyPhases);
        compareTags("after clean writes");
        for (int station : kStations)
            for (const Target& t : kOneShots) compare(t, station, "one-shot read");
        rssEnd_ = resident();
    }

    // Runs until the scheduler picks the cyclic list twice in a row: only a
    // cyclic turn renews the write and one-shot turns, so both lists are empty.
    void drain(int timeoutMs, bool clean) {
        int cyclicInRow = 0;
        while (cyclicInRow < 2 && failures == 0) {
            const Finish f = exchange(timeoutMs, clean);
            if (f == Finish::None) continue;
            cyclicInRow = f == Finish::Cyclic ? cyclicInRow + 1 : 0;
        }
    }

    void finishCyclic(int count, bool clean) {
        int finished = 0;
        while (finished < count && failures == 0) {
            const Finish f = exchange(clean ? s_.cleanTimeoutMs : s_.timeoutMs, clean);
            if (f == Finish::Cyclic) ++finished;
            if (f == Finish::Other) fail("a non-cyclic request ran with empty lists");
        }
    }

    // ------------------------------------------------------------ one exchange

    enum class Finish { None, Cyclic, Other };

    Finish exchange(int timeoutMs, bool clean) {
        ComFrame* frame = ComCommunication();
        if (!frame) {
            fail("ComCommunication gave nothing with %d cyclic reads planned", cyclicCount_);
            return Finish::None;
        }
        const QByteArray bytes = frame->bytes;
        const int32_t replyLength = frame->replyLength;
        const PlcVar var = frame->var;
        if (frame->sendLength != bytes.size())
            fail("sendLength %d of a %d-byte frame", frame->sendLength, bytes.size());
        checkFrame(bytes, var);
        const bool writeEntry = var.direction == 1 || var.rmwStep == -1;
        if (writeEntry) checkWriteHead(var, bytes);
        if (inRun_ && bytes != runBytes_)
            fail("a retry sent %s instead of %s", hex(bytes).constData(),
                 hex(runBytes_).constData());
        if (!inRun_) {
            runBytes_ = bytes;
            runTries_ = 0;
        }
        ++runTries_;
        if (runTries_ > s_.retryLimit + 1) fail("try %d of %s", runTries_, hex(bytes).constData());

        const int station = std::clamp<int>(var.station, 0, 3);
        if (const int stray = line_.discard()) {
            // A reply later than the guard: the station needs a longer one.
            ++stats_.strayBefore;
            learnLateness(lastStation_, line_.sinceSendUs());
            (void)stray;
        }
        journal_.sync(model_);
        const int tryNumber = runTries_;
        if (!line_.send(bytes)) fail("cannot write the line");
        lastStation_ = station;
        const Line::Reply got = line_.receive(replyLength, timeoutMs);
        switch (got.end) {
            case Line::End::Garbled:
                ++stats_.garbled;
                break;
            case Line::End::Cut:
                ++stats_.cut;
                break;
            case Line::End::Noise:
                ++stats_.noise;
                break;
            case Line::End::Complete:
                if (got.bytes.size() != replyLength && got.bytes.size() != 5) ++stats_.shortByCount;
                break;
            default:
                break;
        }
        // A garbled reply that starts with a whole frame after a failed try:
        // the failed request's late reply, later than its guard.
        const int frameLength = ownLength(got.bytes);
        if (got.end == Line::End::Garbled && failedSendUs_ >= 0 && frameLength > 0 &&
            crcOk(got.bytes.left(frameLength)))
            learnLateness(failedStation_, got.firstByteUs - failedSendUs_);
        failedSendUs_ = -1;
        if (got.end != Line::End::Complete) {
            failedSendUs_ = line_.sentUs();
            failedStation_ = station;
            // Whatever still comes for this request is discarded, not taken
            // for the next one.
            ++stats_.guards;
            const Line::Late late = line_.guard(guardMs_[station]);
            if (late.bytes > 0) {
                ++stats_.lateInGuard;
                stats_.lateBytes += late.bytes;
                learnLateness(station, late.lastSinceSendUs);
            }
        }

        // A garbled reply is never accepted, whatever its bytes.
        QByteArray reply = got.bytes;
        Expect expect = judge(reply, bytes, replyLength, var);
        if (got.end == Line::End::Garbled && expect == Accept) {
            reply.clear();
            expect = NoReply;
        }
        const int n = reply.size();
        const int exception = exceptionCode(reply, bytes);

        reportsThisCall.clear();
        doneThisCall.clear();
        const int32_t result = DataCom(&reply, n)->result;
        if (s_.trace)
            std::fprintf(stderr, "soak: %lld: %s -> %s (%s, end %d) result %d, last failed %d\n",
                         static_cast<long long>(stats_.exchanges), hex(bytes).constData(),
                         hex(got.bytes).constData(), n == got.bytes.size() ? "handed" : "dropped",
                         int(got.end), result, lastFailed_);
        lastFailed_ = result != ResultOk && result != ResultForeignOk;
        ++stats_.exchanges;
        const bool own = var.origin == kLocalOrigin;
        // The driver reads a failed write's items back first, with no ids
        // (and the write's name): no cyclic entry.
        const bool readBack = var.jobId == -1 && var.name == QLatin1String("write");
        const bool cyclic = var.jobId == -1 && !readBack;
        const bool oneShot = var.direction == 0 && var.rmwStep != -1 && !cyclic && !readBack;

        if (clean && (expect != Accept || runTries_ > 1))
            fail("clean line: %s got %s (%d bytes, %d expected)", hex(bytes).constData(),
                 hex(reply).constData(), n, replyLength);

        bool finished = false;
        bool failed = false;
        bool purged = false;
        if (expect == Refused) {
            ++stats_.refused;
            const int32_t r = var.requesterId >= 0 && var.requesterId <= 11 ? var.requesterId : 0;
            const int32_t code = ResultBadLength + (own ? 0 : ResultForeignOk) + r;
            if (result != code)
                fail("exception %d to %s (requester %d) gave result %d, not %d", exception,
                     hex(bytes).constData(), var.requesterId, result, code);
            if (info_.retryCount != 0)
                fail("retryCount %d after an exception reply", info_.retryCount);
            checkReports(var, own, oneShot, false, bytes);
            if (DataCom(nullptr, 0)->result != ResultOk)
                fail("a frame stayed pending after exception %d to %s", exception,
                     hex(bytes).constData());
            inRun_ = false;
            finished = true;
            failed = true;
        } else if (expect == Accept) {
            const int32_t ok = own ? ResultOk : ResultForeignOk;
            if (result != ok)
                fail("accepted reply to %s gave result %d, not %d", hex(bytes).constData(), result,
                     ok);
            if (info_.retryCount != 0)
                fail("retryCount %d after an accepted reply", info_.retryCount);
            if (runTries_ > 1) ++stats_.recoveries;
            inRun_ = false;
            // The read step of a bit write leaves its write step to come.
            finished = var.rmwStep != -1;
            // The image now holds what the reply carried, or what the slave
            // confirmed it wrote: the slave's memory.
            if (own) markGood(spanOfFrame(bytes), true);
        } else {
            (expect == NoReply     ? stats_.noReply
             : expect == BadLength ? stats_.badLength
             : expect == Busy      ? stats_.busy
                                   : stats_.badReply)++;
            if (runTries_ <= s_.retryLimit) {
                if (result != ResultRetry)
                    fail("failure %d of %s gave result %d, not 0", runTries_,
                         hex(bytes).constData(), result);
                if (info_.retryCount != runTries_)
                    fail("retryCount %d after %d failures", info_.retryCount, runTries_);
                ++stats_.retries;
                inRun_ = true;
            } else {
                giveUp(var, expect, own, oneShot, result, bytes);
                inRun_ = false;
                finished = true;
                failed = true;
                purged = expect != Busy;
            }
        }

        journal_.sync(model_);
        if (writeEntry && finished) {
            finishWriteEntry(var,
                             failed ? (expect == Refused ? HostWrite::Refused : HostWrite::GivenUp)
                                    : HostWrite::Ok);
            // Refused at the first try: the slave never carried it out.
            const auto& carried = journal_.recent();
            if (expect == Refused && tryNumber == 1 &&
                std::find(carried.begin(), carried.end(), bytes) != carried.end())
                fail("write %s refused, yet the slave carried it out", hex(bytes).constData());
        }
        if (purged) purgeWrites(var.station);
        checkOneShotValues();
        checkShownValues();

        if (!finished) return Finish::None;
        ++stats_.requests;
        markFinish();
        return cyclic ? Finish::Cyclic : Finish::Other;
    }

    // What the driver must make of `reply` to `bytes`.
    Expect judge(const QByteArray& reply, const QByteArray& bytes, int replyLength,
                 const PlcVar& var) {
        const int n = reply.size();
        const int exception = exceptionCode(reply, bytes);
        if (n == 0 && replyLength != 0) return NoReply;
        if (exception >= 0) return exception == 5 || exception == 6 ? Busy : Refused;
        if (replyLength == n || replyLength == -1) {
            // A read reply must also come from the station asked and answer
            // the function sent with the byte count asked for, a write's reply
            // must echo the request (a late reply to an earlier request may not).
            const bool matches = var.direction != 0
                                     ? reply.left(6) == bytes.left(6)
                                     : reply.at(0) == bytes.at(0) && reply.at(1) == bytes.at(1) &&
                                           uint8_t(reply.at(2)) == replyLength - 5;
            if (crcOk(reply) && !matches) ++stats_.misattributed;
            return crcOk(reply) && matches ? Accept : BadReply;
        }
        return BadLength;
    }

    void learnLateness(int station, qint64 sinceSendUs) {
        if (station < 1 || station > 3 || sinceSendUs < 0) return;
        // What the station was seen to need past the timeout, with a margin.
        const qint64 need = (sinceSendUs / 1000 - s_.timeoutMs) * 5 / 4 + 5;
        guardMs_[station] =
            int(std::min<qint64>(s_.guardCeilingMs, std::max<qint64>(guardMs_[station], need)));
    }

    void giveUp(const PlcVar& var, Expect expect, bool own, bool oneShot, int32_t result,
                const QByteArray& bytes) {
        ++stats_.giveUps;
        const int32_t r = var.requesterId >= 0 && var.requesterId <= 11 ? var.requesterId : 0;
        const int32_t base = expect == NoReply                       ? ResultNoReply
                             : expect == BadLength || expect == Busy ? ResultBadLength
                                                                     : ResultBadReply;
        const int32_t code = base + (own ? 0 : ResultForeignOk) + r;
        if (result != code)
            fail("give-up of %s (requester %d) gave result %d, not %d", hex(bytes).constData(),
                 var.requesterId, result, code);
        if (info_.retryCount != 0) fail("retryCount %d after a give-up", info_.retryCount);
        // A slave still busy at the last try is alive: nothing else is discarded.
        checkReports(var, own, oneShot, expect != Busy, bytes);
        // Nothing may stay pending: with no frame DataCom leaves result 1.
        if (DataCom(nullptr, 0)->result != ResultOk) fail("a frame stayed pending after a give-up");
    }

    // A failed own one-shot read is reported at once with status 2; without a
    // purge no other read may be reported in the same call.
    void checkReports(const PlcVar& var, bool own, bool oneShot, bool purged,
                      const QByteArray& bytes) {
        const Pair pair(var.requesterId, var.jobId);
        bool reported = false;
        for (const auto& report : reportsThisCall) {
            if (own && oneShot && report.first == pair && report.second == 2)
                reported = true;
            else if (!purged)
                fail("failure of %s reported one-shot (%d, %d) without a purge",
                     hex(bytes).constData(), report.first.first, report.first.second);
        }
        if (own && oneShot) {
            if (!reported)
                fail("failed one-shot (%d, %d) not reported at once", pair.first, pair.second);
            ++stats_.oneShotsFailed;
        }
    }

    void markFinish() {
        const qint64 now = sinceStart.elapsed();
        lastFinishMs = now;
        ++secondCount_;
        if (now - secondStart_ >= 1000) {
            if (stats_.slowestSecond < 0 || secondCount_ < stats_.slowestSecond)
                stats_.slowestSecond = secondCount_;
            secondStart_ = now;
            secondCount_ = 0;
        }
    }

    // ------------------------------------------------------------ what the screens show

    static uint32_t itemKey(int station, int area, int index) {
        return (uint32_t(station) << 19) | (uint32_t(area) << 17) | uint32_t(index);
    }

    void markGood(const Span& s, bool good) {
        if (!s.valid()) return;
        for (int i = 0; i < s.count; ++i) {
            const uint32_t key = itemKey(s.station, s.area, s.start + i);
            if (good)
                good_[key] = true;
            else
                good_.erase(key);
        }
    }

    // Shown good: the items' last news was an accepted read or an echoed
    // write, and no write to them waits or is on the line.
    bool shownGood(const Span& s) const {
        for (const WriteEntry& e : queue_)
            if (e.items().overlaps(s)) return false;
        for (int i = 0; i < s.count; ++i)
            if (good_.find(itemKey(s.station, s.area, s.start + i)) == good_.end()) return false;
        return true;
    }

    void checkShownValues() {
        QByteArray out;
        for (int station : kStations) {
            for (const Target& t : kTags) {
                const int a = flatAddress(t);
                if (!shownGood(spanOfItems(t.kind, station, a, t.length))) {
                    ++stats_.notShown;
                    continue;
                }
                ++stats_.shownGood;
                QString address = t.address;
                GetRegisterData(0, t.kind, &address, station, &out, t.length);
                const QByteArray want = model_.expected(t.kind, station, a, t.length);
                if (out != want) {
                    wrong(&stats_.shownWrong,
                          "exchange %lld: station %d kind %d at %s shown good as %s, the slave "
                          "holds %s",
                          static_cast<long long>(stats_.exchanges), station, t.kind,
                          qPrintable(t.address), hex(out).constData(), hex(want).constData());
                }
            }
        }
    }

    void checkOneShotValues() {
        for (const OneShot& o : doneThisCall) {
            ++stats_.oneShotValues;
            compare(o.target, o.station, "one-shot read reported done");
        }
        doneThisCall.clear();
    }

    // ------------------------------------------------------------ writes

    // The driver's write list as the host models it: a write is cut into
    // one request per bit for kinds 0 and 3 and pieces of the block maximum
    // for registers; with two or more queued, a request to the same target
    // as one queued behind the head replaces it.
    void queueWrite(bool clean, bool again) {
        if (again && writeTurn_ > 0) --writeTurn_;
        const Target& t = kWrites[writeTurn_ % kWrites.size()];
        const int station = kStations[(writeTurn_ / kWrites.size()) % 3];
        ++writeTurn_;
        const int a = flatAddress(t);
        QByteArray values;
        const auto value16 = [&](int i) {
            return uint16_t(clean ? 0xA000 + station * 16 + i : random_());
        };
        switch (t.kind) {
            case KindCoil:
            case KindHoldingRegBit:
                for (int i = 0; i < t.length; ++i) {
                    const bool v =
                        clean
                            ? !(t.kind == KindCoil
                                    ? model_.coil(station, a + i)
                                    : (model_.holding(station, (a + i) / 16) >> ((a + i) % 16)) & 1)
                            : random_() & 1;
                    values.append(char(v));
                }
                break;
            default:
                for (int i = 0; i < t.length; ++i) {
                    const uint16_t v = value16(i);
                    values.append(char(v & 0xFF)).append(char(v >> 8));
                }
                break;
        }
        const int id = ++writeId_;
        HostWrite w;
        w.station = station;
        w.target = t;
        w.a = a;
        w.values = values;
        std::vector<WriteEntry> pieces;
        if (t.kind == KindCoil || t.kind == KindHoldingRegBit) {
            for (int i = 0; i < t.length; ++i) pieces.push_back({id, station, t.kind, a + i, 1});
        } else {
            const int e =
                t.kind == KindHoldingRegPair ? std::max(2, kMaxPerRequest & ~1) : kMaxPerRequest;
            for (int at = 0; at < t.length; at += e)
                pieces.push_back({id, station, t.kind, a + at, std::min(e, t.length - at)});
        }
        w.piecesLeft = int(pieces.size());
        writes_[id] = w;
        for (const WriteEntry& p : pieces) {
            if (queue_.size() < 2) {
                queue_.push_back(p);
                continue;
            }
            bool replaced = false;
            for (size_t i = 1; i < queue_.size() && !replaced; ++i) {
                WriteEntry& q = queue_[i];
                if (q.station == p.station && q.kind == p.kind && q.address == p.address &&
                    q.length == p.length) {
                    const int older = q.writeId;
                    q = p;
                    replaced = true;
                    ++stats_.writesSuperseded;
                    pieceFailed(older, HostWrite::Discarded);
                }
            }
            if (!replaced) queue_.push_back(p);
        }
        QString name = QStringLiteral("write");
        QString address = t.address;
        const int32_t requester = int32_t(writeTurn_ % 14);
        const int32_t size =
            SetRegisterData(&name, t.kind, &address, station, &values, t.length, requester, id);
        if (size <= 0)
            fail("SetRegisterData queued nothing for kind %d at %s", t.kind, qPrintable(t.address));
        else if (size_t(size) != queue_.size())
            fail("write list of %d entries after write %d, the host's model has %zu", size, id,
                 queue_.size());
        ++stats_.writes;
        if (s_.trace)
            std::fprintf(stderr, "soak: write %d: station %d kind %d at %s: %s (list %d)\n", id,
                         station, t.kind, qPrintable(t.address), hex(values).constData(), size);
    }

    // The write frame the driver sends must be the head of the modelled list.
    void checkWriteHead(const PlcVar& var, const QByteArray& bytes) {
        if (queue_.empty()) {
            fail("write frame %s with no write queued", hex(bytes).constData());
            return;
        }
        const WriteEntry& h = queue_.front();
        const int address = var.rmwStep == -1 ? var.address * 16 + (h.address % 16) : var.address;
        if (var.jobId != h.writeId || var.station != h.station || var.kind != h.kind ||
            address != h.address || (var.rmwStep != -1 && var.length != h.length))
            fail(
                "write frame %s (job %d, kind %d at %d) is not the head of the write list (job "
                "%d, kind %d at %d)",
                hex(bytes).constData(), var.jobId, var.kind, var.address, h.writeId, h.kind,
                h.address);
    }

    void finishWriteEntry(const PlcVar& var, HostWrite::Outcome outcome) {
        if (queue_.empty() || queue_.front().writeId != var.jobId) return;  // checkWriteHead told
        const WriteEntry head = queue_.front();
        queue_.pop_front();
        if (outcome == HostWrite::Ok)
            pieceDone(head.writeId);
        else
            pieceFailed(head.writeId, outcome);
        // What a failed request leaves on the slave is unknown until read again.
        if (outcome != HostWrite::Ok) markGood(head.items(), false);
    }

    // A give-up discards the writes waiting for its station.
    void purgeWrites(int station) {
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->station != station) {
                ++it;
                continue;
            }
            markGood(it->items(), false);
            const int id = it->writeId;
            it = queue_.erase(it);
            pieceFailed(id, HostWrite::Discarded);
        }
    }

    void pieceDone(int id) {
        const auto it = writes_.find(id);
        if (it == writes_.end()) return;
        if (--it->second.piecesLeft == 0) settle(it);
    }

    void pieceFailed(int id, HostWrite::Outcome why) {
        const auto it = writes_.find(id);
        if (it == writes_.end()) return;
        if (it->second.firstFailure == HostWrite::Pending) it->second.firstFailure = why;
        if (--it->second.piecesLeft == 0) settle(it);
    }

    // Whether the slave holds every value of a write.
    bool onSlave(const HostWrite& w) const {
        const QByteArray now = model_.expected(w.target.kind, w.station, w.a, w.target.length);
        return now == w.values;
    }

    // The write's one result, reported once its last request is done.
    void settle(std::map<int, HostWrite>::iterator it) {
        const HostWrite& w = it->second;
        switch (w.firstFailure) {
            case HostWrite::Pending:
                ++stats_.writesOk;
                if (!onSlave(w))
                    wrong(&stats_.writesOkNotOnSlave,
                          "write %d (station %d kind %d at %s) reported ok, the slave holds %s, "
                          "not %s",
                          it->first, w.station, w.target.kind, qPrintable(w.target.address),
                          hex(model_.expected(w.target.kind, w.station, w.a, w.target.length))
                              .constData(),
                          hex(w.values).constData());
                break;
            case HostWrite::Refused:
                ++stats_.writesRefused;
                break;
            case HostWrite::GivenUp:
                ++stats_.writesGivenUp;
                if (onSlave(w)) ++stats_.givenUpButCarriedOut;
                break;
            default:
                ++stats_.writesDiscarded;
                break;
        }
        writes_.erase(it);
    }

    void checkWritesSettled(int phase) {
        if (!queue_.empty() || !writes_.empty())
            fail(
                "phase %d: %zu writes without a result (%zu requests modelled) after the lists "
                "emptied",
                phase, writes_.size(), queue_.size());
    }

    // ------------------------------------------------------------ reads

    void queueOneShot(int32_t origin) {
        const Target& t = kOneShots[oneShotTurn_ % kOneShots.size()];
        const int station = kStations[(oneShotTurn_ / kOneShots.size()) % 3];
        ++oneShotTurn_;
        const bool own = origin == kLocalOrigin;
        PlcVar var;
        var.requesterId = int32_t(oneShotTurn_ % 14);  // 12 and 13 report as 0 in failure codes
        var.jobId = int32_t(own ? oneShotTurn_ : kForeignJobBase + oneShotTurn_);
        var.origin = origin;
        var.kind = t.kind;
        var.addressText = t.address;
        var.station = station;
        var.length = t.length;
        if (AddListOnceReadVar(&var, 0) <= 0) fail("AddListOnceReadVar queued nothing");
        if (own) {
            outstanding[{var.requesterId, var.jobId}] = OneShot{t, station};
            ++stats_.oneShots;
        } else {
            ++stats_.foreign;
        }
    }

    void readScreen() {
        const Target& t = kTags[screenTurn_ % kTags.size()];
        const int station = kStations[(screenTurn_ / kTags.size()) % 3];
        ++screenTurn_;
        QString address = t.address;
        QByteArray out;
        if (GetRegisterData(0, t.kind, &address, station, &out, t.length) != 1)
            fail("GetRegisterData refused kind %d at %s", t.kind, qPrintable(t.address));
    }

    void compare(const Target& t, int station, const char* what) {
        QString address = t.address;
        QByteArray out;
        GetRegisterData(0, t.kind, &address, station, &out, t.length);
        const QByteArray want = model_.expected(t.kind, station, flatAddress(t), t.length);
        if (out != want)
            fail("%s: station %d kind %d at %s holds %s, the simulator %s", what, station, t.kind,
                 qPrintable(t.address), hex(out).constData(), hex(want).constData());
    }

    void compareTags(const char* when) {
        const int before = failures;
        for (int station : kStations)
            for (const Target& t : kTags) compare(t, station, when);
        if (failures == before)
            std::fprintf(stderr, "soak: every tag matches the simulator %s\n", when);
    }

    // ------------------------------------------------------------ reporting

    QString controlFile(const QString& name) const { return s_.control + QLatin1Char('/') + name; }

    QJsonObject readDump(int phase) {
        QFile dump(controlFile(QStringLiteral("sim.%1.json").arg(phase)));
        if (!dump.open(QIODevice::ReadOnly)) {
            fail("no simulator dump of phase %d", phase);
            return QJsonObject();
        }
        return QJsonDocument::fromJson(dump.readAll()).object();
    }

    void readSimulatorCounters(int phase) {
        const QJsonObject counters = readDump(phase).value(QStringLiteral("counters")).toObject();
        for (const char* key :
             {"requests", "dropped", "corrupted", "delayed", "exceptions", "silenced"})
            faults_[key] += qint64(counters.value(QLatin1String(key)).toDouble());
    }

    // The journal's account of the memory must be the simulator's own.
    void checkDump(int phase) {
        const QJsonObject stations = readDump(phase).value(QStringLiteral("stations")).toObject();
        int differences = 0;
        for (int s : kStations) {
            const QJsonObject station = stations.value(QString::number(s)).toObject();
            const QJsonObject coils = station.value(QStringLiteral("coils")).toObject();
            const QJsonObject holding = station.value(QStringLiteral("holding")).toObject();
            for (auto it = coils.begin(); it != coils.end(); ++it)
                if (model_.coil(s, it.key().toInt()) != (it.value().toInt() != 0)) ++differences;
            for (auto it = holding.begin(); it != holding.end(); ++it)
                if (model_.holding(s, it.key().toInt()) != it.value().toInt()) ++differences;
            for (const auto& c : model_.coils())
                if (c.first.first == s && c.second != SlaveModel::patternCoil(s, c.first.second) &&
                    !coils.contains(QString::number(c.first.second)))
                    ++differences;
            for (const auto& h : model_.holdings())
                if (h.first.first == s &&
                    h.second != SlaveModel::patternHolding(s, h.first.second) &&
                    !holding.contains(QString::number(h.first.second)))
                    ++differences;
            if (station.contains(QStringLiteral("discrete")) ||
                station.contains(QStringLiteral("input")))
                ++differences;
        }
        if (differences != 0)
            fail("phase %d: the journal and the simulator's dump differ in %d values", phase,
                 differences);
        journalLines_ += journal_.lines();
    }

    void summary() {
        qint64 injected = 0;
        for (const char* key : {"dropped", "corrupted", "delayed", "exceptions", "silenced"})
            injected += faults_[key];
        const qint64 others = injected - faults_["delayed"];
        const qint64 served = faults_["requests"];
        const auto n = [](qint64 v) { return QString::number(v); };
        const auto rss = [](const Resident& r) {
            if (r.total < 0) return QStringLiteral("not measured");
            return QStringLiteral("%1 MiB (%2 MiB anonymous)")
                .arg(mib(r.total), 0, 'f', 2)
                .arg(mib(r.anonymous), 0, 'f', 2);
        };
        const QStringList parts = {
            QStringLiteral("exchanges ") + n(stats_.exchanges),
            QStringLiteral("faults injected %1 in %2 requests (%3 %) (late: delayed past the "
                           "timeout %4; others %5: dropped %6, corrupted %7, exceptions %8, "
                           "silenced %9)")
                .arg(n(injected), n(served),
                     QString::number(served > 0 ? 100.0 * injected / served : 0.0, 'f', 1),
                     n(faults_["delayed"]), n(others), n(faults_["dropped"]),
                     n(faults_["corrupted"]), n(faults_["exceptions"]), n(faults_["silenced"])),
            QStringLiteral("failed tries %1 (no reply %2, bad length %3, bad reply %4, busy %5)")
                .arg(n(stats_.noReply + stats_.badLength + stats_.badReply + stats_.busy),
                     n(stats_.noReply), n(stats_.badLength), n(stats_.badReply), n(stats_.busy)),
            QStringLiteral("replies garbled %1, cut %2, noise %3, short by their own count %4")
                .arg(n(stats_.garbled), n(stats_.cut), n(stats_.noise), n(stats_.shortByCount)),
            QStringLiteral("guards %1 (late replies discarded in them %2, %3 bytes; stray bytes "
                           "before a request %4)")
                .arg(n(stats_.guards), n(stats_.lateInGuard), n(stats_.lateBytes),
                     n(stats_.strayBefore)),
            QStringLiteral("exception replies failing at once ") + n(stats_.refused),
            QStringLiteral("results 0 ") + n(stats_.retries),
            QStringLiteral("give-ups ") + n(stats_.giveUps),
            QStringLiteral("recoveries ") + n(stats_.recoveries),
            QStringLiteral("requests %1 (fewest in a second %2)")
                .arg(n(stats_.requests), n(stats_.slowestSecond)),
            QStringLiteral("values shown good %1, differing from the slave %2 (not shown good "
                           "%3; one-shot reads checked %4)")
                .arg(n(stats_.shownGood), n(stats_.shownWrong), n(stats_.notShown),
                     n(stats_.oneShotValues)),
            QStringLiteral("writes %1: ok %2 (%3 of them not found on the slave), refused %4, "
                           "given up %5 (%6 of them carried out by the slave), discarded %7 (%8 "
                           "requests replaced by a newer write)")
                .arg(n(stats_.writes), n(stats_.writesOk), n(stats_.writesOkNotOnSlave),
                     n(stats_.writesRefused), n(stats_.writesGivenUp),
                     n(stats_.givenUpButCarriedOut), n(stats_.writesDiscarded),
                     n(stats_.writesSuperseded)),
            QStringLiteral("journal lines %1").arg(n(journalLines_ + journal_.lines())),
            QStringLiteral("one-shot reads %1 (%2 given up)")
                .arg(n(stats_.oneShots), n(stats_.oneShotsFailed)),
            QStringLiteral("foreign reads ") + n(stats_.foreign),
            QStringLiteral("refused replies from another station or function ") +
                n(stats_.misattributed),
            QStringLiteral("RSS after warm-up ") + rss(rssWarm_),
            QStringLiteral("after the faults ") + rss(rssFaultsEnd_),
            QStringLiteral("at end ") + rss(rssEnd_),
        };
        std::printf("soak: %s: %s\n", failures == 0 ? "OK" : "FAILED",
                    qPrintable(parts.join(QStringLiteral(", "))));
        std::fflush(stdout);
    }

    // Under AddressSanitizer the quarantine keeps freed memory resident.
    void checkMemory() {
#if defined(SOAK_ASAN)
        std::fprintf(stderr, "soak: memory growth not checked under AddressSanitizer\n");
#else
        if (rssWarm_.total <= 0 || rssEnd_.total <= 0) {
            fail("no resident memory figures");
            return;
        }
        const double growth = mib(rssEnd_.total - rssWarm_.total);
        if (growth > s_.rssSlackMiB)
            fail("resident memory grew by %.2f MiB (%.2f -> %.2f MiB)", growth, mib(rssWarm_.total),
                 mib(rssEnd_.total));
        const double heap = mib(rssEnd_.anonymous - rssWarm_.anonymous);
        if (heap > s_.anonymousSlackMiB)
            fail("anonymous memory grew by %.2f MiB (%.2f -> %.2f MiB)", heap,
                 mib(rssWarm_.anonymous), mib(rssEnd_.anonymous));
#endif
    }

    Settings s_;
    Line line_;
    ComInfo info_;
    QList<HostVar> tags_;
    SlaveModel model_;
    Journal journal_;
    qint64 journalLines_ = 0;
    std::mt19937 random_;
    Stats stats_;
    std::map<std::string, qint64> faults_;
    int cyclicCount_ = 0;
    bool inRun_ = false;
    QByteArray runBytes_;
    int runTries_ = 0;
    size_t writeTurn_ = 0, oneShotTurn_ = 0, screenTurn_ = 0;
    int writeId_ = 0;
    std::map<int, HostWrite> writes_;
    std::deque<WriteEntry> queue_;
    std::unordered_map<uint32_t, bool> good_;
    int guardMs_[4];  // by station
    int lastStation_ = 0;
    qint64 failedSendUs_ = -1;  // the last try that got no whole reply
    int failedStation_ = 0;
    int lastFailed_ = 0;
    QElapsedTimer phaseClock_;
    qint64 phaseExchanges_ = 0;
    qint64 secondStart_ = 0, secondCount_ = 0;
    Resident rssWarm_, rssFaultsEnd_, rssEnd_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Fault soak of the driver's exchange loop (run by soak.sh)."));
    parser.addHelpOption();
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("Host end of the pty pair."),
                                    QStringLiteral("path"));
    const QCommandLineOption control(
        QStringLiteral("control"),
        QStringLiteral("Directory of the go.N / done.N / sim.N.json / journal.N files."),
        QStringLiteral("dir"));
    const QCommandLineOption phases(QStringLiteral("faulty-phases"),
                                    QStringLiteral("Phases with faults before the clean one."),
                                    QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption exchanges(QStringLiteral("exchanges"),
                                       QStringLiteral("Exchanges over all faulty phases."),
                                       QStringLiteral("n"), QStringLiteral("30000"));
    const QCommandLineOption timeout(QStringLiteral("timeout-ms"),
                                     QStringLiteral("Response timeout while faults run."),
                                     QStringLiteral("ms"), QStringLiteral("20"));
    const QCommandLineOption guard(
        QStringLiteral("guard-ms"),
        QStringLiteral("Least time the line is kept after a failed try; a station's late "
                       "replies raise it for the station."),
        QStringLiteral("ms"), QStringLiteral("20"));
    const QCommandLineOption guardCeiling(QStringLiteral("guard-ceiling-ms"),
                                          QStringLiteral("Longest guard time."),
                                          QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption retry(QStringLiteral("retry-limit"),
                                   QStringLiteral("ComInfo retry limit."), QStringLiteral("n"),
                                   QStringLiteral("2"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the written values."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    parser.addOptions(
        {device, control, phases, exchanges, timeout, guard, guardCeiling, retry, seed});
    parser.process(app);

    Settings s;
    s.device = parser.value(device);
    s.control = parser.value(control);
    s.faultyPhases = std::max(1, parser.value(phases).toInt());
    s.exchanges = std::max(s.faultyPhases, parser.value(exchanges).toInt());
    s.timeoutMs = std::max(1, parser.value(timeout).toInt());
    s.guardMs = std::max(0, parser.value(guard).toInt());
    s.guardCeilingMs = std::max(s.guardMs, parser.value(guardCeiling).toInt());
    s.retryLimit = std::max(0, parser.value(retry).toInt());
    s.seed = parser.value(seed).toUInt();
    s.trace = qEnvironmentVariableIsSet("RTUMASTER_SOAK_TRACE");
    countWrong = qEnvironmentVariableIsSet("RTUMASTER_SOAK_COUNT_WRONG");
    s.warmup = std::min(s.warmup, s.exchanges / (2 * s.faultyPhases));
    if (s.device.isEmpty() || s.control.isEmpty()) {
        std::fputs("soak: --device and --control are required\n", stderr);
        return 2;
    }
    Soak soak(s);
    const int code = soak.run();
    if (failures > 25) std::fprintf(stderr, "soak: %d failures in all\n", failures);
    return code;
}
