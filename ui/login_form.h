#pragma once
// The login dialog "Database Login": user name and password (shown as '*'), the note that
// both are case sensitive, OK and Cancel. Enter in either field means OK; Alt+U and Alt+P
// move to the fields.
#include <QDialog>

#include <optional>

#include "app/operator_session.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zk {

class TLoginForm final : public QDialog {
    Q_OBJECT
public:
    // Longer input is no password anybody types; the limit keeps the hashing short.
    static constexpr int kMaxLength = 128;

    explicit TLoginForm(QWidget* parent = nullptr);

    QLineEdit* UserEdit() const { return user_; }
    QLineEdit* PasswordEdit() const { return password_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    LoginCredentials Credentials() const;

private:
    QLineEdit* user_;
    QLineEdit* password_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// The operator's side of a login with the windows: the dialog and the message boxes.
class TLoginPrompt final : public ILoginPrompt {
public:
    explicit TLoginPrompt(QWidget* parent) : parent_(parent) {}
    std::optional<LoginCredentials> AskCredentials() override;
    void ShowError(const std::string& text) override;
    void ShowWarning(const std::string& text) override;

private:
    QWidget* parent_;
};

} // namespace zk
