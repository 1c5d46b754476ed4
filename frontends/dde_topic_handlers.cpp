#include "frontends/dde_topic_handlers.h"

#include "core/list_helpers.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/command_dispatcher.h"

namespace zk {

TDdeTopicHandlers::TDdeTopicHandlers(std::string ownService, TDatabases databases,
                                     TCommandDispatcher& dispatcher, IStatusSink& status,
                                     std::function<void()> clearTables,
                                     std::function<void()> bringStatusToFront)
    : ownService_(std::move(ownService)), db_(databases), dispatcher_(dispatcher), status_(status),
      clearTables_(std::move(clearTables)), bringStatusToFront_(std::move(bringStatusToFront)) {}

bool TDdeTopicHandlers::OwnService(const std::string& service) const {
    return SameText(service, ownService_);
}

TZKDataBase* TDdeTopicHandlers::ItemTopic(const std::string& topic) const {
    const std::string t = UpperCase(topic);
    if (t == "DATA") return &db_.data;
    if (t == "CONTROL") return &db_.control;
    if (t == "COMMAND") return &db_.command;
    if (t == "AUTO") return &db_.autoDb;
    return nullptr;
}

bool TDdeTopicHandlers::MayReach(TZKDataBase& db, const std::string& topic, const std::string& item) {
    const std::string why = db.ClientCreateRefusal(item);
    if (why.empty()) return true;
    refusal_ = UpperCase(topic) + " item not created: " + why;
    return false;
}

bool TDdeTopicHandlers::ConnectReceived(const std::string&, const std::string& topic) {
    return ItemTopic(topic) != nullptr || SameText(topic, "DATASERVE");
}

std::optional<std::string> TDdeTopicHandlers::RequestReceived(const std::string& service,
                                                              const std::string& topic,
                                                              const std::string& item, int format) {
    refusal_.clear();
    if (format != kDdeTextFormat || !OwnService(service)) return std::nullopt;
    const std::string t = UpperCase(topic);
    std::string value;
    if (t == "COMMAND") {
        dispatcher_.AnswerQuery(UpperCase(item), value); // an unknown word answers empty
        return value;
    }
    if (t == "DATASERVE") return std::string();
    TZKDataBase* db = ItemTopic(t);
    if (!db) return std::nullopt;
    const std::string name = t == "DATA" ? UpperCase(item) : item;
    if (!MayReach(*db, t, name) || !db->ReadValue(name, value)) return std::nullopt;
    return value;
}

bool TDdeTopicHandlers::PokeReceived(const std::string&, const std::string& topic,
                                     const std::string& item, const std::string& text) {
    pokeNotExecuted_.clear();
    refusal_.clear();
    const std::string t = UpperCase(topic);
    if (t == "DATASERVE") return true;
    TZKDataBase* db = ItemTopic(t);
    if (!db) return false;
    if (t == "DATA" && SameText(item, "RESETTABLES")) {
        if (clearTables_) clearTables_();
        return true;
    }
    // Checked before anything runs: a command whose status item cannot be kept is not run.
    if (!MayReach(*db, t, item)) return false;
    if (std::string why = db->ClientWriteRefusal(item, text.size()); !why.empty()) {
        refusal_ = t + " value not stored: " + why;
        return false;
    }
    if (t == "CONTROL") {
        // The dispatcher keeps the command's state in this item; writing the poked text over
        // it would hide a "2" from a cancel, or a "8" the port already reported. Only a
        // command that could not be dispatched keeps the poked text.
        if (dispatcher_.ExecuteCommand(item, text, &pokeNotExecuted_)) return true;
    } else if (t == "COMMAND") {
        dispatcher_.ApplySetting(item, text);
    }
    // A value a client writes into DATA was measured by nobody the server knows.
    if (t == "DATA") db->WriteValue(item, text, TValueStamp{0.0, Quality::UncertainManualWrite});
    else db->WriteValue(item, text);
    db->Notify(item);
    // The poked text is kept, but a client that asked for a command to run waits for "1"
    // or "2": one that could not run fails at once instead of showing "10" for ever.
    if (t == "CONTROL" && !pokeNotExecuted_.empty() && TCommandDispatcher::AsksToRun(item, text)) {
        db->WriteValue(item, "2");
        db->Notify(item);
    }
    return true;
}

bool TDdeTopicHandlers::AdviseStartReceived(const std::string& service, const std::string& topic,
                                            const std::string& item, int format) {
    refusal_.clear();
    if (format != kDdeTextFormat || !OwnService(service)) return false;
    TZKDataBase* db = ItemTopic(topic);
    if (!db) return false;
    const std::string name = SameText(topic, "DATA") ? UpperCase(item) : item;
    if (!MayReach(*db, topic, name) || !db->EnsureItem(name)) return false;
    // The service's link table says who hears of the item; the database only needs to know
    // that somebody follows the topic.
    db->AdviseAllStart();
    return true;
}

void TDdeTopicHandlers::AdviseStopReceived(const std::string&, const std::string& topic, const std::string&) {
    if (TZKDataBase* db = ItemTopic(topic)) db->AdviseAllStop();
}

bool TDdeTopicHandlers::AdviseAllReceived(const std::string& service, const std::string& topic, bool on) {
    TZKDataBase* db = ItemTopic(topic);
    if (!db) return false;
    if (!on) {
        db->AdviseAllStop();
        return true;
    }
    if (!OwnService(service)) return false;
    db->AdviseAllStart();
    return true;
}

std::optional<std::vector<IDdeServerEvents::TItemState>> TDdeTopicHandlers::RequestAllReceived(
    const std::string& service, const std::string& topic) {
    TZKDataBase* db = ItemTopic(topic);
    if (!db || !OwnService(service)) return std::nullopt;
    std::vector<TItemState> states;
    for (auto& v : db->Values())
        states.push_back({std::move(v.name), std::move(v.value), v.MeasuredAt(), v.serverTime, v.quality});
    return states;
}

bool TDdeTopicHandlers::ExecuteReceived(const std::string&, const std::string&, const std::string&) {
    return false; // no execute commands are registered
}

void TDdeTopicHandlers::Error(int, const std::string& message) {
    status_.PostStatus("Error 180: DDE Error - " + message);
    if (bringStatusToFront_) bringStatusToFront_();
}

} // namespace zk
