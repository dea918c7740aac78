/*
 * Publishes tag values, station status and counters to an MQTT broker and turns messages on the
 * tags' set topics into writes that get an answer. The thread made by start() runs network(): it
 * connects, sends what waits and runs the callbacks inside mosquitto_loop(). The host's side calls
 * publish(), takeWrites() and writeDone(), which work on queues under mutex_. A write passes from
 * received() through inbox_ and pending_ to writeDone(), and its answer leaves through results_.
 * Values wait as topic names in dirtyOrder_; the payload is looked up in retained_ on sending, so
 * a newer value replaces an unsent one.
 */
#include "mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "framing.h"

namespace {

const int kKeepaliveS = 30;
const int kFirstRetryMs = 500;
const int kLongestRetryMs = 30000;
const int kSeenKept = 1024;  // correlation data remembered against repeats
const char* const kOnline = "online";
const char* const kOffline = "offline";

// Characters that would change what a topic means, or that discovery ids refuse.
bool topicSafe(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('+')) && !name.contains(QLatin1Char('#'));
}

// Each UTF-16 unit that is not an ASCII letter or digit becomes one underscore: "Tank 1" gives
// "Tank_1". A text that is not empty therefore never becomes empty.
QString idText(const QString& text) {
    QString out;
    for (QChar c : text) out += (c.isLetterOrNumber() && c.unicode() < 128) ? c : QLatin1Char('_');
    return out;
}

}  // namespace

bool parseBrokerUrl(const QString& text, BrokerAddress* out, QString* error) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        url.host().isEmpty()) {
        *error = QStringLiteral(
                     "MQTT broker \"%1\": expected mqtt://HOST[:PORT] or "
                     "mqtts://HOST[:PORT]")
                     .arg(text);
        return false;
    }
    if (!url.userInfo().isEmpty()) {
        // Not repeated in the message: it may hold the password.
        *error = QStringLiteral(
            "MQTT broker URL: no user or password in the URL; give them in a file "
            "(--mqtt-credentials) or in RTUHOST_MQTT_USERNAME and RTUHOST_MQTT_PASSWORD");
        return false;
    }
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment()) {
        *error = QStringLiteral("MQTT broker \"%1\": only a host and a port, no path").arg(text);
        return false;
    }
    // The scheme picks the port when the URL names none: 8883 for mqtts, 1883 for mqtt. An
    // explicit port 0 is refused below; `out` is filled in by then, so its content counts only
    // after a true result.
    out->tls = scheme == QLatin1String("mqtts");
    out->host = url.host();
    out->port = url.port(out->tls ? 8883 : 1883);
    if (out->port < 1 || out->port > 65535) {
        *error = QStringLiteral("MQTT broker \"%1\": port 1..65535").arg(text);
        return false;
    }
    return true;
}

// Without a file the login comes from the environment, and both variables empty mean a connection
// without a user, which is no error. With a file the environment is not consulted and a username
// line is required. A file that others can read brings a warning but is still used.
bool readLogin(const QString& file, BrokerLogin* out, QString* error, QString* warning) {
    *out = BrokerLogin();
    if (file.isEmpty()) {
        out->user = QString::fromLocal8Bit(qgetenv("RTUHOST_MQTT_USERNAME"));
        out->password = QString::fromLocal8Bit(qgetenv("RTUHOST_MQTT_PASSWORD"));
        if (out->user.isEmpty() && !out->password.isEmpty()) {
            *error = QStringLiteral("RTUHOST_MQTT_PASSWORD is set without RTUHOST_MQTT_USERNAME");
            return false;
        }
        return true;
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("MQTT credentials %1: cannot read: %2").arg(file, f.errorString());
        return false;
    }
    const QFileInfo info(file);
    if (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
        *warning =
            QStringLiteral("MQTT credentials %1 can be read by others (chmod 600 it)").arg(file);
    }
    int lineNo = 0;
    while (!f.atEnd()) {
        ++lineNo;
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        // The first = splits the line, so password=a=b gives the password "a=b"; blanks around the
        // key and the value are cut off. Without any = the index is -1 and left(-1) returns the
        // whole line, so the eq > 0 tests are what sends a bare "username" to the error branch. A
        // later line with the same key replaces the earlier one.
        const int eq = line.indexOf(QLatin1Char('='));
        const QString key = line.left(eq).trimmed();
        if (eq > 0 && key == QLatin1String("username")) {
            out->user = line.mid(eq + 1).trimmed();
        } else if (eq > 0 && key == QLatin1String("password")) {
            out->password = line.mid(eq + 1).trimmed();
        } else {
            // The line itself is not shown: it may be a password.
            *error = QStringLiteral(
                         "MQTT credentials %1:%2: expected username=... or "
                         "password=...")
                         .arg(file)
                         .arg(lineNo);
            return false;
        }
    }
    if (out->user.isEmpty()) {
        *error = QStringLiteral("MQTT credentials %1: no username=... line").arg(file);
        return false;
    }
    return true;
}

QString lineName(const QString& device) {
    QString d = device;
    if (d.startsWith(QLatin1String("tcp://"))) {
        d = d.mid(6);
    } else {
        d = QFileInfo(d).fileName();
    }
    return idText(d).isEmpty() ? QStringLiteral("line") : idText(d);
}

