// The driver as a panel host uses it: the exchange loop on one thread against
// an in-process slave, four screen threads reading and writing the image,
// queueing writes, one-shot and cyclic reads and replanning the tag list at
// the same time, and a completion callback that queues the next one-shot read
// and a write from inside the driver's call. Nothing may deadlock, every write
// queued while the line is good must reach the slave with its last value,
// every one-shot read must complete once, and after the screens stop and one
// clean scan the image must read exactly what the slave holds.
//
// In the ThreadSanitizer build this test also links tsan_qmutex.cpp, which
// makes the driver's QMutex locking visible to the race detector.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "planning/planning.h"
#include "testslave.h"
#include "watchdog.h"

namespace {

std::string hexOf(const QByteArray& b) {
    return b.toHex().toStdString();
}

constexpr int kScreens = 4;
constexpr auto kRunTime = std::chrono::milliseconds(1200);  // per layout
constexpr auto kDeadlockLimit = std::chrono::seconds(120);  // sanitizers are slow

// A variable one screen thread owns and writes: kind, address text, flat
// address, count in the unit of the host's register access.
struct Variable {
    int kind;
    QString text;
    int address;
    int count;
    bool direct;  // queued with AddListWriteVar instead of SetRegisterData
};

std::vector<Variable> variablesOf(int screen) {
    const int r = 1000 + 100 * screen, c = 2000 + 64 * screen, bitReg = 3000 + screen;
    const auto num = [](int v) { return QString::number(v); };
    return {
        {KindHoldingReg, num(r), r, 8, false},  // two FC 16 chunks of 6 and 2
        {KindHoldingRegPair, num(r + 20), r + 20, 4, false},
        {KindCoil, num(c), c, 8, false},  // eight FC 5
        {KindHoldingRegBit, num(bitReg) + QStringLiteral(".3"), bitReg * 16 + 3, 6, false},
        {KindHoldingReg, num(r + 40), r + 40, 1, true},  // FC 6
        {KindHoldingReg, num(r + 50), r + 50, 3, true},  // FC 16
        {KindCoil, num(c + 40), c + 40, 1, true},
    };
}

HostVar hostVar(int kind, const QString& text, int length, int station) {
    HostVar v;
    v.kind = uint8_t(kind);
    v.addressText = text;
    v.length = length;
    v.station = uint8_t(station);
    return v;
}

struct Layout {
    const char* name;
    bool perStation;
};

class Concurrency : public rtutest::DriverFixture, public ::testing::WithParamInterface<Layout> {
protected:
    Concurrency() {
        info.maxPerRequest = 6;
        info.perStation = GetParam().perStation;
        info.writeMode = 2;
        info.localOrigin = 7;
        info.callbackContext = 99;
        for (int s = 1; s <= 2; ++s) {
            std::mt19937 random{uint32_t(s)};
            slave.stations[s].fill(random);
        }
        for (int screen = 0; screen < kScreens; ++screen)
            for (const Variable& v : variablesOf(screen))
                fullTags.append(hostVar(v.kind, v.text, v.count, stationOf(screen)));
        // Read-only memory beside the written one.
        for (int s = 1; s <= 2; ++s) {
            fullTags.append(hostVar(KindDiscreteInput, QStringLiteral("40"), 20, s));
            fullTags.append(hostVar(KindInputReg, QStringLiteral("500"), 9, s));
            fullTags.append(hostVar(KindInputRegBit, QStringLiteral("600.5"), 30, s));
            fullTags.append(hostVar(KindInputRegPair, QStringLiteral("700"), 8, s));
        }
        completions = &completed;
        active = this;
    }
    ~Concurrency() override {
        completions = nullptr;
        active = nullptr;
    }

    // In the flat layout every request goes to the default station.
    int stationOf(int screen) const { return info.perStation ? 1 + screen % 2 : 1; }

    // One exchange; `spoil` turns the reply into a missing or corrupt one.
    // `onLine` runs while the frame is on the line, between the two calls.
    template <typename OnLine>
    bool exchange(int spoil, OnLine&& onLine) {
        ComFrame* frame = driver->nextFrame();
        if (!frame) return false;
        onLine(*frame);
        QByteArray reply = slaveAnswer(*frame, spoil);
        const PlcVar* result = spoil == 1 ? driver->handleReply(nullptr, 0)
                                          : driver->handleReply(&reply, reply.size());
        if (result->result != ResultOk && result->result != ResultRetry) ++unexpectedResults;
        return true;
    }
    bool exchange(int spoil = 0) {
        return exchange(spoil, [](const ComFrame&) {});
    }

    // Queues a new value of a screen's variable and returns it.
    QByteArray writeVariable(int screen, const Variable& v, std::mt19937& random) {
        const bool bits = v.kind <= KindHoldingRegBit;
        QByteArray value(bits ? v.count : 2 * v.count, '\0');
        for (char& b : value) b = bits ? char(random() & 1) : char(random());
        if (v.direct) {
            PlcVar var = rtutest::makeVar(v.kind, v.address, v.count, stationOf(screen), value);
            var.addressText = v.text;
            var.direction = 1;
            var.origin = info.localOrigin;
            EXPECT_GT(driver->queueWrite(var, 0), 0);
        } else {
            EXPECT_GT(driver->setRegisterData(QString(), v.kind, v.text, stationOf(screen), value,
                                              v.count, 0, 0),
                      0);
        }
        return value;
    }

