/*
 * Caches setup-server answers for stations, sensors, ports, named values and flags, and turns
 * records into byte strings for that cache and for record pages. Reads go through Through, which
 * answers from an upper-cased map or else asks the server outside the lock, and stores the answer
 * only when no Forget or write happened meanwhile; records stay packed and are unpacked on each
 * read. Preload fills the maps page by page on a jthread while readers wait in AwaitPreload for at
 * most kPreloadWait. Writes run through WriteThrough, which drops the affected entries before and
 * after the server call, and a generation counter shared by all of these lets any in-flight fetch
 * or preload page notice that the cache changed.
 */
#include "core/setup_cache.h"

#include "core/list_helpers.h"
#include "core/record_field_key.h"

#include <cstring>
#include <mutex>
#include <type_traits>

namespace zk {

namespace {

// Values are copied in host byte order, and GetRaw reads them back the same way.
void PutRaw(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

template <class T>
bool GetRaw(const std::string& in, std::size_t& at, T& v) {
    // Requires at <= in.size(): the remaining count is an unsigned difference.
    if (in.size() - at < sizeof(T)) return false;
    std::memcpy(&v, in.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

// The sensor cache key joins station and sensor with a colon, e.g. "ST1:Q", which is also the form
// DropForKeyLocked takes out of a "SENSOR:ST1:Q,..." key.
std::string SensorName(const std::string& station, const std::string& sensor) { return station + ":" + sensor; }

} // namespace

std::string PackSetupArray(const SetupArray& array) {
    std::string out;
    out.reserve(array.size() * 3);
    for (const SetupVariant& v : array) {
        // Each value starts with its variant index as one tag byte; UnpackSetupArray reads tags 0
        // to 5 as string, bool, uint8, uint16, int32 and float, so SetupVariant's alternatives
        // must stay in that order.
        out.push_back(static_cast<char>(v.index()));
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // Strings carry a four-byte length before their bytes: "AB" packs as tag 0,
                    // the length 2 in four bytes, then 'A' and 'B', seven bytes in all. Other
                    // values are written as their raw object bytes.
                    const auto n = static_cast<std::uint32_t>(x.size());
                    PutRaw(out, &n, sizeof n);
                    out += x;
                } else {
                    PutRaw(out, &x, sizeof x);
                }
            },
            v);
    }
    return out;
}

SetupArray UnpackSetupArray(const std::string& packed) {
    SetupArray array;
    std::size_t at = 0;
    // ok stays false for an unknown tag, so any tag above 5 ends the unpack as damaged.
    while (at < packed.size()) {
        const auto type = static_cast<unsigned char>(packed[at++]);
        bool ok = false;
        switch (type) {
        case 0: {
            std::uint32_t n = 0;
            // The length must fit in the bytes that remain, so a truncated string is refused
            // before substr.
            ok = GetRaw(packed, at, n) && packed.size() - at >= n;
            if (ok) {
                array.emplace_back(packed.substr(at, n));
                at += n;
            }
            break;
        }
        case 1: {
            std::uint8_t b = 0;
            ok = GetRaw(packed, at, b);
            // A bool is read as one byte, and any non-zero byte is true.
            array.emplace_back(b != 0);
            break;
        }
        case 2: {
            std::uint8_t b = 0;
            ok = GetRaw(packed, at, b);
            array.emplace_back(b);
            break;
        }
        case 3: {
            std::uint16_t w = 0;
            ok = GetRaw(packed, at, w);
            array.emplace_back(w);
            break;
        }
        case 4: {
            std::int32_t i = 0;
            ok = GetRaw(packed, at, i);
            array.emplace_back(i);
            break;
        }
        case 5: {
            float f = 0;
            ok = GetRaw(packed, at, f);
            array.emplace_back(f);
            break;
        }
        default: break;
        }
        if (!ok) return {};  // only what PackSetupArray wrote is ever read here
    }
    return array;
}

namespace {

void PutText(std::string& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    PutRaw(out, &n, sizeof n);
    out.append(text);
}

bool GetText(std::string_view in, std::size_t& at, std::string& text) {
    std::uint32_t n = 0;
    if (in.size() - at < sizeof n) return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    if (in.size() - at < n) return false;
    text.assign(in.substr(at, n));
    at += n;
    return true;
}

} // namespace

// A page is a run of entries, each three length-prefixed texts: Key1, Key2, then the packed
// record.
std::string PackRecordPage(const std::vector<SetupRecordEntry>& page) {
    std::string out;
    for (const SetupRecordEntry& e : page) {
        PutText(out, e.Key1);
        PutText(out, e.Key2);
        PutText(out, PackSetupArray(e.Record));
    }
    return out;
}

std::optional<std::vector<SetupRecordEntry>> UnpackRecordPage(std::string_view bytes) {
    std::vector<SetupRecordEntry> page;
    std::size_t at = 0;
    std::string packed;
    while (at < bytes.size()) {
        SetupRecordEntry e;
        // Any entry cut short makes the whole page nullopt, while zero bytes make an empty page.
        if (!GetText(bytes, at, e.Key1) || !GetText(bytes, at, e.Key2) || !GetText(bytes, at, packed))
            return std::nullopt;
        e.Record = UnpackSetupArray(packed);
        // Only an empty packing unpacks to nothing; anything else that does is damaged.
        if (e.Record.empty() && !packed.empty()) return std::nullopt;
        page.push_back(std::move(e));
    }
    return page;
}

TSetupCache::~TSetupCache() {
    // The mutex keeps this from racing Preload or WaitPreloaded on preload_.
    std::lock_guard lock(preloadMutex_);
    preload_ = {};  // asks it to stop and waits for it
}

void TSetupCache::Preload() {
    std::lock_guard lock(preloadMutex_);
    // Stops and joins any earlier preload first, so two loads never fill the maps at once.
    preload_ = {};
    std::uint64_t generation = 0;
    {
        std::unique_lock l(mutex_);
        // Captures the generation before the thread starts; a Forget or write after this makes
        // every later page and the value listing discard themselves.
        generation = generation_;
        preloaded_ = 0;
        // Set under the lock before the thread exists, so a reader arriving now already waits in
        // AwaitPreload.
        preloading_ = true;
    }
    preload_ = std::jthread([this, generation](std::stop_token stop) {
        PreloadPages(stop, generation);
        {
            std::unique_lock l(mutex_);
            // Cleared however the preload ends, including a server failure or a stale generation,
            // so waiting readers are always released.
            preloading_ = false;
        }
        preloadEnded_.notify_all();
    });
}

void TSetupCache::AwaitPreload() const {
    std::shared_lock lock(mutex_);
    // A reader waits at most kPreloadWait and then goes on, possibly fetching from the server what
    // the preload is still loading. The wait holds a shared lock, so preloadEnded_ must be a
    // condition variable that accepts any lock type.
    preloadEnded_.wait_for(lock, kPreloadWait, [this] { return !preloading_; });
}

std::size_t TSetupCache::WaitPreloaded() {
    std::lock_guard lock(preloadMutex_);
    // Blocks with no time limit until the preload thread has finished, then reports how many
    // records it added.
    if (preload_.joinable()) preload_.join();
    std::shared_lock l(mutex_);
    return preloaded_;
}

void TSetupCache::PreloadPages(const std::stop_token& stop, std::uint64_t generation) {
    const struct {
        SetupRecordKind kind;
        Entries& entries;
    } kinds[] = {{SetupRecordKind::Com, ports_}, {SetupRecordKind::Station, stations_}, {SetupRecordKind::Sensor, sensors_}};
    for (const auto& k : kinds) {
        std::string after1, after2;
        while (!stop.stop_requested()) {
            // The last key pair of the previous page is passed back, so the server sends the
            // entries after it.
            const auto page = server_.ListRecords(k.kind, after1, after2);
            // A failed listing ends the whole preload, values included; an empty page ends only
            // this kind.
            if (!page) return;
            if (page->empty()) break;
            std::unique_lock lock(mutex_);
            // Changed meanwhile: the records of this load are no longer the setup's.
            if (generation != generation_ || writing_ != 0) return;
            for (const SetupRecordEntry& e : *page) {
                // Sensors are keyed "station:sensor" and the others by Key1, the same names
                // GetSensor, GetStation and GetCom pass to Through; preloaded_ counts only records
                // actually inserted.
                const std::string asked = k.kind == SetupRecordKind::Sensor ? SensorName(e.Key1, e.Key2) : e.Key1;
                // A record fetched meanwhile is as fresh as the page's.
                if (k.entries.try_emplace(UpperCase(asked), Entry{asked, PackSetupArray(e.Record)}).second) ++preloaded_;
            }
            after1 = page->back().Key1;
            after2 = page->back().Key2;
        }
    }
    PreloadValues(stop, generation);
}

void TSetupCache::PreloadValues(const std::stop_token& stop, std::uint64_t generation) {
    // Values are gathered in a local map without the lock and published in one step, so
    // FromListing never sees half a listing.
    std::unordered_map<std::string, std::string> listed;
    std::string after;
    while (!stop.stop_requested()) {
        const auto page = server_.ListValues(after);
        if (!page) return;
        if (page->empty()) {
            std::unique_lock lock(mutex_);
            if (generation != generation_ || writing_ != 0) return;
            // rewritten_ can be emptied because any write after this preload began would have
            // changed the generation and stopped it, so the listing already holds every earlier
            // rewrite.
            storedValues_ = std::move(listed);
            rewritten_.clear();
            valuesListed_ = true;
            return;
        }
        {
            std::shared_lock lock(mutex_);
            // Checks between pages only to stop early; the check before publishing is the one that
            // guards storedValues_.
            if (generation != generation_ || writing_ != 0) return;
        }
        for (const auto& [key, value] : *page) listed[UpperCase(key)] = value;
        after = page->back().first;
    }
}

std::optional<std::string> TSetupCache::FromListing(const std::string& key) const {
    // Field and derived keys are never answered from the listing, because their answers come from
    // records.
    if (!IsPlainValueKey(key)) return std::nullopt;
    const std::string upper = UpperCase(key);
    std::shared_lock lock(mutex_);
    // Until a complete listing exists, or once this key was rewritten after it, the server is
    // asked instead; a plain key absent from the listing answers "ERROR".
    if (!valuesListed_ || rewritten_.count(upper) != 0) return std::nullopt;
    const auto it = storedValues_.find(upper);
    return it == storedValues_.end() ? std::string("ERROR") : it->second;
}

void TSetupCache::Forget() {
    std::unique_lock lock(mutex_);
    // The bump makes every fetch under way and any running preload discard its result instead of
    // storing it.
    ++generation_;
    for (Entries* e : {&stations_, &sensors_, &ports_, &values_, &flags_}) e->clear();
    storedValues_.clear();
    rewritten_.clear();
    valuesListed_ = false;
}

std::size_t TSetupCache::Size() const {
    std::shared_lock lock(mutex_);
    return stations_.size() + sensors_.size() + ports_.size() + values_.size() + flags_.size() + storedValues_.size();
}

std::optional<std::string> TSetupCache::Through(Entries& entries, const std::string& asked,
                                                const std::function<std::optional<std::string>()>& fetch) {
    // Entries are keyed by the upper-cased name, but a hit needs the exact spelling asked, so
    // "st1" after "ST1" asks the server again and replaces the entry.
    const std::string key = UpperCase(asked);
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(mutex_);
        auto it = entries.find(key);
        if (it != entries.end() && it->second.asked == asked) return it->second.answer;
        generation = generation_;
    }
    // The server is asked without the lock, so a slow answer blocks no other reader.
    std::optional<std::string> answer = fetch();
    // A failed fetch is returned but never stored, so the next call asks again.
    if (!answer) return answer;
    std::unique_lock lock(mutex_);
    // Stored only if nothing was forgotten or written since the lookup and no write is running;
    // otherwise the answer is returned uncached.
    if (generation == generation_ && writing_ == 0) entries[key] = Entry{asked, *answer};
    return answer;
}

