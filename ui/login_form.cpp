/*
 * Builds the modal "Database Login" dialog and the prompt that asks through it.
 * TLoginPrompt::AskCredentials builds a fresh TLoginForm on each call, runs it modally, and
 * returns the typed user name and password only when the dialog was accepted. ShowError and
 * ShowWarning show critical and warning message boxes over the same parent widget.
 */
#include "ui/login_form.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace zk {

TLoginForm::TLoginForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("LoginForm"));
    setWindowTitle(QStringLiteral("Database Login"));
    setModal(true);

    user_ = new QLineEdit(this);
    user_->setObjectName(QStringLiteral("UserEdit"));
    user_->setMaxLength(kMaxLength);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("PasswordEdit"));
    password_->setMaxLength(kMaxLength);
    password_->setEchoMode(QLineEdit::Password);
    // The mask is '*', whatever the style would draw.
    password_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    auto* userLabel = new QLabel(QStringLiteral("&User name:"), this);
    userLabel->setBuddy(user_);
    auto* passwordLabel = new QLabel(QStringLiteral("&Password:"), this);
    passwordLabel->setBuddy(password_);
    auto* note = new QLabel(QStringLiteral("*** User Names and Passwords are case sensitive"), this);
    note->setObjectName(QStringLiteral("Note"));

    auto* buttons = new QDialogButtonBox(this);
    ok_ = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok_->setObjectName(QStringLiteral("OkButton"));
    cancel_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel_->setObjectName(QStringLiteral("CancelButton"));
    // Enter in either field presses the default button.
    ok_->setDefault(true);
    // Without auto-default, focusing Cancel does not make it the default button, so OK stays the
    // one that Enter presses.
    cancel_->setAutoDefault(false);
    // The button roles map OK to exec() returning Accepted and Cancel to Rejected.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* form = new QFormLayout;
    form->addRow(userLabel, user_);
    form->addRow(passwordLabel, password_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
    // The focus is set before the dialog is shown, so the user name field has it when exec() shows
    // the dialog.
    user_->setFocus();
}

LoginCredentials TLoginForm::Credentials() const {
    // Both texts are passed as typed, with no trimming, in keeping with the note that they are
    // case sensitive.
    return {user_->text().toStdString(), password_->text().toStdString()};
}

std::optional<LoginCredentials> TLoginPrompt::AskCredentials() {
    TLoginForm form(parent_);
    // Cancel or closing the window yields nullopt, so the caller can tell a cancelled login from
    // one with an empty name.
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Credentials();
}

void TLoginPrompt::ShowError(const std::string& text) {
    QMessageBox::critical(parent_, QStringLiteral("Error"), QString::fromStdString(text));
}

void TLoginPrompt::ShowWarning(const std::string& text) {
    QMessageBox::warning(parent_, QStringLiteral("Warning"), QString::fromStdString(text));
}

} // namespace zk
