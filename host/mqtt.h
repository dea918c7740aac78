// rtuhost as an MQTT gateway (libmosquitto, MQTT 5):
// - PREFIX/TAG: the tag's value as retained JSON, on change and at least every
//   everyS seconds; PREFIX/status "online"/"offline" (the offline as the last
//   will); PREFIX/station/N per station; PREFIX/stats now and then.
// - PREFIX/TAG/set: a write of a tag marked writable, with the text --write
//   takes; its result on PREFIX/TAG/set/result with the request's correlation
//   data (and on its response topic), the request's payload echoed in it.
// A thread of its own owns the connection: it reconnects with a back-off and
// republishes the newest value of each topic. The loop's thread only hands
// over state and takes writes, under one mutex; nothing it does waits for
// the broker.
#ifndef RTUHOST_MQTT_H
#define RTUHOST_MQTT_H

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "gatewaymodule.h"
#include "tagfile.h"

struct BrokerAddress {
    QString host;
    int port = 1883;
    bool tls = false;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; a user or password in the URL is
// refused (they would show in the process list).
bool parseBrokerUrl(const QString& url, BrokerAddress* out, QString* error);

struct BrokerLogin {
    QString user, password;  // empty user: none
};
// From `file` (lines username=... and password=..., # comments) or, without
// one, from RTUHOST_MQTT_USERNAME and RTUHOST_MQTT_PASSWORD. `warning` is set
// when the file can be read by others.
bool readLogin(const QString& file, BrokerLogin* out, QString* error, QString* warning);

// A short name of the line for topics and client ids: /dev/ttyUSB0 ->
// ttyUSB0, tcp://10.0.0.5:4001 -> 10.0.0.5_4001.
QString lineName(const QString& device);

// The retained JSON of a tag: value (null until read), result, time of the
// last good read (UTC) and its age in seconds, and what is wrong.
QString valuePayload(const Tag& tag, const TagState& state, qint64 nowMs, const QDateTime& nowUtc);

// The JSON on PREFIX/TAG/set/result.
QString resultPayload(const QString& request, const WriteOutcome& outcome);

// A write's text checked as --write checks it; false with the reason.
bool checkSet(const Tag& tag, const QString& text, GatewayWrite* out, QString* why);

// Home Assistant's discovery config of a tag: its component (sensor,
// binary_sensor, switch, number; empty: none for this tag) and the JSON.
struct Discovery {
    QString component, objectId, json;
};
Discovery discoveryOf(const Tag& tag, const QString& prefix, const QString& node,
                      const QString& deviceName);

class MqttGateway : public StartableGateway {
public:
    explicit MqttGateway(const TagFile& file);
    ~MqttGateway() override;

    // Settings, credentials and tag names checked; the connection is then
    // made (and made again) by the gateway's thread. False with `error`.
    bool start(QString* error) override;
    // "offline" published, the results still waiting sent, disconnected:
    // at most waitMs.
    void stop(int waitMs) override;
    QString prefix() const { return prefix_; }
    QString clientId() const { return clientId_; }
    // What the person watching should hear of (connects, drops, refusals).
    QStringList takeEvents() override;

    void publish(const QList<TagState>& states, const QList<int>& offlineStations,
                 const Stats& stats, qint64 nowMs, int readBack) override;
    QList<GatewayWrite> takeWrites() override;
    void writeDone(qint64 id, const WriteOutcome& outcome) override;

    struct Connection;  // libmosquitto's side, mqtt.cpp

private:
    struct Outgoing {
        QString topic;
        QByteArray payload;
        bool retain = false;
        QByteArray correlation;  // MQTT 5 correlation data, empty: none
    };
    struct Pending {    // a write handed to the loop, waiting for its result
        QString topic;  // PREFIX/TAG/set/result
        QString request;
        QByteArray correlation;
        QString responseTopic;
        QByteArray seenKey;  // empty: no correlation data to recognise it again
    };

    void network();
    void connected();
    void received(const QString& topic, const QByteArray& payload, const QByteArray& correlation,
                  const QString& responseTopic, bool retained);
    void answer(const Pending& p, const QByteArray& payload);
    void forget(const QByteArray& seenKey);
    void sendWaiting();
    void discardInbox();
    void note(const QString& text);
    void queueRetained(const QString& topic, const QByteArray& payload);
    QString stationStatus(int station, const QList<TagState>& states,
                          const QList<int>& offline) const;

    const TagFile& file_;
    BrokerAddress broker_;
    BrokerLogin login_;
    QString prefix_, clientId_;
    QHash<QString, int> tagByName_;
    QSet<QString> discoveryTopics_;  // this run's config topics

    std::unique_ptr<Connection> conn_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> online_{false};  // CONNACK accepted, not dropped since
    int stopWaitMs_ = 0;

    // Loop thread only.
    QList<qint64> lastPublishedMs_;
    QStringList lastKey_;
    qint64 lastStatsMs_ = -1;

    // Shared, under mutex_.
    std::mutex mutex_;
    QMap<QString, QByteArray> retained_;  // newest payload of every retained topic
    QSet<QString> dirty_;                 // of those, not yet sent since it changed
    QList<QString> dirtyOrder_;
    std::unique_ptr<Outgoing> stats_;  // the newest statistics, not retained
    QList<Outgoing> results_;          // write results: every one is sent
    QList<GatewayWrite> inbox_;
    QHash<qint64, Pending> pending_;
    QHash<QByteArray, QByteArray> seen_;  // tag and correlation data -> result (empty: pending)
    QList<QByteArray> seenOrder_;
    QStringList events_;
    qint64 nextId_ = 1;
    bool closing_ = false;
    int outstanding_ = 0;  // QoS 1 messages not yet acknowledged
    qint64 published_ = 0, connects_ = 0, writes_ = 0, refused_ = 0, repeats_ = 0;
};

#endif
