// Fault soak: the host's exchange loop against rtusim on a pty while the
// simulator drops, corrupts and delays replies and falls silent.
//
// The run has phases; soak.sh starts one rtusim per phase. Before phase i the
// program waits for <control>/go.i, after it writes <control>/done.i and stops
// using the line. The last phase runs against a simulator without faults.
//
// Every exchange is checked against the retry rules: with retry limit R a
// failing frame yields R results 0 and then the give-up code of what the last
// try received; an accepted reply yields 1 (100 foreign). An exception reply
// fails the request at once with the wrong-length code and discards nothing
// else, except busy (6) and acknowledge (5), which are tried again like a lost
// reply, and whose give-up discards nothing either. One-shot reads must
// each be reported exactly once, the loop must keep finishing requests, the
// resident memory must stay flat, and after the faults one clean scan must
// bring every tag back to the simulator's memory.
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
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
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

// ---------------------------------------------------------------- the line

class Line {
public:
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

    // Whatever is still on its way from an earlier exchange is not a reply.
    void flushInput() { tcflush(fd_, TCIFLUSH); }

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
        return true;
    }

    // Up to `expected` bytes (any with -1): the reply ends with that count, with
    // a short silence after its first byte, or with the response timeout.
    QByteArray receive(int expected, int timeoutMs, int silenceMs) {
        QByteArray reply;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const qint64 left = timeoutMs - clock.elapsed();
            const int wait = reply.isEmpty() ? int(left) : silenceMs;
            if (wait <= 0) break;
            pollfd in{fd_, POLLIN, 0};
            const int ready = ::poll(&in, 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char chunk[512];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) reply.append(chunk, int(n));
            if (expected > 0 && reply.size() >= expected) break;
            // A line that keeps talking still ends the exchange in bounded time.
            if (clock.elapsed() > 2 * timeoutMs) break;
        }
        return reply;
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- slave memory

// The simulator's memory: rtusim's fill pattern, plus the writes this program
// made against a simulator without faults.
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
    void setCoil(int s, int b, bool v) { coils_[{s, b}] = v; }
    void setHolding(int s, int r, uint16_t v) { holdings_[{s, r}] = v; }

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
std::map<Pair, int> outstanding;              // queued own one-shot reads not yet reported
std::map<Pair, int>* lastReported = nullptr;  // statuses, while the clean phase collects them
std::vector<std::pair<Pair, int>> reportsThisCall;

void RTUMASTER_CALL onCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                 int32_t status) {
    const Pair pair(requesterId, jobId);
    reportsThisCall.emplace_back(pair, status);
    if (context != kLocalOrigin * 100) fail("callback context %d", context);
    if (status != 1 && status != 2)
        fail("one-shot (%d, %d) reported status %d", requesterId, jobId, status);
    if (jobId >= kForeignJobBase) fail("foreign one-shot (%d, %d) reported", requesterId, jobId);
    if (outstanding.erase(pair) == 0)
        fail("one-shot (%d, %d) reported again or never queued (status %d)", requesterId, jobId,
             status);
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
    int silenceMs = 3;
    int watchdogMs = 5000;
    int warmup = 3000;
    double rssSlackMiB = 1.0;         // all resident pages
    double anonymousSlackMiB = 0.25;  // heap and stacks: a leak shows here first
    uint32_t seed = 1;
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
    qint64 writes = 0, oneShots = 0, oneShotsFailed = 0, foreign = 0;
    qint64 slowestSecond = -1;  // fewest requests finished in a whole second
};

