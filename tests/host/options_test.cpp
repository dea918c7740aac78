#include "options.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryFile>

#include "driverlib.h"
#include "tagfile.h"

namespace {

ParseOutcome parse(QStringList args, HostOptions* o, QString* error) {
    args.prepend(QStringLiteral("rtuhost"));
    return parseHostOptions(args, o, error);
}

TEST(HostOptions, ParitySpellings) {
    const struct {
        const char* text;
        char want;
    } cases[] = {{"none", 'N'}, {"even", 'E'}, {"odd", 'O'}, {"N", 'N'},
                 {"E", 'E'},    {"O", 'O'},    {"e", 'E'},   {"Odd", 'O'}};
    for (const auto& c : cases) {
        HostOptions o;
        QString error;
        ASSERT_EQ(parse({QStringLiteral("-P"), QLatin1String(c.text), QStringLiteral("t.json")}, &o,
                        &error),
                  ParseOutcome::Run)
            << c.text << ": " << error.toStdString();
        ASSERT_TRUE(o.parity.has_value());
        EXPECT_EQ(*o.parity, c.want) << c.text;
    }
    HostOptions o;
    QString error;
    EXPECT_EQ(parse({QStringLiteral("--parity"), QStringLiteral("mark"), QStringLiteral("t.json")},
                    &o, &error),
              ParseOutcome::Usage);
    EXPECT_TRUE(error.contains(QStringLiteral("mark")));
}

TEST(HostOptions, ShortAndLongSpellingsOverrideTheFile) {
    HostOptions o;
    QString error;
    ASSERT_EQ(
        parse({QStringLiteral("-d"), QStringLiteral("/dev/ttyS3"), QStringLiteral("-b"),
               QStringLiteral("9600"), QStringLiteral("-t"), QStringLiteral("300"),
               QStringLiteral("-a"), QStringLiteral("7"), QStringLiteral("-v"),
               QStringLiteral("--stop-bits"), QStringLiteral("2"), QStringLiteral("--backoff-ms"),
               QStringLiteral("250"), QStringLiteral("--turnaround-ms"), QStringLiteral("40"),
               QStringLiteral("--per-station"), QStringLiteral("t.json")},
              &o, &error),
        ParseOutcome::Run)
        << error.toStdString();
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.backoffMs, 250);
    EXPECT_EQ(o.backoffMaxMs, 30000);
    EXPECT_EQ(o.turnaroundMs, 40);
    TagFile f;
    o.applyTo(&f);
    EXPECT_EQ(f.port.device, QStringLiteral("/dev/ttyS3"));
    EXPECT_EQ(f.port.baud, 9600);
    EXPECT_EQ(f.port.responseTimeoutMs, 300);
    EXPECT_EQ(f.port.stopBits, 2);
    EXPECT_EQ(f.port.dataBits, 8);  // not given: the file's value stays
    EXPECT_EQ(f.driver.defaultStation, 7);
    EXPECT_TRUE(f.driver.perStation);

    HostOptions longNames;
    ASSERT_EQ(parse({QStringLiteral("--device"), QStringLiteral("x"), QStringLiteral("--trace"),
                     QStringLiteral("--timeout-ms"), QStringLiteral("5"),
                     QStringLiteral("--station"), QStringLiteral("2"), QStringLiteral("t.json")},
                    &longNames, &error),
              ParseOutcome::Run);
    EXPECT_TRUE(longNames.trace);
    EXPECT_EQ(*longNames.timeoutMs, 5);
}

TEST(HostOptions, OutOfRangeValuesAreRefused) {
    for (const char* bad : {"--baud=0", "--station=0", "--station=248", "--retry-limit=101",
                            "--timeout-ms=x", "--backoff-ms=-1"}) {
        HostOptions o;
        QString error;
        EXPECT_EQ(parse({QLatin1String(bad), QStringLiteral("t.json")}, &o, &error),
                  ParseOutcome::Usage)
            << bad;
        EXPECT_FALSE(error.isEmpty());
    }
    HostOptions o;
    QString error;
    EXPECT_EQ(parse({}, &o, &error), ParseOutcome::Usage);
}

