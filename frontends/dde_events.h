#pragma once
// What the DDE service layer asks of the server: one call per conversation event. The layer
// raises them on the main thread only; the server answers synchronously. Plain C++ so that
// the server's handlers can be exercised without a bus.
#include "core/value_record.h"

#include <optional>
#include <string>
#include <vector>

namespace zk {

// The only clipboard format served: plain text.
inline constexpr int kDdeTextFormat = 1;

class IDdeServerEvents {
public:
    virtual ~IDdeServerEvents() = default;
    // A client opens a conversation on a topic; false refuses it.
    virtual bool ConnectReceived(const std::string& service, const std::string& topic) = 0;
    // The answer text, or nullopt to refuse the request.
    virtual std::optional<std::string> RequestReceived(const std::string& service,
                                                       const std::string& topic,
                                                       const std::string& item, int format) = 0;
    // True accepts the poked text.
    virtual bool PokeReceived(const std::string& service, const std::string& topic,
                              const std::string& item, const std::string& text) = 0;
    // Asked right after an accepted poke: why the command it carried was not carried out
    // although its text was stored (an unknown station, no running port, ...); empty when
    // there is nothing to tell. The client hears the reason, not only the status window.
    virtual std::string PokeNotExecutedReason() { return {}; }
    // Asked right after a refused request, poke or advise start: why, when the server has
    // more to say than "refused" (an item name too long, no room for more items).
    virtual std::string RefusalReason() { return {}; }
    // True when an advise link may be set up on the item.
    virtual bool AdviseStartReceived(const std::string& service, const std::string& topic,
                                     const std::string& item, int format) = 0;
    virtual void AdviseStopReceived(const std::string& service, const std::string& topic,
                                    const std::string& item) = 0;
    virtual bool ExecuteReceived(const std::string& service, const std::string& topic,
                                 const std::string& command) = 0;
    // A conversation asks for every change of the topic (on) or gives that up (off); false
    // refuses the request. Each "on" that was accepted is followed by exactly one "off".
    virtual bool AdviseAllReceived(const std::string& /*service*/, const std::string& /*topic*/, bool /*on*/) {
        return false;
    }
    // Every item of the topic with its value, measurement and server time (host
    // date-times) and quality; nullopt refuses the request.
    struct TItemState {
        std::string item;
        std::string value;
        double timeStamp = 0.0;
        double serverTime = 0.0;
        Quality quality = Quality::NoValue;
    };
    virtual std::optional<std::vector<TItemState>> RequestAllReceived(const std::string& /*service*/,
                                                                     const std::string& /*topic*/) {
        return std::nullopt;
    }
    // A fault inside the layer itself (bus name taken, a signal that could not be sent).
    virtual void Error(int code, const std::string& message) = 0;
};

} // namespace zk
