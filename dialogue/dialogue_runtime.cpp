/*
 * Runs the dialogues of one port, or of several runtimes that share one master's collection and
 * counts. In each worker pass TakeNextRequest picks a queued request and Dispatch hands it to a
 * new dialogue. Dispatch then offers a received message, or a tick, to every dialogue. Act applies
 * each step's result word: it moves, reroutes, keeps or frees dialogues, and frees the request or
 * message. Guarded turns a thrown exception into a finished dialogue with a failed command, and
 * NextDeadline tells the worker when the next tick is due.
 */
#include "dialogue/dialogue_runtime.h"

#include "core/setup_server.h"
#include "core/status_sink.h"
#include "dialogue/parser.h"
#include "dialogue/route_list.h"
#include "dialogue/station_route.h"

#include <algorithm>

namespace zk {

TDialogueRuntime::TDialogueRuntime(ILinkHandler& handler, TRtuMsgQue& queue, const IClock& clock,
                                   TDialogueServices& services, IStatusSink& trace, IStatusSink& log,
                                   TDialogueRuntime* master)
    : handler_(handler),
      queue_(queue),
      clock_(clock),
      services_(services),
      trace_(trace),
      log_(log),
      master_(master ? master : this),
      senders_(services, clock) {
    // The activity tick starts at construction, so the idle time that TakeNextRequest measures
    // against HoldTime always has a base.
    LastActivityTick = clock_.TickCount();
    if (IsMaster()) dialogues_.reserve(5);
}

TDialogueRuntime::~TDialogueRuntime() {
    // Dialogues may refer to this runtime while they are destroyed; free them first.
    if (IsMaster()) {
        ConnectionDialogue = nullptr;
        dialogues_.clear();
    }
}

void TDialogueRuntime::Trace(const std::string& text) { trace_.PostStatus(text); }
void TDialogueRuntime::Log(const std::string& text) { log_.PostStatus(text); }
void TDialogueRuntime::Debug(std::string_view text) {
    if (handler_.Tracing()) trace_.PostStatus(std::string(text));
}

bool TDialogueRuntime::PortUsesRlp(const std::string& port) {
    return GetPortProtocolIndex(services_.Setup, port) == 1;
}

void TDialogueRuntime::AddDialogue(std::unique_ptr<TParser> dialogue) {
    if (dialogue) Dialogues().push_back(std::move(dialogue));
}

void TDialogueRuntime::AdoptDialogue(std::unique_ptr<TParser> dialogue) {
    if (!dialogue) return;
    // The moved dialogue is pointed at this runtime before it joins, so its later calls reach this
    // port.
    dialogue->SetRuntime(*this);
    AddDialogue(std::move(dialogue));
}

bool TDialogueRuntime::Contains(const TParser* dialogue) {
    const auto& d = Dialogues();
    return std::any_of(d.begin(), d.end(), [&](const auto& p) { return p.get() == dialogue; });
}

// Returns ownership to the caller, or null when the pointer is not in the shared collection.
// Clearing ConnectionDialogue keeps it from dangling once the caller drops the result.
std::unique_ptr<TParser> TDialogueRuntime::Extract(TParser* dialogue) {
    auto& d = Dialogues();
    const auto it = std::find_if(d.begin(), d.end(), [&](const auto& p) { return p.get() == dialogue; });
    if (it == d.end()) return nullptr;
    std::unique_ptr<TParser> out = std::move(*it);
    d.erase(it);
    if (ConnectionDialogue == dialogue) ConnectionDialogue = nullptr;
    return out;
}

void TDialogueRuntime::Act(TParser* dialogue, std::unique_ptr<TParser> owned, std::uint16_t result,
                           std::unique_ptr<TRLPMsg>& message) {
    // A move to another port takes the dialogue out of `owned` or out of the collection and offers
    // it to that port's monitor. On success this runtime no longer touches it; otherwise it is
    // marked done and freed below.
    if (result & dr::Move) {
        if (!handler_.IsPort(dialogue->MovePort)) {
            std::unique_ptr<TParser> moving = owned ? std::move(owned) : Extract(dialogue);
            IRequestPort* target = services_.Ports ? services_.Ports->FindMonitor(dialogue->MovePort) : nullptr;
            if (target && moving && target->AdoptDialogue(std::move(moving))) {
                result = static_cast<std::uint16_t>((result | dr::Detach) & ~(dr::Keep | dr::Done));
                dialogue = nullptr; // it belongs to the other port now
            } else {
                result |= dr::Done;
                owned = std::move(moving); // freed below as finished
            }
        } else if (owned) {
            // The relay goes out on this very port: the new dialogue has to stay to send it.
            result |= dr::Keep;
        }
    }
    if ((result & dr::Reroute) && dialogue) {
        if (std::unique_ptr<TRtuMsg> request = dialogue->TakeReroutedRequest()) {
            // The command text is copied before the request is moved into Requeue, because the
            // failure report still needs it.
            const std::string command = request->Command;
            const bool queued = services_.Ports && Requeue(*services_.Ports, std::move(request));
            if (!queued) {
                // Nobody will carry it out: its command must not stay at "sending".
                Log("Error 720: no port to re-route " + command + " to");
                SetCommandStatus(command, TCommandStatus::Failed);
            }
        }
    }
    // Freeing the message here also hides it from the dialogues later in Dispatch's loop and from
    // the new-dialogue step, which both test `message`.
    if ((result & dr::FreeRequest) && dialogue) dialogue->Request.reset();
    if (result & dr::FreeMessage) message.reset();

    if (owned) {
        // A new dialogue (or one whose move failed): kept only when asked and not finished.
        if ((result & dr::Keep) && !(result & dr::Done)) AddDialogue(std::move(owned));
        return;
    }
    if (!dialogue) return;
    // Extract's result is dropped, which destroys the dialogue. An existing dialogue with Keep
    // needs no action, since it is already in the collection.
    if (result & (dr::Done | dr::Detach)) Extract(dialogue); // freed here
}

std::uint16_t TDialogueRuntime::Guarded(TParser& dialogue, const std::function<std::uint16_t()>& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        // A fault in one exchange (an equation that cannot be evaluated, a file system
        // error) ends that exchange only; the port goes on with the next.
        Log(std::string("Dialogue with ") + dialogue.Partner + " ended by an error: " + e.what());
    } catch (...) {
        Log("Dialogue with " + dialogue.Partner + " ended by an error");
    }
    // Whatever the step was doing, the dialogue's command is set to "2" and the fixed result
    // kConsumedFreeMessageDone is returned in place of the step's.
    if (dialogue.Request) SetCommandStatus(dialogue.Request->Command, TCommandStatus::Failed);
    return dr::kConsumedFreeMessageDone;
}

