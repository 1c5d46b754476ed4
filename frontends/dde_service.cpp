/*
 * Serves a DDE-style protocol over D-Bus. Each topic is an exported object whose slots pass the
 * caller's unique bus name and the call to the service. The service keeps per-client
 * conversations, per-item advise links and topic-wide followers, and asks the IDdeServerEvents
 * host for data and consent. Each slot turns a TOutcome that carries an error name into a D-Bus
 * error reply. Updates enter through UpdateServerItem on the service's own thread and leave either
 * as single Advise or AdviseRecords signals or as batches held until the single-shot timer runs
 * FlushBatches. A service watcher reports clients that leave the bus, and DropClient then ends
 * their links with the host.
 */
#include "frontends/dde_service.h"

#include "core/list_helpers.h"
#include "core/program_time.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <optional>

namespace zk {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A refusal carries the refused error name and the text; the answer stays empty.
TDdeService::TOutcome Refused(const std::string& text) {
    return {kDdeErrorRefused, text, {}};
}

// An item name as error texts quote it: a client's megabyte-long name is not echoed back.
std::string Shown(const std::string& item) {
    // A 100-character item name is quoted as its first 80 characters followed by "...", 83
    // characters in all. Names of 80 characters or fewer pass unchanged.
    constexpr std::size_t kMax = 80;
    return item.size() <= kMax ? item : item.substr(0, kMax) + "...";
}

// The server's reason when it gave one, else the plain refusal.
TDdeService::TOutcome RefusedBecause(IDdeServerEvents& events, const std::string& plain) {
    // When the host gives no reason, the plain text is used. Otherwise the reason is appended
    // after ": ", as in "Poke of DATA X refused: " followed by the reason.
    std::string why = events.RefusalReason();
    return Refused(why.empty() ? plain : plain + ": " + why);
}

} // namespace

QString DdeBusName(const QString& program) {
    // With the default program name "ZKRtu", the bus name is "org.zkrtu.ZKRtu.DDE".
    return QStringLiteral("org.zkrtu.%1.DDE").arg(program);
}

QString DdeTopicPath(const QString& program, const QString& topic) {
    // Topic "DATA" of "ZKRtu" lives at "/org/zkrtu/ZKRtu/DDE/DATA". Topic objects are built with
    // upper-cased keys, so the last path segment is always upper case.
    return QStringLiteral("/org/zkrtu/%1/DDE/%2").arg(program, topic);
}

// ---------------------------------------------------------------------------------------------

TDdeTopicObject::TDdeTopicObject(TDdeService& service, std::string topic, QObject* parent)
    : QObject(parent), service_(service), topic_(std::move(topic)) {}

// The sender's unique bus name is the client's identity. Conversations, links and batches are all
// keyed by it, and the watcher later reports the same name when the client goes. It is meaningful
// only inside a D-Bus call, where message() is the call being served.
std::string TDdeTopicObject::Client() const { return message().service().toStdString(); }

void TDdeTopicObject::Fail(const char* name, const std::string& text) {
    // A direct C++ call has no message to answer, so an error outcome then goes nowhere.
    if (calledFromDBus()) sendErrorReply(QString::fromLatin1(name), Q(text));
}

// Declares `outcome` in the caller's scope so a slot can still read outcome.answer or test the
// error afterwards. Once an error reply is sent, QtDBus discards the slot's own return value.
#define ZK_DDE_ANSWER(call)                                                   \
    const TDdeService::TOutcome outcome = (call);                            \
    if (!outcome.errorName.empty()) Fail(outcome.errorName.c_str(), outcome.errorText)

void TDdeTopicObject::Connect() { ZK_DDE_ANSWER(service_.OnConnect(Client(), topic_)); }
void TDdeTopicObject::Disconnect() { ZK_DDE_ANSWER(service_.OnDisconnect(Client(), topic_)); }

QString TDdeTopicObject::Request(const QString& item) {
    ZK_DDE_ANSWER(service_.OnRequest(Client(), topic_, item.toStdString()));
    // After a refusal the answer is empty, and that empty return is dropped in favour of the error
    // reply.
    return Q(outcome.answer);
}

void TDdeTopicObject::Poke(const QString& item, const QString& value) {
    ZK_DDE_ANSWER(service_.OnPoke(Client(), topic_, item.toStdString(), value.toStdString()));
}

