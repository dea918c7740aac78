// The built library as a host meets it: loaded at run time, every entry point
// resolved by name, driven with careless arguments, and unloaded again.
//
// The library's one driver object lives as long as the library stays loaded,
// so the whole life cycle runs in order inside one test.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "loader.h"
#include "rtumaster.h"
#include "wire.h"

namespace {

using Api = rtumaster::Exports;

// Every name must resolve, SetPlanOptions too; the constructors are checked
// but never called.
void resolveAll(void* library, Api& api) {
    // Collects what the resolver reports, so that a failure message names the symbols concerned.
    std::string missing;
    EXPECT_TRUE(rtutest::resolveExports(library, api, missing)) << missing;
    // Checked on its own, as a null pointer here must fail the test whatever the resolver
    // returned.
    EXPECT_NE(api.setPlanOptions, nullptr) << "SetPlanOptions";
    // In the Itanium C++ ABI, C1 is the complete-object constructor and C2 the base-object
    // constructor of a class. A host may link against either name, so both are looked up by their
    // mangled names.
    for (const char* ctor : {"_ZN17Modbus_RTU_MasterC1Ev", "_ZN17Modbus_RTU_MasterC2Ev"})
        EXPECT_NE(rtutest::findSymbol(library, ctor), nullptr) << ctor;
}

using rtutest::hex;
using rtutest::withCrc;

// A request record for station 1. The address text and the numeric address are passed separately
// so that a test can make them disagree and see which one the driver goes by. The direction is not
// set here, so a caller that wants a write sets it to 1 itself.
PlcVar var(int kind, const char* text, int address, int length, QByteArray data = {}) {
    PlcVar v;
    v.kind = kind;
    v.addressText = QString::fromLatin1(text);
    v.address = address;
    v.length = length;
    v.station = 1;
    v.data = data;
    return v;
}

// A tag as the host lists it. The kind is narrowed to a byte, so 8 and 255 can be tried as kinds
// above 7, but a negative kind cannot be expressed. The station is left at the record's default.
HostVar tag(int kind, const char* text, int length) {
    HostVar h;
    h.kind = uint8_t(kind);
    h.addressText = QString::fromLatin1(text);
    h.length = length;
    return h;
}

// Global because the callback is a plain function that gets no pointer to the test. The checks
// that compare it clear it first, since it outlives each of them.
std::vector<std::array<int32_t, 4>> completions;
// Keeps the four arguments in the order they arrive. The expectations below show status 1 for a
// finished read and 2 for one that failed, and the context is the host record's callbackContext.
void RTUMASTER_CALL recordCompletion(int32_t context, int32_t requesterId, int32_t jobId,
                                     int32_t status) {
    completions.push_back({context, requesterId, jobId, status});
}

// A thin view of the driver for one check. It holds a reference to the export table, which must
// outlive it, and no state of its own, so every Host on the same table sees the same image.
class Host {
public:
    explicit Host(const Api& api) : api(api) {}

    // Reads from station 1 and drops the return code. A caller sees a refused read just by the
    // bytes: empty or zeros, depending on why it was refused.
    QByteArray read(int kind, const char* text, int count) {
        QString t = QString::fromLatin1(text);
        QByteArray out;
        api.getRegisterData(0, kind, &t, 1, &out, count);
        return out;
    }

    // The whole flat image through GetRegisterData: every coil, discrete
    // input and register.
    bool imageIsZero() {
        // Modbus addresses have 16 bits, so each area holds 65536 items, numbered 0 to 65535.
        const int bits = 65536, registers = 65536;
        // Kinds 0 and 1 are the bit areas, kinds 4 and 5 the register areas. The other kinds in
        // use address bits or pairs within registers.
        const std::pair<int, int> areas[] = {{0, bits}, {1, bits}, {4, registers}, {5, registers}};
        for (const auto& [kind, count] : areas) {
            const QByteArray out = read(kind, "0", count);
            // A bit comes back as one byte and a register as two. The size has to be compared as
            // well: an empty array has as many zero bytes as it has bytes, so a refused read would
            // otherwise pass for a zero image.
            if (out.size() != (kind <= 1 ? count : 2 * count) || out.count('\0') != out.size())
                return false;
        }
        return true;
    }

    // Feeds "nothing received" until the pending request is given up.
    int32_t giveUp(int retryLimit) {
        // With a retry limit of 2 the loop makes three calls: the first two failures leave the
        // frame pending, the third gives it up, and its code is returned. It needs a pending frame
        // and a retry count of 0; with nothing pending DataCom reports 1 instead.
        int32_t result = -1;
        for (int i = 0; i <= retryLimit; ++i) result = api.dataCom(nullptr, 0)->result;
        return result;
    }