// The time of the value is worked out from its age, because lastOkMs and nowMs share a millisecond
// clock that is not the time of day. With nowMs 12500 and lastOkMs 11000 the age is 1.500 and the
// time lies 1.5 s before nowUtc. A tag that was never read has null for value, time and age. A
// failing tag keeps its last value and is marked stale.
QString valuePayload(const Tag& tag, const TagState& st, qint64 nowMs, const QDateTime& nowUtc) {
    // Both texts go into a single arg() call, so a percent sign inside the value is not taken for
    // a place marker.
    QString s = QStringLiteral("{\"value\":%1,\"result\":%2")
                    .arg(st.everRead() ? jsonValue(tag, st.bytes) : QStringLiteral("null"),
                         st.result < 0 ? QStringLiteral("null") : QString::number(st.result));
    if (st.everRead()) {
        const qint64 ageMs = std::max<qint64>(0, nowMs - st.lastOkMs);
        s += QStringLiteral(",\"time\":\"%1\",\"age\":%2")
                 .arg(nowUtc.addMSecs(-ageMs).toString(Qt::ISODateWithMs))
                 .arg(double(ageMs) / 1000.0, 0, 'f', 3);
    } else {
        s += QStringLiteral(",\"time\":null,\"age\":null");
    }
    if (st.everRead() && st.failing()) s += QStringLiteral(",\"stale\":true");
    if (st.exception > 0 && st.failing()) {
        s += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                 .arg(st.exception)
                 .arg(jsonString(exceptionName(st.exception)));
    }
    if (st.offline) s += QStringLiteral(",\"offline\":true");
    return s + QLatin1Char('}');
}

QString resultPayload(const QString& request, const WriteOutcome& o) {
    // The kind of the outcome is the index into this table, so the names must keep the order of
    // WriteOutcome::Kind, and a new kind needs a name here as well.
    static const char* const outcomes[] = {"ok",        "refused",          "given up",
                                           "discarded", "local image only", "unknown"};
    QString s = QStringLiteral("{\"request\":%1,\"outcome\":\"%2\"")
                    .arg(jsonString(request))
                    .arg(QLatin1String(outcomes[int(o.kind)]));
    if (o.result >= 0) s += QStringLiteral(",\"result\":%1").arg(o.result);
    if (o.exception > 0) {
        s += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                 .arg(o.exception)
                 .arg(jsonString(exceptionName(o.exception)));
    }
    if (!o.why.isEmpty()) s += QStringLiteral(",\"why\":%1").arg(jsonString(o.why));
    return s + QLatin1Char('}');
}

// On success `out` holds the trimmed text, its encoded bytes and their count; received() adds the
// id and the tag index. On failure `why` holds the reason that goes back to the sender. Both the
// mark in the tag file and the kind of the tag must allow writing before the text is looked at.
bool checkSet(const Tag& tag, const QString& text, GatewayWrite* out, QString* why) {
    if (!tag.writable) {
        *why =
            QStringLiteral("tag \"%1\" is not marked \"writable\" in the tag file").arg(tag.name);
        return false;
    }
    if (!isWritableKind(tag.kind)) {
        *why = QStringLiteral("tag \"%1\" is of kind %2, which cannot be written")
                   .arg(tag.name, QLatin1String(kindName(tag.kind)));
        return false;
    }
    out->text = text.trimmed();
    return encodeValues(tag, out->text, &out->bytes, &out->count, why);
}

// An empty component in the result tells start() to publish no config for this tag. Bits become a
// switch when writable, else a binary_sensor. A writable tag with a numeric format becomes a
// number with limits; whatever is left, such as a writable register in Hex format, is shown as a
// plain sensor.
Discovery discoveryOf(const Tag& tag, const QString& prefix, const QString& node,
                      const QString& deviceName) {
    Discovery d;
    if (tagValueCount(tag) != 1 || isBroadcastTag(tag)) return d;  // one value a topic
    const QString state = prefix + QLatin1Char('/') + tag.name;
    const bool bit = isBitKind(tag.kind);
    const bool numeric = tag.format != TagFormat::Hex;
    QJsonObject o;
    o.insert(QStringLiteral("name"), tag.name);
    d.objectId = idText(tag.name);
    o.insert(QStringLiteral("unique_id"), node + QLatin1Char('_') + d.objectId);
    o.insert(QStringLiteral("state_topic"), state);
    o.insert(QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}"));
    o.insert(QStringLiteral("availability_topic"), prefix + QStringLiteral("/status"));
    o.insert(QStringLiteral("payload_available"), QLatin1String(kOnline));
    o.insert(QStringLiteral("payload_not_available"), QLatin1String(kOffline));
    QJsonObject device;
    device.insert(QStringLiteral("identifiers"), QJsonArray{node});
    device.insert(QStringLiteral("name"), deviceName);
    device.insert(QStringLiteral("model"), QStringLiteral("rtuhost"));
    o.insert(QStringLiteral("device"), device);
    const bool write = tag.writable && isWritableKind(tag.kind);
    if (bit) {
        d.component = write ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
        o.insert(QStringLiteral("payload_on"), QStringLiteral("1"));
        o.insert(QStringLiteral("payload_off"), QStringLiteral("0"));
        if (write) {
            o.insert(QStringLiteral("command_topic"), state + QStringLiteral("/set"));
            o.insert(QStringLiteral("state_on"), QStringLiteral("1"));
            o.insert(QStringLiteral("state_off"), QStringLiteral("0"));
        }
    } else if (write && numeric) {
        d.component = QStringLiteral("number");
        o.insert(QStringLiteral("command_topic"), state + QStringLiteral("/set"));
        // Raw limits of the format; 0..65535 stays for the formats the switch does not name. The
        // 64-bit limits are rounded inwards, as a double cannot hold the exact ones: 1.8e19 lies
        // below the largest unsigned value of about 1.845e19.
        double lo = 0, hi = 65535;
        switch (tag.format) {
            case TagFormat::S16:
                lo = -32768, hi = 32767;
                break;
            case TagFormat::U32:
                hi = 4294967295.0;
                break;
            case TagFormat::S32:
                lo = -2147483648.0, hi = 2147483647.0;
                break;
            case TagFormat::F32:
            case TagFormat::F64:
                lo = -1e15, hi = 1e15;
                break;
            case TagFormat::U64:
                hi = 1.8e19;
                break;
            case TagFormat::S64:
                lo = -9.2e18, hi = 9.2e18;
                break;
            default:
                break;
        }
        const bool whole = tag.format != TagFormat::F32 && tag.format != TagFormat::F64;
        // The limits are given in scaled units, as the value is. S16 with scale 0.1 and offset 0
        // gives -3276.8 to 3276.7 in steps of 0.1; unsigned 16 bits with scale 0.1 and offset -40
        // give -40 to 6513.5. A negative scale turns the two ends round, hence the swap, and the
        // step takes its absolute value.
        double a = lo * tag.scale + tag.offset, b = hi * tag.scale + tag.offset;
        if (a > b) std::swap(a, b);
        o.insert(QStringLiteral("min"), a);
        o.insert(QStringLiteral("max"), b);
        o.insert(QStringLiteral("step"), whole ? std::fabs(tag.scale) : 0.001);
        o.insert(QStringLiteral("mode"), QStringLiteral("box"));
    } else {
        d.component = QStringLiteral("sensor");
    }
    d.json = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    return d;
}