class Soak {
public:
    explicit Soak(const Settings& s) : s_(s), random_(s.seed) {}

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
        info_.maxPerRequest = 8;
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
        if (phase > 0) readSimulatorCounters(phase - 1);
        // A new simulator answers what an old one left unread; let it pass.
        QThread::msleep(60);
        line_.flushInput();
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
                     "anonymous)\n",
                     phase, static_cast<long long>(n), seconds, seconds > 0 ? n / seconds : 0.0,
                     mib(now.total), mib(now.anonymous));
        QFile done(controlFile(QStringLiteral("done.%1").arg(phase)));
        if (!done.open(QIODevice::WriteOnly)) fail("cannot write %s", qPrintable(done.fileName()));
    }

    void faultyPhase(int phase, int exchanges) {
        const qint64 stopAt = stats_.exchanges + exchanges;
        while (stats_.exchanges < stopAt && failures == 0) {
            if (phase == 0 && stats_.exchanges == s_.warmup) rssWarm_ = resident();
            const qint64 k = stats_.exchanges;
            if (k % 23 == 0) queueWrite(false);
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
        rssFaultsEnd_ = resident();
    }

    void cleanPhase() {
        // One full turn of the cyclic list, every request answered at once.
        finishCyclic(cyclicCount_ + 1, true);
        if (info_.scanComplete != 1) fail("scanComplete %d after a clean scan", info_.scanComplete);
        compareTags("after the faults");

        // Writes and one-shot reads against a healthy line are all carried out.
        for (size_t i = 0; i < kWrites.size() * 3; ++i) queueWrite(true);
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
        if (inRun_ && bytes != runBytes_)
            fail("a retry sent %s instead of %s", hex(bytes).constData(),
                 hex(runBytes_).constData());
        if (!inRun_) {
            runBytes_ = bytes;
            runTries_ = 0;
        }
        ++runTries_;
        if (runTries_ > s_.retryLimit + 1) fail("try %d of %s", runTries_, hex(bytes).constData());

        line_.flushInput();
        if (!line_.send(bytes)) fail("cannot write the line");
        QByteArray reply = line_.receive(replyLength, timeoutMs, s_.silenceMs);
        const int n = reply.size();
        Expect expect;
        const int exception = exceptionCode(reply, bytes);
        if (n == 0 && replyLength != 0)
            expect = NoReply;
        else if (exception >= 0)
            expect = exception == 5 || exception == 6 ? Busy : Refused;
        else if (replyLength == n || replyLength == -1) {
            // A read reply must also come from the station asked and answer
            // the function sent, a write's reply must echo the request (a late
            // reply to an earlier request may not).
            const bool matches = var.direction != 0
                                     ? reply.left(6) == bytes.left(6)
                                     : reply.at(0) == bytes.at(0) && reply.at(1) == bytes.at(1);
            if (crcOk(reply) && !matches) ++stats_.misattributed;
            expect = crcOk(reply) && matches ? Accept : BadReply;
        } else
            expect = BadLength;

        reportsThisCall.clear();
        const int32_t result = DataCom(&reply, n)->result;
        ++stats_.exchanges;
        const bool own = var.origin == kLocalOrigin;
        const bool cyclic = var.jobId == -1;
        const bool oneShot = var.direction == 0 && var.rmwStep != -1 && !cyclic;

        if (clean && (expect != Accept || runTries_ > 1))
            fail("clean line: %s got %s (%d bytes, %d expected)", hex(bytes).constData(),
                 hex(reply).constData(), n, replyLength);

        bool finished = false;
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
            }
        }
        if (!finished) return Finish::None;
        ++stats_.requests;
        markFinish();
        return cyclic ? Finish::Cyclic : Finish::Other;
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

    // ------------------------------------------------------------ what the screens do

    void queueWrite(bool clean) {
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
                    if (!clean) continue;
                    if (t.kind == KindCoil) {
                        model_.setCoil(station, a + i, v);
                    } else {
                        const int reg = (a + i) / 16, mask = 1 << ((a + i) % 16);
                        const uint16_t old = model_.holding(station, reg);
                        model_.setHolding(station, reg, uint16_t(v ? old | mask : old & ~mask));
                    }
                }
                break;
            default:
                for (int i = 0; i < t.length; ++i) {
                    const uint16_t v = value16(i);
                    values.append(char(v & 0xFF)).append(char(v >> 8));
                }
                if (clean) {
                    for (int i = 0; i < t.length; ++i) {
                        // A pair's low half comes first in the values and goes to its second
                        // register.
                        const int reg = t.kind == KindHoldingRegPair ? a + (i ^ 1) : a + i;
                        model_.setHolding(station, reg, value16(i));
                    }
                }
                break;
        }
        QString name = QStringLiteral("write");
        QString address = t.address;
        const int32_t requester = int32_t(writeTurn_ % 14);
        if (SetRegisterData(&name, t.kind, &address, station, &values, t.length, requester,
                            int32_t(writeTurn_)) <= 0)
            fail("SetRegisterData queued nothing for kind %d at %s", t.kind, qPrintable(t.address));
        ++stats_.writes;
    }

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
            outstanding[{var.requesterId, var.jobId}] = 1;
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

    void readSimulatorCounters(int phase) {
        QFile dump(controlFile(QStringLiteral("sim.%1.json").arg(phase)));
        if (!dump.open(QIODevice::ReadOnly)) {
            fail("no simulator dump of phase %d", phase);
            return;
        }
        const QJsonObject counters = QJsonDocument::fromJson(dump.readAll())
                                         .object()
                                         .value(QStringLiteral("counters"))
                                         .toObject();
        for (const char* key : {"dropped", "corrupted", "delayed", "exceptions", "silenced"})
            faults_[key] += qint64(counters.value(QLatin1String(key)).toDouble());
    }

    void summary() {
        qint64 injected = 0;
        for (const auto& f : faults_) injected += f.second;
        const auto n = [](qint64 v) { return QString::number(v); };
        const auto rss = [](const Resident& r) {
            if (r.total < 0) return QStringLiteral("not measured");
            return QStringLiteral("%1 MiB (%2 MiB anonymous)")
                .arg(mib(r.total), 0, 'f', 2)
                .arg(mib(r.anonymous), 0, 'f', 2);
        };
        const QStringList parts = {
            QStringLiteral("exchanges ") + n(stats_.exchanges),
            QStringLiteral("faults injected %1 (dropped %2, corrupted %3, delayed %4, exceptions "
                           "%5, silenced %6)")
                .arg(n(injected), n(faults_["dropped"]), n(faults_["corrupted"]),
                     n(faults_["delayed"]), n(faults_["exceptions"]), n(faults_["silenced"])),
            QStringLiteral("failed tries %1 (no reply %2, bad length %3, bad reply %4, busy %5)")
                .arg(n(stats_.noReply + stats_.badLength + stats_.badReply + stats_.busy),
                     n(stats_.noReply), n(stats_.badLength), n(stats_.badReply), n(stats_.busy)),
            QStringLiteral("exception replies failing at once ") + n(stats_.refused),
            QStringLiteral("results 0 ") + n(stats_.retries),
            QStringLiteral("give-ups ") + n(stats_.giveUps),
            QStringLiteral("recoveries ") + n(stats_.recoveries),
            QStringLiteral("requests %1 (fewest in a second %2)")
                .arg(n(stats_.requests), n(stats_.slowestSecond)),
            QStringLiteral("writes ") + n(stats_.writes),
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
    std::mt19937 random_;
    Stats stats_;
    std::map<std::string, qint64> faults_;
    int cyclicCount_ = 0;
    bool inRun_ = false;
    QByteArray runBytes_;
    int runTries_ = 0;
    size_t writeTurn_ = 0, oneShotTurn_ = 0, screenTurn_ = 0;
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
        QStringLiteral("Directory of the go.N / done.N / sim.N.json files."),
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
    const QCommandLineOption retry(QStringLiteral("retry-limit"),
                                   QStringLiteral("ComInfo retry limit."), QStringLiteral("n"),
                                   QStringLiteral("2"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the written values."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    parser.addOptions({device, control, phases, exchanges, timeout, retry, seed});
    parser.process(app);

    Settings s;
    s.device = parser.value(device);
    s.control = parser.value(control);
    s.faultyPhases = std::max(1, parser.value(phases).toInt());
    s.exchanges = std::max(s.faultyPhases, parser.value(exchanges).toInt());
    s.timeoutMs = std::max(1, parser.value(timeout).toInt());
    s.retryLimit = std::max(0, parser.value(retry).toInt());
    s.seed = parser.value(seed).toUInt();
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
