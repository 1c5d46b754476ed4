/*
 * Builds the exit confirmation: a message, an OK button, a Cancel button only for a user allowed
 * to shut down, and a single-shot timer started at construction that rejects the dialog when it
 * fires. Only OK records an answer, and it records mayShutDown_, so a user without the right who
 * presses OK still gets false. AskLater shows the dialog window-modal without blocking, has it
 * deleted on close, and hands ExitAllowed to the callback from the finished signal.
 */
#include "ui/exit_confirm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zk {

TfrmExitConfirm::TfrmExitConfirm(bool mayShutDown, int selfCloseMs, QWidget* parent, const Texts& texts)
    : QDialog(parent), mayShutDown_(mayShutDown) {
    setObjectName(QStringLiteral("frmExitConfirm"));
    setWindowTitle(texts.title);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setModal(true);

    auto* text = new QLabel(mayShutDown ? texts.question : texts.refusal, this);
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("Message"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    ok_ = new QPushButton(QStringLiteral("&OK"), this);
    ok_->setObjectName(QStringLiteral("OkButton"));
    ok_->setDefault(true);
    buttons->addWidget(ok_);
    if (mayShutDown) {
        cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
        cancel_->setObjectName(QStringLiteral("CancelButton"));
        buttons->addWidget(cancel_);
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    }
    buttons->addStretch(1);
    // OK accepts in both cases. allowed_ is what separates a confirmed exit from an acknowledged
    // refusal.
    connect(ok_, &QPushButton::clicked, this, [this] {
        allowed_ = mayShutDown_;
        accept();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(buttons);

    selfClose_ = new QTimer(this);
    selfClose_->setSingleShot(true);
    selfClose_->setInterval(selfCloseMs);
    // The self-close sets allowed_ false explicitly and rejects, so an unanswered dialog never
    // permits the exit.
    connect(selfClose_, &QTimer::timeout, this, [this] {
        allowed_ = false;
        reject();
    });
    selfClose_->start();
}

TfrmExitConfirm* TfrmExitConfirm::AskLater(bool mayShutDown, QWidget* parent,
                                           std::function<void(bool)> answered, int selfCloseMs, const Texts& texts) {
    auto* dialog = new TfrmExitConfirm(mayShutDown, selfCloseMs, parent, texts);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Only the window it is about waits for the answer; the ports and timers go on.
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, dialog, [dialog, answered = std::move(answered)](int) {
        if (answered) answered(dialog->ExitAllowed());
    });
    // open() returns at once. Because of WA_DeleteOnClose, the returned pointer must not be used
    // after the dialog has closed.
    dialog->open();
    return dialog;
}

} // namespace zk
