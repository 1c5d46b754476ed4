#pragma once
// "ZK Rtu Setup Parameters": the modal editor of this server's own setup record and of the
// two folders of the general record it uses (setup files, rating tables). On OK it checks
// the entries, offers to create missing folders, puts the values into the process-wide
// records and stores both records through the setup server. It stays open, with everything
// the operator typed, whenever a check or a store fails.
#include <QDialog>

#include <functional>
#include <optional>
#include <string>

#include "core/setup_records.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStatusBar;

namespace zk {

class ISetupServer;

// What the editor reads and changes in the server core.
class IRtuParmsHost {
public:
    virtual ~IRtuParmsHost() = default;
    virtual const TGeneralSetup& General() const = 0;
    virtual const TVUVAzevarSetup& Server() const = 0;
    // Replaces the process-wide general and server records.
    virtual void ReplaceSetupRecords(const TGeneralSetup& general, const TVUVAzevarSetup& server) = 0;
    // The setup server the records are stored in; null when there is none.
    virtual ISetupServer* Setup() const = 0;
    // The home folder, ending in '/'.
    virtual std::string Home() const = 0;
};

// The questions and choosers the editor puts to the operator. Empty members use the
// standard message boxes and file dialogs; tests answer them directly.
struct TRtuParmsPrompts {
    // A Yes/No question; true for Yes.
    std::function<bool(const QString& question)> Ask;
    // An error dialog with an OK button.
    std::function<void(const QString& text)> Error;
    // The folder browser, starting at `start`; nothing when the operator cancels.
    std::function<std::optional<QString>(const QString& start)> ChooseFolder;
    // The program browser, starting in `folder`; nothing when the operator cancels.
    std::function<std::optional<QString>(const QString& folder)> ChooseProgram;
};

class TRtuParmsForm final : public QDialog {
    Q_OBJECT
public:
    // `mayStore` decides whether OK is enabled (the operator's right to change the setup);
    // it is asked each time the dialog is shown. Empty: allowed.
    TRtuParmsForm(IRtuParmsHost& host, std::function<bool()> mayStore, TRtuParmsPrompts prompts = {},
                  QWidget* parent = nullptr);

    // The fixed name pattern shown for quality files.
    static constexpr const char* kQualityFilePattern = "RTUQLyymmdd.LOG";

    QLineEdit* Edit(const char* objectName) const;
    QCheckBox* CheckBox(const char* objectName) const;
    QPushButton* Button(const char* objectName) const;
    QStatusBar* StatusBar() const { return statusBar_; }
    // The working copy of the server record as the last OK left it.
    const TVUVAzevarSetup& Working() const { return working_; }

    // The OK button's action: check, store, close with OK when both records were stored.
    void OKBitBtnClick();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum class FolderCheck { Taken, Declined, Failed };

    void BuildControls();
    void FillControls();
    // Completes the folder text in `edit`; asks to create a folder that is missing.
    FolderCheck CheckFolder(QLineEdit* edit);
    // Reads one number; reports the field's error and gives nothing when it does not convert.
    // For a packet size, `storedPacketSize` is the value the dialog was shown with.
    std::optional<std::int32_t> CheckNumber(QLineEdit* edit, const char* error,
                                            std::optional<std::int32_t> storedPacketSize);
    void BrowseFolder(QLineEdit* edit);
    void BrowseProgram();

    bool Ask(const QString& question);
    void Error(const QString& text);

    IRtuParmsHost& host_;
    std::function<bool()> mayStore_;
    TRtuParmsPrompts prompts_;
    TVUVAzevarSetup working_;
    TVUVAzevarSetup shown_;  // the server record as the dialog was shown
    QStatusBar* statusBar_ = nullptr;
};

} // namespace zk