    const Api& api;
};

// Has to run before the first SetComInfo on the freshly loaded library. Without a port record the
// calls return 0 or null and leave the caller's records and buffers as they were, and DataCom
// still hands out the driver's own record.
void checkBeforeSetComInfo(const Api& api) {
    SCOPED_TRACE("before SetComInfo");
    EXPECT_EQ(api.queryFinishFlag(), 1);
    EXPECT_EQ(api.comCommunication(), nullptr);
    // DataCom returns a pointer to one record inside the driver, so the later calls are compared
    // with this address. The result stays 0 here, whereas with a port record and nothing pending
    // it becomes 1.
    PlcVar* current = api.dataCom(nullptr, 0);
    ASSERT_NE(current, nullptr);
    QByteArray junk = hex("01030400");
    EXPECT_EQ(api.dataCom(&junk, 4), current);
    EXPECT_EQ(api.dataCom(&junk, -1), current);
    EXPECT_EQ(current->result, 0);
    EXPECT_EQ(current->kind, 0);

    QString text = QString::fromLatin1("100");
    // The marker text shows that the output is not even cleared. With a port record a refused read
    // does replace the buffer, as the table of careless reads further down expects.
    QByteArray out("keep");
    EXPECT_EQ(api.getRegisterData(0, 5, &text, 1, &out, 2), 0);
    EXPECT_EQ(out, QByteArray("keep"));
    QByteArray values = hex("3412");
    EXPECT_EQ(api.setRegisterData(&text, 5, &text, 1, &values, 1, 0, 0), 0);

    // Each value differs from what normalising the record would give: the text says 100 but the
    // address 7, the length is above one block, and the station is not the default. A change to
    // the caller's record before the refusal would therefore show.
    PlcVar once = var(5, "100", 7, 25);
    once.rmwStep = 3;
    once.station = 9;
    EXPECT_EQ(api.addListOnceReadVar(&once, 0), 0);
    EXPECT_EQ(once.address, 7);
    EXPECT_EQ(once.length, 25);
    EXPECT_EQ(once.rmwStep, 3);
    EXPECT_EQ(once.station, 9);
    QList<HostVar> tags = {tag(5, "100", 4)};
    EXPECT_EQ(api.reCreatReadVarList(&tags), 0);

    // The address conversion needs no port record.
    QString bit = QString::fromLatin1("100.5");
    // A register bit is numbered register times 16 plus bit: 100 * 16 + 5 = 1605.
    EXPECT_EQ(api.plcAddressChangeIntef(3, &bit), 1605);
}

// Only the two reserved ints are the driver's to clear.
void checkSetComInfoTouchesOnlyReservedFields(const Api& api, ComInfo& info) {
    // The record is treated as raw bytes so that padding and reserved fields are compared too.
    auto* raw = reinterpret_cast<uint8_t*>(&info);
    // Setting the top bit keeps every byte non-zero, so a cleared byte is noticed, and the
    // multiple of 13 varies the bytes, so a shifted copy is noticed as well. Offset 40, for
    // example, gives 520 or-ed with 0x80, which is 0x88 in the low byte.
    for (size_t i = 0; i < sizeof info; ++i) raw[i] = uint8_t(0x80 | (i * 13));
    std::vector<uint8_t> before(raw, raw + sizeof info);
    api.setComInfo(&info);
    for (size_t i = 0; i < sizeof info; ++i) {
        // The two four-byte integers at offsets 40 and 52. These offsets are part of the binary
        // layout shared with the host, so moving a field in the record breaks this check.
        const bool reserved = (i >= 40 && i < 44) || (i >= 52 && i < 56);
        EXPECT_EQ(raw[i], reserved ? 0 : before[i]) << "offset " << i;
    }
}

// Replaces the byte pattern left by the previous check with usable values. SetComInfo is not
// called again: the driver keeps the pointer and reads the host's record at each call, so
// assigning a field is enough to change a setting. The later checks rely on that.
void useSaneSettings(ComInfo& info) {
    info.maxPerRequest = 10;
    info.defaultStation = 1;
    // Two retries, so the third failure in a row gives a request up.
    info.retryLimit = 2;
    info.retryCount = 0;
    info.perStation = 0;
    info.framesExpected = 0;
    info.framesAnswered = 0;
    info.encapsulated = 0;
    info.localOrigin = 0;
    info.writeMode = 0;
    info.scanComplete = 0;
    // This value comes back as the first argument of each completion callback.
    info.callbackContext = 55;
}

// Calls that must do nothing: afterwards nothing is queued and the image is
// still all zero.
void checkHostileArgumentsDoNothing(const Api& api, ComInfo& info) {
    Host host(api);
    QString name = QString::fromLatin1("tag");
    // The same text serves as a good and a bad address: "100" is complete for a register, but a
    // register bit needs a separator and a bit number after it.
    QString reg100 = QString::fromLatin1("100"), noSeparator = QString::fromLatin1("100");
    QString negativeBit = QString::fromLatin1("-1.3"), negative = QString::fromLatin1("-5");
    QString five = QString::fromLatin1("5"), far = QString::fromLatin1("70000");
    // These sit just past a limit. Register 65536 is the first one beyond 16 bits, and 134217728 *
    // 16 is 2 to the 31st, which would wrap to INT_MIN in a 32-bit bit number.
    QString farBit = QString::fromLatin1("65536.0"), huge = QString::fromLatin1("134217728.0");
    // The register part alone does not fit into 32 bits.
    QString overflow = QString::fromLatin1("99999999999.3");
    QByteArray values = hex("3412"), pair = hex("78563412"), ones = hex("0101"), empty, out;
    // The numeric address is 0, a valid one, in all of these. Where the address is what is at
    // fault, the refusal must therefore come from the text.
    PlcVar noSep = var(3, "100", 0, 1), negBit = var(3, "-1.3", 0, 1), negReg = var(5, "-5", 0, 3),
           negLen = var(5, "100", 0, -10), minBits = var(0, "8", 0, INT_MIN),
           minRegBits = var(2, "1.0", 0, INT_MIN), zeroLen = var(5, "100", 0, 0),
           oddKind = var(-1, "0", 0, 0);
    QList<HostVar> none, aboveSeven = {tag(8, "0", 4), tag(255, "1", 2)},
                         badTexts = {tag(3, "12", 1), tag(2, "-1.3", 4), tag(5, "-7", 2)};
    // With writeMode 2 SetRegisterData queues requests for the wire; with 0, as in the local
    // cases, it stores straight into the image. The mode is put back at once because the driver
    // reads it at every call.
    const auto queued = [&](int kind, QString* text, QByteArray* v, int count) {
        info.writeMode = 2;
        const int32_t r = api.setRegisterData(&name, kind, text, 1, v, count, 0, 0);
        info.writeMode = 0;
        return r;
    };

    // The call is wrapped in a function so that it runs inside the loop, where its effects can be
    // checked before the next case starts.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    };
    // A refused call gives 0, an address conversion that fails gives -1, and the two void calls
    // supply their own 0. The count 1048577 is one more than 65536 * 16, the number of register
    // bits, which make up the largest area. A kind outside 0 to 7 has its text converted as a
    // plain number, hence 5 for INT_MIN.
    const Case cases[] = {
        {"FlashLocalRegister extremes",
         [&] {
             api.flashLocalRegister(INT_MIN, -1, INT_MAX);
             return 0;
         },
         0},
        {"RegistCallBackFuncIntf null",
         [&] {
             api.registCallBackFuncIntf(nullptr, INT_MIN);
             return 0;
         },
         0},
        {"AddListReadVar null", [&] { return api.addListReadVar(nullptr); }, 0},
        {"AddListWriteVar null", [&] { return api.addListWriteVar(nullptr, 0); }, 0},
        {"AddListWriteVar null forced", [&] { return api.addListWriteVar(nullptr, 1); }, 0},
        {"AddListOnceReadVar null", [&] { return api.addListOnceReadVar(nullptr, 0); }, 0},
        {"AddListOnceReadVar null forced", [&] { return api.addListOnceReadVar(nullptr, 1); }, 0},
        {"AddListOnceReadVar bit without separator",
         [&] { return api.addListOnceReadVar(&noSep, 0); }, 0},
        {"AddListOnceReadVar negative bit address",
         [&] { return api.addListOnceReadVar(&negBit, 0); }, 0},
        {"AddListOnceReadVar negative register", [&] { return api.addListOnceReadVar(&negReg, 0); },
         0},
        {"AddListOnceReadVar negative length", [&] { return api.addListOnceReadVar(&negLen, 0); },
         0},
        {"AddListOnceReadVar INT_MIN coils", [&] { return api.addListOnceReadVar(&minBits, 0); },
         0},
        {"AddListOnceReadVar INT_MIN register bits",
         [&] { return api.addListOnceReadVar(&minRegBits, 0); }, 0},
        {"AddListOnceReadVar zero length", [&] { return api.addListOnceReadVar(&zeroLen, 0); }, 0},
        {"AddListOnceReadVar kind -1", [&] { return api.addListOnceReadVar(&oddKind, 0); }, 0},
        {"ReCreatReadVarList null", [&] { return api.reCreatReadVarList(nullptr); }, 0},
        {"ReCreatReadVarList empty", [&] { return api.reCreatReadVarList(&none); }, 0},
        {"ReCreatReadVarList kinds above 7", [&] { return api.reCreatReadVarList(&aboveSeven); },
         0},
        {"ReCreatReadVarList invalid addresses", [&] { return api.reCreatReadVarList(&badTexts); },
         0},
        {"GetRegisterData null text",
         [&] { return api.getRegisterData(0, 5, nullptr, 1, &out, 2); }, 0},
        {"GetRegisterData null out",
         [&] { return api.getRegisterData(0, 5, &reg100, 1, nullptr, 2); }, 0},
        {"SetRegisterData null text",
         [&] { return api.setRegisterData(&name, 5, nullptr, 1, &values, 1, 0, 0); }, 0},
        {"SetRegisterData null values",
         [&] { return api.setRegisterData(&name, 5, &reg100, 1, nullptr, 1, 0, 0); }, 0},
        {"SetRegisterData count -1",
         [&] { return api.setRegisterData(&name, 5, &reg100, 1, &values, -1, 0, 0); }, 0},
        {"SetRegisterData count above the largest area",
         [&] { return api.setRegisterData(&name, 0, &reg100, 1, &values, 1048577, 0, 0); }, 0},
        {"SetRegisterData count INT_MAX",
         [&] { return api.setRegisterData(&name, 5, &reg100, 1, &values, INT_MAX, 0, 0); }, 0},
        {"SetRegisterData count INT_MIN",
         [&] { return api.setRegisterData(&name, 5, &reg100, 1, &values, INT_MIN, 0, 0); }, 0},
        {"SetRegisterData bit without separator",
         [&] { return api.setRegisterData(&name, 3, &noSeparator, 1, &ones, 1, 0, 0); }, 0},
        {"SetRegisterData negative bit address",
         [&] { return api.setRegisterData(&name, 3, &negativeBit, 1, &ones, 1, 0, 0); }, 0},
        {"SetRegisterData negative register",
         [&] { return api.setRegisterData(&name, 5, &negative, 1, &values, 1, 0, 0); }, 0},
        // Local stores outside 0..7 change nothing; past what the wire addresses
        // they are refused.
        {"SetRegisterData local kind 9",
         [&] { return api.setRegisterData(&name, 9, &five, 1, &values, 1, 0, 0); }, 1},
        {"SetRegisterData local kind INT_MIN",
         [&] { return api.setRegisterData(&name, INT_MIN, &five, 1, &values, 1, 0, 0); }, 1},
        {"SetRegisterData local registers past the end",
         [&] { return api.setRegisterData(&name, 5, &far, 1, &values, 1, 0, 0); }, 0},
        {"SetRegisterData local pairs past the end",
         [&] { return api.setRegisterData(&name, 7, &far, 1, &pair, 2, 0, 0); }, 0},
        {"SetRegisterData local coils past the end",
         [&] { return api.setRegisterData(&name, 0, &far, 1, &ones, 2, 0, 0); }, 0},
        {"SetRegisterData local register bits past the end",
         [&] { return api.setRegisterData(&name, 3, &farBit, 1, &ones, 2, 0, 0); }, 0},
        {"SetRegisterData local register bits at INT_MIN",
         [&] { return api.setRegisterData(&name, 2, &huge, 1, &ones, 2, 0, 0); }, 0},
        {"SetRegisterData local count 0",
         [&] { return api.setRegisterData(&name, 5, &reg100, 1, &values, 0, 0, 0); }, 1},
        {"SetRegisterData local values missing",
         [&] { return api.setRegisterData(nullptr, 5, &reg100, 1, &empty, 3, 0, 0); }, 1},
        {"SetRegisterData queued read-only kind", [&] { return queued(4, &reg100, &values, 1); },
         0},
        {"SetRegisterData queued discrete input", [&] { return queued(1, &reg100, &ones, 1); }, 0},
        {"SetRegisterData queued kind 9", [&] { return queued(9, &reg100, &values, 1); }, 0},
        {"SetRegisterData queued count 0", [&] { return queued(5, &reg100, &values, 0); }, 0},
        {"SetRegisterData queued count -3", [&] { return queued(5, &reg100, &values, -3); }, 0},
        {"SetRegisterData queued bit without separator",
         [&] { return queued(3, &noSeparator, &ones, 1); }, 0},
        {"SetRegisterData queued block maximum 0, count 0",
         [&] {
             // A maximum of 0 combined with a count of 0 leaves nothing to divide into blocks. The
             // 10 is put back before returning, as the setting would otherwise stay for the cases
             // that follow.
             info.maxPerRequest = 0;
             const int32_t r = queued(5, &reg100, &values, 0);
             info.maxPerRequest = 10;
             return r;
         },
         0},
        {"PLCAddressChangeIntef null", [&] { return api.plcAddressChangeIntef(3, nullptr); }, -1},
        {"PLCAddressChangeIntef bit without separator",
         [&] { return api.plcAddressChangeIntef(3, &noSeparator); }, -1},
        {"PLCAddressChangeIntef kind INT_MIN",
         [&] { return api.plcAddressChangeIntef(INT_MIN, &five); }, 5},
        {"PLCAddressChangeIntef register past 16 bits",
         [&] { return api.plcAddressChangeIntef(2, &huge); }, -1},
        {"PLCAddressChangeIntef register out of range",
         [&] { return api.plcAddressChangeIntef(3, &overflow); }, -1},
    };
    // The queue and the whole image are checked after each case rather than once at the end, so a
    // failure names the call that caused it, and no case can hide the effect of another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(api.comCommunication(), nullptr);
        EXPECT_TRUE(host.imageIsZero());
    }