TEST(HostValues, AWriteMustGiveEveryValueOfTheTag) {
    Tag t;
    t.name = QStringLiteral("regs");
    t.kind = 5;
    t.length = 3;
    QByteArray bytes;
    int count = 0;
    QString error;
    EXPECT_FALSE(encodeValues(t, QStringLiteral("1,2"), &bytes, &count, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("holds 3 values, 2 given"))) << error.toStdString();
    EXPECT_FALSE(encodeValues(t, QStringLiteral("1,2,3,4"), &bytes, &count, &error));
    ASSERT_TRUE(encodeValues(t, QStringLiteral("1,2,0xFFFF"), &bytes, &count, &error));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes, QByteArray("\x01\x00\x02\x00\xFF\xFF", 6));
}

TEST(HostDriver, SearchedBesideTheProgramThenInTheLibraryFolder) {
    const QStringList paths = defaultDriverPaths(QStringLiteral("/opt/x/bin"));
    ASSERT_EQ(paths.size(), 2);
    EXPECT_TRUE(paths[0].startsWith(QStringLiteral("/opt/x/bin/")));
    EXPECT_TRUE(paths[1].startsWith(QStringLiteral("/opt/x/lib"))) << paths[1].toStdString();
    for (const QString& p : paths) EXPECT_TRUE(p.endsWith(QStringLiteral("rtumaster.so")));

    DriverLib lib;
    QString error;
    EXPECT_FALSE(lib.load(QStringLiteral("nope.so"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("nope.so")));
    EXPECT_FALSE(error.contains(QStringLiteral("libnope"))) << error.toStdString();
}

}  // namespace

namespace {

bool loadText(const char* text, TagFile* out, QString* error) {
    QTemporaryFile file;
    if (!file.open()) return false;
    file.write(text);
    file.flush();
    return loadTagFile(file.fileName(), out, error);
}

}  // namespace