// ---------------------------------------------------------------- the connection

struct MqttGateway::Connection {
    mosquitto* m = nullptr;
    // Frees the client that network() works with, so the thread must have ended before;
    // ~MqttGateway() sees to that through stop().
    ~Connection() {
        if (m) mosquitto_destroy(m);
    }
};

namespace {

// obj is the `this` that start() hands to mosquitto_new().
MqttGateway* gatewayOf(void* obj) {
    return static_cast<MqttGateway*>(obj);
}

}  // namespace

MqttGateway::MqttGateway(const TagFile& file) : file_(file) {}

// A std::thread that is still joinable when destroyed ends the program, so the thread is joined
// here at the latest. After an earlier stop(), or a start() that failed, there is nothing to join
// and the call returns at once.
MqttGateway::~MqttGateway() {
    stop(0);
}

// Checks the settings first, then makes the client, and starts the thread as the very last step.
// What the network thread reads without mutex_, such as prefix_, tagByName_ and discoveryTopics_,
// must be complete by then and must not change afterwards. A false result leaves no thread
// running.
bool MqttGateway::start(QString* error) {
    const MqttSettings& s = file_.mqtt;
    if (!parseBrokerUrl(s.url, &broker_, error)) return false;
    QString warning;
    if (!readLogin(s.credentialsFile, &login_, error, &warning)) return false;
    if (!warning.isEmpty()) note(warning);
    char host[256] = {0};
    QString machineName;
    // One byte less than the array is offered, so the name ends in a zero even if a long one is
    // cut. When the call fails, the name stays empty and "host" takes its place.
    if (gethostname(host, sizeof host - 1) == 0) machineName = idText(QString::fromLocal8Bit(host));
    if (machineName.isEmpty()) machineName = QStringLiteral("host");
    const QString line = lineName(file_.port.device);
    prefix_ =
        s.prefix.isEmpty() ? QStringLiteral("rtuhost/%1/%2").arg(machineName, line) : s.prefix;
    while (prefix_.endsWith(QLatin1Char('/'))) prefix_.chop(1);
    clientId_ =
        s.clientId.isEmpty() ? QStringLiteral("rtuhost-%1-%2").arg(machineName, line) : s.clientId;
    // Tested after the trailing slashes are cut, so a prefix of "/" counts as empty and is
    // refused.
    if (prefix_.isEmpty() || prefix_.contains(QLatin1Char('+')) ||
        prefix_.contains(QLatin1Char('#'))) {
        *error = QStringLiteral("MQTT topic prefix \"%1\": not empty, no + or #").arg(s.prefix);
        return false;
    }
    if (!broker_.tls && (!s.caFile.isEmpty() || !s.certFile.isEmpty())) {
        *error = QStringLiteral("a CA or client certificate needs an mqtts:// broker");
        return false;
    }
    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        *error = QStringLiteral(
            "a client certificate needs its key, and the key its certificate "
            "(--mqtt-cert and --mqtt-key)");
        return false;
    }
    for (int i = 0; i < file_.tags.size(); ++i) {
        const Tag& t = file_.tags[i];
        if (!topicSafe(t.name)) {
            *error =
                QStringLiteral("tag \"%1\": a name for MQTT topics has no /, + or #").arg(t.name);
            return false;
        }
        // A tag of the name "status" would overwrite the online/offline message that the discovery
        // configs use for availability, and "stats" would mix values with the counters. "station"
        // is the level above the station/N topics.
        if (t.name == QLatin1String("status") || t.name == QLatin1String("stats") ||
            t.name == QLatin1String("station")) {
            *error = QStringLiteral("tag \"%1\": %2/%1 is rtuhost's own topic; rename the tag")
                         .arg(t.name, prefix_);
            return false;
        }
        tagByName_.insert(t.name, i);
    }
    // publish() indexes both lists by tag, so they need one entry for each. The time -1 means not
    // yet published and makes the first publish() send the tag whatever its key is.
    for (int i = 0; i < file_.tags.size(); ++i) {
        lastPublishedMs_ << -1;
        lastKey_ << QString();
    }

    mosquitto_lib_init();
    conn_.reset(new Connection);
    // The true asks for a clean session: the broker keeps no subscriptions from one connection to
    // the next, so connected() has to subscribe each time.
    conn_->m = mosquitto_new(clientId_.toUtf8().constData(), true, this);
    if (!conn_->m) {
        *error = QStringLiteral("MQTT client: cannot be made (client id \"%1\")").arg(clientId_);
        return false;
    }
    mosquitto* m = conn_->m;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Small messages at once: a write's result should not wait for Nagle.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!login_.user.isEmpty()) {
        const QByteArray user = login_.user.toUtf8();
        QByteArray pass = login_.password.toUtf8();
        // A null pointer leaves the password out of the connect message, which is not the same as
        // sending an empty one.
        mosquitto_username_pw_set(m, user.constData(),
                                  login_.password.isEmpty() ? nullptr : pass.constData());
        pass.fill(' ');
    }
    // The library keeps its own copy; this one is not needed any more.
    login_.password.fill(QLatin1Char(' '));
    login_ = BrokerLogin();
    const QByteArray status = (prefix_ + QStringLiteral("/status")).toUtf8();
    // The will travels in the connect message, so it must be set before connecting. The broker
    // publishes it when the connection drops without a disconnect. It is retained on the same
    // topic as "online", so that a later subscriber sees the newer of the two.
    mosquitto_will_set_v5(m, status.constData(), int(std::strlen(kOffline)), kOffline, 1, true,
                          nullptr);
    if (broker_.tls) {
        const QByteArray ca = QFile::encodeName(s.caFile), cert = QFile::encodeName(s.certFile),
                         key = QFile::encodeName(s.keyFile);
        // Without a CA file, the system's certificates.
        const int rc = mosquitto_tls_set(m, s.caFile.isEmpty() ? nullptr : ca.constData(),
                                         s.caFile.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         s.certFile.isEmpty() ? nullptr : cert.constData(),
                                         s.keyFile.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("MQTT TLS settings (CA %1, certificate %2): %3")
                         .arg(s.caFile.isEmpty() ? QStringLiteral("the system's") : s.caFile,
                              s.certFile.isEmpty() ? QStringLiteral("none") : s.certFile,
                              QString::fromLocal8Bit(mosquitto_strerror(rc)));
            return false;
        }
    }
    // The library takes plain function pointers, so the lambdas capture nothing and reach the
    // gateway through obj. They run inside mosquitto_loop(), on the network thread. After a
    // refusal online_ stays false, so sendWaiting() sends nothing; the retry begins when
    // mosquitto_loop() reports the closed connection.
    mosquitto_connect_v5_callback_set(
        m, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
            MqttGateway* g = gatewayOf(obj);
            if (rc == 0) {
                g->connected();
            } else {
                g->note(QStringLiteral("MQTT broker %1:%2 refused the connection: %3")
                            .arg(g->broker_.host)
                            .arg(g->broker_.port)
                            .arg(QString::fromLocal8Bit(mosquitto_reason_string(rc))));
            }
        });
    // Comes once for each publish the broker has acknowledged and makes room under the cap in
    // sendWaiting(). connected() sets the count to zero, so the test keeps an acknowledgement for
    // a message counted before that from taking it below zero.
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto*, void* obj, int, int, const mosquitto_property*) {
            MqttGateway* g = gatewayOf(obj);
            std::lock_guard<std::mutex> lock(g->mutex_);
            if (g->outstanding_ > 0) --g->outstanding_;
        });
    mosquitto_message_v5_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg,
                                            const mosquitto_property* props) {
        // The two read functions return copies that the caller has to free. They return false when
        // the message lacks the property; correlation or responseTopic then stays empty, which
        // received() takes as "none given".
        void* data = nullptr;
        uint16_t len = 0;
        QByteArray correlation;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
            correlation = QByteArray(static_cast<const char*>(data), len);
            std::free(data);
        }
        char* response = nullptr;
        QString responseTopic;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            responseTopic = QString::fromUtf8(response);
            std::free(response);
        }
        gatewayOf(obj)->received(
            QString::fromUtf8(msg->topic),
            QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen), correlation,
            responseTopic, msg->retain);
    });

    // What every connection starts with: online, and the discovery configs.
    queueRetained(prefix_ + QStringLiteral("/status"), kOnline);
    if (s.discovery) {
        const QString node = idText(clientId_);
        for (const Tag& t : file_.tags) {
            const Discovery d = discoveryOf(t, prefix_, node, clientId_);
            if (d.component.isEmpty()) continue;
            const QString topic = QStringLiteral("%1/%2/%3/%4/config")
                                      .arg(s.discoveryPrefix, d.component, node, d.objectId);
            discoveryTopics_.insert(topic);
            queueRetained(topic, d.json.toUtf8());
        }
    }
    thread_ = std::thread([this] { network(); });
    return true;
}

