#include "core/tag_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/list_helpers.h"
#include "core/program_time.h"
#include "platform/clock.h"

namespace zk {

// ---------------------------------------------------------------- advise queue

void TDDEEntry::Push(TDDEItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
}

std::optional<TDDEItem> TDDEEntry::Pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    TDDEItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::size_t TDDEEntry::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// ---------------------------------------------------------------- catalogue

TDataBaseCatalogue::TDataBaseCatalogue() : mainThread_(std::this_thread::get_id()) {}
TDataBaseCatalogue::~TDataBaseCatalogue() = default;

TDataBaseCatalogue& TDataBaseCatalogue::Process() {
    static TDataBaseCatalogue catalogue;
    return catalogue;
}

void TDataBaseCatalogue::SetMainThread(std::thread::id id) { mainThread_ = id; }
bool TDataBaseCatalogue::OnMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }
void TDataBaseCatalogue::SetWaker(IMainThreadWaker* waker) { waker_ = waker; }
void TDataBaseCatalogue::SetAutomation(IAutomationNotifier* automation) { automation_ = automation; }
IAutomationNotifier* TDataBaseCatalogue::Automation() const { return automation_.load(); }

void TDataBaseCatalogue::OfferAdviseSink(IAdviseSink* sink) {
    IAdviseSink* expected = nullptr;
    if (sink) firstSink_.compare_exchange_strong(expected, sink);
}

bool TDataBaseCatalogue::DrainOneAdvise() {
    auto item = adviseQueue_.Pop();
    if (!item) return false;
    if (IAdviseSink* sink = firstSink_.load()) {
        // A failing client must not stop the drain of the records behind it.
        try {
            sink->AdviseData(item->service, item->topic, item->value, item->item);
        } catch (...) {
        }
    }
    return true;
}

std::size_t TDataBaseCatalogue::DrainAllAdvise() {
    std::size_t n = 0;
    while (DrainOneAdvise()) ++n;
    return n;
}

void TDataBaseCatalogue::Register(TZKDataBase* db) {
    std::lock_guard lock(mutex_);
    databases_.push_back(db);
}

void TDataBaseCatalogue::Unregister(TZKDataBase* db) {
    std::lock_guard lock(mutex_);
    std::erase(databases_, db);
}

TZKDataBase* TDataBaseCatalogue::FindTopicLocked(std::string_view topic) const {
    for (TZKDataBase* db : databases_)
        if (SameText(db->Topic(), topic)) return db;
    return nullptr;
}

TZKDataBase* TDataBaseCatalogue::DatabaseOfHandleLocked(std::int32_t handle, std::string& item) const {
    if (handle <= 0 || static_cast<std::size_t>(handle) > handles_.size()) return nullptr;
    const std::string& full = handles_[static_cast<std::size_t>(handle) - 1];
    auto dot = full.find('.');
    if (dot == std::string::npos) return nullptr;
    item = full.substr(dot + 1);
    return FindTopicLocked(std::string_view(full).substr(0, dot));
}

std::int32_t TDataBaseCatalogue::ItemHandle(std::string_view fullName) {
    auto dot = fullName.find('.');
    if (dot == std::string_view::npos) return 0;
    std::lock_guard lock(mutex_);
    TZKDataBase* db = FindTopicLocked(fullName.substr(0, dot));
    if (!db || !db->ItemExists(fullName.substr(dot + 1))) return 0;
    std::string key = UpperCase(fullName);
    if (auto it = handleIndex_.find(key); it != handleIndex_.end()) return it->second;
    if (handles_.size() >= static_cast<std::size_t>(INT32_MAX)) return 0;
    handles_.emplace_back(fullName);
    auto handle = static_cast<std::int32_t>(handles_.size());
    handleIndex_.emplace(std::move(key), handle);
    return handle;
}

