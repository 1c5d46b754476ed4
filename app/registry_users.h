#pragma once
// The user directory kept in the suite's registry.
#include "app/operator_session.h"
#include "platform/qt/registry.h"

namespace zk {

class RegistryUserDirectory final : public IUserDirectory {
public:
    explicit RegistryUserDirectory(Registry& registry) : registry_(registry) {}
    bool UsersEnabled() const override {
        Reload();
        return registry_.UsersEnabled();
    }
    bool HasUser(const std::string& user) const override { return registry_.HasUser(QString::fromStdString(user)); }
    // Stored texts are bytes, one character each (the enciphered texts use all 256).
    std::optional<std::string> UserValue(const std::string& user, const std::string& name) const override {
        // A user added or changed with zkusers while the server runs counts at the next login.
        if (name == "Password") Reload();
        auto value = registry_.UserValue(QString::fromStdString(user), QString::fromStdString(name));
        if (!value) return std::nullopt;
        return value->toLatin1().toStdString();
    }
    void SetCurrentUser(const std::string& user) override {
        registry_.SetCurrentUser(QString::fromStdString(user));
        registry_.Sync();
    }

    std::string StoreWarning() const override {
        if (!registry_.ReadableByOthers()) return {};
        const std::string path = registry_.Path().toStdString();
        return "Warning: the registry " + path + " holds the users' passwords and other users can read it; "
               "make it private with 'chmod 600 " + path + "'";
    }

private:
    // Takes in what other programs wrote to the file since it was read.
    void Reload() const { registry_.Sync(); }

    Registry& registry_;
};

} // namespace zk
