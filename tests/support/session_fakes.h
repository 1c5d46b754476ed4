#pragma once
// The operator session as the window tests drive it: user accounts in use, every name a user,
// and a prompt that never logs anybody in but keeps what the session showed (the refusals).
// The rights come from OnUserChanged with kOtherClient, as another program's login would.
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "app/operator_session.h"

namespace zk::test {

// A client of the setup server other than this server: where a login "from elsewhere" comes from.
inline constexpr const char* kOtherClient = "{5D0C1A7E-2B3F-4C8D-9E6A-0F1B2C3D4E5F}";

struct AnyUserDirectory final : IUserDirectory {
    bool UsersEnabled() const override { return true; }
    bool HasUser(const std::string&) const override { return true; }
};

struct RecordingPrompt final : ILoginPrompt {
    std::optional<LoginCredentials> AskCredentials() override { return std::nullopt; }
    void ShowError(const std::string& text) override { shown << QString::fromStdString(text); }
    void ShowWarning(const std::string& text) override { shown << QString::fromStdString(text); }
    QStringList shown;
};

} // namespace zk::test