// waitMs limits the time given to the last messages. closing_ is set in the same locked step that
// empties inbox_, so a write that arrives later is discarded by received() itself. "offline" is
// queued and stopWaitMs_ stored before stopping_ is set, because the thread uses both once it has
// left its main loop.
void MqttGateway::stop(int waitMs) {
    if (!thread_.joinable()) return;
    {
        // Writes that arrived too late for the loop are answered, not dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        discardInbox();
    }
    queueRetained(prefix_ + QStringLiteral("/status"), kOffline);
    stopWaitMs_ = waitMs;
    stopping_ = true;
    thread_.join();
}

// Takes mutex_, which cannot be locked twice by one thread: code that already holds it appends to
// events_ directly, as received() does.
void MqttGateway::note(const QString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_ << text;
}

QStringList MqttGateway::takeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    out.swap(events_);
    return out;
}

// Network thread: a CONNACK that accepted us.
void MqttGateway::connected() {
    mosquitto* m = conn_->m;
    // The + stands for exactly one level, the tag name, which is why a name may hold no slash.
    // NO_LOCAL keeps this client's own messages away, so an answer does not come back as a new
    // write when a sender names a set topic as its response topic.
    const QByteArray sets = (prefix_ + QStringLiteral("/+/set")).toUtf8();
    mosquitto_subscribe_v5(m, nullptr, sets.constData(), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr);
    if (file_.mqtt.discovery) {
        // The retained configs of this client's earlier runs: those of tags
        // no longer in the file are removed when they arrive.
        const QByteArray configs = QStringLiteral("%1/+/%2/+/config")
                                       .arg(file_.mqtt.discoveryPrefix, idText(clientId_))
                                       .toUtf8();
        mosquitto_subscribe_v5(m, nullptr, configs.constData(), 0, MQTT_SUB_OPT_NO_LOCAL, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connects_;
        // What the previous connection left unacknowledged must not use up the cap in
        // sendWaiting() on this one.
        outstanding_ = 0;
        // The broker may have lost the retained values (a restart without
        // persistence): the newest of each again.
        dirty_.clear();
        dirtyOrder_.clear();
        for (auto it = retained_.begin(); it != retained_.end(); ++it) {
            dirty_.insert(it.key());
            dirtyOrder_ << it.key();
        }
        events_ << QStringLiteral("MQTT connected to %1:%2 as %3, topics %4/...")
                       .arg(broker_.host)
                       .arg(broker_.port)
                       .arg(clientId_, prefix_);
    }
    online_ = true;
}

// A topic stands in dirtyOrder_ once at most, and dirty_ makes that test quick. After A, B and A
// again the order is still A, B, and A goes out with its second payload. The payload also stays in
// retained_ after sending, so that connected() can queue it anew. Takes mutex_, so the caller must
// not hold it.
void MqttGateway::queueRetained(const QString& topic, const QByteArray& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    retained_[topic] = payload;
    if (!dirty_.contains(topic)) {
        dirty_.insert(topic);
        dirtyOrder_ << topic;
    }
}

// Needs mutex_ held by the caller. The result goes to the tag's result topic and, if the sender
// named another topic, there as well, both with the sender's correlation data. A topic with a
// wildcard is left out: the library refuses to publish to it, and sendWaiting() would put the
// refused message back at the head of the queue each time.
void MqttGateway::answer(const Pending& p, const QByteArray& payload) {
    Outgoing o;
    o.topic = p.topic;
    o.payload = payload;
    o.correlation = p.correlation;
    results_ << o;
    if (!p.responseTopic.isEmpty() && p.responseTopic != p.topic &&
        !p.responseTopic.contains(QLatin1Char('+')) &&
        !p.responseTopic.contains(QLatin1Char('#'))) {
        o.topic = p.responseTopic;
        results_ << o;
    }
}

// Network thread: a message on one of our subscriptions.
void MqttGateway::received(const QString& topic, const QByteArray& payload,
                           const QByteArray& correlation, const QString& responseTopic,
                           bool retained) {
    if (file_.mqtt.discovery && topic.startsWith(file_.mqtt.discoveryPrefix + QLatin1Char('/')) &&
        topic.endsWith(QLatin1String("/config"))) {
        // A retained message without payload makes the broker drop the topic. Should that empty
        // message arrive here in turn, it is ignored, so one removal does not set off another.
        if (!payload.isEmpty() && !discoveryTopics_.contains(topic)) {
            queueRetained(topic, QByteArray());
            note(QStringLiteral("MQTT discovery config %1 removed: its tag left the file")
                     .arg(topic));
        }
        return;
    }
    const QString head = prefix_ + QLatin1Char('/');
    if (!topic.startsWith(head) || !topic.endsWith(QLatin1String("/set"))) return;
    // Cuts out the tag name between the prefix and the 4 characters of "/set". With the prefix
    // rtuhost/pc/ttyUSB0 the head has 19 characters, the topic rtuhost/pc/ttyUSB0/level/set has
    // 28, and 28 - 19 - 4 = 5 leaves "level".
    const QString name = topic.mid(head.size(), topic.size() - head.size() - 4);
    Pending p;
    p.topic = topic + QStringLiteral("/result");
    p.request = QString::fromUtf8(payload);
    p.correlation = correlation;
    p.responseTopic = responseTopic;
    // The key joins tag and correlation data, so the same data may be used for two tags. An MQTT
    // topic cannot hold a zero byte, so the separator keeps the two parts apart. Without
    // correlation data a repeat cannot be told from a new request, and each delivery counts as a
    // write of its own.
    if (!correlation.isEmpty()) p.seenKey = name.toUtf8() + '\0' + correlation;

    // Held to the end: the look-up in seen_, the entries in pending_ and inbox_ and the test of
    // closing_ must look like one step to writeDone() and stop() on the other thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!p.seenKey.isEmpty()) {
        const auto seen = seen_.constFind(p.seenKey);
        if (seen != seen_.constEnd()) {
            // Delivered again: the result once more (if there is one yet), no second write.
            ++repeats_;
            if (!seen->isEmpty()) answer(p, *seen);
            return;
        }
        // An empty result marks a write that is still pending. Payloads from resultPayload() begin
        // with a brace, so a finished one is never empty.
        seen_.insert(p.seenKey, QByteArray());
        seenOrder_ << p.seenKey;
        // Forgets the oldest keys beyond 1024. If key 1025 arrives and the oldest has its result,
        // that one goes and 1024 remain. If the oldest is still pending, it moves to the end and
        // the loop stops, so the list stays one longer for now. Past 2048 the oldest is dropped
        // even when pending, which bounds the memory.
        while (seenOrder_.size() > kSeenKept) {
            const QByteArray old = seenOrder_.takeFirst();
            if (seen_.value(old).isEmpty()) {
                seenOrder_ << old;  // still pending: kept until its result
                if (seenOrder_.size() > 2 * kSeenKept) seen_.remove(seenOrder_.takeFirst());
                break;
            }
            seen_.remove(old);
        }
    }
    GatewayWrite w;
    QString why;
    const auto tag = tagByName_.constFind(name);
    bool ok = false;
    if (retained) {
        // Kept by the broker from some time ago: it would be carried out at every start.
        why = QStringLiteral("a retained set is not carried out; publish it without retain");
    } else if (tag == tagByName_.constEnd()) {
        why = QStringLiteral("no tag \"%1\" in the tag file").arg(name);
    } else {
        ok = checkSet(file_.tags[*tag], p.request, &w, &why);
    }
    // The refusal is stored like a finished result, so a repeat gets the same answer and is not
    // checked or counted as refused again.
    if (!ok) {
        ++refused_;
        WriteOutcome o;
        o.kind = WriteOutcome::Kind::Refused;
        o.why = why;
        const QByteArray result = resultPayload(p.request, o).toUtf8();
        if (!p.seenKey.isEmpty()) seen_[p.seenKey] = result;
        answer(p, result);
        events_ << QStringLiteral("MQTT write %1=%2 refused: %3").arg(name, p.request, why);
        return;
    }
    // The id links the two halves of a write: inbox_ carries what the host needs to carry it out,
    // pending_ keeps what the answer needs until writeDone().
    ++writes_;
    w.id = nextId_++;
    w.tag = *tag;
    pending_.insert(w.id, p);
    inbox_ << w;
    // stop() has already emptied inbox_ for the last time, so a write that arrives now is answered
    // here.
    if (closing_) discardInbox();
}