    // GetRegisterData: what comes out for careless reads.
    struct Read {
        int kind;
        const char* text;
        int count;
        int32_t result;
        QByteArray out;
    };
    // Three outcomes appear. A count below 0 or above 1048576 gives 0 and an empty array. A usable
    // count at a bad address gives 0 and two zero bytes per item, even for bits. A kind outside 0
    // to 7, or a count of 0, gives 1 and an empty array. The limits are exact: bit 65535.15 is
    // number 1048575, the last one, so four bits from there run past the end.
    const Read reads[] = {
        {5, "100", -1, 0, {}},
        {5, "100", 1048577, 0, {}},
        {0, "0", INT_MAX, 0, {}},
        {5, "100", INT_MIN, 0, {}},
        {3, "100", 2, 0, QByteArray(4, '\0')},
        {3, "-1.3", 3, 0, QByteArray(6, '\0')},
        {5, "-2", 2, 0, QByteArray(4, '\0')},
        {8, "5", 3, 1, {}},
        {-1, "5", 3, 1, {}},
        {INT_MAX, "0", 1, 1, {}},
        {5, "100", 0, 1, {}},
        // Past what the wire addresses: refused like a text that does not parse.
        {5, "65530", 10, 0, QByteArray(20, '\0')},
        {5, "70000", 2, 0, QByteArray(4, '\0')},
        {7, "65535", 2, 0, QByteArray(4, '\0')},
        {7, "65535", 1, 0, QByteArray(2, '\0')},
        {0, "2000000000", 3, 0, QByteArray(6, '\0')},
        {3, "65535.15", 4, 0, QByteArray(8, '\0')},
        {1, "0", 1048576, 0, QByteArray(2 * 1048576, '\0')},
        {1, "0", 65536, 1, QByteArray(65536, '\0')},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(testing::Message() << "GetRegisterData kind " << r.kind << " \"" << r.text
                                        << "\" count " << r.count);
        QString text = QString::fromLatin1(r.text);
        // Starts with other content because each of these reads must replace the buffer, even when
        // it is refused.
        QByteArray result("junk");
        EXPECT_EQ(api.getRegisterData(0, r.kind, &text, 1, &result, r.count), r.result);
        EXPECT_EQ(result, r.out);
    }

