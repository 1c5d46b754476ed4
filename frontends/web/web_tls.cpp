/*
 * Reads a PEM certificate chain and a PEM private key, each from its own file, and builds a server
 * TLS configuration on Qt's defaults. Each failure returns none and leaves its reason in
 * `problem`.
 */
#include "frontends/web/web_tls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

namespace zk {

namespace {

constexpr qint64 kMostPemBytes = 1024 * 1024;

QByteArray ReadPem(const QString& path, const char* what, std::string& problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = std::string("cannot read the ") + what + " " + path.toStdString() + ": " + file.errorString().toStdString();
        return {};
    }
    // Only the first kMostPemBytes (1 MiB) of a file are read.
    return file.read(kMostPemBytes);
}

} // namespace

std::optional<QSslConfiguration> LoadWebTls(const QString& certificateFile, const QString& keyFile, std::string& problem) {
    const QByteArray cert = ReadPem(certificateFile, "certificate", problem);
    // Success is judged by `problem`, not by the bytes read, so the caller must pass it empty. An
    // empty readable file gets past this check and fails on parsing below.
    if (!problem.empty()) return std::nullopt;
    const QByteArray key = ReadPem(keyFile, "key", problem);
    if (!problem.empty()) return std::nullopt;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert, QSsl::Pem);
    if (chain.isEmpty()) {
        problem = "the certificate " + certificateFile.toStdString() + " holds no PEM certificate";
        return std::nullopt;
    }
    QSslKey privateKey;
    // RSA is tried, then EC, keeping the first that parses. No passphrase is given, so an
    // encrypted key yields a null key.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec})
        if (privateKey.isNull()) privateKey = QSslKey(key, algorithm, QSsl::Pem);
    if (privateKey.isNull()) {
        problem = "the key " + keyFile.toStdString() + " holds no unencrypted PEM private key (RSA or EC)";
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(privateKey);
    // Browsers are not asked for certificates: users log in with their passwords.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

} // namespace zk