// Under mutex_.
void MqttGateway::discardInbox() {
    // Covers only writes the host has not fetched yet; those handed out by takeWrites() still wait
    // for writeDone(). take() removes each entry from pending_, so no second answer can follow for
    // the same id.
    WriteOutcome o;
    o.kind = WriteOutcome::Kind::Discarded;
    o.why = QStringLiteral("rtuhost is stopping; the write was not sent");
    for (const GatewayWrite& w : inbox_) {
        const Pending p = pending_.take(w.id);
        const QByteArray result = resultPayload(p.request, o).toUtf8();
        if (!p.seenKey.isEmpty()) seen_[p.seenKey] = result;
        answer(p, result);
    }
    inbox_.clear();
}

// Hands over all waiting writes in the order they arrived. The caller has to report each id to
// writeDone(): until then its entry stays in pending_ and a repeat of the request gets no answer.
QList<GatewayWrite> MqttGateway::takeWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    QList<GatewayWrite> out;
    out.swap(inbox_);
    return out;
}

// Turns the outcome into the answer for the sender. An id that is unknown or already reported is
// ignored, so each write is answered once.
void MqttGateway::writeDone(qint64 id, const WriteOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const Pending p = *it;
    pending_.erase(it);
    const QByteArray result = resultPayload(p.request, outcome).toUtf8();
    // The key may have been dropped from seen_ meanwhile. Without the contains() test, operator[]
    // would add it again with no entry in seenOrder_, and it would never be removed.
    if (!p.seenKey.isEmpty() && seen_.contains(p.seenKey)) seen_[p.seenKey] = result;
    answer(p, result);
}