    // DataCom with nothing pending: the same record, result 1.
    PlcVar* current = api.dataCom(nullptr, 0);
    // A buffer with real bytes and an empty one, each paired with counts that do not match it.
    // With no frame pending neither the bytes nor the count may matter.
    QByteArray junk = hex("0103020000"), nothing;
    const std::pair<QByteArray*, int32_t> replies[] = {{nullptr, 8},     {nullptr, -1},
                                                       {&junk, INT_MAX}, {&junk, -5},
                                                       {&junk, INT_MIN}, {&nothing, 100}};
    for (const auto& [reply, count] : replies) {
        SCOPED_TRACE(count);
        EXPECT_EQ(api.dataCom(reply, count), current);
        EXPECT_EQ(current->result, 1);
    }
    // Stray replies must not have made anything pending or queued.
    EXPECT_EQ(api.comCommunication(), nullptr);
}

// Replies the host got wrong: the frame is offered again until it is given
// up, with the code of the last failure.
void checkCarelessRepliesToAPendingFrame(const Api& api, ComInfo& info) {
    // Leaves 0x1234 and 0x5678 in registers 100 and 101. The check of huge lengths needs an image
    // that is not all zero, so this one has to run before it.
    Host host(api);
    PlcVar cyclic = var(5, "100", 100, 2);
    ASSERT_EQ(api.addListReadVar(&cyclic), 1);
    const ComFrame* frame = api.comCommunication();
    ASSERT_NE(frame, nullptr);
    // Station, function and byte count take three bytes, two registers take four and the CRC two:
    // 9 in all.
    ASSERT_EQ(frame->replyLength, 9);
    QByteArray reply = withCrc(hex("01030412345678"));
    // The short reply holds three bytes, one and its CRC, but is handed over with a count of 9.
    // The corrupt one has the right length.
    QByteArray shortReply = withCrc(hex("01")), corrupt = reply;
    // Flips one bit of a data byte, 0x34 to 0x35, after the CRC was computed, so the CRC check
    // alone can tell.
    corrupt[4] = char(corrupt.at(4) ^ 1);

    struct Attempt {
        QByteArray* bytes;
        int32_t count;
        int32_t result;
    };
    // The retry limit is 2. The first two failures ask for a retry and the third ends the request
    // with its own code. Counting then starts again: two more failures are retries once more, and
    // the good reply is accepted. The order of the rows therefore matters.
    const Attempt attempts[] = {
        {nullptr, 9, ResultRetry},           // nothing received
        {&shortReply, 9, ResultRetry},       // count beyond the bytes
        {&reply, INT_MAX, ResultBadLength},  // third failure: given up
        {&reply, -9, ResultRetry},          {&corrupt, 9, ResultRetry}, {&reply, 9, ResultOk},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.count);
        // The frame is fetched before each reply. After the third failure the old request is gone,
        // and this call brings the cyclic read round again.
        ASSERT_NE(api.comCommunication(), nullptr);
        EXPECT_EQ(api.dataCom(a.bytes, a.count)->result, a.result);
    }
    // The accepted reply also clears the two failures counted just before it.
    EXPECT_EQ(info.retryCount, 0);
    // Registers travel high byte first and are handed to the host low byte first, so 12 34 56 78
    // on the wire reads back as 34 12 78 56.
    EXPECT_EQ(host.read(5, "100", 2), hex("34127856"));

    ASSERT_NE(api.comCommunication(), nullptr);
    EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);
    QList<HostVar> none;
    // Planning from an empty list removes the cyclic entries, including those added one by one
    // with AddListReadVar. The checks use this to leave nothing behind for the next one.
    EXPECT_EQ(api.reCreatReadVarList(&none), 0);
    EXPECT_EQ(api.comCommunication(), nullptr);
}

// Entries the host can queue but no plain frame can carry.
void checkUnencodableEntries(const Api& api) {
    completions.clear();
    // The 99 given here must not turn up in the callback. The context expected below is 55, from
    // the host record.
    api.registCallBackFuncIntf(&recordCompletion, 99);
    PlcVar odd = var(8, "0", 0, 1);
    odd.requesterId = 4;
    odd.jobId = 9;
    // The second argument 1 queues the record as it stands, without splitting it, so even a kind
    // that no frame exists for gets in and the queue length 1 is returned.
    EXPECT_EQ(api.addListOnceReadVar(&odd, 1), 1);
    // The entry is dropped while the driver looks for the next frame, and the callback runs inside
    // this very call with status 2.
    EXPECT_EQ(api.comCommunication(), nullptr);
    EXPECT_EQ(completions, (std::vector<std::array<int32_t, 4>>{{55, 4, 9, 2}}));

    // The same entry again with no callback registered: it must be dropped quietly, so the count
    // of completions stays at 1.
    api.registCallBackFuncIntf(nullptr, 0);
    EXPECT_EQ(api.addListOnceReadVar(&odd, 1), 1);
    EXPECT_EQ(api.comCommunication(), nullptr);
    EXPECT_EQ(completions.size(), 1u);

    PlcVar write = var(99, "0", 0, 1, hex("01"));
    // The helper builds the record without a direction, and 1 marks it as a write.
    write.direction = 1;
    EXPECT_EQ(api.addListWriteVar(&write, 0), 1);
    EXPECT_EQ(api.comCommunication(), nullptr);
    // Asked twice to show that the write was dropped and does not come back on the next call.
    EXPECT_EQ(api.comCommunication(), nullptr);

    // A cyclic entry of no kind keeps its place in the cycle and never goes out.
    PlcVar cyclic = var(-4, "0", 0, 1);
    EXPECT_EQ(api.addListReadVar(&cyclic), 1);
    // Two calls again, as a cycle made up of this single entry must neither send it nor loop on it
    // for ever.
    EXPECT_EQ(api.comCommunication(), nullptr);
    EXPECT_EQ(api.comCommunication(), nullptr);
    QList<HostVar> none;
    EXPECT_EQ(api.reCreatReadVarList(&none), 0);
}

