#pragma once
// Opens trend windows as child windows of the main window: from the Tag View's "Trend..."
// action, and from anywhere else that has a list of items (a station's values). The history
// is read from the data store on `bus`, the live values from the DATA database. Any number
// of trends may be open; they all close with this wiring, so that none outlives the
// databases it follows.
//
// ZKRTU_TREND=ST1.STAGE[,ITEM...] in the environment opens a trend of those items maximized
// once the server has started (a wall display, the demo's picture), for a user who may look
// at values; ZKRTU_TREND_HOURS=N makes its span the last N hours instead of 24.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace zk {

class RtuLifecycle;
class TTrendForm;
class TZKDurIrezaForm;

class TTrendWiring final : public QObject {
    Q_OBJECT
public:
    static constexpr int kOpenAtStartMs = 3000;

    TTrendWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QDBusConnection bus, QObject* parent = nullptr);
    ~TTrendWiring() override;

    // A trend of `items` over the last 24 hours; nothing for an empty list.
    TTrendForm* Open(const QStringList& items);
    QList<TTrendForm*> Forms() const;

private:
    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    QDBusConnection bus_;
    QList<QPointer<TTrendForm>> forms_;
};

} // namespace zk
