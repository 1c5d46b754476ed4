#pragma once
// The setup records a poll needs, kept between setup changes.
//
// Every poll reads its station, its port and each reported sensor's record and a handful of
// keyed values (units, tag information, equation coefficients); asked of the setup server
// each time, that is 5 to 24 synchronous bus calls per poll through one setup server. The
// cache answers them from memory after the first fetch. It is dropped whole when the setup
// is reloaded (Forget: reinitialization, RESETSETUP, the setup server's SetupChanged), so a
// changed record takes effect at the next reinitialization. What this server writes itself
// drops what the write may change, so the next read of it is fresh (a date poll's LastPoll
// is read back from the station record it went into).
//
// Kept: station, sensor and port records and keyed values and flags. Passed through: the
// general, server, data store and poll group records (read once per setup load anyway),
// "SetupLoad" (asked until the setup server has loaded), the user, and every failed call:
// a call that did not go through is asked again next time. Records are held packed (a few
// hundred bytes for a sensor record) so 10,000 stations with 10 sensors each stay small.
//
// Thread-safe: port workers read it side by side; a fetch runs outside the lock, and one that
// overlapped a write or a Forget is answered but not kept.
//
// After a setup load the station, sensor and port records are read in pages (Preload), a
// few dozen calls for a site of 10,000 stations, instead of one call per record at each
// station's first poll. A record asked before its page arrived is fetched by itself. The
// stored named values are listed the same way; once all are in, a key the setup server
// answers from them alone (a unit's station, a tag's information: IsPlainValueKey) is
// answered here, "ERROR" when it has none, and a field or derived key is still asked.
// A value this server writes is asked again until the next listing. While a preload is
// under way a read waits for it (up to kPreloadWait) rather than asking by itself: the polls
// of a first round would otherwise make one call each behind the pages.
#include "core/setup_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zk {

class TSetupCache final : public ISetupServer {
public:
    explicit TSetupCache(ISetupServer& server) : server_(server) {}
    ~TSetupCache() override;
    TSetupCache(const TSetupCache&) = delete;
    TSetupCache& operator=(const TSetupCache&) = delete;

    // Drops everything kept (and what a preload under way would still bring).
    void Forget();
    // Reads every station, sensor and port record of the server a page at a time, on a
    // thread of its own so that a setup load is not held up; a preload under way is ended
    // first. It stops at a failed call (the server does not list records, or does not
    // answer), a Forget or a write; what it did not bring is fetched record by record.
    void Preload();
    // Waits for the preload under way to end; the number of records it kept.
    std::size_t WaitPreloaded();
    // How long a read waits for a preload under way before asking by itself: a preload that
    // hangs ends with its call's time-out anyway.
    static constexpr std::chrono::seconds kPreloadWait{60};
    // Entries kept now (records and values), for tests and the benchmark's figures.
    std::size_t Size() const;

    std::optional<SetupArray> GetGeneral() override { return server_.GetGeneral(); }
    std::optional<SetupArray> GetServer() override { return server_.GetServer(); }
    std::optional<SetupArray> GetDataServer() override { return server_.GetDataServer(); }
    std::optional<SetupArray> GetStation(const std::string& station) override;
    std::optional<SetupArray> GetSensor(const std::string& station, const std::string& sensor) override;
    std::optional<SetupArray> GetCom(const std::string& port) override;
    std::optional<SetupArray> GetPollGroup(const std::string& number) override { return server_.GetPollGroup(number); }

    bool PutGeneral(const SetupArray& record) override;
    bool PutServer(const SetupArray& record) override;
    bool PutStation(const std::string& station, const SetupArray& record) override;
    bool PutSensor(const std::string& station, const std::string& sensor, const SetupArray& record) override;

    std::optional<std::string> GetValue(const std::string& key) override;
    bool PutValue(const std::string& key, const std::string& value) override;
    std::optional<bool> GetFlag(const std::string& key) override;

    bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) override;
    bool SetupChanged(const std::string& identity) override;
    bool UserLogin(const std::string& identity, const std::string& user, const std::string& access) override {
        return server_.UserLogin(identity, user, access);
    }
    std::optional<SetupUser> GetUser() override { return server_.GetUser(); }

private:
    // Entries are found by the upper-cased name or key, so that a write drops every spelling
    // of it, and answer only the spelling they were fetched with (the setup server decides
    // about letter case).
    struct Entry {
        std::string asked;
        std::string answer;  // a packed record, a value, or "1"/"0" for a flag
    };
    using Entries = std::map<std::string, Entry>;

    // The entry asked as `asked` (found under the shared lock), or what `fetch` gets from the
    // server, kept unless a write or Forget came in between.
    std::optional<std::string> Through(Entries& entries, const std::string& asked,
                                       const std::function<std::optional<std::string>()>& fetch);
    // Drops what a write of `key` may change: the value itself and, for a key that names a
    // field of a record ("Station:S,...", "SENSOR:S:N,...", "PORT,..."), that record.
    void DropForKeyLocked(const std::string& key);
    // Runs `write` against the server with `drop` under the exclusive lock before and after
    // it. While a write is under way nothing fetched is kept, so a reader that saw the new
    // value can never meet an older one kept by a fetch that overlapped the write.
    bool WriteThrough(const std::function<bool()>& write, const std::function<void()>& drop);

    void PreloadPages(const std::stop_token& stop, std::uint64_t generation);
    // Returns once no preload is under way (or after kPreloadWait).
    void AwaitPreload() const;
    void PreloadValues(const std::stop_token& stop, std::uint64_t generation);
    // The stored value of a plain key (or "ERROR") once every stored value has been listed
    // and the key not written since; nullopt when the server must be asked.
    std::optional<std::string> FromListing(const std::string& key) const;

    ISetupServer& server_;
    mutable std::shared_mutex mutex_;
    std::uint64_t generation_ = 0;  // moves on with every write and Forget
    int writing_ = 0;               // writes under way
    Entries stations_;
    Entries sensors_;  // "STATION:SENSOR"
    Entries ports_;
    Entries values_;
    Entries flags_;
    // Every stored named value by upper-cased key, complete while valuesListed_.
    std::unordered_map<std::string, std::string> storedValues_;
    bool valuesListed_ = false;
    std::unordered_set<std::string> rewritten_;  // upper-cased keys written since the listing
    std::size_t preloaded_ = 0;  // records the last preload kept
    bool preloading_ = false;
    mutable std::condition_variable_any preloadEnded_;

    std::mutex preloadMutex_;   // starts and ends of the preload
    std::jthread preload_;      // last member: ended before anything it uses goes
};

// A record array packed into bytes and back (exact: types and values survive).
std::string PackSetupArray(const SetupArray& array);
SetupArray UnpackSetupArray(const std::string& packed);

// A page of listed records as one byte string, the setup server's ListRecords answer: per
// record its two keys and its packed array, each behind its length, in the host's byte order
// (the setup server and its clients share a machine's bus). Unpacking refuses bytes of any
// other shape. Far cheaper on both sides than a variant per field.
std::string PackRecordPage(const std::vector<SetupRecordEntry>& page);
std::optional<std::vector<SetupRecordEntry>> UnpackRecordPage(std::string_view bytes);

} // namespace zk