void TDdeTopicObject::AdviseStart(const QString& item) {
    ZK_DDE_ANSWER(service_.OnAdviseStart(Client(), topic_, item.toStdString()));
}

void TDdeTopicObject::AdviseStop(const QString& item) {
    ZK_DDE_ANSWER(service_.OnAdviseStop(Client(), topic_, item.toStdString()));
}

void TDdeTopicObject::Execute(const QString& command) {
    ZK_DDE_ANSWER(service_.OnExecute(Client(), topic_, command.toStdString()));
}

void TDdeTopicObject::SetBatchedAdvise(bool on) {
    ZK_DDE_ANSWER(service_.OnSetBatched(Client(), topic_, on));
}

void TDdeTopicObject::AdviseAll(bool on) { ZK_DDE_ANSWER(service_.OnAdviseAll(Client(), topic_, on)); }

void TDdeTopicObject::RequestAll() {
    TDdeService::TAllItems all;
    ZK_DDE_ANSWER(service_.OnRequestAll(Client(), topic_, all));
    // No reply is built on error, because the error has already been sent. None is built outside a
    // D-Bus call either, since there is no message to answer.
    if (!outcome.errorName.empty() || !calledFromDBus()) return;
    // Three arrays in one answer: written by hand, the slot's return carries one value only.
    setDelayedReply(true);
    // setDelayedReply stops QtDBus from also sending its automatic reply when the slot returns.
    // The stamps marshal as an array of 64-bit integers thanks to the registration in the service
    // constructor.
    connection().send(message().createReply(
        {QVariant::fromValue(all.items), QVariant::fromValue(all.values), QVariant::fromValue(all.stamps)}));
}

void TDdeTopicObject::SetRecordAdvise(bool on) { ZK_DDE_ANSWER(service_.OnSetRecords(Client(), topic_, on)); }

void TDdeTopicObject::RequestAllRecords() {
    TDdeService::TAllItems all;
    ZK_DDE_ANSWER(service_.OnRequestAll(Client(), topic_, all));
    if (!outcome.errorName.empty() || !calledFromDBus()) return;
    setDelayedReply(true);
    // Five arrays in the order ReadDdeRecords reads them from index 0: items, values, measured
    // stamps, server stamps and quality names.
    connection().send(message().createReply({QVariant::fromValue(all.items), QVariant::fromValue(all.values),
                                             QVariant::fromValue(all.stamps), QVariant::fromValue(all.serverStamps),
                                             QVariant::fromValue(all.qualities)}));
}

#undef ZK_DDE_ANSWER

// ---------------------------------------------------------------------------------------------

TDdeService::TDdeService(QDBusConnection bus, IDdeServerEvents& events, std::string serviceName,
                         QObject* parent)
    : QObject(parent), bus_(std::move(bus)), events_(events), serviceName_(std::move(serviceName)) {
    // The time stamps of RequestAll go out as an array of 64-bit integers.
    qDBusRegisterMetaType<QList<qint64>>();
    // An empty name in unregistration mode watches nothing at first. Each client's unique name is
    // added in OpenConversation and removed when the client goes, and any watched name that leaves
    // the bus arrives at ClientLeft.
    watcher_ = new QDBusServiceWatcher(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration,
                                       this);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TDdeService::ClientLeft);
    // The timer is single shot: the first queued update starts it and FlushBatches stops it, so
    // all updates within one interval leave in the same flush.
    batchTimer_.setSingleShot(true);
    // A coarse timer may fire late by a share of its interval; the flush interval is the
    // floor of every batched client's latency, so it is kept exact.
    batchTimer_.setTimerType(Qt::PreciseTimer);
    connect(&batchTimer_, &QTimer::timeout, this, &TDdeService::FlushBatches);
}

// Stop returns at once when the service never started or has already stopped.
TDdeService::~TDdeService() { Stop(); }

void TDdeService::AddTopic(const std::string& topic) {
    // Topics are keyed by upper-cased name, so adding "data" after "DATA" does nothing, and an
    // empty name is ignored. topics_ keeps the spelling as given for the SYSTEM TOPICS answer.
    // Objects are children of the service and are deleted with it.
    const std::string key = UpperCase(topic);
    if (key.empty() || objects_.count(key)) return;
    topics_.push_back(topic);
    auto* object = new TDdeTopicObject(*this, key, this);
    objects_[key] = object;
    // Before Start, a new object waits for Start's registration loop. Once the service is running,
    // a late topic is exported at once.
    if (running_) RegisterTopicObject(key);
}