std::string TDataBaseCatalogue::HandleName(std::int32_t handle) const {
    std::lock_guard lock(mutex_);
    if (handle <= 0 || static_cast<std::size_t>(handle) > handles_.size()) return {};
    return handles_[static_cast<std::size_t>(handle) - 1];
}

bool TDataBaseCatalogue::ReadByHandle(std::int32_t handle, std::string& value, double& timeStamp) {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    return db && db->ReadValueAndTime(item, value, timeStamp);
}

bool TDataBaseCatalogue::WriteByHandle(std::int32_t handle, std::string_view value) {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    if (!db || !db->WriteValue(item, value)) return false;
    db->Notify(item);
    return true;
}

std::vector<std::string> TDataBaseCatalogue::ListAllItems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (TZKDataBase* db : databases_) {
        std::string prefix = db->Topic() + ".";
        for (auto& name : db->ItemNames()) all.push_back(prefix + name);
    }
    std::sort(all.begin(), all.end(), ItemNameLess{});
    return all;
}

std::vector<std::string> TDataBaseCatalogue::ListTopics() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> topics;
    for (TZKDataBase* db : databases_) topics.push_back(db->Topic());
    return topics;
}

bool TDataBaseCatalogue::TopicExists(std::string_view topic) const {
    std::lock_guard lock(mutex_);
    return FindTopicLocked(topic) != nullptr;
}

bool TDataBaseCatalogue::ListTopicItems(std::string_view topic, std::vector<std::string>& items) const {
    std::lock_guard lock(mutex_);
    TZKDataBase* db = FindTopicLocked(topic);
    if (!db) return false;
    items = db->ItemNames();
    return true;
}

// ---------------------------------------------------------------- database

bool ItemNameLess::operator()(std::string_view a, std::string_view b) const {
    return CompareText(a, b) < 0;
}

TZKDataBase::TZKDataBase(std::size_t /*capacity*/, IAdviseSink* service, std::size_t /*growth*/,
                         TDataBaseCatalogue& catalogue, const IClock* clock)
    : catalogue_(catalogue), clock_(clock), service_(service),
      serviceName_(service ? service->ServiceName() : std::string()),
      random_(std::random_device{}()) {
    catalogue_.OfferAdviseSink(service);
    catalogue_.Register(this);
}

TZKDataBase::~TZKDataBase() { catalogue_.Unregister(this); }

double TZKDataBase::Now() const { return DateTimeNow(clock_ ? *clock_ : ProgramClock()); }

void TZKDataBase::SetTopic(std::string_view topic) {
    std::lock_guard lock(mutex_);
    topic_ = topic;
}

std::string TZKDataBase::Topic() const {
    std::lock_guard lock(mutex_);
    return topic_;
}

std::string TZKDataBase::ServiceName() const { return serviceName_; }

void TZKDataBase::SetAutoCreate(bool on, std::string_view defaultValue) {
    std::lock_guard lock(mutex_);
    autoCreate_ = on;
    defaultValue_ = defaultValue;
}

void TZKDataBase::SetMaxItems(std::size_t maxItems) {
    std::lock_guard lock(mutex_);
    maxItems_ = maxItems;
}

void TZKDataBase::SetPurgeQuestion(PurgeQuestion question) {
    std::lock_guard lock(mutex_);
    purgeQuestion_ = std::move(question);
}

