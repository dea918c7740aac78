// The gateway's parts that need no broker: the broker URL, the credentials,
// what a tag's value and a write's result look like, and the set checks.
#include "mqtt.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <cstdlib>

namespace {

TEST(MqttGateway, BrokerUrls) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
    } cases[] = {
        {"mqtt://127.0.0.1:18830", true, "127.0.0.1", 18830, false},
        {"mqtt://broker.plant", true, "broker.plant", 1883, false},
        {"mqtts://broker.plant", true, "broker.plant", 8883, true},
        {"mqtts://[::1]:8884", true, "::1", 8884, true},
        {"tcp://broker:1883", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker/topic", false, "", 0, false},
        {"mqtt://user:secret@broker", false, "", 0, false},
        {"broker:1883", false, "", 0, false},
    };
    for (const auto& c : cases) {
        BrokerAddress a;
        QString error;
        ASSERT_EQ(parseBrokerUrl(QLatin1String(c.url), &a, &error), c.ok) << c.url;
        if (!c.ok) {
            // A refused URL is not echoed when it may carry a password.
            EXPECT_FALSE(error.contains(QStringLiteral("secret"))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(a.host, QLatin1String(c.host)) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.tls, c.tls) << c.url;
    }
}

TEST(MqttGateway, LoginFromFileOrEnvironment) {
    QTemporaryDir dir;
    const struct {
        const char* text;
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"username=line1\npassword=s3cr=t\n", true, "line1", "s3cr=t"},
        {"# the broker's account\n\n username = line1 \npassword=x\n", true, "line1", "x"},
        {"username=line1\n", true, "line1", ""},
        {"password=only\n", false, "", ""},
        {"username=line1\nhunter2\n", false, "", ""},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("login"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        BrokerLogin login;
        QString error, warning;
        ASSERT_EQ(readLogin(path, &login, &error, &warning), c.ok) << c.text;
        EXPECT_TRUE(warning.isEmpty());
        // No line of the file shows in an error: it may be the password.
        EXPECT_FALSE(error.contains(QStringLiteral("hunter2")));
        if (!c.ok) continue;
        EXPECT_EQ(login.user, QLatin1String(c.user));
        EXPECT_EQ(login.password, QLatin1String(c.password));
    }
    const QString open = dir.filePath(QStringLiteral("open"));
    QFile f(open);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("username=a\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    BrokerLogin login;
    QString error, warning;
    EXPECT_TRUE(readLogin(open, &login, &error, &warning));
    EXPECT_FALSE(warning.isEmpty());

    setenv("RTUHOST_MQTT_USERNAME", "envuser", 1);
    setenv("RTUHOST_MQTT_PASSWORD", "envpass", 1);
    EXPECT_TRUE(readLogin(QString(), &login, &error, &warning));
    EXPECT_EQ(login.user, QStringLiteral("envuser"));
    EXPECT_EQ(login.password, QStringLiteral("envpass"));
    unsetenv("RTUHOST_MQTT_USERNAME");
    EXPECT_FALSE(readLogin(QString(), &login, &error, &warning));  // a password alone
    unsetenv("RTUHOST_MQTT_PASSWORD");
}

TEST(MqttGateway, LineNames) {
    EXPECT_EQ(lineName(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(lineName(QStringLiteral("/dev/serial/by-id/usb-FTDI_A1-if00")),
              QStringLiteral("usb_FTDI_A1_if00"));
    EXPECT_EQ(lineName(QStringLiteral("tcp://10.0.0.5:4001")), QStringLiteral("10_0_0_5_4001"));
}

Tag holding(const char* name, double scale = 1) {
    Tag t;
    t.name = QLatin1String(name);
    t.kind = 5;
    t.address = QStringLiteral("10");
    t.scale = scale;
    return t;
}

TEST(MqttGateway, ValuePayloads) {
    const Tag t = holding("sp", 0.5);
    TagState st;
    st.station = 1;
    const QDateTime now =
        QDateTime::fromString(QStringLiteral("2027-01-03T06:00:10.000Z"), Qt::ISODateWithMs);
    EXPECT_EQ(valuePayload(t, st, 10000, now),
              QStringLiteral("{\"value\":null,\"result\":null,\"time\":null,\"age\":null}"));
    st.result = 1;
    st.lastOkMs = 7500;
    st.bytes = QByteArray("\x15\x00", 2);  // raw 21
    EXPECT_EQ(valuePayload(t, st, 10000, now),
              QStringLiteral("{\"value\":10.5,\"result\":1,\"time\":\"2027-01-03T06:00:07.500Z\","
                             "\"age\":2.500}"));
    st.result = 71;
    st.exception = 2;
    st.offline = true;
    const QJsonObject o =
        QJsonDocument::fromJson(valuePayload(t, st, 10000, now).toUtf8()).object();
    EXPECT_EQ(o.value(QStringLiteral("value")).toDouble(), 10.5);
    EXPECT_TRUE(o.value(QStringLiteral("stale")).toBool());
    EXPECT_EQ(o.value(QStringLiteral("exception")).toObject().value(QStringLiteral("code")).toInt(),
              2);
    EXPECT_TRUE(o.value(QStringLiteral("offline")).toBool());
}

TEST(MqttGateway, SetChecks) {
    Tag sp = holding("sp", 0.1);
    sp.writable = true;
    Tag ro = holding("ro");
    const struct {
        const Tag* tag;
        const char* text;
        bool ok;
        int raw;
    } cases[] = {
        {&sp, "12.5", true, 125}, {&sp, " 12.5\n", true, 125}, {&sp, "7000", false, 0},
        {&sp, "nan", false, 0},   {&sp, "", false, 0},         {&ro, "1", false, 0},
    };
    for (const auto& c : cases) {
        GatewayWrite w;
        QString why;
        ASSERT_EQ(checkSet(*c.tag, QLatin1String(c.text), &w, &why), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        ASSERT_EQ(w.bytes.size(), 2);
        EXPECT_EQ(quint8(w.bytes[0]) | (quint8(w.bytes[1]) << 8), c.raw);
    }
}

TEST(MqttGateway, ResultPayloads) {
    WriteOutcome refused;
    refused.kind = WriteOutcome::Kind::Refused;
    refused.result = 71;
    refused.exception = 2;
    const QJsonObject o =
        QJsonDocument::fromJson(resultPayload(QStringLiteral("3"), refused).toUtf8()).object();
    EXPECT_EQ(o.value(QStringLiteral("request")).toString(), QStringLiteral("3"));
    EXPECT_EQ(o.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
    EXPECT_EQ(o.value(QStringLiteral("exception")).toObject().value(QStringLiteral("name")),
              QStringLiteral("illegal data address"));
    WriteOutcome ok;
    EXPECT_EQ(resultPayload(QStringLiteral("1"), ok),
              QStringLiteral("{\"request\":\"1\",\"outcome\":\"ok\"}"));
}

TEST(MqttGateway, TagFileSections) {
    QTemporaryDir dir;
    const char* const tag = R"({"name": "sp", "kind": "holding", "address": "1")";
    const struct {
        const char* mqtt;   // the "mqtt" section, nullptr: none
        const char* extra;  // more fields of the tag
        const char* error;  // part of the error, nullptr: loads
    } cases[] = {
        {R"({"url": "mqtt://b:1883", "prefix": "p/l1", "everyS": 5, "discovery": true})", "",
         nullptr},
        {nullptr, R"(, "writable": true)", nullptr},
        {nullptr, R"(, "writable": 1)", "writable"},
        {R"({"url": "mqtt://b", "password": "hunter2"})", "", "credentialsFile"},
        {R"({"url": "mqtt://b", "username": "line1"})", "", "credentialsFile"},
        {R"({"url": "mqtt://b", "retain": false})", "", "unknown field \"retain\""},
        {R"({"everyS": 0})", "", "everyS"},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("t.json"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{");
        if (c.mqtt) f.write(QByteArray("\"mqtt\": ") + c.mqtt + ",");
        f.write(QByteArray("\"tags\": [") + tag + c.extra + "}]}");
        f.close();
        TagFile file;
        QString error;
        const bool ok = loadTagFile(path, &file, &error);
        ASSERT_EQ(ok, c.error == nullptr)
            << (c.mqtt ? c.mqtt : c.extra) << ": " << error.toStdString();
        if (c.error) {
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
            EXPECT_FALSE(error.contains(QStringLiteral("hunter2")));
        }
    }
    // An input is never writable.
    const QString path = dir.filePath(QStringLiteral("in.json"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"tags": [{"name": "t", "kind": "input", "address": "1", "writable": true}]})");
    f.close();
    TagFile file;
    QString error;
    EXPECT_FALSE(loadTagFile(path, &file, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("writable"))) << error.toStdString();
}

}  // namespace
