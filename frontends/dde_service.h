#pragma once
// The DDE service on D-Bus. Each topic is one object on the bus offering the conversation
// calls of a DDE server (Connect, Request, Poke, AdviseStart, AdviseStop, Execute); advise data
// travel as signals addressed to the client that holds the link. Conversations and advise links
// belong to the client's bus connection: when it leaves the bus they end as if it had
// terminated them, so no advise count is left behind.
//
// Everything here runs on the thread that owns the service (the main thread). Worker threads
// never call it; their changes reach UpdateServerItem through the tag database's advise queue.
#include "core/value_record.h"
#include "frontends/dde_events.h"
#include "frontends/dde_topic_interface_xml.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include "platform/cloexec_ofstream.h"
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class QDBusServiceWatcher;

namespace zk {

// Names on the bus, derived from the program name ("ZKRtu").
QString DdeBusName(const QString& program);                        // org.zkrtu.ZKRtu.DDE
QString DdeTopicPath(const QString& program, const QString& topic); // /org/zkrtu/ZKRtu/DDE/DATA
inline constexpr const char* kDdeInterface = "org.zkrtu.ZKRtu.DDE.Topic";
// D-Bus error names the service answers with.
inline constexpr const char* kDdeErrorRefused = "org.zkrtu.ZKRtu.DDE.Error.Refused";
inline constexpr const char* kDdeErrorNoLink = "org.zkrtu.ZKRtu.DDE.Error.NoAdviseLink";
// A CONTROL poke whose text was stored but whose command was not carried out; the error text
// says why ("Command POLL,ST9,CURRENT not executed: unknown station "ST9"").
inline constexpr const char* kDdeErrorNotExecuted = "org.zkrtu.ZKRtu.DDE.Error.NotExecuted";

class TDdeService;

// One topic's object on the bus. It only unpacks the call and its sender; the service decides.
class TDdeTopicObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.ZKRtu.DDE.Topic")
    // What introspection shows is the installed interface file (out arguments and all).
    Q_CLASSINFO("D-Bus Introspection", ZK_DDE_TOPIC_INTERFACE_XML)
public:
    TDdeTopicObject(TDdeService& service, std::string topic, QObject* parent);
    const std::string& Topic() const { return topic_; }

public slots:
    void Connect();
    void Disconnect();
    QString Request(const QString& item);
    void Poke(const QString& item, const QString& value);
    void AdviseStart(const QString& item);
    void AdviseStop(const QString& item);
    void Execute(const QString& command);
    // Advise data of this conversation arrive as AdviseBatch (several changes per message,
    // flushed every few milliseconds) instead of one Advise signal per change.
    void SetBatchedAdvise(bool on);
    // Every change of this topic, items created later included, arrives as AdviseAllBatch
    // while on: for archives that record everything.
    void AdviseAll(bool on);
    // Every item of the topic now, answered as three arrays (as items, as values, ax time
    // stamps in milliseconds since 1970-01-01 UTC).
    void RequestAll();
    // While on, this conversation's advise data (its item links and the whole-topic feed)
    // arrive as AdviseRecords: each value with its measurement time, the server's time and
    // its quality, for archives and clients that must tell an old record from a new reading.
    void SetRecordAdvise(bool on);
    // RequestAll with the same fields as AdviseRecords.
    void RequestAllRecords();

signals:
    // Declared for introspection; the service sends them addressed to the linked client only.
    void Advise(const QString& topic, const QString& item, const QString& value);
    void AdviseBatch(const QString& topic, const QStringList& items, const QStringList& values);
    // The changes of the whole topic collected for about 10 ms, in order, with each item's
    // time stamp (milliseconds since 1970-01-01 UTC).
    void AdviseAllBatch(const QString& topic, const QStringList& items, const QStringList& values,
                        const QList<qint64>& stamps);
    // Changes with everything a value carries: measurement (source) and server time in
    // milliseconds since 1970-01-01 UTC, and the quality by name ("good",
    // "uncertain_last_usable", "bad_comm_failure", ...).
    void AdviseRecords(const QString& topic, const QStringList& items, const QStringList& values,
                       const QList<qint64>& sourceStamps, const QList<qint64>& serverStamps,
                       const QStringList& qualities);

private:
    std::string Client() const;
    void Fail(const char* name, const std::string& text);

    TDdeService& service_;
    std::string topic_;
};

class TDdeService : public QObject {
    Q_OBJECT
public:
    // `serviceName` is the program's DDE service name; the bus name is derived from it.
    TDdeService(QDBusConnection bus, IDdeServerEvents& events, std::string serviceName = "ZKRtu",
                QObject* parent = nullptr);
    ~TDdeService() override;
    TDdeService(const TDdeService&) = delete;
    TDdeService& operator=(const TDdeService&) = delete;

    // The system topic's lists. Topics added after Start are put on the bus at once.
    void AddTopic(const std::string& topic);
    void AddFormat(const std::string& format);

    // Puts the topic objects and the well-known name on the bus. False (and an Error event)
    // when the bus is not reachable or the name is taken by another program.
    bool Start();
    // Ends every conversation (advise links stopped through the events) and leaves the bus.
    void Stop();
    bool IsRunning() const { return running_; }

    // Index 0 is the server's own service name; other indices give an empty text.
    std::string ServiceName(int index) const;
    bool IsOwnService(const std::string& name) const;
    QString BusName() const;

