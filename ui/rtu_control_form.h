#pragma once
// "On Demand Control Functions": the operator picks a station and a sensor and sends on-demand
// commands to it (polls, status, self test, clock, tag reads and writes, ...). Each command goes
// through the server's command language with emergency priority; the window then follows the
// command's CONTROL status item on a 10 ms display timer — no busy loop, no nested event loop —
// and logs every step, newest line first. Several commands may be followed at once; each ends
// when its status says done or failed, after ten minutes ("Error 712"), or when the window closes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "core/setup_records.h"
#include "ui/command_follower.h"
#include "ui/command_window.h"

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

// The window's view of the running server: what every command window gets (ui/command_window.h)
// and, set by the wiring (or a test) as well:
struct TRtuControlHost : TCommandWindowHost {
    // The station's setup record, its site type and log file as the setup server answers
    // them ("" and "[default]" when it cannot).
    std::function<bool(const std::string& station, TStationSetup& out)> stationSetup;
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
    // A modal message (tests answer it).
    std::function<void(const QString& text)> warn;
};

class TRtuControlForm final : public TCommandWindow {
    Q_OBJECT
public:
    // kTimeoutMs, kFollowMs and kMaxLogLines come with TCommandWindow.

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
    void Refresh() override;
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

    QStringList StatusTexts() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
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
    TRememberedSelection remembered_;  // the station and sensor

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
    QPushButton* pauseStore_ = nullptr;
    std::vector<QPushButton*> commandButtons_;
    QPushButton* measureTag_ = nullptr;
    QPushButton* selfTest_ = nullptr;
};

} // namespace zk