namespace {

std::optional<SetupArray> Unpacked(const std::optional<std::string>& packed) {
    if (!packed) return std::nullopt;
    return UnpackSetupArray(*packed);
}

std::optional<std::string> Packed(const std::optional<SetupArray>& array) {
    if (!array) return std::nullopt;
    return PackSetupArray(*array);
}

} // namespace

std::optional<SetupArray> TSetupCache::GetStation(const std::string& station) {
    AwaitPreload();
    // Records are cached packed, and each call unpacks a fresh array from the cached bytes.
    return Unpacked(Through(stations_, station, [&] { return Packed(server_.GetStation(station)); }));
}

std::optional<SetupArray> TSetupCache::GetSensor(const std::string& station, const std::string& sensor) {
    AwaitPreload();
    return Unpacked(
        Through(sensors_, SensorName(station, sensor), [&] { return Packed(server_.GetSensor(station, sensor)); }));
}

std::optional<SetupArray> TSetupCache::GetCom(const std::string& port) {
    AwaitPreload();
    return Unpacked(Through(ports_, port, [&] { return Packed(server_.GetCom(port)); }));
}

std::optional<std::string> TSetupCache::GetValue(const std::string& key) {
    // Asked again and again until the setup server has loaded its setup.
    if (SameText(key, "SetupLoad")) return server_.GetValue(key);
    AwaitPreload();
    if (auto listed = FromListing(key)) return listed;
    return Through(values_, key, [&] { return server_.GetValue(key); });
}