    QByteArray slaveAnswer(const ComFrame& frame, int spoil) {
        // A lost request never reaches the slave; after a corrupt reply the
        // retry repeats what the slave has already done, which is harmless.
        if (spoil == 1) return QByteArray();
        if (spoil == 2) {
            QByteArray bad = slave.answer(frame.bytes);
            bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x5A);
            return bad;
        }
        return slave.answer(frame.bytes);
    }

    void exchangeLoop(const std::atomic<bool>& stop) {
        std::minstd_rand random(17);
        bool spoiltLast = false;
        while (!stop.load()) {
            // A lone failure is retried (retryLimit 2), so the line stays good.
            const int spoil = !spoiltLast && random() % 9 == 0 ? 1 + int(random() % 2) : 0;
            if (exchange(spoil)) {
                ++exchanges;
                spoiltLast = spoil != 0;
            } else {
                std::this_thread::yield();
            }
        }
    }

    void screen(int index, const std::atomic<bool>& stop) {
        std::mt19937 random(uint32_t(100 + index));
        const std::vector<Variable> variables = variablesOf(index);
        const int station = stationOf(index);
        const QList<HostVar> someTags = fullTags.mid(0, fullTags.size() / 2);
        const QList<HostVar> allTags = fullTags;
        std::map<size_t, QByteArray>& last = lastQueued[index];
        QByteArray out;
        while (!stop.load()) {
            const size_t which = random() % variables.size();
            const Variable& v = variables[which];
            switch (random() % 9) {
                case 0:
                case 1:
                case 2:
                    last[which] = writeVariable(index, v, random);
                    break;
                case 3:
                case 4:
                    driver->getRegisterData(v.kind, v.text, station, out, v.count);
                    ASSERT_EQ(out.size(), v.kind <= KindHoldingRegBit ? v.count : 2 * v.count);
                    break;
                case 5:
                    if (registered - completed.ok.load() < 40) {
                        PlcVar var = rtutest::makeVar(v.kind, 0, v.count, station);
                        var.addressText = v.text;
                        var.origin = info.localOrigin;
                        var.requesterId = index;
                        var.jobId = ++nextJob;
                        if (driver->queueOnceRead(var, 0) > 0) ++registered;
                    }
                    break;
                case 6:
                    driver->rebuildReadList(random() % 2 ? allTags : someTags);
                    break;
                case 7:
                    // A block read of the read-only memory, beside the planned ones.
                    if (driver->readVarCount() < 200) {
                        PlcVar block = rtutest::makeVar(KindInputReg, 500, 6, station);
                        block.jobId = -1;
                        block.origin = info.localOrigin;
                        EXPECT_GT(driver->addCyclicRead(block), 0);
                    }
                    break;
                default:
                    std::this_thread::yield();
                    break;
            }
        }
    }

    // One-shot completions. While `chaining`, a finished read queues the next
    // one and a new value of the callback's own variable, from inside the
    // driver's call (the exchange thread, or the test thread once it drains).
    struct Completions {
        std::atomic<int> ok{0}, failed{0}, other{0};
    };
    static Completions* completions;
    static Concurrency* active;
    static void RTUMASTER_CALL onDone(int32_t context, int32_t, int32_t, int32_t status) {
        if (context != 99) ++completions->other;
        (status == 1 ? completions->ok : status == 2 ? completions->failed : completions->other)++;
        if (status == 1 && active && active->chaining.load()) active->chainFromCallback();
    }
    void chainFromCallback() {
        PlcVar read = rtutest::makeVar(kCallbackVariable.kind, 0, kCallbackVariable.count, 1);
        read.addressText = kCallbackVariable.text;
        read.origin = info.localOrigin;
        read.requesterId = kScreens;
        read.jobId = ++nextJob;
        if (driver->queueOnceRead(read, 0) > 0) ++registered;
        QByteArray value(2 * kCallbackVariable.count, '\0');
        for (char& b : value) b = char(callbackRandom());
        PlcVar write = rtutest::makeVar(kCallbackVariable.kind, kCallbackVariable.address,
                                        kCallbackVariable.count, 1, value);
        write.addressText = kCallbackVariable.text;
        write.direction = 1;
        write.origin = info.localOrigin;
        if (driver->queueWrite(write, 0) > 0) callbackValue = value;
        ++chained;
    }
    const Variable kCallbackVariable{KindHoldingReg, QStringLiteral("4000"), 4000, 2, true};
    std::atomic<bool> chaining{true};
    std::minstd_rand callbackRandom{23};
    QByteArray callbackValue;  // the last value the callback queued
    int chained = 0;

