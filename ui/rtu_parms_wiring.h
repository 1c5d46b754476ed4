#pragma once
// "Edit &Setup Parameters" in the main window: the rights check, the modal setup parameter
// editor over the lifecycle's records, and after OK the announcement of the change to the
// setup server's other clients and this server's own reinitialization.
#include <QObject>

#include <functional>
#include <string>

#include "ui/rtu_parms_form.h"

namespace zk {

class RtuLifecycle;
class TZKDurIrezaForm;

// The editor's view of the lifecycle's process-wide records.
class TLifecycleParmsHost final : public IRtuParmsHost {
public:
    explicit TLifecycleParmsHost(RtuLifecycle& lifecycle) : lifecycle_(lifecycle) {}
    const TGeneralSetup& General() const override;
    const TVUVAzevarSetup& Server() const override;
    void ReplaceSetupRecords(const TGeneralSetup& general, const TVUVAzevarSetup& server) override;
    ISetupServer* Setup() const override;
    std::string Home() const override;

private:
    RtuLifecycle& lifecycle_;
};

class TRtuParmsWiring final : public QObject {
    Q_OBJECT
public:
    // A yes/no decision on the operator's rights, asked when it is needed.
    using RightsCheck = std::function<bool()>;

    // Enables the action and handles it; set up before the lifecycle's FormShow.
    TRtuParmsWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent = nullptr);

    // Who may open the editor outside the window's gate, and who may store from it (OK
    // enabled). By default both come from the operator's rights: opening with full access or
    // custom position 6 set to "1" or "2", storing with full access or custom position 6 "1".
    void SetRightsChecks(RightsCheck mayOpen, RightsCheck mayStore);
    // How the refusal and the editor's own questions reach the operator (tests answer them).
    void SetWarning(std::function<void(const QString&)> warn) { warn_ = std::move(warn); }
    void SetPrompts(TRtuParmsPrompts prompts) { prompts_ = std::move(prompts); }

    // The action without the window's gate: rights check, then the editor.
    void OptionsEditParams1Execute();
    // The editor, and after OK SetupChanged and the reinitialization.
    void OpenEditor();

    static constexpr const char* kRefused = "Error 1: User does not have correct priviledges to perform action.";
    static constexpr const char* kNotAnnounced =
        "Setup parameters were stored, but ZK Setup could not tell its other clients of the change";

private:
    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    TLifecycleParmsHost host_;
    RightsCheck mayOpen_;
    RightsCheck mayStore_;
    std::function<void(const QString&)> warn_;
    TRtuParmsPrompts prompts_;
    bool open_ = false;
};

} // namespace zk
