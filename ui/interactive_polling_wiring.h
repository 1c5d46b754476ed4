#pragma once
// "&Interactive Polling" in the main window: after the window's gate (a login when user
// accounts are in use, then the rights) the interactive polling window, one instance kept
// while the main window lives so that it shows the same station and tag when opened again.
// Its polls go through the command language over the port router, as the clients' pokes do;
// its sensor changes go to the setup server the lifecycle uses.
#include <QObject>
#include <QPointer>

#include "ui/interactive_polling_form.h"
#include "ui/window_commands.h"

namespace zk {

class IClock;
class IPortRouter;
class RtuLifecycle;
class TZKDurIrezaForm;

class TInteractivePollingWiring final : public QObject {
    Q_OBJECT
public:
    TInteractivePollingWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, IPortRouter& ports,
                              const IClock& clock, QObject* parent = nullptr);
    ~TInteractivePollingWiring() override;

    void Open();
    TInteractivePollingForm* Form() const { return form_; }

private:
    TInteractivePollingHost MakeHost();

    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    const IClock& clock_;
    TWindowCommands commands_;
    QPointer<TInteractivePollingForm> form_;
};

} // namespace zk