void TDialogueRuntime::Dispatch(std::unique_ptr<TRtuMsg> request, std::unique_ptr<TRLPMsg> message) {
    if (request) {
        // An aborted port starts no new request; its command fails at once.
        if (handler_.Aborted()) {
            SetCommandStatus(request->Command, TCommandStatus::Failed);
            return;
        }
        auto dialogue = std::make_unique<TParser>(*this);
        TParser* raw = dialogue.get();
        const std::uint16_t r = Guarded(*raw, [&] { return raw->StartRequest(std::move(request)); });
        Act(raw, std::move(dialogue), r, message);
        return;
    }

    // Every dialogue present at the start gets its turn, also when one before it went away
    // or a new one (a connection holder) joined in the meantime.
    std::vector<TParser*> snapshot;
    snapshot.reserve(Dialogues().size());
    for (const auto& d : Dialogues()) snapshot.push_back(d.get());
    for (TParser* d : snapshot) {
        // An earlier Act may have freed this dialogue. The pointer is only compared, never
        // dereferenced, until it is found still present.
        if (!Contains(d)) continue;
        const std::uint16_t r = Guarded(*d, [&] { return message ? d->OnMessage(message) : d->Tick(); });
        Act(d, nullptr, r, message);
        // A consuming dialogue ends the round, so the dialogues after it get neither the message
        // nor a tick in this pass.
        if (r & dr::Consumed) break;
    }

    // A message still held after the loop, because no dialogue freed it, starts a new dialogue
    // unless the port is aborted. MayAcknowledge decides whether that dialogue may answer.
    if (message) {
        if (handler_.Aborted()) return;
        auto dialogue = std::make_unique<TParser>(*this);
        TParser* raw = dialogue.get();
        raw->MayAcknowledge = MayAcknowledge(message->SrcUnit);
        const std::uint16_t r = Guarded(*raw, [&] { return raw->OnMessage(message); });
        Act(raw, std::move(dialogue), r, message);
    }
}