// The small-device options: on by default (FC 16 for every register off),
// the plan section's fields and a tag's own fc16, the switches over both,
// and the record rtuhost hands the driver.
TEST(HostOptions, SmallDeviceOptionsNotReadOrNotHandedOn) {
    TagFile f;
    QString error;
    ASSERT_TRUE(
        loadText("{\"tags\": [{\"name\": \"r\", \"kind\": \"holding\", \"address\": 1, "
                 "\"fc16\": true}, {\"name\": \"c\", \"kind\": \"coil\", \"address\": 3}]}",
                 &f, &error))
        << error.toStdString();
    EXPECT_TRUE(f.plan.exactBits && f.plan.multipleCoils && f.plan.rejoinSplit);
    EXPECT_FALSE(f.plan.singleRegisterFc16);
    EXPECT_EQ(f.plan.rejoinEvery, 0);
    EXPECT_TRUE(f.tags[0].fc16);
    EXPECT_FALSE(f.tags[1].fc16);
    PlanTuner tuner(f.plan, f.port);
    ASSERT_NE(tuner.options(), nullptr);
    EXPECT_EQ(tuner.options()->size, int(sizeof(PlanOptions)));
    EXPECT_EQ(tuner.options()->exactBits, 1);
    EXPECT_EQ(tuner.options()->multipleCoils, 1);
    EXPECT_EQ(tuner.options()->singleRegisterFc16, 2);  // the tags that ask for it
    EXPECT_EQ(tuner.options()->rejoinSplit, 1);
    EXPECT_EQ(tuner.options()->rejoinEvery, 0);

    ASSERT_TRUE(
        loadText("{\"plan\": {\"exactBits\": false, \"multipleCoils\": false, "
                 "\"singleRegisterFc16\": true, \"rejoinSplit\": false, \"rejoinEvery\": "
                 "40}, \"tags\": []}",
                 &f, &error))
        << error.toStdString();
    EXPECT_FALSE(f.plan.exactBits || f.plan.multipleCoils || f.plan.rejoinSplit);
    EXPECT_TRUE(f.plan.singleRegisterFc16);
    EXPECT_EQ(f.plan.rejoinEvery, 40);
    EXPECT_EQ(PlanTuner(f.plan, f.port).options()->singleRegisterFc16, 1);

    for (const char* bad :
         {"{\"tags\": [{\"name\": \"c\", \"kind\": \"coil\", \"address\": 3, \"fc16\": true}]}",
          "{\"tags\": [{\"name\": \"r\", \"kind\": \"holding\", \"address\": 3, \"fc16\": 1}]}",
          "{\"plan\": {\"exactBits\": 1}, \"tags\": []}",
          "{\"plan\": {\"rejoinEvery\": -1}, \"tags\": []}"}) {
        TagFile g;
        EXPECT_FALSE(loadText(bad, &g, &error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }

    HostOptions o;
    ASSERT_EQ(
        parse({QStringLiteral("--no-exact-bits"), QStringLiteral("--no-multiple-coils"),
               QStringLiteral("--fc16"), QStringLiteral("--no-rejoin"),
               QStringLiteral("--rejoin-every"), QStringLiteral("7"), QStringLiteral("t.json")},
              &o, &error),
        ParseOutcome::Run)
        << error.toStdString();
    TagFile s;
    o.applyTo(&s);
    EXPECT_FALSE(s.plan.exactBits || s.plan.multipleCoils || s.plan.rejoinSplit);
    EXPECT_TRUE(s.plan.singleRegisterFc16);
    EXPECT_EQ(s.plan.rejoinEvery, 7);
    HostOptions none;
    ASSERT_EQ(parse({QStringLiteral("t.json")}, &none, &error), ParseOutcome::Run);
    TagFile d;
    none.applyTo(&d);
    EXPECT_TRUE(d.plan.exactBits && d.plan.multipleCoils && d.plan.rejoinSplit);
    EXPECT_EQ(parse({QStringLiteral("--rejoin-every=-1"), QStringLiteral("t.json")}, &o, &error),
              ParseOutcome::Usage);
}

// The request cost planned with after the first scan holds the slave's time
// alone: the first byte's arrival after the request, less that byte's own
// character, replaces the assumed gap and turnaround; the host's own waits
// after the reply do not count.
TEST(HostPlanTuner, MeasuredRequestCostIsTheSlavesTimeAlone) {
    struct Case {
        int baud;
        double answerUs;  // from the request's last byte to the reply's first bit
        int cost;         // 13 overhead + the host's gap + the slave's answer, rounded up
    } cases[] = {
        {19200, 3.5 * 520.833, 20},         // answers after its gap: 13 + 3.5 + 3.5
        {19200, 3.5 * 520.833 + 5000, 30},  // and 5 ms more: + 9.6 characters
        {115200, 3.5 * 86.806, 37},         // a 3.5-character gap above 19200: 13 + 20.2 + 3.5
        {115200, 1750, 54},                 // the 1750 us gap: 13 + 2 x 20.2
        {9600, 0, 17},                      // no gap at all: 13 + 3.5 + 0
    };
    for (const Case& c : cases) {
        PortSettings port;
        port.baud = c.baud;
        const double charMs = 10000.0 / c.baud;
        PlanTuner tuner(PlanSection(), port);
        for (int i = 0; i < 5; ++i) tuner.observe(8, 25, 20, 25, c.answerUs / 1000 + charMs);
        // A reply that did not come whole says nothing about the slave.
        tuner.observe(8, 25, 20, 24, 900);
        tuner.retune();
        EXPECT_EQ(tuner.requestCost(), c.cost) << c.baud << " baud, answer " << c.answerUs;
    }
}