void TDdeService::AddFormat(const std::string& format) {
    if (std::find(formats_.begin(), formats_.end(), format) == formats_.end())
        formats_.push_back(format);
}

QString TDdeService::BusName() const { return DdeBusName(Q(serviceName_)); }

void TDdeService::RegisterTopicObject(const std::string& topic) {
    const QString path = DdeTopicPath(Q(serviceName_), Q(topic));
    if (!bus_.registerObject(path, objects_.at(topic),
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals))
        events_.Error(0, "Unable to register topic " + topic + " at " + path.toStdString());
}

bool TDdeService::Start() {
    if (running_) return true;
    if (!bus_.isConnected()) {
        events_.Error(0, "No D-Bus connection: " + bus_.lastError().message().toStdString());
        return false;
    }
    // Every topic object is exported before the bus name is claimed, so a client that finds the
    // name also finds every topic path.
    for (const auto& entry : objects_) {
        const QString path = DdeTopicPath(Q(serviceName_), Q(entry.first));
        if (!bus_.registerObject(path, entry.second,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
            events_.Error(0, "Unable to register topic " + entry.first);
            // A failed export withdraws every topic path again, so a failed Start leaves no path
            // exported and running_ stays false.
            for (const auto& done : objects_) bus_.unregisterObject(DdeTopicPath(Q(serviceName_), Q(done.first)));
            return false;
        }
    }
    // Claiming the name fails when the bus refuses it, for example when it is already owned. The
    // topic paths are then withdrawn as above.
    if (!bus_.registerService(BusName())) {
        events_.Error(0, "Unable to register service " + BusName().toStdString() + ": " +
                             bus_.lastError().message().toStdString());
        for (const auto& entry : objects_) bus_.unregisterObject(DdeTopicPath(Q(serviceName_), Q(entry.first)));
        return false;
    }
    running_ = true;
    Log("service started as " + BusName().toStdString());
    return true;
}

void TDdeService::Stop() {
    if (!running_) return;
    // Pending batches are sent first, while clients still have their conversations. Then clients
    // are dropped one at a time from the front of the map, each drop reporting its links' end to
    // the host, until none remain.
    FlushBatches();
    while (!clients_.empty()) DropClient(clients_.begin()->first);
    bus_.unregisterService(BusName());
    for (const auto& entry : objects_) bus_.unregisterObject(DdeTopicPath(Q(serviceName_), Q(entry.first)));
    running_ = false;
    Log("service stopped");
}

// Only one service name exists: index 0 yields it, and any other index yields an empty string.
std::string TDdeService::ServiceName(int index) const { return index == 0 ? serviceName_ : std::string(); }

bool TDdeService::IsOwnService(const std::string& name) const {
    return SameText(name, serviceName_);
}

// Topics that reach the handlers are the upper-cased keys given to each topic object, so an exact
// comparison is enough.
bool TDdeService::IsSystemTopic(const std::string& topic) const { return topic == "SYSTEM"; }

std::size_t TDdeService::ConversationCount() const {
    std::size_t n = 0;
    for (const auto& c : clients_) n += c.second.conversations.size();
    return n;
}

std::size_t TDdeService::AdviseLinkCount() const {
    std::size_t n = 0;
    for (const auto& c : clients_)
        for (const auto& conv : c.second.conversations) n += conv.second.links.size();
    return n;
}

// Returns a pointer into the client's conversation map. The pointer stays valid until that
// conversation is erased by OnDisconnect or DropClient.
TDdeService::TConversation* TDdeService::FindConversation(const std::string& client, const std::string& topic) {
    auto known = clients_.find(client);
    if (known == clients_.end()) return nullptr;
    auto conv = known->second.conversations.find(topic);
    return conv == known->second.conversations.end() ? nullptr : &conv->second;
}

TDdeService::TOutcome TDdeService::OpenConversation(const std::string& client, const std::string& topic,
                                                    TConversation** conversation) {
    // An existing conversation is reused without asking the host again, so ConnectReceived is
    // consulted once per client and topic.
    if (TConversation* open = FindConversation(client, topic)) {
        *conversation = open;
        return {};
    }
    auto known = clients_.find(client);
    // Every handler except Disconnect and AdviseStop goes through here, so a Request or Poke on a
    // topic the client never connected opens the conversation implicitly. SYSTEM needs no consent.
    if (!IsSystemTopic(topic) && !events_.ConnectReceived(serviceName_, topic)) {
        Log("connect refused: " + client + " " + topic);
        return Refused("Connection to topic " + topic + " refused");
    }
    if (known == clients_.end()) {
        // Watch first, then ask: a client that left before the watch existed is caught by the
        // question, one that leaves afterwards by the watch.
        watcher_->addWatchedService(Q(client));
        // Without a bus interface the presence check is skipped, and the watch alone guards the
        // client.
        if (bus_.interface() && !bus_.interface()->isServiceRegistered(Q(client)).value()) {
            watcher_->removeWatchedService(Q(client));
            return Refused("Client " + client + " has left the bus");
        }
        // The client record is created only after the host accepted and the client was still on
        // the bus, so a refused connect leaves no state behind. operator[] then makes the
        // conversation with default flags. Its address stays fixed while it exists, and that
        // address is what link targets keep.
        known = clients_.emplace(client, TClient{}).first;
    }
    Log("connect: " + client + " " + topic);
    *conversation = &known->second.conversations[topic];
    return {};
}

void TDdeService::EndConversation(const std::string& client, const std::string& topic, TConversation& c) {
    // Each link is taken out of the item index and reported to the host with the item spelled as
    // the client first wrote it, which is the value kept in links.
    for (const auto& link : c.links) {
        RemoveLink(client, topic, link.first);
        events_.AdviseStopReceived(serviceName_, topic, link.second);
    }
    c.links.clear();
    // Undelivered batched updates for this client and topic are discarded, not sent.
    pending_.erase({client, topic});
    // A topic-wide follower is removed the same way OnAdviseAll removes it, along with its own
    // pending batch, and the host hears false for the topic.
    if (c.all) {
        c.all = false;
        if (auto t = allLinks_.find(topic); t != allLinks_.end()) {
            t->second.erase(client);
            if (t->second.empty()) allLinks_.erase(t);
        }
        pendingAll_.erase({client, topic});
        events_.AdviseAllReceived(serviceName_, topic, false);
    }
}

// The name is taken by value because Stop passes the key of the very entry this function erases. A
// reference would dangle for the watcher call and the log line that follow the erase.
void TDdeService::DropClient(const std::string client) {
    auto known = clients_.find(client);
    if (known == clients_.end()) return;
    for (auto& conv : known->second.conversations) EndConversation(client, conv.first, conv.second);
    clients_.erase(known);
    watcher_->removeWatchedService(Q(client));
    Log("client gone: " + client);
}

// Any watched name that leaves the bus lands here; DropClient ignores a name it does not know.
void TDdeService::ClientLeft(const QString& client) { DropClient(client.toStdString()); }

TDdeService::TOutcome TDdeService::OnConnect(const std::string& client, const std::string& topic) {
    TConversation* c = nullptr;
    return OpenConversation(client, topic, &c);
}

TDdeService::TOutcome TDdeService::OnDisconnect(const std::string& client, const std::string& topic) {
    auto known = clients_.find(client);
    // Disconnecting an unknown client or an unopened topic succeeds silently.
    if (known == clients_.end()) return {};
    auto conv = known->second.conversations.find(topic);
    if (conv == known->second.conversations.end()) return {};
    EndConversation(client, topic, conv->second);
    known->second.conversations.erase(conv);
    // Closing the last conversation forgets the client and its watch, as DropClient would.
    if (known->second.conversations.empty()) {
        clients_.erase(known);
        watcher_->removeWatchedService(Q(client));
    }
    Log("disconnect: " + client + " " + topic);
    return {};
}

TDdeService::TOutcome TDdeService::OnRequest(const std::string& client, const std::string& topic,
                                             const std::string& item) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    Log("request: " + client + " " + topic + " " + item);
    if (IsSystemTopic(topic)) {
        // SYSTEM items match in any case. With the front end's six topics, TOPICS answers the six
        // names separated by tabs with SYSTEM first, and FORMATS answers "TEXT".
        const std::string key = UpperCase(item);
        const std::vector<std::string>* list = key == "TOPICS" ? &topics_ : key == "FORMATS" ? &formats_ : nullptr;
        if (!list) return Refused("Item " + item + " is not served on SYSTEM");
        TOutcome o;
        for (std::size_t i = 0; i < list->size(); ++i) o.answer += (i ? "\t" : "") + (*list)[i];
        return o;
    }
    // The host refuses by returning no value, and its reason, if any, is then added to the error
    // text.
    std::optional<std::string> answer = events_.RequestReceived(serviceName_, topic, item, kDdeTextFormat);
    if (!answer) return RefusedBecause(events_, "Request for " + topic + " " + Shown(item) + " refused");
    TOutcome o;
    o.answer = std::move(*answer);
    return o;
}