std::optional<bool> TSetupCache::GetFlag(const std::string& key) {
    AwaitPreload();
    // Only a field is read otherwise: a plain key's flag is its stored text's.
    if (auto listed = FromListing(key)) return SetupFlagFromText(*listed);
    const std::optional<std::string> flag = Through(flags_, key, [&]() -> std::optional<std::string> {
        const std::optional<bool> answer = server_.GetFlag(key);
        if (!answer) return std::nullopt;
        // Flags are cached as "1" or "0" text so that they can share Through with the other maps.
        return std::string(*answer ? "1" : "0");
    });
    if (!flag) return std::nullopt;
    return *flag == "1";
}

bool TSetupCache::WriteThrough(const std::function<bool()>& write, const std::function<void()>& drop) {
    {
        std::unique_lock lock(mutex_);
        // While writing_ is non-zero neither Through nor the preload stores anything, so answers
        // fetched during the write are never cached.
        ++writing_;
        ++generation_;
        drop();
    }
    // Whatever way the write ends, the cache takes what it fetches again afterwards.
    struct Done {
        TSetupCache& cache;
        const std::function<void()>& drop;
        // Runs from a destructor, so the counter drops and entries go even when write throws. The
        // second bump matters: a fetch that began during the write saw only the first bump and,
        // without this one, could store a pre-write answer once writing_ is back to zero.
        ~Done() {
            std::unique_lock lock(cache.mutex_);
            ++cache.generation_;
            drop();
            --cache.writing_;
        }
    } done{*this, drop};
    return write();
}

