#pragma once
// The user directory kept in the suite's registry.
#include "app/rtu_lifecycle.h"
#include "platform/qt/registry.h"

namespace zk {

class RegistryUserDirectory final : public IUserDirectory {
public:
    explicit RegistryUserDirectory(const Registry& registry) : registry_(registry) {}
    bool UsersEnabled() const override { return registry_.UsersEnabled(); }
    bool HasUser(const std::string& user) const override { return registry_.HasUser(QString::fromStdString(user)); }

private:
    const Registry& registry_;
};

} // namespace zk