TDdeService::TOutcome TDdeService::OnPoke(const std::string& client, const std::string& topic,
                                          const std::string& item, const std::string& value) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    Log("poke: " + client + " " + topic + " " + item + " = " + value);
    // Empty pokes are not allowed on this service.
    if (IsSystemTopic(topic) || value.empty()) return Refused("Poke of " + topic + " " + Shown(item) + " refused");
    if (!events_.PokeReceived(serviceName_, topic, item, value))
        return RefusedBecause(events_, "Poke of " + topic + " " + Shown(item) + " refused");
    // The host may accept a poke and still report that the value was not carried out. That case
    // gets its own error name, kDdeErrorNotExecuted, instead of a refusal.
    if (std::string why = events_.PokeNotExecutedReason(); !why.empty()) return {kDdeErrorNotExecuted, why, {}};
    return {};
}

TDdeService::TOutcome TDdeService::OnAdviseStart(const std::string& client, const std::string& topic,
                                                 const std::string& item) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    // Links are keyed by upper-cased item, so "Tag1" and "TAG1" are the same link. A repeated
    // start succeeds without asking the host again.
    const std::string key = UpperCase(item);
    if (c->links.count(key)) return {}; // one link per item and conversation
    if (IsSystemTopic(topic)) return Refused("Advise on " + topic + " " + Shown(item) + " refused");
    if (!events_.AdviseStartReceived(serviceName_, topic, item, kDdeTextFormat))
        return RefusedBecause(events_, "Advise on " + topic + " " + Shown(item) + " refused");
    // There are two indexes. The conversation maps the item key to the client's spelling, and
    // links_ maps topic, item key and client to the target the fan-out uses. The target's
    // conversation pointer lives as long as the link, because EndConversation removes links before
    // the conversation is erased.
    c->links[key] = item;
    links_[topic][key][client] = TLinkTarget{Q(client), Q(item), c};
    Log("advise start: " + client + " " + topic + " " + item);
    return {};
}

