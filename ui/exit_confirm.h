#pragma once
// The exit confirmation "Exit...". A user with full access may confirm; anybody else is only
// told that they may not. Left unanswered it closes itself without allowing the exit, so a
// forgotten dialog never stops the server.
#include <QDialog>
#include <QString>

#include <functional>

class QPushButton;
class QTimer;

namespace zk {

// What the dialog asks (and tells a user without the right); the program's exit by default.
struct TExitConfirmTexts {
    QString title = QStringLiteral("Exit...");
    QString question = QStringLiteral("Are you sure you want to close this application?");
    QString refusal = QStringLiteral("You don't have the previlige to shut down the application.");
};

class TfrmExitConfirm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSelfCloseMs = 180000;

    using Texts = TExitConfirmTexts;
    TfrmExitConfirm(bool mayShutDown, int selfCloseMs = kSelfCloseMs, QWidget* parent = nullptr,
                    const Texts& texts = Texts());

    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }  // null for a user without the right
    QTimer* SelfCloseTimer() const { return selfClose_; }
    // True only when a user with the right pressed OK.
    bool ExitAllowed() const { return allowed_; }

    // Shows the confirmation window-modal over `parent`'s window and returns at once;
    // `answered` gets ExitAllowed() when it closes (OK, Cancel or the self-close). The dialog
    // frees itself afterwards, and with `parent`.
    static TfrmExitConfirm* AskLater(bool mayShutDown, QWidget* parent, std::function<void(bool allowed)> answered,
                                     int selfCloseMs = kSelfCloseMs, const Texts& texts = Texts());

private:
    bool mayShutDown_;
    bool allowed_ = false;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer* selfClose_;
};

} // namespace zk
