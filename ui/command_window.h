#pragma once
// What the windows that send commands on demand (the control window, interactive polling)
// have in common: their view of the running server, the status memo they log every step to,
// and the follower that sends their commands and logs how each one ends.
#include <QListWidget>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "core/setup_records.h"

namespace zk {

class IClock;
class TCommandFollower;
class TZKDataBase;

// The running server as such a window sees it. Every member is set by the wiring (or a test).
struct TCommandWindowHost {
    TZKDataBase* data = nullptr;
    TZKDataBase* control = nullptr;
    const IClock* clock = nullptr;
    // The command language: the text and its action code; false when it was not taken.
    std::function<bool(const std::string& command, const std::string& value)> execute;
    // The session's rights check; it shows "Error 1" itself on refusal.
    std::function<bool(OperatorAction)> checkRight;
    // The general setup's stations and a station's sensors.
    std::function<std::vector<std::string>()> stations;
    std::function<std::vector<std::string>(const std::string& station, const TStationSetup&)> sensors;
    // A modal question (tests answer it).
    std::function<bool(const QString& question)> confirm;
};

// The value a data item holds now; "" when there is none (or no data store).
std::string PeekDataValue(const TCommandWindowHost& host, const std::string& item);

// The status memo ("StatusMemo"): newest line first, at most kMaxLines, each line the date and
// time in the host's date order, four blanks, the text and a point.
class TCommandLog final : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 512;

    explicit TCommandLog(const IClock* clock, QWidget* parent = nullptr);

    void Add(const QString& text);
    // The lines, newest first, without the time stamps.
    QStringList Texts() const;

private:
    const IClock* clock_ = nullptr;
};

// The window's frame: the status memo, the follower of its commands and what a test or the
// wiring asks of either. Showing the window refreshes it; a derived window makes its memo with
// NewMemo() where its layout shows it (so that it keeps its place in the tab order) and
// cancels the commands when it closes.
class TCommandWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 600000;  // a command not done by then ends: "Error 712"
    static constexpr int kFollowMs = 10;       // the display timer
    static constexpr int kMaxLogLines = TCommandLog::kMaxLines;

    // One step of following the pending commands (the display timer calls it).
    void FollowCommands();
    // Ends every followed command as failed (closing the window does it too).
    void CancelCommands();
    // Ends the commands and goes for good (deleted later): the window of an old setup.
    void Discard();
    std::size_t PendingCommands() const;

    // Fills the window again and selects what was remembered.
    virtual void Refresh() = 0;

    // The log, newest line first, without the time stamps.
    QStringList LogTexts() const { return statusMemo_->Texts(); }

signals:
    void commandFinished(const QString& command, bool succeeded);

protected:
    TCommandWindow(const TCommandWindowHost& host, int unreadableWaitMs, QWidget* parent);
    ~TCommandWindow() override;

    void showEvent(QShowEvent* event) override;

    void Log(const QString& text) { statusMemo_->Add(text); }
    TCommandLog* NewMemo(QWidget* parent);
    TCommandFollower& Follower() const { return *follower_; }

private:
    const IClock* clock_ = nullptr;
    TCommandLog* statusMemo_ = nullptr;
    TCommandFollower* follower_ = nullptr;
};

// The station and item (sensor, tag) a window shows again when it is opened the next time.
struct TRememberedSelection {
    QString station;
    QString item;

    // What to select after a refresh: the remembered one, else what is selected now.
    QString StationOr(const QString& current) const { return station.isEmpty() ? current : station; }
    QString ItemOr(const QString& current) const { return item.isEmpty() ? current : item; }
};

} // namespace zk