TDdeService::TOutcome TDdeService::OnAdviseStop(const std::string& client, const std::string& topic,
                                                const std::string& item) {
    const std::string key = UpperCase(item);
    // No conversation is opened here, so stopping on an unconnected topic or an unlinked item is
    // an error rather than a connect.
    TConversation* c = FindConversation(client, topic);
    // Only the client's own link can be stopped, so nobody can drive another client's
    // advise count down.
    if (!c || !c->links.count(key)) return {kDdeErrorNoLink, "No advise link on " + topic + " " + item, {}};
    // The spelling is copied before the erase destroys it. The host hears this spelling, so a link
    // started as "Tag1" and stopped as "TAG1" is reported as "Tag1".
    const std::string written = c->links[key];
    c->links.erase(key);
    RemoveLink(client, topic, key);
    events_.AdviseStopReceived(serviceName_, topic, written);
    Log("advise stop: " + client + " " + topic + " " + item);
    return {};
}

TDdeService::TOutcome TDdeService::OnExecute(const std::string& client, const std::string& topic,
                                             const std::string& command) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    Log("execute: " + client + " " + topic + " " + command);
    // Refusals of execute carry no host reason, unlike those of request, poke and advise.
    if (!events_.ExecuteReceived(serviceName_, topic, command))
        return Refused("Execute on " + topic + " not processed");
    return {};
}

TDdeService::TOutcome TDdeService::OnSetBatched(const std::string& client, const std::string& topic, bool on) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    // Only switching off flushes, and FlushBatches sends every client's pending data, not just
    // this conversation's. Switching on needs nothing, because earlier updates already went out
    // one by one.
    if (c->batched && !on) {
        // Deliver what is waiting before switching, so nothing arrives out of order.
        FlushBatches();
    }
    c->batched = on;
    return {};
}

TDdeService::TOutcome TDdeService::OnSetRecords(const std::string& client, const std::string& topic, bool on) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    // What waits goes out in the form it was asked for, before the form changes.
    if (c->records != on) FlushBatches();
    c->records = on;
    return {};
}

