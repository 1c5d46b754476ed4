#include "frontends/opc_environment.h"

#include <algorithm>
#include <ctime>

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/tag_database.h"
#include "frontends/opc_server.h"
#include "platform/clock.h"

namespace zk::opc {

TOpcEnvironment::TOpcEnvironment(TDataBaseCatalogue& catalogue, const IClock& clock, IOpcTopicPoke* poke)
    : catalogue_(catalogue), clock_(clock), poke_(poke) {}

double TOpcEnvironment::LocalNow() const { return DateTimeNow(clock_); }

FileTime TOpcEnvironment::UtcNow() const { return ToFileTime(clock_.WallNow()); }

std::int32_t TOpcEnvironment::TimeZoneBias() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock_.WallNow());
    std::tm local{};
    localtime_r(&t, &local);
    return static_cast<std::int32_t>(-local.tm_gmtoff / 60);
}

void TOpcEnvironment::Enter(TDA3* server) {
    std::lock_guard lock(serversMutex_);
    servers_.push_back(server);
}

void TOpcEnvironment::Leave(TDA3* server) {
    std::lock_guard lock(serversMutex_);
    servers_.erase(std::remove(servers_.begin(), servers_.end(), server), servers_.end());
}

std::size_t TOpcEnvironment::ServerCount() const {
    std::lock_guard lock(serversMutex_);
    return servers_.size();
}

void TOpcEnvironment::Pulse() {
    // Servers are created and freed on this same thread, so none can go while the pulse
    // runs; the copy only keeps the lock out of the callbacks.
    std::vector<TDA3*> servers;
    {
        std::lock_guard lock(serversMutex_);
        servers = servers_;
    }
    const double now = LocalNow();
    const std::uint32_t tick = clock_.TickCount();
    completionsLeft_ = limits_.completionsPerPulse;
    completionsTaken_ = false;
    if (servers.empty()) return;
    const std::size_t first = firstServer_++ % servers.size();
    std::rotate(servers.begin(), servers.begin() + static_cast<std::ptrdiff_t>(first), servers.end());
    for (TDA3* server : servers) server->UpdateTick(now, tick);
}

bool TOpcEnvironment::TakeCompletions(std::size_t weight) {
    if (completionsTaken_ && weight > completionsLeft_) return false;
    completionsLeft_ -= std::min(weight, completionsLeft_);
    completionsTaken_ = true;
    return true;
}

std::int32_t TOpcEnvironment::Resolve(const std::string& itemId) const {
    if (itemId.empty()) return 0;
    return catalogue_.ItemHandle(itemId);
}

std::string TOpcEnvironment::StoredId(std::int32_t tagHandle) const { return catalogue_.HandleName(tagHandle); }

bool TOpcEnvironment::ReadTag(std::int32_t tagHandle, std::string& value, double& timeStamp) const {
    return catalogue_.ReadByHandle(tagHandle, value, timeStamp);
}

bool TOpcEnvironment::ReadTag(std::int32_t tagHandle, std::string& value, double& timeStamp,
                              std::uint16_t& quality) const {
    auto event = catalogue_.EventByHandle(tagHandle);
    if (!event) return false;
    value = std::move(event->value);
    timeStamp = event->MeasuredAt();
    quality = OpcDaQuality(event->quality);
    return true;
}

bool TOpcEnvironment::StoreTag(std::int32_t tagHandle, const std::string& text) const {
    // A value a client writes into DATA was measured by nobody the server knows.
    if (SameText(std::string_view(catalogue_.HandleName(tagHandle)).substr(0, 5), "DATA."))
        return catalogue_.WriteByHandle(tagHandle, text, TValueStamp{0.0, Quality::UncertainManualWrite});
    return catalogue_.WriteByHandle(tagHandle, text);
}

void TOpcEnvironment::WriteItem(const std::string& itemId, std::int32_t tagHandle, const TOpcVariant& value) {
    const auto dot = itemId.find('.');
    if (dot == std::string::npos) return;
    const std::string topic = UpperCase(std::string_view(itemId).substr(0, dot));
    const std::string item = itemId.substr(dot + 1);
    const std::string text = VariantText(value);
    if (topic == "DATA" || topic == "AUTO") {
        StoreTag(tagHandle, text);
    } else if (topic == "COMMAND") {
        // The poke handling applies the setting and keeps the text in the item.
        if (poke_) poke_->PokeTopic(topic, item, text);
        else StoreTag(tagHandle, text);
    } else if (topic == "CONTROL" && item == "EXECUTE") {
        StoreTag(tagHandle, text);
        const auto eq = text.find('=');
        if (eq != std::string::npos && poke_) poke_->PokeTopic(topic, text.substr(0, eq), text.substr(eq + 1));
    } else if (topic == "CONTROL") {
        // The poke handling keeps the command's state in the item ("10", then what the port
        // reports, or "2" after a cancel); storing the written text after it would hide that.
        if (poke_) poke_->PokeTopic(topic, item, text);
        else StoreTag(tagHandle, text);
    }
}

} // namespace zk::opc