    // Only the exchange loop (or the test thread once the loop has stopped)
    // touches it.
    rtutest::Slave slave;
    QList<HostVar> fullTags;
    std::map<size_t, QByteArray> lastQueued[kScreens];
    Completions completed;
    std::atomic<int> registered{0}, nextJob{0};
    long exchanges = 0;
    long unexpectedResults = 0;
};

Concurrency::Completions* Concurrency::completions = nullptr;
Concurrency* Concurrency::active = nullptr;

TEST_P(Concurrency, ScreensAgainstTheExchangeLoop) {
    rtutest::Watchdog watchdog(kDeadlockLimit, "concurrency_test: threads still running, deadlock");
    driver->setCallback(&Concurrency::onDone);
    driver->rebuildReadList(fullTags);
    ASSERT_FALSE(rtutest::internals(*driver).readVarList.isEmpty());
    {
        std::atomic<bool> loopStop{false}, screensStop{false};
        std::thread loop([&] { exchangeLoop(loopStop); });
        std::vector<std::thread> screens;
        for (int i = 0; i < kScreens; ++i) screens.emplace_back([&, i] { screen(i, screensStop); });
        std::this_thread::sleep_for(kRunTime);
        screensStop = true;
        for (std::thread& t : screens) t.join();
        loopStop = true;
        loop.join();
    }
    ASSERT_FALSE(HasFatalFailure());

    // Every variable gets a newer value, and while that request is on the
    // line the screen writes the variable once more: the value written
    // during the exchange must not be lost with the entry on the line.
    std::mt19937 random(5);
    std::vector<std::vector<Variable>> variables;
    for (int s = 0; s < kScreens; ++s) {
        variables.push_back(variablesOf(s));
        for (size_t w = 0; w < variables[s].size(); ++w)
            lastQueued[s][w] = writeVariable(s, variables[s][w], random);
    }
    std::set<std::pair<int, size_t>> rewritten;
    const auto writeAgain = [&](const ComFrame& frame) {
        if (frame.var.direction != 1 && frame.var.rmwStep != -1) return;
        for (int s = 0; s < kScreens; ++s)
            for (size_t w = 0; w < variables[s].size(); ++w) {
                const Variable& v = variables[s][w];
                if (v.kind == frame.var.kind && v.text == frame.var.addressText &&
                    rewritten.emplace(s, w).second)
                    lastQueued[s][w] = writeVariable(s, v, random);
            }
    };

    // Drain what is still queued, then one clean scan of the full tag list.
    chaining = false;
    driver->rebuildReadList(fullTags);
    for (int i = 0; i < 200000 && !(rtutest::internals(*driver).writeVarList.isEmpty() &&
                                    rtutest::internals(*driver).onceReadVarList.isEmpty() &&
                                    rtutest::internals(*driver).pendingFrameList.isEmpty());
         ++i)
        exchange(0, writeAgain);
    EXPECT_EQ(rewritten.size(), size_t(kScreens) * variables[0].size());
    ASSERT_TRUE(rtutest::internals(*driver).writeVarList.isEmpty());
    ASSERT_TRUE(rtutest::internals(*driver).onceReadVarList.isEmpty());
    ASSERT_TRUE(rtutest::internals(*driver).pendingFrameList.isEmpty());
    for (int i = 0; i < driver->readVarCount(); ++i) ASSERT_TRUE(exchange());

    EXPECT_GT(exchanges, 0);
    EXPECT_GT(chained, 0);
    EXPECT_EQ(hexOf(slave.hostBytes(1, kCallbackVariable.kind, kCallbackVariable.address,
                                    kCallbackVariable.count)),
              hexOf(callbackValue));
    EXPECT_EQ(unexpectedResults, 0);
    EXPECT_EQ(completed.ok.load(), registered.load());
    EXPECT_EQ(completed.failed.load(), 0);
    EXPECT_EQ(completed.other.load(), 0);

    for (int s = 0; s < kScreens; ++s)
        for (const auto& [which, value] : lastQueued[s]) {
            const Variable& v = variables[s][which];
            EXPECT_EQ(hexOf(slave.hostBytes(stationOf(s), v.kind, v.address, v.count)),
                      hexOf(value))
                << "screen " << s << " kind " << v.kind << " at " << v.text.toStdString();
        }

    QByteArray image;
    for (const HostVar& tag : qAsConst(fullTags)) {
        const int station = info.perStation ? tag.station : 1;
        const int address = rtu::plcAddressToFlat(tag.kind, tag.addressText);
        ASSERT_EQ(driver->getRegisterData(tag.kind, tag.addressText, station, image, tag.length),
                  1);
        EXPECT_EQ(hexOf(image), hexOf(slave.hostBytes(station, tag.kind, address, tag.length)))
            << "kind " << int(tag.kind) << " at " << tag.addressText.toStdString() << " station "
            << station;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Concurrency,
                         ::testing::Values(Layout{"flat", false}, Layout{"perStation", true}),
                         [](const ::testing::TestParamInfo<Layout>& p) { return p.param.name; });

}  // namespace
