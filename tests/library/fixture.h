// The built library loaded afresh for a test, flat or per station by the
// test's parameter, beside the in-process test slave.
#ifndef RTUMASTER_TESTS_LIBRARY_FIXTURE_H
#define RTUMASTER_TESTS_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader.h"
#include "rtumaster.h"
#include "testslave.h"

namespace rtutest {

// A tag of station 1, named after its address.
struct PlannedTag {
    int kind;
    const char* text;
    int length;
};

class LibraryTest : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { unloadDriver(); }

    // Loads the library and resets `info` to a port record of these
    // settings; the test hands it over with SetComInfo.
    void loadDriver(int maxPerRequest, int retryLimit, int writeMode) {
        std::string error;
        library = openDriver(RTUMASTER_LIBRARY_PATH, api, error);
        ASSERT_NE(library, nullptr) << error;
        info = ComInfo{};
        info.maxPerRequest = maxPerRequest;
        info.defaultStation = 1;
        info.retryLimit = retryLimit;
        info.perStation = GetParam() ? 1 : 0;
        info.writeMode = writeMode;
    }

    void unloadDriver() {
        if (!library) return;
        std::string error;
        EXPECT_TRUE(closeLibrary(library, error)) << error;
        library = nullptr;
    }

    // Plans `tags` as the host's list: the number of planned reads.
    int plan(const std::vector<PlannedTag>& tags) {
        QList<HostVar> hostVars;
        for (const PlannedTag& t : tags)
            hostVars.append(tagRecord(t.kind, 1, t.text, t.length, t.text));
        api.reCreatReadVarList(&hostVars);
        return api.addListReadVar(nullptr);
    }

    // The slave's reply to `frame`, handed to the driver: DataCom's record.
    const PlcVar* answer(const ComFrame& frame) {
        QByteArray reply = slave.answer(frame.bytes);
        return api.dataCom(&reply, reply.size());
    }

    // One exchange with the slave: the request's first six bytes in hex
    // ("none" when there is nothing to send) and the result DataCom gives.
    // With `checkRequestCrc` the request's CRC is checked too.
    std::string exchange(int32_t* result = nullptr) {
        ComFrame* f = api.comCommunication();
        if (!f) return "none";
        const std::string sent = f->bytes.left(6).toHex().toStdString();
        if (checkRequestCrc)
            EXPECT_EQ(f->bytes, withCrc(f->bytes.left(f->bytes.size() - 2))) << sent;
        const int32_t r = answer(*f)->result;
        if (result) *result = r;
        return sent;
    }

    // `count` items of the image from the tag address `text` of `station`.
    QByteArray readImage(int kind, const QString& text, int station, int count) {
        QString t = text;
        QByteArray out;
        EXPECT_EQ(api.getRegisterData(0, kind, &t, station, &out, count), 1);
        return out;
    }

    void* library = nullptr;
    rtumaster::Exports api;
    ComInfo info;
    Slave slave;
    bool checkRequestCrc = false;
};

// Names the two layouts of a LibraryTest's instances.
inline std::string layoutName(const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "PerStation" : "Flat";
}

}  // namespace rtutest

#endif