TDataItem* TZKDataBase::FindLocked(std::string_view name) {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

const TDataItem* TZKDataBase::FindLocked(std::string_view name) const {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

// Deletes random unchanged items until there is room for 128 more; false when 20,000
// picks in a row hit changed items.
bool TZKDataBase::PurgeOnceLocked() {
    int failed = 0;
    while (items_.size() + 128 >= maxItems_ && !items_.empty() && failed < 20000) {
        std::uniform_int_distribution<std::size_t> pick(0, items_.size() - 1);
        auto it = std::next(items_.begin(), static_cast<std::ptrdiff_t>(pick(random_)));
        if (it->second.changed)
            ++failed;
        else
            items_.erase(it);
    }
    return items_.size() + 128 < maxItems_ || items_.empty();
}

void TZKDataBase::PurgeLocked() {
    while (!PurgeOnceLocked()) {
        PurgeAnswer answer = purgeQuestion_ ? purgeQuestion_() : PurgeAnswer::Ignore;
        if (answer == PurgeAnswer::Ignore) return;
    }
}

TDataItem* TZKDataBase::FindOrCreateLocked(std::string_view name) {
    if (items_.size() >= maxItems_) PurgeLocked();
    auto it = items_.lower_bound(name);
    if (it != items_.end() && CompareText(it->first, name) == 0) return &it->second;
    if (!autoCreate_) return nullptr;
    try {
        TDataItem item;
        item.name = name;
        item.value = defaultValue_;
        item.changed = !defaultValue_.empty();
        item.timeStamp = Now();
        auto ins = items_.emplace_hint(it, std::string(name), std::move(item));
        return &ins->second;
    } catch (...) {
        return nullptr;
    }
}

bool TZKDataBase::AddItem(std::string_view name) {
    std::lock_guard lock(mutex_);
    try {
        if (items_.size() >= maxItems_) PurgeLocked();
        auto it = items_.lower_bound(name);
        if (it != items_.end() && CompareText(it->first, name) == 0) return true;
        TDataItem item;
        item.name = name;
        item.timeStamp = Now();
        items_.emplace_hint(it, std::string(name), std::move(item));
        return true;
    } catch (...) {
        return false;
    }
}

bool TZKDataBase::ItemExists(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return FindLocked(name) != nullptr;
}

bool TZKDataBase::WriteValue(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    if (item->value != value) {
        item->changed = true;
        item->value.assign(value);
    }
    item->timeStamp = Now();
    return true;
}

bool TZKDataBase::ReadValue(std::string_view name, std::string& value) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    value = item->value;
    return true;
}

bool TZKDataBase::PeekValue(std::string_view name, std::string& value) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    if (!item) return false;
    value = item->value;
    return true;
}

bool TZKDataBase::ReadValueAndTime(std::string_view name, std::string& value, double& timeStamp) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    value = item->value;
    timeStamp = item->timeStamp;
    return true;
}

bool TZKDataBase::AddLink(std::string_view name, std::string_view link) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    item->links.emplace_back(link);
    return true;
}

bool TZKDataBase::HasLinks(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    return item && !item->links.empty();
}

bool TZKDataBase::AdviseStart(std::string_view name) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    ++item->adviseCount;
    return true;
}

bool TZKDataBase::AdviseStop(std::string_view name) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindLocked(name);
    if (!item) return false;
    --item->adviseCount;
    return item->adviseCount >= 0;
}

TZKDataBase::NotifyOutcome TZKDataBase::NotifyAdvise(std::string_view name) {
    NotifyOutcome outcome;
    bool advise = false;
    std::string topic;
    {
        std::lock_guard lock(mutex_);
        const TDataItem* item = FindLocked(name);
        if (!item) return outcome;
        outcome.exists = true;
        outcome.hasLinks = !item->links.empty();
        advise = item->adviseCount > 0;
        if (!advise && !outcome.hasLinks) return outcome;
        outcome.name = item->name;
        outcome.value = item->value;
        if (advise) topic = topic_;
    }
    if (!advise) return outcome;
    // The advise side of the service lives on the main thread; other threads queue and
    // wake it. The lock is released first so a sink may call back into the database.
    if (catalogue_.OnMainThread()) {
        if (service_) {
            try {
                service_->AdviseData(serviceName_, topic, outcome.value, outcome.name);
            } catch (...) {
            }
        }
    } else {
        catalogue_.AdviseQueue().Push({serviceName_, std::move(topic), outcome.name, outcome.value});
        if (IMainThreadWaker* waker = catalogue_.waker_.load()) waker->PostAdviseDrain();
    }
    return outcome;
}

bool TZKDataBase::Notify(std::string_view name) { return NotifyAdvise(name).exists; }