namespace {

qint64 UtcMilliseconds(double timeStamp) {
    // A stamp of zero or below means none was given and becomes the current time. Positive stamps
    // go through LocalDateTimeToUtc. The result is milliseconds since the system_clock epoch.
    const auto when = timeStamp > 0.0 ? LocalDateTimeToUtc(timeStamp) : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

QString QualityOnBus(Quality quality) { return QString::fromLatin1(QualityName(quality)); }

} // namespace

TDdeService::TOutcome TDdeService::OnAdviseAll(const std::string& client, const std::string& topic, bool on) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    // Repeating the current setting does nothing, and the host is not told again.
    if (c->all == on) return {};
    if (on) {
        // SYSTEM can never be followed. On other topics the host must agree, and its refusal
        // reason, if any, is appended.
        if (IsSystemTopic(topic) || !events_.AdviseAllReceived(serviceName_, topic, true))
            return RefusedBecause(events_, "Advise on every item of " + topic + " refused");
        c->all = true;
        allLinks_[topic][client] = Q(client);
        Log("advise all: " + client + " " + topic);
        return {};
    }
    // What was collected for this client is still delivered, then the feed ends.
    FlushBatches();
    // After the flush, the follower is removed from the topic's set, and the set itself is removed
    // once empty, so UpdateServerItem stops collecting for it.
    c->all = false;
    if (auto t = allLinks_.find(topic); t != allLinks_.end()) {
        t->second.erase(client);
        if (t->second.empty()) allLinks_.erase(t);
    }
    events_.AdviseAllReceived(serviceName_, topic, false);
    Log("advise all stopped: " + client + " " + topic);
    return {};
}

TDdeService::TOutcome TDdeService::OnRequestAll(const std::string& client, const std::string& topic, TAllItems& out) {
    TConversation* c = nullptr;
    if (TOutcome o = OpenConversation(client, topic, &c); !o.errorName.empty()) return o;
    if (IsSystemTopic(topic)) return Refused("Request of every item of " + topic + " refused");
    auto states = events_.RequestAllReceived(serviceName_, topic);
    if (!states) return RefusedBecause(events_, "Request of every item of " + topic + " refused");
    // Only the first three arrays are reserved, but all five get exactly one entry per state, so
    // they always have the equal lengths that ReadDdeRecords requires.
    out.items.reserve(static_cast<qsizetype>(states->size()));
    out.values.reserve(static_cast<qsizetype>(states->size()));
    out.stamps.reserve(static_cast<qsizetype>(states->size()));
    for (const auto& s : *states) {
        out.items.push_back(Q(s.item));
        out.values.push_back(Q(s.value));
        out.stamps.push_back(UtcMilliseconds(s.timeStamp));
        // Without a server time, the measured stamp is used instead. If both are zero, each
        // becomes the current time through a separate clock read.
        out.serverStamps.push_back(UtcMilliseconds(s.serverTime > 0.0 ? s.serverTime : s.timeStamp));
        out.qualities.push_back(QualityOnBus(s.quality));
    }
    return {};
}

std::size_t TDdeService::AdviseAllLinkCount() const {
    std::size_t n = 0;
    for (const auto& t : allLinks_) n += t.second.size();
    return n;
}

void TDdeService::UpdateServerItem(const std::string& /*service*/, const std::string& topic,
                                   const std::string& item, const std::string& value, double timeStamp) {
    // A plain text update uses one stamp as both measured and server time, with quality Good. The
    // service argument is unused because only one service name exists.
    TItemEvent event;
    event.name = item;
    event.value = value;
    event.sourceTime = event.serverTime = timeStamp;
    event.quality = Quality::Good;
    UpdateServerItem(topic, event);
}