// The caller must hold mutex_ exclusively; WriteThrough calls it inside drop under its unique
// lock.
void TSetupCache::DropForKeyLocked(const std::string& key) {
    const std::string upper = UpperCase(key);
    values_.erase(upper);
    flags_.erase(upper);
    // While a listing is in use, the key is marked so FromListing stops answering it from the now
    // stale listing.
    if (valuesListed_) rewritten_.insert(upper);
    // "PART1[:PART2[:PART3]],NAME": a station's, a sensor's or a port's field.
    const std::string head = upper.substr(0, upper.find(','));
    const std::size_t colon = head.find(':');
    if (colon == std::string::npos) {
        // A port's field ("COM1,Baud"); what the setup server derives from the port
        // ("COM1,Type") goes with it.
        ports_.erase(head);
        const std::string prefix = head + ",";
        // values_ is ordered, so every "COM1,..." entry sits together from lower_bound on.
        for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.rfind(prefix, 0) == 0;)
            it = values_.erase(it);
        return;
    }
    const std::string kind = head.substr(0, colon);
    const std::string rest = head.substr(colon + 1);
    // "STATION:ST1,LASTPOLL" drops the stations_ entry "ST1", and "SENSOR:ST1:Q,OFFSET" drops the
    // sensors_ entry "ST1:Q"; any other first word drops only the value and flag entries.
    if (kind == "STATION") stations_.erase(rest);
    if (kind == "SENSOR") sensors_.erase(rest);
}

bool TSetupCache::PutGeneral(const SetupArray& record) {
    // Only values and flags are dropped; cached station, sensor and port records stay.
    return WriteThrough([&] { return server_.PutGeneral(record); }, [&] {
        values_.clear();
        flags_.clear();
    });
}

bool TSetupCache::PutServer(const SetupArray& record) {
    return WriteThrough([&] { return server_.PutServer(record); }, [&] {
        values_.clear();
        flags_.clear();
    });
}

bool TSetupCache::PutStation(const std::string& station, const SetupArray& record) {
    // Keyed values follow from the records ("Station:S,Sensors", a field read by key).
    return WriteThrough([&] { return server_.PutStation(station, record); }, [&] {
        stations_.erase(UpperCase(station));
        values_.clear();
        flags_.clear();
    });
}

bool TSetupCache::PutSensor(const std::string& station, const std::string& sensor, const SetupArray& record) {
    return WriteThrough([&] { return server_.PutSensor(station, sensor, record); }, [&] {
        sensors_.erase(UpperCase(SensorName(station, sensor)));
        values_.clear();
        flags_.clear();
    });
}

bool TSetupCache::PutValue(const std::string& key, const std::string& value) {
    return WriteThrough([&] { return server_.PutValue(key, value); }, [&] { DropForKeyLocked(key); });
}

bool TSetupCache::RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) {
    // The server is called first and everything is forgotten afterwards, whatever the result; a
    // fetch that ends during the call may store an answer, which Forget then drops.
    const bool ok = server_.RenameSensor(station, oldName, newName);
    Forget();
    return ok;
}

bool TSetupCache::SetupChanged(const std::string& identity) {
    const bool ok = server_.SetupChanged(identity);
    Forget();
    return ok;
}

} // namespace zk
