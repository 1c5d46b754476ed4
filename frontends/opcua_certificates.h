#pragma once
// The server's certificate and the clients it trusts, kept as plain files so an operator can
// see and move them:
//
//   <pki>/own/cert.der           the application instance certificate (made on first start)
//   <pki>/own/private/key.der    its private key, mode 0600
//   <pki>/trusted/               certificates of clients let in (DER, any file name), and of
//                                authorities whose every certificate is let in
//   <pki>/issuers/               authorities' certificates that only complete the chain of a
//                                certificate in trusted/
//   <pki>/crl/                   the authorities' revocation lists
//   <pki>/rejected/              certificates of clients refused, <thumbprint>.der; moving one
//                                into trusted/ lets that client in on its next connection;
//                                at most 100 are kept
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct UA_CertificateGroup;

namespace zk {

class IStatusSink;

struct TOpcUaIdentity {
    std::string certificate;   // DER
    std::string privateKey;    // DER
};

struct TOpcUaIdentityResult {
    TOpcUaIdentity identity;
    std::string problem;   // why there is no identity; empty when there is one
    bool made = false;     // made now rather than read from an earlier start
    std::filesystem::path certificatePath;
};

// Reads the certificate and key under `pki`, or makes a self-signed pair whose
// subjectAltName holds `applicationUri` and `host` when neither file exists yet. A pair that
// exists but cannot be read is a problem, never silently replaced: clients trust it.
TOpcUaIdentityResult LoadOrMakeOpcUaIdentity(const std::filesystem::path& pki, const std::string& applicationUri,
                                             const std::string& host);

// Verifies clients' certificates on the secure channels against the files in trusted/,
// issuers/ and crl/ (read at each verification, so a file moved there counts at once) and
// writes the certificates it refuses as untrusted to rejected/. Used on the server's thread
// only.
class TOpcUaTrustList {
public:
    // `status` (any thread) must outlive the trust list.
    TOpcUaTrustList(std::filesystem::path pki, IStatusSink& status);
    TOpcUaTrustList(const TOpcUaTrustList&) = delete;
    TOpcUaTrustList& operator=(const TOpcUaTrustList&) = delete;

    // Makes `group` verify through this trust list; the trust list must outlive its use.
    void Install(UA_CertificateGroup& group);
    // A status code of the stack: good, or why the certificate is refused.
    std::uint32_t Verify(const std::string& certificate);

    std::filesystem::path TrustedFolder() const { return pki_ / "trusted"; }
    std::filesystem::path RejectedFolder() const { return pki_ / "rejected"; }
    std::filesystem::path IssuersFolder() const { return pki_ / "issuers"; }
    std::filesystem::path RevocationFolder() const { return pki_ / "crl"; }

private:
    // The files of `folder` that parse; the others are passed over with a line (once).
    std::vector<std::string> ReadFolder(const std::filesystem::path& folder, bool revocationLists);
    std::filesystem::path Reject(const std::string& certificate, const std::string& thumbprint);

    std::filesystem::path pki_;
    IStatusSink& status_;
    // A client that retries must not repeat its line; bounded against hostile ones.
    std::set<std::string> told_;
};

} // namespace zk