QString MqttGateway::stationStatus(int station, const QList<TagState>& states,
                                   const QList<int>& offline) const {
    // A station the host lists as offline is reported so whatever its tags say. Otherwise one tag
    // with a result that is not failing is enough for "online", and "offline" needs all tags with
    // a result to be failing. With no result yet the text is empty and publish() sends nothing.
    // states must run parallel to the tag list, as the index is used for both.
    if (offline.contains(station)) return QLatin1String(kOffline);
    bool known = false;
    for (int i = 0; i < states.size(); ++i) {
        if (states[i].station != station || isBroadcastTag(file_.tags[i]) || states[i].result < 0)
            continue;
        known = true;
        if (!states[i].failing()) return QLatin1String(kOnline);
    }
    return known ? QLatin1String(kOffline) : QString();
}

// Only queues; the network thread sends. With readBack at -1 the call covers tags, stations and
// counters. With a tag's index it sends that tag even if nothing changed, still looks at the
// others for changes, and leaves out stations and counters.
void MqttGateway::publish(const QList<TagState>& states, const QList<int>& offline,
                          const Stats& stats, qint64 nowMs, int readBack) {
    const QDateTime nowUtc = QDateTime::currentDateTimeUtc();
    const qint64 everyMs = qint64(file_.mqtt.everyS) * 1000;
    QSet<int> stations;
    for (int i = 0; i < file_.tags.size() && i < states.size(); ++i) {
        const Tag& t = file_.tags[i];
        if (isBroadcastTag(t)) continue;
        stations.insert(states[i].station);
        const TagState& st = states[i];
        // The key holds what counts as a change: value, result, exception and the offline mark,
        // such as "215 0 0" and then "215 0 0o". The age is left out, as it differs on each call
        // and would make every tag look changed.
        const QString key = (st.everRead() ? jsonValue(t, st.bytes) : QString()) +
                            QLatin1Char(' ') + QString::number(st.result) + QLatin1Char(' ') +
                            QString::number(st.exception) + (st.offline ? "o" : "");
        // An unchanged tag is sent again after everyS seconds. With 10 s, last sent at 18000 ms,
        // it is skipped at 25000 ms and sent at 28000 ms. With 0 no time is short enough to skip,
        // so it goes out on each call.
        if (key == lastKey_[i] && i != readBack && lastPublishedMs_[i] >= 0 &&
            nowMs - lastPublishedMs_[i] < everyMs)
            continue;
        lastKey_[i] = key;
        lastPublishedMs_[i] = nowMs;
        queueRetained(prefix_ + QLatin1Char('/') + t.name,
                      valuePayload(t, st, nowMs, nowUtc).toUtf8());
    }
    if (readBack >= 0) return;  // one tag between scans
    for (int s : stations) {
        const QString status = stationStatus(s, states, offline);
        if (status.isEmpty()) continue;
        const QString topic = prefix_ + QStringLiteral("/station/%1").arg(s);
        // retained_ holds the last status queued, so an unchanged one is not sent again. The inner
        // block ends the lock before queueRetained(), which takes mutex_ itself.
        bool same = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            same = retained_.value(topic) == status.toUtf8();
        }
        if (!same) queueRetained(topic, status.toUtf8());
    }
    // The first full call sends the counters at once, as lastStatsMs_ starts below zero; later
    // ones wait statsS seconds. stats_ holds a single message, so counters not yet sent are
    // replaced by newer ones. The lock is needed already for reading: the network thread changes
    // connects_, published_, writes_, refused_ and repeats_.
    if (lastStatsMs_ < 0 || nowMs - lastStatsMs_ >= qint64(file_.mqtt.statsS) * 1000) {
        lastStatsMs_ = nowMs;
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Outgoing> o(new Outgoing);
        o->topic = prefix_ + QStringLiteral("/stats");
        o->payload = QStringLiteral(
                         "{\"scans\":%1,\"exchanges\":%2,\"retries\":%3,\"noReply\":%4,"
                         "\"skipped\":%5,\"failures\":%6,\"scanMs\":%7,\"uptimeS\":%8,"
                         "\"mqtt\":{\"connects\":%9,\"published\":%10,\"writes\":%11,"
                         "\"refused\":%12,\"repeats\":%13}}")
                         .arg(stats.scans)
                         .arg(stats.exchanges)
                         .arg(stats.retries)
                         .arg(stats.noReply)
                         .arg(stats.skipped)
                         .arg(failuresJson(stats))
                         .arg(stats.lastScanMs, 0, 'f', 1)
                         .arg(double(nowMs) / 1000.0, 0, 'f', 1)
                         .arg(connects_)
                         .arg(published_)
                         .arg(writes_)
                         .arg(refused_)
                         .arg(repeats_)
                         .toUtf8();
        stats_ = std::move(o);
    }
}