void TDdeService::UpdateServerItem(const std::string& topic, const TItemEvent& event) {
    if (QThread::currentThread() != thread()) {
        // Worker threads reach the bus only through the advise queue; a direct call here
        // would race the main thread's use of the link tables. Counted, not reported: the
        // status window may not be touched from here either.
        ++offThreadAdvise_;
        return;
    }
    // Keys are upper-cased like those stored by AddTopic and OnAdviseStart, so the case used in
    // the update does not matter.
    const std::string topicKey = UpperCase(topic);
    const auto all = allLinks_.find(topicKey);
    const bool followed = all != allLinks_.end() && !all->second.empty();
    // The item's own links; a history event is not the item's value and reaches none of them.
    const std::map<std::string, TLinkTarget>* targets = nullptr;
    if (auto t = links_.find(topicKey); !event.history && t != links_.end())
        if (auto i = t->second.find(UpperCase(event.name)); i != t->second.end()) targets = &i->second;
    // When nobody follows the topic or links the item, the event ends here without any conversion.
    if (!followed && !targets) return;

    const QString text = Q(event.value);
    // Times and quality in bus form, made only when a client takes them (a plain Advise
    // carries the text alone, and time conversions are the costly part of the fan-out).
    struct TOnBus {
        qint64 stamp, serverStamp;
        QString quality;
    };
    std::optional<TOnBus> onBus;
    // The bus form is computed at most once per event and shared by every follower and target. A
    // fan-out that reaches only plain Advise links never computes it.
    const auto fields = [&]() -> const TOnBus& {
        if (!onBus)
            onBus = TOnBus{UtcMilliseconds(event.MeasuredAt()),
                           UtcMilliseconds(event.serverTime > 0.0 ? event.serverTime : event.MeasuredAt()),
                           QualityOnBus(event.quality)};
        return *onBus;
    };
    if (followed) {
        const QString name = Q(event.name);
        const TOnBus& f = fields();
        // Followers always receive batches, whatever their conversation's batched flag says,
        // collected under one key per client and topic. A client that follows the topic and also
        // links the item receives the update both ways.
        for (const auto& follower : all->second)
            pendingAll_[{follower.first, topicKey}].Add(name, text, f.stamp, f.serverStamp, f.quality);
        // The timer starts only when idle, so later updates do not postpone the flush. With a 100
        // ms interval, updates at 0 and 90 ms both leave at 100 ms.
        if (!batchTimer_.isActive()) batchTimer_.start(static_cast<int>(batchInterval_.count()));
    }
    if (!targets) return;
    for (const auto& entry : *targets) {
        const TLinkTarget& target = entry.second;
        // Batched takes precedence over records. A batched records conversation still gets
        // AdviseRecords, because FlushBatches checks the records flag when it sends.
        if (target.conversation->batched) {
            const TOnBus& f = fields();
            pending_[{entry.first, topicKey}].Add(target.item, text, f.stamp, f.serverStamp, f.quality);
            if (!batchTimer_.isActive()) batchTimer_.start(static_cast<int>(batchInterval_.count()));
        } else if (target.conversation->records) {
            const TOnBus& f = fields();
            TPending one;
            // Unbatched records go out at once as an AdviseRecords signal holding one record.
            one.Add(target.item, text, f.stamp, f.serverStamp, f.quality);
            if (!SendRecords(target.client, topicKey, one))
                events_.Error(0, "Unable to send advise data of " + topicKey + " " + target.item.toStdString());
        } else {
            // Plain links get only topic, item and text.
            SendAdvise(target, topicKey, text);
        }
    }
}

std::size_t TDdeService::LinkCount(const std::string& topic, const std::string& item) const {
    // Counts the clients linked to the item, matched in any case; an unknown topic or item gives
    // 0.
    const auto t = links_.find(UpperCase(topic));
    if (t == links_.end()) return 0;
    const auto i = t->second.find(UpperCase(item));
    return i == t->second.end() ? 0 : i->second.size();
}

void TDdeService::RemoveLink(const std::string& client, const std::string& topic, const std::string& key) {
    // Topic and key must already be upper-cased. An item entry with no clients left is removed, so
    // the fan-out lookup finds only live links, while the topic's own map stays even when empty.
    auto t = links_.find(topic);
    if (t == links_.end()) return;
    auto i = t->second.find(key);
    if (i == t->second.end()) return;
    i->second.erase(client);
    if (i->second.empty()) t->second.erase(i);
}

const TDdeService::TTopicOnBus& TDdeService::OnBus(const std::string& topic) {
    // Path and name for each topic are built once and cached. Entries are never erased, so the
    // returned reference stays valid for later sends.
    auto p = topicsOnBus_.find(topic);
    if (p == topicsOnBus_.end())
        p = topicsOnBus_.emplace(topic, TTopicOnBus{DdeTopicPath(Q(serviceName_), Q(topic)), Q(topic)}).first;
    return p->second;
}