void TZKDataBase::Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

std::size_t TZKDataBase::Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<std::string> TZKDataBase::ItemNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (auto& [key, item] : items_) names.push_back(item.name);
    return names;
}

std::optional<TDataItem> TZKDataBase::Snapshot(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    if (!item) return std::nullopt;
    return *item;
}

// ---------------------------------------------------------------- value file

namespace {

// Writes `data` to `path` and flushes it to the disk; false on any failure.
bool WriteWholeFile(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

void SyncDirectoryOf(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Lines of a text, without their CR/LF ends.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An INI file held in memory: section and key names are case-insensitive, the first
// occurrence of a key wins.
class IniText {
public:
    explicit IniText(std::string_view text) {
        Section* current = nullptr;
        for (std::string_view line : SplitLines(text)) {
            line = Trim(line);
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                auto close = line.find(']');
                std::string name(Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
                current = &sections_.try_emplace(UpperCase(name), Section{name, {}}).first->second;
                continue;
            }
            auto eq = line.find('=');
            if (!current || eq == std::string_view::npos) continue;
            current->values.try_emplace(UpperCase(Trim(line.substr(0, eq))), std::string(line.substr(eq + 1)));
        }
    }

    std::string Read(std::string_view section, std::string_view key, std::string_view def = {}) const {
        auto s = sections_.find(UpperCase(section));
        if (s == sections_.end()) return std::string(def);
        auto v = s->second.values.find(UpperCase(key));
        return v == s->second.values.end() ? std::string(def) : v->second;
    }
    std::int32_t ReadInt(std::string_view section, std::string_view key, std::int32_t def) const {
        return IntDef(Read(section, key), def);
    }
    bool ReadBool(std::string_view section, std::string_view key) const {
        return ReadInt(section, key, 0) != 0;
    }

    // Numbers n in 1..limit for which a section "<prefix>n" exists, ascending.
    std::vector<std::int64_t> NumberedSections(std::string_view prefix, std::int64_t limit) const {
        std::vector<std::int64_t> numbers;
        const std::string upper = UpperCase(prefix);
        for (auto& [key, section] : sections_) {
            if (key.size() <= upper.size() || key.compare(0, upper.size(), upper) != 0) continue;
            std::string_view digits = std::string_view(key).substr(upper.size());
            if (digits.size() > 10 || digits.front() == '0') continue;
            std::int64_t n = 0;
            bool ok = true;
            for (char c : digits) {
                if (c < '0' || c > '9') ok = false;
                n = n * 10 + (c - '0');
            }
            if (ok && n >= 1 && n <= limit) numbers.push_back(n);
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

private:
    struct Section {
        std::string name;
        std::unordered_map<std::string, std::string> values;
    };
    std::unordered_map<std::string, Section> sections_;
};

// Reads a value file of either version and hands every sound item to `insert`.
template <typename Insert>
bool ReadValueFile(const std::string& fileName, Insert&& insert) {
    std::optional<std::string> iniText = ReadWholeFile(fileName);
    if (!iniText) return false;
    IniText ini(*iniText);
    const std::int32_t version = ini.ReadInt("Settings", "Version", 0);
    const std::int64_t itemCount = std::max<std::int32_t>(0, ini.ReadInt("Settings", "ItemCount", 0));

    if (version == 1) {
        std::optional<std::string> strText = ReadWholeFile(fileName + ".STR");
        if (!strText) return false;
        std::vector<std::string_view> lines = SplitLines(*strText);
        for (std::int64_t g = 0; g < itemCount && static_cast<std::size_t>(g) * 4 < lines.size(); ++g) {
            std::optional<std::string> field[4];
            bool sound = true;
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t at = static_cast<std::size_t>(g) * 4 + k;
                field[k] = Base64Decode(at < lines.size() ? Trim(lines[at]) : std::string_view());
                if (!field[k]) sound = false;
            }
            // A group whose lines are not Base64 is damage, not data: skip it.
            if (sound) insert(std::move(*field[0]), std::move(*field[1]), *field[2] == "1", *field[3] == "1");
        }
        return true;
    }
    if (version == 0) {
        for (std::int64_t n : ini.NumberedSections("Item", itemCount)) {
            const std::string section = "Item" + std::to_string(n);
            insert(ini.Read(section, "Key"), ini.Read(section, "Value"), ini.ReadBool(section, "Changed"),
                   ini.ReadBool(section, "IsTemplate"));
        }
        return true;
    }
    return false;
}

} // namespace

bool TZKDataBase::SaveDatabaseFile(const std::string& fileName, const SaveProgress& progress) const {
    try {
        std::string str;
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            count = items_.size();
            const std::size_t step = count < 100 ? 1 : (count + 99) / 100;
            std::size_t i = 0;
            for (auto& [key, item] : items_) {
                for (std::string_view line :
                     {std::string_view(item.name), std::string_view(item.value),
                      std::string_view(item.changed ? "1" : "0"), std::string_view(item.isTemplate ? "1" : "0")}) {
                    Base64Append(str, line);
                    str += "\r\n";
                }
                if (progress && i % step == 0) progress(static_cast<int>(i / step));
                ++i;
            }
        }
        std::string ini = "[Settings]\r\nItemCount=" + std::to_string(count) + "\r\nVersion=1\r\n";

        // The previous pair stays in place until both new files are safely on the disk.
        const std::string strName = fileName + ".STR";
        const std::string strTemp = strName + ".tmp";
        const std::string iniTemp = fileName + ".tmp";
        const bool written = WriteWholeFile(strTemp, str) && WriteWholeFile(iniTemp, ini);
        if (!written || ::rename(strTemp.c_str(), strName.c_str()) != 0 ||
            ::rename(iniTemp.c_str(), fileName.c_str()) != 0) {
            ::unlink(strTemp.c_str());
            ::unlink(iniTemp.c_str());
            return false;
        }
        SyncDirectoryOf(fileName);
        return true;
    } catch (...) {
        return false;
    }
}

bool TZKDataBase::LoadDatabaseFile(const std::string& fileName) {
    // The items are read into a fresh collection and swapped in at the end, so readers on
    // other threads see either the old items or the complete new set.
    ItemMap loaded;
    bool ok = false;
    try {
        const double now = Now();
        auto insert = [&](std::string name, std::string value, bool changed, bool isTemplate) {
            if (name.empty()) return;
            auto it = loaded.lower_bound(name);
            if (it != loaded.end() && CompareText(it->first, name) == 0) return;  // the first one stays
            TDataItem item;
            item.name = name;
            item.value = std::move(value);
            item.changed = changed;
            item.isTemplate = isTemplate;
            item.timeStamp = now;
            loaded.emplace_hint(it, std::move(name), std::move(item));
        };
        ok = ReadValueFile(fileName, insert);
    } catch (...) {
        ok = false;
    }
    std::lock_guard lock(mutex_);
    items_.swap(loaded);
    return ok;
}

// ---------------------------------------------------------------- topic databases

TZKRtuTopicDatabase::TZKRtuTopicDatabase(std::string_view topic, AutomationTopic automationTopic,
                                         std::size_t capacity, IAdviseSink* service,
                                         TDataBaseCatalogue& catalogue, const IClock* clock)
    : TZKDataBase(capacity, service, capacity, catalogue, clock), automationTopic_(automationTopic) {
    SetTopic(topic);
}

bool TZKRtuTopicDatabase::Notify(std::string_view name) {
    NotifyOutcome outcome = NotifyAdvise(name);
    if (!outcome.exists) return false;
    if (!outcome.hasLinks) return true;
    IAutomationNotifier* automation = Catalogue().Automation();
    if (!automation) return false;
    try {
        return automation->SetItemChange(automationTopic_, outcome.name, outcome.value);
    } catch (...) {
        return false;
    }
}

} // namespace zk