std::optional<std::uint32_t> TDialogueRuntime::NextDeadline() {
    const std::uint32_t now = NowTick();
    std::optional<std::int32_t> soonest; // ticks from now; negative when already due
    const auto consider = [&](std::optional<std::uint32_t> due) {
        if (!due) return;
        // The unsigned difference cast to signed survives tick wraparound: with due 5 and now
        // 0xFFFFFFFE, the result is 7.
        const auto in = static_cast<std::int32_t>(*due - now);
        if (!soonest || in < *soonest) soonest = in;
    };
    // The port's own operation (the rest of a message being read, a modem's reset) is
    // looked at when its wait ends, if no byte wakes the port before.
    if (handler_.LineTaken()) consider(handler_.OperationDue());
    for (const auto& d : Dialogues()) consider(d->NextDeadline());
    if (!soonest) return std::nullopt;
    // An overdue deadline is clamped to now, so the result is never earlier than NowTick().
    return now + static_cast<std::uint32_t>(std::max(*soonest, 0));
}

bool TDialogueRuntime::StationInUse(const std::string& station) {
    // With no active dialogues, or with a handler that serves stations in parallel, no station
    // blocks. Otherwise any dialogue whose request names the station, ignoring case, blocks it.
    if (ActiveDialogues() == 0 || handler_.Capabilities().StationsInParallel) return false;
    for (const auto& d : Dialogues())
        if (d->Request && route_list::SameText(d->Request->Station, station)) return true;
    return false;
}

bool TDialogueRuntime::MayAcknowledge(const std::string& unit) {
    int total = 0;
    for (const auto& d : Dialogues()) {
        if (!d->Answering()) continue;
        if (route_list::SameText(d->Partner, unit)) return false;
        ++total;
    }
    // Refuses when a dialogue already answers this unit or when kMaxPendingAcks are answering. For
    // example, four answering dialogues for other units give false.
    return total < kMaxPendingAcks;
}

bool TDialogueRuntime::CommandInProgress(const std::string& command) {
    if (ActiveDialogues() == 0) return false;
    for (const auto& d : Dialogues())
        if (d->Request && d->Request->Command == command) return true;
    return false;
}

bool TDialogueRuntime::StartNextAndTick() {
    // An empty collection resets the active count, so a stale count cannot block the next request.
    if (Dialogues().empty()) ActiveDialogues() = 0;
    bool took = false;
    // A MaxDialogues of 0 means 16.
    const int maxDialogues = PortSetup.MaxDialogues ? PortSetup.MaxDialogues : 16;
    if ((ActiveDialogues() == 0 || PortSetup.AllowConcurrent) && static_cast<int>(Dialogues().size()) < maxDialogues) {
        if (auto request = TakeNextRequest()) {
            took = true;
            // The request may run on another runtime (CarrierFor), while the tick below is always
            // this runtime's.
            TDialogueRuntime& carrier = CarrierFor(*request);
            carrier.Dispatch(std::move(request), nullptr);
        }
    }
    Dispatch(nullptr, nullptr);
    return took;
}

