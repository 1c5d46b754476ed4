/*
 * Keeps, for one web client, what it follows and has not yet been sent. Offer tests each item
 * change against the client's subscriptions and keeps only the newest change per item, under a key
 * of topic and upper-case name. Station health items instead collect a set of station names, and
 * the followed command's event is held on its own. HasPending tells whether anything waits, and
 * Take hands it all over and empties the feed. Once maxValues_ distinct items are kept, MarkReload
 * drops them all and raises a flag that the next Take reports once.
 */
#include "frontends/web/web_feed.h"

#include "core/list_helpers.h"
#include "core/station_fields.h"
#include "frontends/web/web_json.h"

namespace zk {

bool TWebClientFeed::FollowsValue(std::string_view topic, const TItemEvent& event) const {
    if (!subs_.station.empty() && topic == "DATA") {
        const std::string& n = event.name;
        // The name must be STATION.X, compared without case, with X not starting with '$': for
        // station ST1, "st1.STAGE" matches, but "ST1.$X", "ST1." and "ST10.STAGE" do not.
        if (n.size() > subs_.station.size() + 1 && n[subs_.station.size()] == '.' &&
            n[subs_.station.size() + 1] != '$' && SameText(std::string_view(n).substr(0, subs_.station.size()), subs_.station))
            return true;
    }
    if (subs_.items && (subs_.itemsTopic == "ALL" || SameText(topic, subs_.itemsTopic)) &&
        WildcardMatch(subs_.itemsFilter, event.name))
        return true;
    return false;
}

void TWebClientFeed::Offer(const TItemChange& change) {
    if (reload_) return;   // everything is read again anyway
    const TItemEvent& e = change.event;
    if (e.history) return;   // an older measurement is not the item's value
    if (change.topic == "DATA") {
        // A health item only marks its station and never reaches values_, even for a client that
        // follows items.
        if (const auto health = StationHealthItem(e.name)) {
            if (subs_.stations || SameText(health->first, subs_.station)) stations_.insert(UpperCase(health->first));
            return;
        }
    }
    // This is tested before FollowsValue, so a command can be followed without any items
    // subscription.
    if (!subs_.follow.empty() && change.topic == "CONTROL" && SameText(e.name, subs_.follow)) command_ = e;
    if (!FollowsValue(change.topic, e)) return;
    std::string key = change.topic + '\n' + UpperCase(e.name);
    // An item already kept is overwritten in place, so it keeps the position where it first
    // changed.
    if (auto it = index_.find(key); it != index_.end()) {
        values_[it->second] = change;
        return;
    }
    // Only a new item counts against the limit; updates to items already kept never force a
    // reload.
    if (values_.size() >= maxValues_) {
        MarkReload();
        return;
    }
    index_.emplace(std::move(key), values_.size());
    values_.push_back(change);
}

void TWebClientFeed::OfferLine(const TWebStatusLine& line) {
    if (!subs_.status) return;
    lines_.push_back(line);
    while (lines_.size() > kMaxLines) lines_.pop_front();
}

void TWebClientFeed::MarkReload() {
    reload_ = true;
    values_.clear();
    // Releases the memory of up to maxValues_ entries, not just their contents.
    values_.shrink_to_fit();
    index_.clear();
    stations_.clear();
}

bool TWebClientFeed::HasPending() const {
    return reload_ || !values_.empty() || !stations_.empty() || !lines_.empty() || portsChanged_ || command_;
}

TWebClientFeed::Taken TWebClientFeed::Take() {
    Taken t;
    t.values.swap(values_);
    // The positions in index_ pointed into the vector that was just swapped out.
    index_.clear();
    t.stations.assign(stations_.begin(), stations_.end());
    stations_.clear();
    t.lines.assign(lines_.begin(), lines_.end());
    lines_.clear();
    t.ports = portsChanged_;
    portsChanged_ = false;
    t.command = std::move(command_);
    command_.reset();
    t.reload = reload_;
    reload_ = false;
    return t;
}

} // namespace zk