// A block maximum below 1 is taken as 1 everywhere.
void checkBlockMaximumBelowOne(const Api& api, ComInfo& info) {
    Host host(api);
    for (const int32_t n : {0, -5}) {
        SCOPED_TRACE(n);
        // Takes effect at once, since the driver reads the host's record. Both values must behave
        // exactly like a maximum of 1.
        info.maxPerRequest = n;
        PlcVar once = var(5, "0", 0, 3);
        // Three registers at one per request make three queued reads.
        EXPECT_EQ(api.addListOnceReadVar(&once, 0), 3);
        QString text = QString::fromLatin1("200");
        QByteArray values = hex("010002000300");
        info.writeMode = 2;
        // One request per register again, so three writes are queued behind each other.
        EXPECT_EQ(api.setRegisterData(nullptr, 5, &text, 1, &values, 3, 0, 0), 3);
        info.writeMode = 0;
        QList<HostVar> tags = {tag(5, "0", 3)};
        EXPECT_EQ(api.reCreatReadVarList(&tags), 0);

        const ComFrame* f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        // Writes go out before reads, even though the reads were queued first. Register 200 is
        // 0xc8, and the host bytes 01 00 are the value 1.
        EXPECT_EQ(f->bytes, withCrc(hex("010600c80001")));
        EXPECT_EQ(host.giveUp(info.retryLimit),
                  ResultNoReply);  // drops the queued writes and reads
        // The lost write's register is read back, then the cycle goes on.
        f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->bytes, withCrc(hex("010300c80001")));
        EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);
        f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        // The planned tag covers three registers, but the block asks for one, so the planner
        // applies the same minimum.
        EXPECT_EQ(f->bytes, withCrc(hex("010300000001")));
        EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);
        QList<HostVar> none;
        EXPECT_EQ(api.reCreatReadVarList(&none), 0);
        EXPECT_EQ(api.comCommunication(), nullptr);
    }
    // The record is shared with the following checks, which count on 10 per block.
    info.maxPerRequest = 10;
}

// Lengths far beyond any Modbus memory stay bounded.
void checkHugeLengths(const Api& api, ComInfo& info) {
    Host host(api);
    // Registers 100 and 101 still hold values from an earlier check. The last line of this
    // function makes sure of that, as otherwise a zero image at the end would prove nothing.
    const QByteArray before = host.read(5, "0", 65536);

    PlcVar once = var(5, "0", 0, INT_MAX);
    // The length is cut off at 1024 chunks instead of being split to the end. With ten registers
    // each, that is 10240 registers.
    EXPECT_EQ(api.addListOnceReadVar(&once, 0), 1024);
    PlcVar longWrite = var(5, "0", 0, INT_MAX), negativeWrite = var(7, "0", 0, -4),
           fullWrite = var(5, "0", 0, 65536);
    longWrite.direction = negativeWrite.direction = fullWrite.direction = 1;
    // The result is the length of the write queue, so it grows by one with each record. The length
    // of a forced write is not judged here but when its turn comes.
    EXPECT_EQ(api.addListWriteVar(&longWrite, 1), 1);
    EXPECT_EQ(api.addListWriteVar(&fullWrite, 1), 2);
    EXPECT_EQ(api.addListWriteVar(&negativeWrite, 1), 3);

    // More registers than a Modbus memory holds: dropped, nothing sent.
    EXPECT_EQ(api.comCommunication(), nullptr);
    // As many registers as a Modbus memory holds, in FC 16 frames of at most 123.
    const ComFrame* f = nullptr;
    QByteArray echo;
    int registers = 0;
    // 65536 registers at 123 per frame make 532 full frames, which carry 65436, and a last one
    // with 100.
    for (int frame = 0; frame < 533; ++frame) {
        f = api.comCommunication();
        ASSERT_NE(f, nullptr);
        // The quantity stands in bytes 4 and 5, high byte first; the starting address is in bytes
        // 2 and 3.
        const int quantity = uint8_t(f->bytes.at(4)) << 8 | uint8_t(f->bytes.at(5));
        ASSERT_EQ(f->bytes.left(2), hex("0110"));
        // Each frame must begin where the previous one ended, so the running total doubles as the
        // expected start address.
        ASSERT_EQ(uint8_t(f->bytes.at(2)) << 8 | uint8_t(f->bytes.at(3)), registers);
        // Station, function, address, quantity, byte count and CRC add up to 9 bytes, and each
        // register adds two.
        ASSERT_EQ(f->sendLength, 9 + 2 * (frame < 532 ? 123 : 100));
        EXPECT_EQ(f->bytes.size(), f->sendLength);
        registers += quantity;
        // A reply to function 16 repeats the first six bytes of the request with a CRC of its own.
        echo = withCrc(f->bytes.left(6));
        ASSERT_EQ(api.dataCom(&echo, echo.size())->result, 1);
    }
    EXPECT_EQ(registers, 65536);
    EXPECT_EQ(api.dataCom(nullptr, 0)->length, 65536);  // the request is finished

    // A write of no register (here a negative length): dropped, nothing sent.
    EXPECT_EQ(api.comCommunication(), nullptr);

    // The writes are finished, so the first chunk of the one-shot read, queued before them, is
    // next: 10 registers from 0.
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bytes, withCrc(hex("01030000000a")));
    EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);  // and the other 1023 chunks go
    EXPECT_EQ(api.comCommunication(), nullptr);

    QList<HostVar> longTag = {tag(4, "0", INT_MAX)};
    EXPECT_EQ(api.reCreatReadVarList(&longTag), 0);
    f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    // The planner takes the same huge length and starts with an ordinary block of ten.
    EXPECT_EQ(f->bytes, withCrc(hex("01040000000a")));
    EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);

    // A negative length plans nothing (not a block whose reply length is open).
    QList<HostVar> negativeTag = {tag(5, "0", -3)};
    EXPECT_EQ(api.reCreatReadVarList(&negativeTag), 0);
    EXPECT_EQ(api.comCommunication(), nullptr);

    QList<HostVar> none;
    EXPECT_EQ(api.reCreatReadVarList(&none), 0);
    EXPECT_EQ(api.comCommunication(), nullptr);
    // The slave echoed 65536 registers of zeros (the write carried no values).
    EXPECT_EQ(host.read(5, "0", 65536), QByteArray(2 * 65536, '\0'));
    // Confirms that the zeros come from the echoed write and were not there from the start.
    EXPECT_NE(before, QByteArray(2 * 65536, '\0'));
}

