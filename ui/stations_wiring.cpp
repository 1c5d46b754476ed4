#include "ui/stations_wiring.h"

#include <algorithm>

#include <QAction>
#include <QMdiSubWindow>
#include <QTimer>

#include "app/rtu_lifecycle.h"
#include "core/list_helpers.h"
#include "core/setup_server.h"
#include "ui/live_table.h"
#include "ui/zk_durireza_form.h"

namespace zk {


TStationsWiring::TStationsWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle) {
    const QString action = QString::fromLatin1(kActionName);
    window_.SetActionAvailable(action, true);
    // Looking at the stations changes nothing: every level that may poll a station may look.
    window_.SetGatedAction(action, OperatorAction::ControlPoll, [this] { Open(); });
    if (qEnvironmentVariableIntValue("ZKRTU_STATIONS") == 1)
        QTimer::singleShot(kOpenAtStartMs, this, [this] {
            QAction* action = window_.Action(QString::fromLatin1(kActionName));
            if (action && action->isEnabled()) action->trigger();
        });
}

TStationsWiring::~TStationsWiring() {
    // The forms live in child windows of the main window; they go with this wiring, so that
    // nothing they subscribed outlives the databases the wiring was given.
    for (auto& [station, form] : values_) FreeChildForm(form.data());
    FreeChildForm(form_.data());
}

void TStationsWiring::Open() {
    if (!lifecycle_.HasDatabases()) return;
    if (!form_) {
        form_ = new TStationsForm(
            lifecycle_.Data(), [this] { return ListFields(lifecycle_.General().Stations); },
            [this](const std::string& station) {
                TStationSetup record;
                if (!GetStationSetup(lifecycle_.Setup(), lifecycle_.Defaults(), station, record)) return TStationPlace{};
                return StationPlaceOf(record);
            },
            state_);
        connect(form_, &TStationsForm::stateChanged, this, [this](const TStationsState& state) { state_ = state; });
        connect(form_, &TStationsForm::stationActivated, this, [this](const QString& station) { OpenStation(station); });
        // Across the top of the area, over the monitors: the first thing the operator looks at.
        AddChildForm(window_, form_, {0, 0});
    }
    BringChildForm(window_, form_);
}

TStationValuesForm* TStationsWiring::ValuesForm(const QString& station) const {
    auto it = values_.find(station.toUpper());
    return it == values_.end() ? nullptr : it->second.data();
}

void TStationsWiring::OpenStation(const QString& station) {
    if (!lifecycle_.HasDatabases() || station.isEmpty()) return;
    std::erase_if(values_, [](const auto& v) { return v.second.isNull(); });  // closed since
    QPointer<TStationValuesForm>& form = values_[station.toUpper()];
    if (!form) {
        form = new TStationValuesForm(lifecycle_.Data(), station, StationUnits(lifecycle_.Setup(), station.toStdString()));
        connect(form, &TStationValuesForm::TrendRequested, this, &TStationsWiring::TrendRequested);
        // Below the Stations window, a little further for each one open.
        const int open = static_cast<int>(values_.size());
        const int top = form_ ? form_->parentWidget()->geometry().bottom() + 1 : 0;
        AddChildForm(window_, form, {24 * (open - 1), top + 24 * (open - 1)});
    }
    BringChildForm(window_, form);
}

} // namespace zk
