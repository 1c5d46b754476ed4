#pragma once
// The web console's certificate and key, read from the PEM files the registry names.
#include <QSslConfiguration>
#include <QString>

#include <optional>
#include <string>

namespace zk {

// The server's TLS configuration; none with `problem` saying which file could not be used
// and why.
std::optional<QSslConfiguration> LoadWebTls(const QString& certificateFile, const QString& keyFile, std::string& problem);

} // namespace zk