// Requests the host did not mean, or the protocol does not allow: for each,
// the frames that go out (none, or split within the protocol's limits), what
// the callback hears and what the image shows afterwards.
void checkRequestsOffTheWire(const Api& api, ComInfo& info) {
    SCOPED_TRACE("requests off the wire");
    Host host(api);
    api.registCallBackFuncIntf(&recordCompletion, 0);
    QString name = QString::fromLatin1("tag");
    // A well-behaved slave: reads answered with 0x11 bytes, writes echoed.
    const auto answer = [&](const ComFrame* f) {
        // A frame that expects no reply is closed by reporting that nothing was received.
        if (f->replyLength == 0) return api.dataCom(nullptr, 0)->result;
        QByteArray reply;
        if (f->var.direction == 1) {
            reply = withCrc(f->bytes.left(6));
        } else {
            reply = f->bytes.left(2);
            // The byte count precedes the data and has to fit one byte. Both the largest register
            // read, 125 registers, and the largest bit read, 2000 bits, come to 250.
            reply.append(char(f->dataLength)).append(QByteArray(f->dataLength, '\x11'));
            reply = withCrc(reply);
        }
        return api.dataCom(&reply, reply.size())->result;
    };
    // Up to `most` exchanges; the request frames that went out.
    const auto drain = [&](int most) {
        std::vector<QByteArray> sent;
        for (int i = 0; i < most; ++i) {
            const ComFrame* f = api.comCommunication();
            // A null frame does not end the loop, as that call may have dropped an entry and the
            // next one may still bring a frame.
            if (!f) continue;
            // Six bytes are enough: station, function, address, and quantity or value. The
            // expected frames are written down without a CRC for that reason.
            sent.push_back(f->bytes.left(6));
            answer(f);
        }
        return sent;
    };
    const auto queued = [&](int kind, const char* text, QByteArray values, int count) {
        QString t = QString::fromLatin1(text);
        // Same switch as in the check of hostile arguments: 2 queues the write for the wire, and 0
        // is restored for the rest.
        info.writeMode = 2;
        const int32_t r = api.setRegisterData(&name, kind, &t, 1, &values, count, 7, 8);
        info.writeMode = 0;
        return r;
    };
    // Forced into the queue as it stands, so the limits of the protocol have to be applied when
    // the frame is built. The record is taken by value, which lets the direction be set on a
    // temporary.
    const auto written = [&](PlcVar v) {
        v.direction = 1;
        return api.addListWriteVar(&v, 1);
    };
    const auto once = [&](PlcVar v, int force) {
        // These two numbers identify the request in the expected callbacks, as in 55, 5, 6 and
        // then the status.
        v.requesterId = 5;
        v.jobId = 6;
        return api.addListOnceReadVar(&v, force);
    };
    const auto cyclic = [&](PlcVar v) { return api.addListReadVar(&v); };
    const auto at = [](int station, PlcVar v) {
        v.station = station;
        return v;
    };
    const auto planned = [&](std::vector<HostVar> tags, int n) {
        // The maximum is needed for planning alone. The blocks go out with the size they were
        // planned with, although the setting is back at 10 by then.
        info.maxPerRequest = n;
        QList<HostVar> list(tags.begin(), tags.end());
        const int32_t r = api.reCreatReadVarList(&list);
        info.maxPerRequest = 10;
        return r;
    };
    using Frames = std::vector<QByteArray>;
    const auto fc = [](const char* h) { return hex(h); };
    // The queued value is what the queueing call returns, and exchanges is how often a frame is
    // asked for afterwards. A row without calls expects that the callback stays silent.
    struct Case {
        const char* what;
        std::function<int32_t()> queue;
        int32_t queued;
        int exchanges;
        Frames frames;
        std::vector<std::array<int32_t, 4>> calls;
    };
    // Bad requests are either refused at once with 0 or queued with 1 and dropped when their turn
    // comes. Numbers that would wrap matter most: station 257 cut to one byte would be station 1.
    // Long reads are split, and 300 registers become 125, 125 and 50 with a single callback at the
    // end. For pairs the limit of 125 is rounded down to an even 124, so 126 registers become 124
    // and 2.
    const std::vector<Case> cases = {
        {"register past 16 bits", [&] { return queued(5, "400001", hex("3412"), 1); }, 0, 2, {}},
        {"second register past the end",
         [&] { return queued(5, "65535", hex("34127856"), 2); },
         0,
         2,
         {}},
        {"coil past 16 bits", [&] { return queued(0, "65540", hex("01"), 1); }, 0, 2, {}},
        {"letter O for zero", [&] { return queued(5, "4O001", hex("3412"), 1); }, 0, 2, {}},
        {"bit that is not a number", [&] { return queued(3, "12.x", hex("01"), 1); }, 0, 2, {}},
        {"bit 99", [&] { return queued(3, "5.99", hex("01"), 1); }, 0, 2, {}},
        {"the last register",
         [&] { return queued(5, "65535", hex("3412"), 1); },
         1,
         2,
         {fc("0106ffff1234")}},
        {"write to station 257",
         [&] { return written(at(257, var(5, "0", 0, 1, hex("3412")))); },
         1,
         2,
         {}},
        {"write running past the last register",
         [&] { return written(var(5, "0", 65535, 2, hex("34127856"))); },
         1,
         2,
         {}},
        {"FC 16 of no register",
         [&] { return written(var(7, "0", 10, 0, hex("34127856"))); },
         1,
         2,
         {}},
        {"one-shot read at station 300",
         [&] { return once(at(300, var(5, "0", 0, 2)), 1); },
         1,
         2,
         {},
         {{55, 5, 6, 2}}},
        {"one-shot read past the last register",
         [&] { return once(var(4, "65530", 0, 10), 0); },
         1,
         2,
         {},
         {{55, 5, 6, 2}}},
        {"one-shot read of more than one frame",
         [&] { return once(var(4, "0", 0, 300), 1); },
         1,
         4,
         {fc("01040000007d"), fc("0104007d007d"), fc("010400fa0032")},
         {{55, 5, 6, 1}}},
        {"cyclic entry of no register", [&] { return cyclic(var(5, "0", 0, 0)); }, 1, 2, {}},
        {"block maximum 200",
         [&] { return planned({tag(5, "0", 200)}, 200); },
         0,
         2,
         {fc("01030000007d"), fc("0103007d004b")}},
        {"bit block of 8192 bytes",
         [&] { return planned({tag(0, "0", 65536)}, 8192); },
         0,
         2,
         {fc("0101000007d0"), fc("010107d007d0")}},
        {"pairs stay whole",
         [&] { return planned({tag(7, "0", 126)}, 1000); },
         0,
         2,
         {fc("01030000007c"), fc("0103007c0002")}},
    };
    // Each case starts with no completions and ends with an empty cycle, so the rows do not depend
    // on each other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        completions.clear();
        EXPECT_EQ(c.queue(), c.queued);
        EXPECT_EQ(drain(c.exchanges), c.frames);
        EXPECT_EQ(completions, c.calls);
        QList<HostVar> none;
        api.reCreatReadVarList(&none);
        EXPECT_EQ(api.comCommunication(), nullptr);
    }
    // Only the last register was written.
    EXPECT_EQ(host.read(5, "65535", 1), hex("3412"));
    // Its neighbour must still hold the zero from the check of huge lengths, so no other write in
    // the table may have spilled over.
    EXPECT_EQ(host.read(5, "65534", 1), hex("0000"));
    // The later checks do not expect callbacks, so none is left registered.
    api.registCallBackFuncIntf(nullptr, 0);
    completions.clear();
}