// Network thread: what waits goes out while the broker is there. Values
// are held back while too many wait for their acknowledgement, so that a
// slow broker costs no memory beyond the newest value of each topic.
void MqttGateway::sendWaiting() {
    if (!online_) return;
    QList<Outgoing> out;
    {
        // Under the lock the messages are only moved to `out`. They are published without it, so
        // that the host's thread is not held up by the library.
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(results_);
        if (stats_) {
            out << *stats_;
            stats_.reset();
        }
        // Results and counters go out in any case; only values obey the cap. With 100 topics it is
        // 256, with 300 it is 600. If 250 messages are unacknowledged and two results are in
        // `out`, four values may follow; the rest stay in dirtyOrder_ for a later call.
        const int cap = std::max(256, 2 * int(retained_.size()));
        while (!dirtyOrder_.isEmpty() && outstanding_ + out.size() < cap) {
            Outgoing o;
            o.topic = dirtyOrder_.takeFirst();
            dirty_.remove(o.topic);
            o.payload = retained_.value(o.topic);
            o.retain = true;
            out << o;
        }
    }
    int sent = 0;
    for (int i = 0; i < out.size(); ++i) {
        const Outgoing& o = out[i];
        mosquitto_property* props = nullptr;
        if (!o.correlation.isEmpty()) {
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                          o.correlation.constData(),
                                          uint16_t(std::min(o.correlation.size(), 65535)));
        }
        const QByteArray topic = o.topic.toUtf8();
        const int rc = mosquitto_publish_v5(conn_->m, nullptr, topic.constData(), o.payload.size(),
                                            o.payload.constData(), 1, o.retain, props);
        // Publishing does not take over the property list, so it is freed after a failure too.
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Kept for the next connection: results in order, values as newest.
            std::lock_guard<std::mutex> lock(mutex_);
            // Runs backwards because each message is put at the front: after a failure at the
            // second of four, the second ends up ahead of the third and fourth. A value goes back
            // as its topic only, and not at all if a newer one is already queued. Counters are
            // dropped, since the next ones replace them.
            for (int j = out.size() - 1; j >= i; --j) {
                const Outgoing& k = out[j];
                if (k.retain) {
                    if (!dirty_.contains(k.topic)) {
                        dirty_.insert(k.topic);
                        dirtyOrder_.prepend(k.topic);
                    }
                } else if (k.topic != prefix_ + QStringLiteral("/stats")) {
                    results_.prepend(k);
                }
            }
            break;
        }
        ++sent;
    }
    // Counting after the loop misses nothing: acknowledgements are handled in mosquitto_loop(),
    // which runs on this same thread after this function has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    outstanding_ += sent;
    published_ += sent;
}

