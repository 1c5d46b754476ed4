#pragma once
// "Perform &Control Functions" in the main window: after the window's gate (login and rights)
// the on-demand control window, one instance, over the lifecycle's databases and setup. Its
// commands go through the command language over the port router, as the clients' pokes do.
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>

#include "ui/rtu_control_form.h"
#include "ui/window_commands.h"

namespace zk {

class IClock;
class IPortRouter;
class RtuLifecycle;
class TZKDurIrezaForm;

class TRtuControlWiring final : public QObject {
    Q_OBJECT
public:
    using PauseRequest = std::function<void(bool pause, std::function<void(const std::string& error)> done)>;

    TRtuControlWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, IPortRouter& ports, const IClock& clock,
                      PauseRequest pause, std::function<void()> releaseStore = {}, QObject* parent = nullptr);
    ~TRtuControlWiring() override;

    void Open();
    TRtuControlForm* Form() const { return form_; }

private:
    TRtuControlHost MakeHost();

    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    const IClock& clock_;
    PauseRequest pause_;
    std::function<void()> releaseStore_;
    TWindowCommands commands_;
    QPointer<TRtuControlForm> form_;
};

} // namespace zk