// Without a port record nothing happens at all.
void checkWithoutComInfo(const Api& api, ComInfo& info) {
    // Taken before the record is withdrawn, to show at the end that the image survives a time
    // without one.
    const QByteArray kept = Host(api).read(5, "100", 1);
    api.setComInfo(nullptr);
    PlcVar* current = api.dataCom(nullptr, 0);
    ASSERT_NE(current, nullptr);
    const int32_t result = current->result;
    // An odd value written into the driver's own record shows whether DataCom touches it. The
    // former result is put back afterwards.
    current->result = 12345;
    EXPECT_EQ(api.dataCom(nullptr, 0), current);
    EXPECT_EQ(current->result, 12345);
    current->result = result;
    EXPECT_EQ(api.comCommunication(), nullptr);
    QString text = QString::fromLatin1("100");
    QByteArray out("keep"), values = hex("3412");
    EXPECT_EQ(api.getRegisterData(0, 5, &text, 1, &out, 1), 0);
    EXPECT_EQ(out, QByteArray("keep"));
    EXPECT_EQ(api.setRegisterData(&text, 5, &text, 1, &values, 1, 0, 0), 0);
    PlcVar once = var(5, "100", 100, 5);
    EXPECT_EQ(api.addListOnceReadVar(&once, 0), 0);
    QList<HostVar> tags = {tag(5, "100", 4)};
    EXPECT_EQ(api.reCreatReadVarList(&tags), 0);

    api.setComInfo(&info);
    // The calls refused in between must not have been queued for later.
    EXPECT_EQ(api.comCommunication(), nullptr);
    EXPECT_EQ(Host(api).read(5, "100", 1), kept);
}

// Plan options: careless records are read no further than they say, and
// no record at all plans as before.
void checkPlanOptions(const Api& api, ComInfo& info) {
    Host host(api);
    // A whole record of this header's version, whatever its size field says.
    struct Record {
        // As large as the real options record, so the driver can read up to the full size even
        // when the size field claims more.
        int32_t fields[sizeof(PlanOptions) / sizeof(int32_t)];
    };
    const auto take = [&](std::vector<int32_t> fields) {
        // Fields that are not given stay 0. The first one is always the size the record claims to
        // have.
        Record r{};
        std::copy(fields.begin(), fields.end(), r.fields);
        return api.setPlanOptions(reinterpret_cast<const PlanOptions*>(&r));
    };
    // The result is the number of bytes taken from the record: 0 for none, for a size of 0 or a
    // negative one, and at most the size of the record as this header knows it. A size of 4 covers
    // just the size field.
    EXPECT_EQ(api.setPlanOptions(nullptr), 0);
    EXPECT_EQ(take({0, 1, 50}), 0);
    EXPECT_EQ(take({-1, 1, 50}), 0);
    EXPECT_EQ(take({INT_MIN, 1, 50}), 0);
    EXPECT_EQ(take({4, 1, 50}), 4);
    EXPECT_EQ(take({INT_MAX, 1, 50}), int32_t(sizeof(PlanOptions)));

    // Two clusters of holding registers, 60 apart: the standard merge of 125
    // registers joins them, a request cost of 20 characters does not.
    info.maxPerRequest = 125;
    // Just the first two tags are usable. The others have an unknown kind, a negative address, a
    // bit text without separator and a negative length, and must not add a request or disturb the
    // plan.
    QList<HostVar> tags = {tag(5, "0", 2),  tag(7, "60", 2), tag(9, "3", 1),
                           tag(5, "-4", 1), tag(3, "7", 1),  tag(5, "7", INT_MIN)};
    PlanOptions o{};
    o.size = sizeof o;
    o.requestCost = 20;
    o.splitRefused = 1;
    for (int32_t n : {125, 0, -5}) {
        info.maxPerRequest = n;
        EXPECT_EQ(api.setPlanOptions(&o), int32_t(sizeof o));
        EXPECT_EQ(api.reCreatReadVarList(&tags), 0);
        // A null record adds nothing and returns the number of cyclic requests. At 125 per block
        // the two clusters give 2. A maximum of 0 or -5 counts as 1, so registers 0, 1, 60 and 61
        // need one request each.
        EXPECT_EQ(api.addListReadVar(nullptr), n > 0 ? 2 : 4) << n;
    }
    info.maxPerRequest = 125;
    // Null options bring the standard plan back for what follows.
    api.setPlanOptions(nullptr);
    EXPECT_EQ(api.reCreatReadVarList(&tags), 0);
    const ComFrame* f = api.comCommunication();
    ASSERT_NE(f, nullptr);
    // A single request now spans registers 0 to 61, which is 62 or 0x3e registers, including the
    // gap nobody asked for.
    EXPECT_EQ(f->bytes, withCrc(hex("01030000003e")));
    EXPECT_EQ(f->var.reserved52, 0);
    EXPECT_EQ(host.giveUp(info.retryLimit), ResultNoReply);
    QList<HostVar> none;
    EXPECT_EQ(api.reCreatReadVarList(&none), 0);
    info.maxPerRequest = 10;
    EXPECT_EQ(api.comCommunication(), nullptr);
}

