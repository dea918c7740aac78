/*
 * Answers Modbus requests on a serial device, a pty pair or, through openTcp() and runTcp(), a
 * socket; open() has to succeed before run(). In run() the bytes go from readLine() into buffer_,
 * frameLengthAtStart() or a silence cuts a request out of them, and handleFrame() decides whether
 * it is answered. serve() then gets the reply, mostly from libmodbus by way of ReplyBuilder's
 * pipe, and answer() applies delays and faults before sendPaced() writes it. Waits go through
 * waitUntil(), which also serves signals and so sets stop_. inputStart_, requestStart_ and
 * replyEnd_ carry the timing from reading to pacing and the gap check.
 */
#include "slave.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "encapsulated.h"
#include "frames.h"

namespace rtusim {
namespace {

// Larger than any request; a longer run without silence is noise.
constexpr int maxBufferedBytes = 4096;

// A timed wait here wakes up to some tens of microseconds late (more under
// load); the last stretch before a paced byte is spun instead.
constexpr auto spinMargin = std::chrono::microseconds(60);

timespec toTimespec(Clock::duration duration) {
    using namespace std::chrono;
    // A deadline that has passed gives a negative duration, which ppoll refuses with EINVAL;
    // waitUntil() would take that for a failed wait. Zero makes it look once and return.
    if (duration < Clock::duration::zero()) duration = Clock::duration::zero();
    const auto secs = duration_cast<seconds>(duration);
    // 1.5 s becomes 1 second and 500000000 nanoseconds.
    return timespec{time_t(secs.count()),
                    long(duration_cast<nanoseconds>(duration - secs).count())};
}

Clock::duration fromSeconds(double seconds) {
    // The cast cuts off fractions of a clock tick. One 8N1 character at 19200 baud is 10 / 19200
    // s, about 521 us.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The same set is blocked and handed to signalfd. A signal in the descriptor's set but not blocked
// would still take its default action and end the program.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

ReplyBuilder::ReplyBuilder() {
    // O_NONBLOCK is what ends the loop in collect(): the write end stays open, so a blocking read
    // of the empty pipe would wait forever.
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    // Never connected: only its framing is used, writing into the pipe.
    context_ = modbus_new_rtu("rtusim-replies", 19200, 'N', 8, 1);
    if (!context_) throw std::runtime_error("libmodbus context");
    modbus_set_socket(context_, pipe_[1]);
    // libmodbus waits this long before refusing a bad quantity; a slave answers at once.
    modbus_set_response_timeout(context_, 0, 1);
}

ReplyBuilder::~ReplyBuilder() {
    // modbus_free releases the context but does not close the descriptor it was given, so both
    // pipe ends are closed here.
    modbus_free(context_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

QByteArray ReplyBuilder::reply(const QByteArray& request, modbus_mapping_t* memory) {
    modbus_reply(context_, reinterpret_cast<const uint8_t*>(request.constData()), request.size(),
                 memory);
    // The reply is whatever libmodbus wrote into the pipe. If it wrote nothing the array is empty,
    // which answer() takes as nothing to send.
    return collect();
}

QByteArray ReplyBuilder::exception(const QByteArray& request, int code) {
    modbus_reply_exception(context_, reinterpret_cast<const uint8_t*>(request.constData()),
                           unsigned(code));
    // Five bytes come back: station, function with the top bit set, code and CRC. Code 2 for
    // function 3 gives 83 02 after the station.
    return collect();
}

// Writing and reading the pipe happen in one thread. That works because an RTU frame has at most
// 256 bytes and fits the pipe, so libmodbus finishes writing before this reads.
QByteArray ReplyBuilder::collect() {
    QByteArray bytes;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) bytes.append(chunk, int(n));
    return bytes;
}

Slave::Slave(const Options& options, StationSet& stations)
    : options_(options), stations_(stations), faults_(options.faults) {
    // Signals arrive through a descriptor, so a wait on the line sees them at once.
    const sigset_t set = handledSignals();
    // Blocked before the descriptor exists, so a signal that arrives in between stays pending and
    // is read later instead of killing the program.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) throw std::runtime_error(std::strerror(errno));
}

Slave::~Slave() {
    if (line_) {
        // lineFd_ belongs to line_ when there is one and is closed by modbus_close. The check
        // further down closes lineFd_ itself just for a pty, so no descriptor is closed twice.
        modbus_close(line_);
        modbus_free(line_);
    }
    // Another program may have pointed the link elsewhere since; it is removed only while it still
    // leads to our terminal end.
    if (linked_ && QFileInfo(options_.ptyLink).symLinkTarget() == deviceName_)
        QFile::remove(options_.ptyLink);
    if (ptyTerminalFd_ >= 0) ::close(ptyTerminalFd_);
    if (lineFd_ >= 0 && !line_) ::close(lineFd_);
    for (const TcpClient& c : clients_) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (tcpContext_) modbus_free(tcpContext_);
    ::close(signalFd_);
}

// The journal is opened last in each mode. If that fails the line stays open and the destructor
// closes it.
bool Slave::open(QString* error) {
    if (options_.tcp())
        return openTcp(error) &&
               (options_.journalFile.isEmpty() || journal_.open(options_.journalFile, error));
    // Paced bytes leave on time to the microsecond, not up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (!options_.ptyLink.isEmpty())
        return openPty(error) &&
               (options_.journalFile.isEmpty() || journal_.open(options_.journalFile, error));
    deviceName_ = options_.device;
    const QByteArray device = options_.device.toLocal8Bit();
    line_ = modbus_new_rtu(device.constData(), options_.baud, options_.parity, options_.dataBits,
                           options_.stopBits);
    // errno is turned into text before modbus_free can change it.
    if (!line_ || modbus_connect(line_) != 0) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(options_.device, QString::fromLocal8Bit(modbus_strerror(errno)));
        if (line_) modbus_free(line_);
        // Cleared so that the destructor does not close and free the context a second time.
        line_ = nullptr;
        return false;
    }
    lineFd_ = modbus_get_socket(line_);
    outFd_ = lineFd_;
    // readLine() reads until nothing is waiting and writeLine() polls when the output is full;
    // both need a descriptor that does not block.
    fcntl(lineFd_, F_SETFL, fcntl(lineFd_, F_GETFL) | O_NONBLOCK);
    return options_.journalFile.isEmpty() || journal_.open(options_.journalFile, error);
}

bool Slave::openPty(QString* error) {
    // errno is read in here, so this has to be called straight after the call that failed.
    // Descriptors opened so far stay in their members for the destructor to close.
    const auto failed = [&](const QString& what) {
        *error = QStringLiteral("--pty %1: %2: %3")
                     .arg(options_.ptyLink, what, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    lineFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (lineFd_ < 0) return failed(QStringLiteral("cannot open a pseudo-terminal"));
    // Has to come before the terminal end is opened: Linux refuses to open it while the pair is
    // locked.
    if (grantpt(lineFd_) != 0 || unlockpt(lineFd_) != 0)
        return failed(QStringLiteral("cannot unlock the pseudo-terminal"));
    const char* name = ptsname(lineFd_);
    if (!name) return failed(QStringLiteral("no name for the pseudo-terminal"));
    deviceName_ = QString::fromLocal8Bit(name);
    // O_NOCTTY keeps the pty from becoming rtusim's controlling terminal.
    ptyTerminalFd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (ptyTerminalFd_ < 0) return failed(QStringLiteral("cannot open %1").arg(deviceName_));
    // Raw, as a serial line carries bytes; the master program sets it up again.
    termios tio;
    if (tcgetattr(ptyTerminalFd_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(ptyTerminalFd_, TCSANOW, &tio);
    }
    const QByteArray link = QFile::encodeName(options_.ptyLink);
    struct stat st;
    // lstat looks at the link itself, so a dangling one left by an earlier run is found and
    // replaced too; symlink() fails if the name exists in any form.
    if (lstat(link.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            // lstat succeeded, so errno says nothing useful here; EEXIST supplies the reason that
            // failed() prints. A file or directory of that name is left alone.
            errno = EEXIST;
            return failed(QStringLiteral("exists and is no link"));
        }
        if (::unlink(link.constData()) != 0) return failed(QStringLiteral("cannot replace it"));
    }
    if (::symlink(name, link.constData()) != 0) return failed(QStringLiteral("cannot link it"));
    linked_ = true;
    outFd_ = lineFd_;
    return true;
}

int Slave::run() {
    if (options_.tcp()) return runTcp();
    using std::chrono::milliseconds;
    const Clock::time_point start = Clock::now();
    const auto frameTimeout = milliseconds(options_.frameTimeoutMs);
    const auto livePeriod = milliseconds(options_.liveMs);
    // Due at once, so the live values are set on the first pass, before the first request is read.
    Clock::time_point nextLive = start;
    uint32_t tick = 0;

    while (!stop_ && !lineLost_) {
        const Clock::time_point now = Clock::now();
        if (options_.live && now >= nextLive) {
            const auto uptime = std::chrono::duration_cast<milliseconds>(now - start);
            stations_.liveTick(tick++, uint32_t(uptime.count()));
            // Counted from the planned time, not from now, so late wake-ups do not add up: with
            // 500 ms, a tick served at 503 is followed by one at 1000.
            nextLive += livePeriod;
            if (nextLive <= now) nextLive = now + livePeriod;  // fell behind: skip, do not burst
        }
        if (!buffer_.isEmpty() && now >= lastInput_ + frameTimeout) dropAtSilence();

        // An hour is just an upper bound for an idle line; when it runs out the loop goes round
        // and waits again.
        Clock::time_point deadline = now + std::chrono::hours(1);
        if (options_.live) deadline = std::min(deadline, nextLive);
        if (!buffer_.isEmpty()) deadline = std::min(deadline, lastInput_ + frameTimeout);
        // Timeout, stop and a lost line all go back to the top, where the live tick, the silence
        // check and the loop condition deal with them.
        if (!waitUntil(deadline, true) || !readLine()) continue;

        int length;
        // One read may bring several requests; they are served in order. An unfinished one stays
        // in buffer_ for the next pass.
        while (!stop_ && (length = frameLengthAtStart()) > 0) {
            const QByteArray frame = buffer_.left(length);
            buffer_.remove(0, length);
            handleFrame(frame);
        }
        if (buffer_.size() > maxBufferedBytes) dropAtSilence();
    }
    return lineLost_ ? 1 : 0;
}

int Slave::frameLengthAtStart() const {
    if (options_.encapsulated) return encapsulated::completeFrameLength(buffer_);
    const int length = rtuRequestLength(buffer_);
    // A request with a bad CRC counts as unfinished. It and what follows it stay in the buffer
    // until dropAtSilence() clears them, since the start of the next frame is known just from a
    // silence.
    return length > 0 && hasGoodCrc(buffer_, length) ? length : 0;
}

void Slave::dropAtSilence() {
    // A request whose length its function code does not tell ends with the silence.
    if (!options_.encapsulated && rtuRequestLength(buffer_) < 0 &&
        hasGoodCrc(buffer_, buffer_.size())) {
        // handleFrame() takes a reference, so it gets a copy that clearing buffer_ does not empty.
        const QByteArray frame = buffer_;
        buffer_.clear();
        handleFrame(frame);
        return;
    }
    ++counters_.badFrames;
    log(QStringLiteral("dropped %1 bytes: %2")
            .arg(buffer_.size())
            .arg(QString::fromLatin1(buffer_.toHex(' '))));
    buffer_.clear();
}

// Checks run from the line inwards: frame gap, broadcast, unknown station, silence, exceptions,
// then the chosen requests. Each early return means no reply, and a write in such a request is not
// carried out, apart from broadcasts, which go through serve() first.
void Slave::handleFrame(const QByteArray& frame) {
    log(QStringLiteral("rx %1").arg(QString::fromLatin1(frame.toHex(' '))));
    requestStart_ = inputStart_;
    requestBytes_ = frame.size();
    inputStart_ = Clock::now();  // for a next request already in the buffer
    // replied_ guards replyEnd_, which holds no time before the first reply. At 19200 baud 8N1 the
    // gap is 3.5 * 10 / 19200 s, about 1.82 ms, so a request starting 1 ms after the reply is
    // ignored. replyEnd_ stays as it was, and the next request is measured from the same reply.
    if (options_.strictGap && replied_ &&
        requestStart_ - replyEnd_ < fromSeconds(options_.frameGapSeconds())) {
        ++early_;
        log(QStringLiteral("not answered: started %1 us after the reply before (--strict-gap)")
                .arg(
                    std::chrono::duration_cast<std::chrono::microseconds>(requestStart_ - replyEnd_)
                        .count()));
        return;
    }
    const int station = uint8_t(frame.at(options_.encapsulated ? 4 : 0));
    const Clock::time_point now = Clock::now();

    if (station == MODBUS_BROADCAST_ADDRESS) {
        // serve() runs once for each station that takes part, on that station's own memory, and
        // its result is thrown away. served_ does not count broadcasts.
        ++counters_.broadcasts;
        if (faults_.isSilent(now, served_)) return;
        // Carried out without a reply, except by stations that refuse everything.
        for (int id : stations_.ids())
            if (stations_.exceptionCode(id) == 0) serve(frame, stations_.memory(id), 0);
        return;
    }
    modbus_mapping_t* memory = stations_.memory(station);
    // On a shared line this is a request for some other slave, so it is left without any answer,
    // not refused with an exception.
    if (!memory) {
        ++counters_.ignored;
        return;
    }
    ++counters_.requests;
    if (faults_.isSilent(now, served_)) {
        ++counters_.silenced;
        log(QStringLiteral("silent"));
        return;
    }
    // Counts requests that got past the silence check, while counters_.requests counts the
    // silenced ones too. isSilent() is given this number.
    ++served_;

    int exceptionCode = stations_.exceptionCode(station);
    // The injector is asked just when the station has no code of its own; a station's fixed
    // exception wins.
    if (exceptionCode == 0 && faults_.injectException())
        exceptionCode = faults_.settings().exceptionCode;
    if (exceptionCode != 0) ++counters_.exceptions;
    // The chosen requests of the line tests: plain RTU only.
    const bool plain = !options_.encapsulated;
    // Comes before serve(), so an unanswered write does not change the memory. Late and shortened
    // replies are handled after it, when the write is already done.
    if (plain && touchesRange(options_.unanswered, frame)) {
        ++counters_.silenced;
        log(QStringLiteral("not answered (--unanswered)"));
        return;
    }
    QByteArray reply = serve(frame, memory, exceptionCode);
    if (plain && touchesRange(options_.shortReads, frame)) reply = shortened(reply);
    int lateMs = 0;
    if (plain && touchesRange(options_.late, frame)) lateMs = options_.lateMs;
    QByteArray after;
    // The counter is last in the condition, so it advances for matching requests alone: the first,
    // third and fifth of them get the stray bytes.
    if (plain && touchesRange(options_.trailing, frame) && trailingSeen_++ % 2 == 0)
        after = QByteArray("\x55\xAA\x55", 3);
    answer(reply, lateMs, after);
}

// A read reply without its last register (or byte of bits), still well formed.
QByteArray Slave::shortened(const QByteArray& reply) {
    // The smallest reply with a register in it has 7 bytes: station, function, byte count, two of
    // data, two of CRC.
    if (reply.size() < 7) return reply;
    const int function = uint8_t(reply.at(1));
    // Exception replies have the top bit of the function set, 0x83 for function 3, and so pass
    // through unchanged.
    if (function < 1 || function > 4) return reply;
    const int drop = function <= 2 ? 1 : 2;
    const int count = uint8_t(reply.at(2));
    // Nothing would be left: a read of one register has count 2 and drop 2 and is returned whole.
    if (count <= drop) return reply;
    // Two registers: count 4, drop 2, so 3 + 4 - 2 = 5 bytes are kept, the count becomes 2 and a
    // new CRC makes 7 bytes instead of 9. The CRC is added after the count is changed because it
    // covers it.
    QByteArray out = reply.left(3 + count - drop);
    out[2] = char(count - drop);
    appendCrc(out);
    log(QStringLiteral("reply shortened by %1 byte(s) (--short-reply)").arg(drop));
    return out;
}

// The code passed in wins over a refusal from unpacking the encapsulated frame, and the unmapped
// ranges are looked at only if neither refuses. The memory is touched just when no refusal is
// left.
QByteArray Slave::serve(const QByteArray& frame, modbus_mapping_t* memory, int exceptionCode) {
    QByteArray request = frame;
    int refusal = 0;
    if (options_.encapsulated) {
        const encapsulated::PlainRequest plain =
            encapsulated::toPlainRequest(encapsulated::parseFrame(frame), *memory);
        request = plain.frame;
        refusal = plain.exceptionCode;
        log(QStringLiteral("as %1").arg(QString::fromLatin1(request.toHex(' '))));
    }
    // An injected exception leaves the memory untouched.
    if (exceptionCode != 0) refusal = exceptionCode;
    // Counted here because handleFrame() counts the station's and injected codes before it calls
    // this.
    if (refusal == 0 && (refusal = unmappedRefusal(options_.unmapped, request)) != 0)
        ++counters_.exceptions;
    if (refusal != 0) return replies_.exception(request, refusal);
    if (!options_.encapsulated && isDeviceRequest(request))
        return deviceReply(request, options_.identity);
    const QByteArray reply = replies_.reply(request, memory);
    // Refused requests and device requests have returned before this point. For an encapsulated
    // frame the plain request made from it is recorded.
    journal_.record(request, reply);
    return reply;
}

// The order matters: stray bytes are added first, so corruption can hit them too, and the Modbus
// TCP form is made last, so the faults work on the RTU reply. A reply dropped here has already had
// its effect on the memory.
void Slave::answer(QByteArray reply, int lateMs, const QByteArray& after) {
    if (reply.isEmpty()) return;
    if (lateMs > 0) {
        ++counters_.delayed;
        log(QStringLiteral("reply %1 ms late (--late)").arg(lateMs));
        // The line is not watched, so input that arrives meanwhile waits in the system until
        // readLine(). False means the program is stopping.
        if (!waitUntil(Clock::now() + std::chrono::milliseconds(lateMs), false)) return;
    }
    if (!after.isEmpty()) {
        log(QStringLiteral("3 stray bytes right after the reply (--trailing)"));
        reply += after;
    }
    if (faults_.dropReply()) {
        ++counters_.dropped;
        log(QStringLiteral("reply dropped"));
        return;
    }
    if (faults_.corruptReply(reply)) {
        ++counters_.corrupted;
        log(QStringLiteral("reply corrupted"));
    }
    if (faults_.delayReply()) {
        ++counters_.delayed;
        log(QStringLiteral("reply delayed %1 ms").arg(faults_.settings().delayMs));
        if (!waitUntil(Clock::now() + std::chrono::milliseconds(faults_.settings().delayMs), false))
            return;
    }
    if (options_.tcp()) reply = toTcpReply(reply);
    log(QStringLiteral("tx %1").arg(QString::fromLatin1(reply.toHex(' '))));
    if (sendPaced(reply)) ++counters_.replies;
}

bool Slave::sendPaced(const QByteArray& reply) {
    const Clock::duration character = fromSeconds(options_.characterSeconds());
    // The pieces of the reply and the pause after each but the last.
    QList<int> ends;
    Clock::duration pause = Clock::duration::zero();
    if (!options_.burstSizes.isEmpty()) {
        int at = 0;
        for (int k = 0; at < reply.size(); ++k) {
            // Sizes 8 and 4 cut a reply of 21 bytes at 8, 12, 16, 20 and 21. The last size has to
            // be above 0, or the loop would not reach the end.
            at = std::min<int>(reply.size(), at + options_.burstSizes.at(std::min<int>(
                                                      k, options_.burstSizes.size() - 1)));
            ends.append(at);
        }
        pause = std::chrono::milliseconds(options_.burstPauseMs);
    } else if (options_.gapUs > 0 && reply.size() > 1) {
        // Two halves, the first the shorter: 7 bytes go out as 3 and 4.
        ends << reply.size() / 2 << reply.size();
        pause = std::chrono::microseconds(options_.gapUs);
    } else {
        ends << reply.size();
    }

    // With pacing each byte goes out when its last bit would have left a real
    // line, after the 3.5 character silence that ends the request; and the
    // request itself is taken to have arrived as slowly as a real line
    // carries it (a pty delivers it at once), so that a scan costs its wire
    // time. The schedule counts from the request's end: time spent building
    // the reply or a late wake-up is not added on top of the silence.
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now;
    // The character time is multiplied by 7 before halving, as 7 / 2 alone would be 3. For 8
    // request bytes at 19200 baud 8N1 the reply starts 11.5 characters, about 6 ms, after the
    // request began, or now if that has passed.
    if (options_.pace)
        due = std::max(now, requestStart_ + character * requestBytes_ + character * 7 / 2);
    int i = 0;
    for (int k = 0; k < ends.size(); ++k) {
        const int pieceEnd = ends.at(k);
        while (i < pieceEnd) {
            const int end = options_.pace ? i + 1 : pieceEnd;
            // Moved on before the write, because a byte is handed over when its last bit would
            // have left. Without pacing a whole piece goes in one step.
            if (options_.pace) due += character * (end - i);
            const bool waited = options_.pace ? waitPunctually(due) : waitUntil(due, false);
            if (!waited || !writeLine(reply.constData() + i, end - i)) return false;
            i = end;
        }
        // With pacing the pause extends the schedule. Without it due has not moved during the
        // writes, so the pause is counted from the end of the piece just written.
        if (k + 1 < ends.size()) due = (options_.pace ? due : std::max(due, Clock::now())) + pause;
    }
    // The strict gap is measured from here. A reply that was cut short leaves the time of the one
    // before.
    replyEnd_ = Clock::now();
    replied_ = true;
    return true;
}

bool Slave::readLine() {
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(lineFd_, chunk, sizeof chunk);
        if (n > 0) {
            // Set just for the first bytes of an empty buffer, so a request that arrives in
            // several reads keeps the time of its first byte. lastInput_ moves with each read and
            // restarts the silence.
            if (buffer_.isEmpty()) inputStart_ = Clock::now();
            buffer_.append(chunk, int(n));
            lastInput_ = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A raw tty reads 0 bytes when nothing is waiting; a hangup shows in poll.
        if ((n == 0 && !lineHungUp_) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return true;
        // lineHungUp_ comes from the waitUntil() just before; it tells a hangup from a tty that
        // has nothing to read.
        std::fprintf(stderr, "rtusim: lost %s: %s\n", qPrintable(deviceName_),
                     n == 0 ? "hung up" : std::strerror(errno));
        lineLost_ = true;
        return false;
    }
}

bool Slave::writeLine(const char* bytes, int count) {
    while (count > 0) {
        // A client that went away must not end the program with SIGPIPE.
        const ssize_t n = options_.tcp() ? ::send(outFd_, bytes, size_t(count), MSG_NOSIGNAL)
                                         : ::write(outFd_, bytes, size_t(count));
        if (n > 0) {
            // A non-blocking write may take part of the bytes; the loop goes on with the rest.
            bytes += n;
            count -= int(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{outFd_, POLLOUT, 0};
            poll(&out, 1, 100);
            if (stop_) return false;
            continue;
        }
        if (options_.tcp()) {
            log(QStringLiteral("client gone: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;  // the client's socket closes when it is next read
        }
        std::fprintf(stderr, "rtusim: cannot write %s: %s\n", qPrintable(deviceName_),
                     std::strerror(errno));
        // Ends the loop in run(), which then returns 1.
        lineLost_ = true;
        return false;
    }
    return true;
}

bool Slave::waitUntil(Clock::time_point deadline, bool watchLine) {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {lineFd_, POLLIN, 0}};
        // Worked out anew on each pass, so a signal served on the way does not make the wait
        // longer.
        const timespec timeout = toTimespec(deadline - Clock::now());
        const int ready = ppoll(fds, watchLine ? 2 : 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (fds[0].revents & POLLIN)) serveSignals();
        if (stop_) return false;
        // A hangup or error without any input also counts as ready, so that readLine() runs and
        // finds the line lost.
        if (watchLine && ready > 0 && fds[1].revents) {
            lineHungUp_ = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            return true;
        }
        // Reaching the deadline is success for a plain wait, but with watchLine it means that no
        // input came.
        if (ready == 0 || Clock::now() >= deadline) return !watchLine;
    }
}

bool Slave::waitPunctually(Clock::time_point deadline) {
    // A byte due in 521 us is slept for about 461 us and spun for the last 60.
    if (deadline - Clock::now() > spinMargin && !waitUntil(deadline - spinMargin, false))
        return false;
    while (Clock::now() < deadline) {
    }
    return !stop_;
}

void Slave::serveSignals() {
    signalfd_siginfo info;
    // Reads until the descriptor is empty. Equal signals that are still pending merge, so two
    // quick SIGUSR1 may give one dump.
    while (::read(signalFd_, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGUSR1) {
            writeDump();
        } else {
            stop_ = true;
        }
    }
}

void Slave::writeDump() {
    // The same top-level keys that StationSet::loadConfig() accepts, so a dump can serve as a
    // config file.
    const QJsonObject dump{{QStringLiteral("stations"), stations_.toJson()},
                           {QStringLiteral("counters"), counters_.toJson()}};
    const QByteArray json = QJsonDocument(dump).toJson(QJsonDocument::Compact) + '\n';
    if (options_.dumpFile.isEmpty()) {
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        // stdout is buffered when it goes to a pipe or file; without the flush a reader would wait
        // for its dump.
        std::fflush(stdout);
        return;
    }
    // Replaced in one step, so a reader never sees half a dump.
    QSaveFile file(options_.dumpFile);
    // The first step that fails ends the chain. Without a successful commit() the earlier dump
    // stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
        std::fprintf(stderr, "rtusim: cannot write dump %s: %s\n", qPrintable(options_.dumpFile),
                     qPrintable(file.errorString()));
    else
        log(QStringLiteral("dump written to %1").arg(options_.dumpFile));
}

void Slave::log(const QString& text) const {
    // Goes to stderr, so it does not mix with dumps on stdout.
    if (options_.verbose) std::fprintf(stderr, "rtusim: %s\n", qPrintable(text));
}

}  // namespace rtusim
