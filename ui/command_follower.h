#pragma once
// Sends operator commands through the command language with emergency priority and follows
// each one's CONTROL status item to its end, for the windows that send commands on demand.
//
// Following runs on one display timer (every 10 ms), never in a loop that waits or in a
// nested event loop: the window stays live, and closing it only has to stop the timer. A
// command ends when its status says done (1) or failed (2), when the time-out (ten minutes
// on the injected clock) passes — "Error 712" — or when the owner cancels. Each status change
// is logged through the owner's log list, as " - OK", " - In Progress" and so on.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

class QTimer;

namespace zk {

class IClock;
class TZKDataBase;

struct TCommandFollowerOptions {
    TZKDataBase* control = nullptr;
    const IClock* clock = nullptr;
    // The command language: the text and its action code; false when it was not taken.
    std::function<bool(const std::string& command, const std::string& value)> execute;
    // The owner's log list (newest first), without the time stamp.
    std::function<void(const QString& text)> log;
    int timeoutMs = 600000;
    int followMs = 10;
    // A status item that holds no number is read again only after this pause.
    int unreadableWaitMs = 100;
};

class TCommandFollower final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kTimedOut = "Error 712: Timed out waiting for response";

    enum class Outcome { Succeeded, Failed };
    using Done = std::function<void(Outcome)>;

    explicit TCommandFollower(TCommandFollowerOptions options, QObject* parent = nullptr);
    ~TCommandFollower() override;

    // Logs the command, hands it on as "E%" + command with the action code 10 and follows it.
    // A command the language refused ends at once as failed ("Error 708").
    void Send(const std::string& command, Done done = {});
    // One step of following (the display timer calls it).
    void Follow();
    // Ends every followed command as failed; the time-out no longer applies to them.
    void Cancel();
    std::size_t Pending() const { return pending_.size(); }

signals:
    void finished(const QString& command, bool succeeded);

private:
    struct Followed {
        std::string item;   // the CONTROL item: the command with its "E%" prefix
        std::string shown;  // the command as logged
        int lastStatus = 10;
        std::uint32_t startTick = 0;
        std::optional<std::uint32_t> unreadableSince;
        Done done;
    };

    void Log(const std::string& text);
    std::uint32_t Now() const;

    TCommandFollowerOptions options_;
    std::list<Followed> pending_;
    QTimer* timer_ = nullptr;
};

} // namespace zk
