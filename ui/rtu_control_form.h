#pragma once
// "On Demand Control Functions": the operator picks a station and a sensor and sends on-demand
// commands to it (polls, status, self test, clock, tag reads and writes, ...). Each command goes
// through the server's command language with emergency priority; the window then follows the
// command's CONTROL status item on a 10 ms display timer — no busy loop, no nested event loop —
// and logs every step, newest line first. Several commands may be followed at once; each ends
// when its status says done or failed, after ten minutes ("Error 712"), or when the window closes.
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "core/setup_records.h"
#include "ui/command_follower.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zk {

class IClock;
class TZKDataBase;

// The window's view of the running server. Every member is set by the wiring (or a test).
struct TRtuControlHost {
    TZKDataBase* data = nullptr;
    TZKDataBase* control = nullptr;
    const IClock* clock = nullptr;
    // The command language: the text and its action code; false when it was not taken.
    std::function<bool(const std::string& command, const std::string& value)> execute;
    // The session's rights check; it shows "Error 1" itself on refusal.
    std::function<bool(OperatorAction)> checkRight;
    // The general setup's stations, the station's setup record, its sensors, its site type
    // and log file as the setup server answers them ("" and "[default]" when it cannot).
    std::function<std::vector<std::string>()> stations;
    std::function<bool(const std::string& station, TStationSetup& out)> stationSetup;
    std::function<std::vector<std::string>(const std::string& station, const TStationSetup&)> sensors;
    std::function<std::string(const std::string& station)> siteType;
    std::function<std::string(const std::string& station)> logFile;
    // The data store's pause request; `done` receives an error sentence, empty on success.
    std::function<void(bool pause, std::function<void(const std::string& error)> done)> pauseStore;
    // Lets the data store connection go when the window closes.
    std::function<void()> releaseStore;
    // The setup file dialog for a station's setup file: true to fetch into it, false to send
    // it; the chosen name, empty when cancelled. By default TfmSetupFile over `setupPath`.
    std::function<QString(bool fetch, const std::string& setupFile)> chooseSetupFile;
    std::function<std::string()> setupPath;
    // Modal questions and messages (tests answer them).
    std::function<bool(const QString& question)> confirm;
    std::function<void(const QString& text)> warn;
};

class TRtuControlForm final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 600000;
    static constexpr int kFollowMs = 10;
    static constexpr int kMaxLogLines = 512;

    static constexpr const char* kNoStation = "No station has been selected";
    static constexpr const char* kNoSensor = "No sensor has been selected";
    static constexpr const char* kBadValue = "Error 711: Invalid sensor value entered";
    static constexpr const char* kTimedOut = TCommandFollower::kTimedOut;
    static constexpr const char* kNoPort = "Error 709: No com port has been assigned. Go to ZK Derozer to make changes";

    enum class PollType { Current, Date, Manual, Newest };
    using Outcome = TCommandFollower::Outcome;

    explicit TRtuControlForm(TRtuControlHost host, QWidget* parent = nullptr);
    ~TRtuControlForm() override;

    // Fills the station list again and selects the remembered station and sensor.
    void Refresh();
    void SelectStation(const QString& station);
    void SelectSensor(const QString& sensor);
    void SetPollType(PollType type);

    // The buttons.
    void PollButtonClick();
    void GetStatusButtonClick();
    void SelfTestButtonClick();
    void GetRdiButtonClick();
    void SendRdiButtonClick();
    void StartButtonClick();
    void StopButtonClick();
    void ResetButtonClick();
    void SetClockButtonClick();
    void SendMailButtonClick();
    void GetTagButtonClick();
    void SendTagButtonClick();
    void MeasureTagButtonClick();
    void GetSetupButtonClick();
    void SendSetupButtonClick();
    void PauseStoreToggled(bool down);

    // One step of following the pending commands (the display timer calls it).
    void FollowCommands();
    // Ends every followed command as failed (closing the window does it too).
    void CancelCommands();
    std::size_t PendingCommands() const { return follower_->Pending(); }

    // The log, newest line first, without the time stamps.
    QStringList LogTexts() const;
    QStringList StatusTexts() const;

signals:
    void commandFinished(const QString& command, bool succeeded);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void Log(const QString& text);
    void ApplyPollTypeRules();
    void StationSelected();
    void SensorSelected();
    void ShowStatus(const std::string& station);
    void ApplySiteType();
    QString Station() const;
    QString Sensor() const;
    bool Allowed(OperatorAction action);
    // Rights, a station and (for tag commands) a sensor; logs what is missing.
    bool Ready(OperatorAction action, bool needSensor);
    void Send(const std::string& command, std::function<void(Outcome)> done = {});
    std::string DataValue(const std::string& item) const;
    PollType CurrentPollType() const;

    TRtuControlHost host_;
    TStationSetup station_;
    QString rememberedStation_;
    QString rememberedSensor_;
    TCommandFollower* follower_ = nullptr;

    QListWidget* stations_ = nullptr;
    QListWidget* sensors_ = nullptr;
    QLabel* comPort_ = nullptr;
    QLabel* inBox_ = nullptr;
    QLineEdit* outBox_ = nullptr;
    QLineEdit* sensorValue_ = nullptr;
    QComboBox* stationStatus_ = nullptr;
    QButtonGroup* pollType_ = nullptr;
    QLineEdit* startTime_ = nullptr;
    QLineEdit* stopTime_ = nullptr;
    QLineEdit* logFile_ = nullptr;
    QListWidget* statusMemo_ = nullptr;
    QPushButton* pauseStore_ = nullptr;
    std::vector<QPushButton*> commandButtons_;
    QPushButton* measureTag_ = nullptr;
    QPushButton* selfTest_ = nullptr;
};

} // namespace zk