std::unique_ptr<TRtuMsg> TDialogueRuntime::TakeNextRequest() {
    std::unique_ptr<TRtuMsg> taken;
    // The abort state is read before the automatic abort is cleared; the connected-station branch
    // uses this earlier value.
    const bool aborted = handler_.Aborted();

    if (CurrentStation.Name.empty()) {
        // With no station connected, an automatic abort is cleared, and stillAborted then holds
        // only what remains after that.
        if (handler_.AbortIsAuto()) handler_.SetAutoAbort(false);
        const bool stillAborted = handler_.Aborted();
        queue_.Locked([&](TRtuMsgQueImpl& q) {
            auto skipped = [&](const TRtuMsg& m) {
                // Requests are skipped when their station is in use or on its own connection.
                // Unless the port is still aborted, on-poll and after-poll priorities and
                // poll-wait messages are skipped as well.
                if (StationInUse(m.Station) || StationOnOwnConnection(m.Station)) return true;
                return !stillAborted &&
                       (m.Priority == priOnPoll || m.Priority == priAfterPoll || m.MsgType == mtPollWait);
            };
            for (int i = 0; i < q.Count(); ++i) {
                const TRtuMsg* c = q.At(i);
                if (skipped(*c)) continue;
                int chosen = i;
                if (c->Priority != priOverride) {
                    // Within one priority the queue is ordered by station; the oldest goes first.
                    for (int j = i + 1; j < q.Count() && q.At(j)->Priority == c->Priority; ++j) {
                        const TRtuMsg* o = q.At(j);
                        // A later entry of the same priority replaces the choice only when it is
                        // older, not skipped, and not already running. priOverride entries are
                        // taken where they stand.
                        if (o->Created < q.At(chosen)->Created && !skipped(*o) && !CommandInProgress(o->Command))
                            chosen = j;
                    }
                }
                // If even the chosen entry is already running, the search goes on from the next
                // index.
                if (CommandInProgress(q.At(chosen)->Command)) continue;
                const std::uint8_t p = q.At(chosen)->Priority;
                if (p == priOverride || p == priAutoPoll) ScheduledUse = true;
                taken = q.Remove(chosen);
                return;
            }
        });
        return taken;
    }

    queue_.Locked([&](TRtuMsgQueImpl& q) {
        // The key, with the connect type, emergency priority and the connected station's name,
        // makes Search yield an index that is then checked to belong to that station.
        const TRtuMsg key(mtConnectRtu, priEmergency, CurrentStation.Name, "", "", "", "", "", "", "", "", 0);
        int index = 0;
        q.Search(key, index);
        const TRtuMsg* c = q.At(index);
        // If there is no entry there, or it is another station's, nothing is taken.
        if (!c || !route_list::SameText(c->Station, CurrentStation.Name)) return;
        int chosen = index;
        if (c->Priority != priOverride) {
            // The scan stops at the first entry of another priority or station, keeping the oldest
            // entry of the run.
            for (int j = index + 1; j < q.Count(); ++j) {
                const TRtuMsg* o = q.At(j);
                if (o->Priority != c->Priority || !route_list::SameText(o->Station, c->Station)) break;
                if (o->Created < q.At(chosen)->Created) chosen = j;
            }
        }
        const TRtuMsg* m = q.At(chosen);
        if (CommandInProgress(m->Command)) return;
        const std::uint8_t p = m->Priority;
        const bool scheduledKind = p == priOverride || p == priAutoPoll;
        bool take = false;
        if (ScheduledUse) {
            // While the use is scheduled, every request of the station is taken. A priority other
            // than priOverride and outside priAutoPoll through priAfterPoll ends the scheduled
            // use.
            if (p != priOverride && (p < priAutoPoll || p > priAfterPoll)) ScheduledUse = false;
            take = true;
        } else if (!scheduledKind && p != priOnPoll && p != priAfterPoll) {
            take = true;
        } else {
            const std::int64_t idle = TicksSince(LastActivityTick, NowTick());
            // A scheduled kind is taken when HoldTime is under 1000 or when HoldTime - 1000 <=
            // idle + 1000. With HoldTime 5000 this needs an idle time of at least 3000 ticks.
            if (scheduledKind && (HoldTime < 1000 || HoldTime - 1000 <= idle + 1000)) {
                ScheduledUse = true;
                take = true;
            } else if (aborted) {
                take = true;
            }
        }
        if (take) taken = q.Remove(chosen);
    });
    return taken;
}

TParser* TDialogueRuntime::HoldConnection(const TStationSetup& station) {
    CurrentStation = station;
    // Both activity clocks restart, so the hold time counts from this connection.
    LastActivityTick = NowTick();
    LastActivityTime = NowSeconds();
    auto holder = TParser::ConnectionHolder(*this, station);
    // ConnectionDialogue points into the collection that owns the holder.
    ConnectionDialogue = holder.get();
    AddDialogue(std::move(holder));
    return ConnectionDialogue;
}

bool TDialogueRuntime::Cancel(const std::string& command) {
    // Queued requests are removed first. A running dialogue with the command, matched ignoring
    // case, can only be ended through the handler's automatic abort.
    queue_.RemoveCommand(command);
    for (const auto& d : Dialogues())
        if (d->Request && route_list::SameText(d->Request->Command, command)) {
            handler_.SetAutoAbort(true);
            return false;
        }
    return true;
}

void TDialogueRuntime::FailEverything() {
    for (const auto& d : Dialogues())
        if (d->Request) SetCommandStatus(d->Request->Command, TCommandStatus::Failed);
    // The queue is emptied as well, and each request taken out of it fails with "2".
    for (const auto& r : queue_.TakeAll()) SetCommandStatus(r->Command, TCommandStatus::Failed);
    if (!CurrentStation.Name.empty()) {
        const std::string station = CurrentStation.Name;
        // A connected station's CONNECT item goes to "3" before the handler's disconnect and to
        // "2" after it.
        SetCommandStatus("CONNECT," + station, TCommandStatus::Disconnecting);
        // Whatever operation was under way is given up for this one. It runs to its end at
        // once: the port is aborted or its device is gone, and either ends every wait.
        handler_.BeginDisConnect();
        handler_.OperationResult();
        SetCommandStatus("CONNECT," + station, TCommandStatus::Failed);
        CurrentStation = TStationSetup{};
    }
    // ConnectionDialogue is cleared before the collection it points into is freed.
    ConnectionDialogue = nullptr;
    Dialogues().clear();
}

} // namespace zk
