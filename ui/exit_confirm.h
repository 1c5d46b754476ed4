#pragma once
// The exit confirmation "Exit...". A user with full access may confirm; anybody else is only
// told that they may not. Left unanswered it closes itself without allowing the exit, so a
// forgotten dialog never stops the server.
#include <QDialog>

#include <functional>

class QPushButton;
class QTimer;

namespace zk {

class TfrmExitConfirm final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kSelfCloseMs = 180000;

    TfrmExitConfirm(bool mayShutDown, int selfCloseMs = kSelfCloseMs, QWidget* parent = nullptr);

    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }  // null for a user without the right
    QTimer* SelfCloseTimer() const { return selfClose_; }
    // True only when a user with the right pressed OK.
    bool ExitAllowed() const { return allowed_; }

    // Shows the confirmation window-modal over `parent`'s window and returns at once;
    // `answered` gets ExitAllowed() when it closes (OK, Cancel or the self-close). The dialog
    // frees itself afterwards, and with `parent`.
    static TfrmExitConfirm* AskLater(bool mayShutDown, QWidget* parent, std::function<void(bool allowed)> answered,
                                     int selfCloseMs = kSelfCloseMs);

private:
    bool mayShutDown_;
    bool allowed_ = false;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer* selfClose_;
};

} // namespace zk
