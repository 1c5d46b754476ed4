#pragma once
// "Interactive Polling": helps the operator set up stations and sensors. It polls a station
// for current or logged values, lists the tags that came back with their values, and shows
// and changes the setup of the sensor behind a tag (name, enable flag, text flag, right
// digits, equation, copy list), stored through the setup server after the equation passed
// the calculator's check and the operator's rights were checked.
//
// Polls go through the command language and are followed as the control window follows its
// commands (TCommandFollower: a display timer, the ten-minute time-out on the injected clock).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/access_level.h"
#include "core/setup_records.h"
#include "ui/command_follower.h"
#include "ui/command_window.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTreeWidget;

namespace zk {

class IClock;
class ISetupServer;
class TZKDataBase;

// What a poll brought back: the tags and values of the received text, in their order.
enum class ReceivedKind { Current, TimeTagged };
using ReceivedValues = std::vector<std::pair<std::string, std::string>>;

// Reads the DATA item a poll filled ("$CURRENT" or S.$TIMETAG): the first 20 characters (the
// time and its comma) are dropped; current data is read as "%s.%P%P" (the station part up
// to a point, then tag and value), time-tagged data as "%P%P", until the text is used up.
ReceivedValues ParseReceivedData(const std::string& text, ReceivedKind kind);

// The window's view of the running server: what every command window gets (ui/command_window.h)
// and, set by the wiring (or a test) as well:
struct TInteractivePollingHost : TCommandWindowHost {
    // The setup server: lookups, station and sensor records, the sensor rename.
    ISetupServer* setup = nullptr;
    SetupDefaults defaults;
    // The session's login when user accounts are in use: true when somebody is logged in or
    // nobody needs to be. It comes before the rights check.
    std::function<bool()> login;
    // A modal message (tests answer it).
    std::function<void(const QString& text)> error;
};

class TInteractivePollingForm final : public TCommandWindow {
    Q_OBJECT
public:
    // kTimeoutMs, kFollowMs and kMaxLogLines come with TCommandWindow.
    static constexpr int kUnreadableWaitMs = 1000;

    static constexpr const char* kNoStation = "No station has been selected";
    static constexpr const char* kNoSensor = "No sensor has been selected";
    static constexpr const char* kNoData = "No data received";
    static constexpr const char* kBadName = "Error 710: Invalid sensor name";
    static constexpr const char* kNotSaved = "Error 715: Unable to save sensor parameters";
    static constexpr const char* kListNotUpdated = "Error 716: Unable to update sensor list for ";
    static constexpr const char* kNotRenamed = "Error 917: Unable to rename sensor";

    enum class PollType { Current, TimeTagged };
    enum class ListMode { Stations, UnitIds };

    explicit TInteractivePollingForm(TInteractivePollingHost host, QWidget* parent = nullptr);
    ~TInteractivePollingForm() override;

    // Fills the station list again and selects the remembered station and tag.
    void Refresh() override;
    void SetListMode(ListMode mode);
    void SelectStation(const QString& station);
    void SelectTag(const QString& tag);
    void SetPollType(PollType type);

    void PollButtonClick();
    void RetrieveParmsButtonClick();
    void SaveParmsButtonClick();

    QString Station() const;
    QString Tag() const;
    // The tags as listed and their received values ("" where none came).
    ReceivedValues Tags() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void FillStationList();
    void StationSelected();
    void TagSelected();
    void ShowTags();
    void Received(const std::string& station, PollType type);
    bool SiteTypeIs(std::initializer_list<const char*> names) const;
    std::string DataValue(const std::string& item) const;
    void Error(const QString& text);

    TInteractivePollingHost host_;
    std::vector<std::string> stationNames_;  // the general setup's stations, read once
    std::vector<std::pair<std::string, std::string>> unitIds_;  // station, unit ID; read once
    bool unitIdsRead_ = false;
    ListMode mode_ = ListMode::Stations;
    std::string station_;
    TStationSetup stationSetup_;
    ReceivedValues tags_;  // the tag name list and the received values beside it
    TRememberedSelection remembered_;  // the station and tag

    QListWidget* stationList_ = nullptr;
    QRadioButton* stationRadio_ = nullptr;
    QRadioButton* unitIdRadio_ = nullptr;
    QPushButton* pollButton_ = nullptr;
    QRadioButton* pollCurrent_ = nullptr;
    QRadioButton* pollTimeTag_ = nullptr;
    QTreeWidget* tagList_ = nullptr;
    QLabel* tagValue_ = nullptr;
    QLineEdit* sensorName_ = nullptr;
    QCheckBox* enable_ = nullptr;
    QCheckBox* isText_ = nullptr;
    QComboBox* rightDigits_ = nullptr;
    QLineEdit* equation_ = nullptr;
    QLineEdit* rawList_ = nullptr;
    QLineEdit* logOrder_ = nullptr;
    QSpinBox* logOrderUpDown_ = nullptr;
    QPushButton* retrieveButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

} // namespace zk