    // Sends a change to every advise link of the item (topic and item case-insensitive) and to
    // every conversation that follows the whole topic. A history event (an older record that
    // did not become the item's value) goes to the whole-topic followers only.
    void UpdateServerItem(const std::string& topic, const TItemEvent& event);
    // A bare value, measured and stored at `timeStamp` (host date-time; 0 stands for now).
    void UpdateServerItem(const std::string& service, const std::string& topic,
                          const std::string& item, const std::string& value, double timeStamp = 0.0);

    void SetDebugLogFile(const std::string& path);
    void SetDebugLogging(bool on);
    void SetBatchInterval(std::chrono::milliseconds interval) { batchInterval_ = interval; }

    std::size_t ConversationCount() const;
    // Advise data handed in off the service's thread and dropped (a wiring fault; stays 0).
    std::size_t OffThreadAdviseCount() const { return offThreadAdvise_.load(); }
    std::size_t AdviseLinkCount() const;
    // The clients linked to one item (topic and item case-insensitive).
    std::size_t LinkCount(const std::string& topic, const std::string& item) const;

    // Called by the topic objects. An empty error name means success.
    struct TOutcome {
        std::string errorName;
        std::string errorText;
        std::string answer;
    };
    TOutcome OnConnect(const std::string& client, const std::string& topic);
    TOutcome OnDisconnect(const std::string& client, const std::string& topic);
    TOutcome OnRequest(const std::string& client, const std::string& topic, const std::string& item);
    TOutcome OnPoke(const std::string& client, const std::string& topic, const std::string& item,
                    const std::string& value);
    TOutcome OnAdviseStart(const std::string& client, const std::string& topic,
                           const std::string& item);
    TOutcome OnAdviseStop(const std::string& client, const std::string& topic,
                          const std::string& item);
    TOutcome OnExecute(const std::string& client, const std::string& topic,
                       const std::string& command);
    TOutcome OnSetBatched(const std::string& client, const std::string& topic, bool on);
    TOutcome OnAdviseAll(const std::string& client, const std::string& topic, bool on);
    TOutcome OnSetRecords(const std::string& client, const std::string& topic, bool on);
    struct TAllItems {
        QStringList items;
        QStringList values;
        QList<qint64> stamps;
        QList<qint64> serverStamps;
        QStringList qualities;
    };
    TOutcome OnRequestAll(const std::string& client, const std::string& topic, TAllItems& out);
    std::size_t AdviseAllLinkCount() const;

private slots:
    void ClientLeft(const QString& client);
    void FlushBatches();

private:
    struct TConversation {
        bool batched = false;
        bool all = false;  // follows every change of the topic
        bool records = false;  // advise data as AdviseRecords
        std::map<std::string, std::string> links; // ITEM -> item as the client wrote it
    };
    struct TClient {
        std::map<std::string, TConversation> conversations; // by TOPIC
    };
    struct TPending {
        QStringList items;
        QStringList values;
        QList<qint64> stamps;
        QList<qint64> serverStamps;
        QStringList qualities;
        void Add(const QString& item, const QString& value, qint64 stamp, qint64 serverStamp, const QString& quality) {
            items.push_back(item);
            values.push_back(value);
            stamps.push_back(stamp);
            serverStamps.push_back(serverStamp);
            qualities.push_back(quality);
        }
    };
    struct TLinkTarget {
        QString client;
        QString item;                 // as the client wrote it
        TConversation* conversation;  // node of clients_, stable until the link goes
    };

    TConversation* FindConversation(const std::string& client, const std::string& topic);
    TOutcome OpenConversation(const std::string& client, const std::string& topic,
                              TConversation** conversation);
    void EndConversation(const std::string& client, const std::string& topic, TConversation& c);
    void DropClient(std::string client); // by value: callers pass keys of clients_
    bool IsSystemTopic(const std::string& topic) const;
    void SendAdvise(const TLinkTarget& target, const std::string& topic, const QString& value);
    bool SendRecords(const QString& client, const std::string& topic, const TPending& records);
    void RemoveLink(const std::string& client, const std::string& topic, const std::string& key);
    // A topic's object path and name as the bus carries them, made once per topic.
    struct TTopicOnBus {
        QString path;
        QString name;
    };
    const TTopicOnBus& OnBus(const std::string& topic);
    static const QString& Interface();
    void Log(const std::string& line);
    void RegisterTopicObject(const std::string& topic);

    QDBusConnection bus_;
    IDdeServerEvents& events_;
    std::string serviceName_;
    std::vector<std::string> topics_;  // as added, for the Topics item
    std::vector<std::string> formats_; // for the Formats item
    std::map<std::string, TDdeTopicObject*> objects_; // by TOPIC; children of this object
    bool running_ = false;

    std::map<std::string, TClient> clients_;
    // Fan-out index: TOPIC -> ITEM -> client -> what a change needs to reach that client,
    // kept ready in bus form so the hot path only marshals the value.
    std::unordered_map<std::string, std::unordered_map<std::string, std::map<std::string, TLinkTarget>>> links_;
    std::map<std::string, TTopicOnBus> topicsOnBus_; // by TOPIC
    QDBusServiceWatcher* watcher_ = nullptr; // child of this object

    std::chrono::milliseconds batchInterval_{10};
    QTimer batchTimer_;
    std::map<std::pair<std::string, std::string>, TPending> pending_; // (client, TOPIC)
    // Whole-topic feeds: TOPIC -> clients following it, and their collected changes.
    std::unordered_map<std::string, std::map<std::string, QString>> allLinks_;
    std::map<std::pair<std::string, std::string>, TPending> pendingAll_;

    std::atomic<std::size_t> offThreadAdvise_{0};

    std::string logPath_;
    bool logging_ = false;
    CloexecOfstream log_;
};

} // namespace zk