// Device requests: records are read and written no further than their size
// says, careless arguments do nothing, and the driver's state is untouched.
void checkDeviceRequests(const Api& api) {
    // Fatal, since both pointers are called right below.
    ASSERT_NE(api.buildDeviceRequest, nullptr);
    ASSERT_NE(api.readDeviceReply, nullptr);
    DeviceRequest r;
    r.station = 7;
    r.function = DeviceIdentification;
    r.readCode = DeviceIdBasic;
    QByteArray frame("stale");
    EXPECT_EQ(api.buildDeviceRequest(nullptr, &frame), 0);
    EXPECT_EQ(api.buildDeviceRequest(&r, nullptr), 0);
    // The result is not the frame's length: here it is -1 although a frame was built, and the echo
    // further down gives 8. Only 0 means that no frame came out.
    EXPECT_EQ(api.buildDeviceRequest(&r, &frame), -1);
    // Function 0x2b with type 0x0e is the Modbus request for device identification, followed by
    // the read code and the first object number.
    EXPECT_EQ(frame, withCrc(hex("072b0e0100")));
    // A record that ends before readCode asks for read code 0: no frame.
    r.size = int32_t(offsetof(DeviceRequest, readCode));
    EXPECT_EQ(api.buildDeviceRequest(&r, &frame), 0);
    // This record could be read but asks for nothing that can be sent, so the old frame is
    // cleared.
    EXPECT_TRUE(frame.isEmpty());
    r.size = 3;
    frame = "stale";
    EXPECT_EQ(api.buildDeviceRequest(&r, &frame), 0);
    // A size of 3 does not even cover the size field, so the call is refused like a null argument
    // and the buffer keeps its content.
    EXPECT_EQ(frame, QByteArray("stale"));
    r.size = sizeof r;
    r.function = DeviceEcho;
    r.readCode = 0;  // sub-function 0
    r.data = hex("a55a");
    EXPECT_EQ(api.buildDeviceRequest(&r, &frame), 8);
    EXPECT_EQ(frame, withCrc(hex("07080000a55a")));
    // An echo's data beyond a short record counts as none.
    r.size = int32_t(offsetof(DeviceRequest, data));
    // The data field lies beyond the stated size, so the two bytes still set in it must be
    // ignored, and an echo without data is not built.
    EXPECT_EQ(api.buildDeviceRequest(&r, &frame), 0);
    r.size = sizeof r;

    // A host whose reply record ends after exceptionCode gets nothing beyond it.
    struct {
        DeviceReply reply;
        int32_t guard[4];
    } shortAnswer;
    // The stated size ends right before the conformity field, so that field and those after it are
    // out of bounds for the driver.
    shortAnswer.reply.size = int32_t(offsetof(DeviceReply, conformity));
    // Marker values, which must still be there after the call.
    shortAnswer.reply.conformity = shortAnswer.reply.objectCount = 0x5A5A;
    r.function = DeviceIdentification;
    r.readCode = DeviceIdBasic;
    r.data.clear();
    // After the read code come conformity 0x81, no more to follow, next object 0 and one object.
    // The object itself has number 0, length 2 and the bytes 41 42.
    const QByteArray reply = withCrc(hex("072b0e018100000100024142"));
    EXPECT_EQ(api.readDeviceReply(&r, &reply, reply.size(), &shortAnswer.reply), ResultOk);
    EXPECT_EQ(shortAnswer.reply.result, ResultOk);
    EXPECT_EQ(shortAnswer.reply.conformity, 0x5A5A);
    EXPECT_EQ(shortAnswer.reply.objectCount, 0x5A5A);
    EXPECT_TRUE(shortAnswer.reply.data.isEmpty());

    DeviceReply a;
    EXPECT_EQ(api.readDeviceReply(&r, &reply, reply.size(), &a), ResultOk);
    EXPECT_EQ(a.conformity, 0x81);
    EXPECT_EQ(a.objectCount, 1);
    // The objects are handed over as they came, each with its number and length in front.
    EXPECT_EQ(a.data, hex("00024142"));
    for (int32_t count : {INT_MIN, -1, 0}) {
        EXPECT_EQ(api.readDeviceReply(&r, &reply, count, &a), ResultNoReply) << count;
    }
    EXPECT_EQ(api.readDeviceReply(&r, nullptr, 9, &a), ResultNoReply);
    // A count beyond the bytes present is a bad reply, whereas no bytes or a count of 0 or less
    // means that none came.
    EXPECT_EQ(api.readDeviceReply(&r, &reply, INT_MAX, &a), ResultBadReply);
    EXPECT_EQ(api.readDeviceReply(nullptr, &reply, reply.size(), &a), 0);
    EXPECT_EQ(api.readDeviceReply(&r, &reply, reply.size(), nullptr), 0);
    // Station 0 is the Modbus broadcast address, which no device answers. There is no reply to
    // read, so the call gives 0 and leaves the reply record alone.
    r.station = 0;
    a.result = 99;
    EXPECT_EQ(api.readDeviceReply(&r, &reply, reply.size(), &a), 0);
    EXPECT_EQ(a.result, 99);
}

// The checks share one driver and depend on their order: the first needs a driver without a port
// record, the hostile arguments need an image still all zero, and the huge lengths need the values
// the careless replies leave. A fatal failure inside a check ends that check alone, and the next
// one still runs.
TEST(LibraryExports, LoadDriveWithCarelessArgumentsAndUnload) {
    std::string error;
    void* library = rtutest::openLibrary(RTUMASTER_LIBRARY_PATH, error);
    ASSERT_NE(library, nullptr) << error;
    Api api;
    resolveAll(library, api);
    // The resolver check records its failures without stopping, so the test has to stop here
    // before a null pointer gets called.
    ASSERT_FALSE(HasFailure());

    checkBeforeSetComInfo(api);
    ComInfo info;  // stays valid until the library is unloaded
    checkSetComInfoTouchesOnlyReservedFields(api, info);
    useSaneSettings(info);
    {
        SCOPED_TRACE("fresh driver");
        // The first call with a port record finds nothing to send and marks the empty scan as
        // complete in the host's own record.
        EXPECT_EQ(api.comCommunication(), nullptr);
        EXPECT_EQ(info.scanComplete, 1);
        EXPECT_TRUE(Host(api).imageIsZero());
    }
    checkHostileArgumentsDoNothing(api, info);
    checkCarelessRepliesToAPendingFrame(api, info);
    checkUnencodableEntries(api);
    checkBlockMaximumBelowOne(api, info);
    checkHugeLengths(api, info);
    checkRequestsOffTheWire(api, info);
    checkPlanOptions(api, info);
    checkDeviceRequests(api);
    checkWithoutComInfo(api, info);
    EXPECT_EQ(api.queryFinishFlag(), 1);

    // Unloading destroys the driver without touching the host's record, and
    // the library really leaves the process.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&info),
                                reinterpret_cast<uint8_t*>(&info) + sizeof info);
    // From here on the pointers in the export table are dangling and must not be called.
    ASSERT_TRUE(rtutest::closeLibrary(library, error)) << error;
    EXPECT_FALSE(rtutest::isLoaded(RTUMASTER_LIBRARY_PATH));
    // Compares the raw bytes, so a write to any field while the driver is destroyed would be seen.
    EXPECT_EQ(std::memcmp(before.data(), &info, sizeof info), 0);
}

}  // namespace