const QString& TDdeService::Interface() {
    // Built on first use and shared by all sends.
    static const QString name = QString::fromLatin1(kDdeInterface);
    return name;
}

void TDdeService::SendAdvise(const TLinkTarget& target, const std::string& topic, const QString& value) {
    const TTopicOnBus& t = OnBus(topic);
    // The signal is targeted at the client's unique name, so only the linked client receives it
    // rather than every listener. Its arguments are the topic name, the item as the client spelled
    // it, and the text.
    QDBusMessage signal = QDBusMessage::createTargetedSignal(target.client, t.path, Interface(), QStringLiteral("Advise"));
    signal << t.name << target.item << value;
    if (!bus_.send(signal)) events_.Error(0, "Unable to send advise data of " + topic + " " + target.item.toStdString());
}

void TDdeService::FlushBatches() {
    batchTimer_.stop();
    // The pending map is moved out before sending, and the moved-from member is cleared so it is
    // in a defined empty state for the next interval.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& entry : pending) {
        const std::string& client = entry.first.first;
        const std::string& topic = entry.first.second;
        // The form is chosen at send time from the conversation's records flag.
        const TConversation* c = FindConversation(client, topic);
        if (c && c->records) {
            if (!SendRecords(Q(client), topic, entry.second)) events_.Error(0, "Unable to send advise data of " + topic);
            continue;
        }
        const TTopicOnBus& t = OnBus(topic);
        QDBusMessage signal = QDBusMessage::createTargetedSignal(Q(client), t.path, Interface(), QStringLiteral("AdviseBatch"));
        // AdviseBatch carries topic, item names and values only; the stamps and qualities
        // collected with them are not sent.
        signal << t.name << entry.second.items << entry.second.values;
        if (!bus_.send(signal)) events_.Error(0, "Unable to send advise data of " + topic);
    }
    auto pendingAll = std::move(pendingAll_);
    pendingAll_.clear();
    for (auto& entry : pendingAll) {
        const std::string& client = entry.first.first;
        const std::string& topic = entry.first.second;
        const TConversation* c = FindConversation(client, topic);
        if (c && c->records) {
            if (!SendRecords(Q(client), topic, entry.second))
                events_.Error(0, "Unable to send advise data of every item of " + topic);
            continue;
        }
        const TTopicOnBus& t = OnBus(topic);
        QDBusMessage signal =
            QDBusMessage::createTargetedSignal(Q(client), t.path, Interface(), QStringLiteral("AdviseAllBatch"));
        // Followers in text form also get the measured stamps as an array of 64-bit integers, but
        // no server stamps or qualities.
        signal << t.name << entry.second.items << entry.second.values << QVariant::fromValue(entry.second.stamps);
        if (!bus_.send(signal)) events_.Error(0, "Unable to send advise data of every item of " + topic);
    }
}

bool TDdeService::SendRecords(const QString& client, const std::string& topic, const TPending& records) {
    const TTopicOnBus& t = OnBus(topic);
    QDBusMessage signal = QDBusMessage::createTargetedSignal(client, t.path, Interface(), QStringLiteral("AdviseRecords"));
    // The argument order is topic, items, values, measured stamps, server stamps, quality names,
    // which ReadDdeRecords reads with first = 1. Stamps are wrapped in QVariant so they marshal as
    // 64-bit integer arrays.
    signal << t.name << records.items << records.values << QVariant::fromValue(records.stamps)
           << QVariant::fromValue(records.serverStamps) << records.qualities;
    return bus_.send(signal);
}

void TDdeService::SetDebugLogFile(const std::string& path) {
    logPath_ = path;
    // When logging is on, the file is reopened at once under the new path.
    if (logging_) SetDebugLogging(true);
}

void TDdeService::SetDebugLogging(bool on) {
    logging_ = on;
    if (log_.is_open()) log_.close();
    // The file is closed first so a new path takes effect, and it is opened for appending, not
    // truncated. With an empty path, logging stays on but writes nothing.
    if (on && !logPath_.empty()) log_.open(logPath_, std::ios::app);
}

void TDdeService::Log(const std::string& line) {
    if (!logging_ || !log_.is_open()) return;
    // Each line holds local time in ISO form with milliseconds, four spaces, then the text. It is
    // flushed at once so the file is complete up to the last line written.
    log_ << QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString() << "    " << line << '\n';
    log_.flush();
}

} // namespace zk