void MqttGateway::network() {
    // Two flags describe the connection: `socket` says that an attempt was begun and
    // mosquitto_loop() has work to do, online_ that the broker has accepted it. Any error from the
    // loop call clears both and sets the time of the next attempt.
    mosquitto* m = conn_->m;
    QElapsedTimer clock;
    clock.start();
    bool socket = false, first = true;
    int retryMs = 0;
    qint64 nextTryMs = 0;
    QString lastError;
    const QByteArray host = broker_.host.toUtf8();
    // errno is read first, before another call can change it. The wait starts at 500 ms and
    // doubles with each failure: 1000, 2000, 4000, 8000, 16000, then 30000 ms as the longest.
    // Losing a connection that had been accepted starts again at 500 ms. The same text is reported
    // only once in a row, so a broker that stays away does not fill the event list.
    const auto failed = [&](int rc, const QString& what) {
        const QString text = QStringLiteral("%1: %2").arg(
            what, QString::fromLocal8Bit(rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                                              : mosquitto_strerror(rc)));
        const bool wasOnline = online_.exchange(false);
        retryMs =
            wasOnline || retryMs == 0 ? kFirstRetryMs : std::min(2 * retryMs, kLongestRetryMs);
        nextTryMs = clock.elapsed() + retryMs;
        if (text != lastError || wasOnline) {
            note(QStringLiteral("MQTT broker %1:%2: %3; trying again in %4 ms, then less often")
                     .arg(broker_.host)
                     .arg(broker_.port)
                     .arg(text)
                     .arg(retryMs));
            lastError = text;
        }
    };
    while (!stopping_) {
        if (!socket) {
            if (clock.elapsed() < nextTryMs) {
                // Sleeps in short pieces, so that stopping_ is noticed within about 20 ms even
                // when the next attempt is 30 s away.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // Without waiting for the TCP connection: a stop must not wait for
            // a broker that does not answer.
            const int rc = first ? mosquitto_connect_bind_async(m, host.constData(), broker_.port,
                                                                kKeepaliveS, nullptr)
                                 : mosquitto_reconnect_async(m);
            first = false;
            if (rc != MOSQ_ERR_SUCCESS) {
                failed(rc, QStringLiteral("cannot connect"));
                continue;
            }
            socket = true;
        }
        sendWaiting();
        // A short wait: results and values queued meanwhile go out within it.
        const int rc = mosquitto_loop(m, 5, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            socket = false;
            failed(rc, QStringLiteral("connection lost"));
        } else if (online_) {
            // Once accepted, the connection wipes out the history of failures, so the next one is
            // reported even if its text is the same as before.
            retryMs = 0;
            lastError.clear();
        }
    }
    // Stopping: "offline" and the results still waiting, then a clean
    // disconnect (the broker keeps the last will for a connection that drops).
    if (!socket || !online_) return;
    QElapsedTimer wait;
    wait.start();
    // Runs at least once, so even a wait of 0 ms gives "offline" and the waiting results one
    // chance to go out. It ends early when nothing is queued and everything sent has been
    // acknowledged.
    do {
        sendWaiting();
        if (mosquitto_loop(m, 10, 1) != MOSQ_ERR_SUCCESS) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (outstanding_ == 0 && results_.isEmpty() && dirtyOrder_.isEmpty()) break;
    } while (wait.elapsed() < stopWaitMs_);
    // Reason 0 is a normal disconnect, on which the broker discards the will; the retained
    // "offline" sent above then stands for it. The last loop call gives the client a chance to
    // write the disconnect out.
    mosquitto_disconnect_v5(m, 0, nullptr);
    mosquitto_loop(m, 10, 1);
}
