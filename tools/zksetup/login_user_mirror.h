#pragma once
// Keeps a machine's registry users equal to the site's shared login users, so that every
// program that checks a login (desktop, web console, OPC UA) reads them where it always has,
// and logins keep working from the last copy while the shared database is away.
#include "tools/zksetup/pg_login_users.h"

#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class LoginUserMirror {
public:
    enum class Outcome { Written, Same, SharedEmpty, Away, Failed };
    // The shared users; throws SetupStoreError when the database cannot be read.
    using ReadShared = std::function<std::vector<LoginUser>()>;
    using Report = std::function<void(const std::string&)>;  // a line for stderr

    LoginUserMirror(ReadShared read, QString registryPath, Report report = {});

    // Replaces the registry's users with the shared ones when they differ. An empty shared
    // table leaves the registry's users alone (said once): wiping them would lock everybody out.
    Outcome Mirror();

private:
    void Say(const std::string& line);

    ReadShared read_;
    QString registryPath_;
    Report report_;
    bool toldEmpty_ = false;
};

std::string_view LoginUserMirrorOutcomeName(LoginUserMirror::Outcome outcome);

} // namespace zk
