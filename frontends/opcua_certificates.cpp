/*
 * Keeps the server's own certificate and key and a trust list held in folders.
 * LoadOrMakeOpcUaIdentity reads own/cert.der and own/private/key.der under the pki folder, or
 * makes and stores a new pair when neither exists. TOpcUaTrustList makes the trusted, rejected,
 * issuers and revocation folders, and Install routes a certificate group's verification into
 * Verify. Each call of Verify rereads the folders, builds an in-memory store through the stack and
 * checks the client certificate against it. An untrusted certificate is kept in the rejected
 * folder under its thumbprint, and each distinct problem is posted to the status sink once, up to
 * a cap.
 */
#include "frontends/opcua_certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <open62541.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/status_sink.h"
#include "platform/atomic_file.h"

namespace zk {

namespace {

namespace fs = std::filesystem;

// Certificates are a few KiB; a larger file in the folders is not one.
constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
// kMaxTrusted caps the files ReadFolder accepts from any one folder (trusted, issuers and
// revocation alike); kMaxTold caps the messages remembered in told_, and once it is reached no new
// message is posted.
constexpr std::size_t kMaxTrusted = 1000;
constexpr std::size_t kMaxTold = 1000;
// Every refused client adds a file: a client making new certificates must not fill the disk.
constexpr std::size_t kMaxRejected = 100;
// Passed to UA_CreateCertificate when Made creates the identity: the key size in bits and the
// validity, 3650 days, about ten years.
constexpr UA_UInt16 kKeyBits = 2048;
constexpr UA_UInt16 kValidDays = 3650;

// A view over the string's bytes with nothing copied; it stays valid only while `data` lives
// unchanged.
UA_ByteString Bytes(const std::string& data) {
    return UA_ByteString{data.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(data.data()))};
}

std::string Text(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

// "" with `error` set when the file cannot be read or is too large.
std::string ReadSmallFile(const fs::path& path, std::string& error) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return {};
    }
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so reading stops at the first 4096-byte chunk that passes 64
        // KiB instead of reading the whole file.
        if (data.size() > kMaxCertificateBytes) {
            error = "larger than " + std::to_string(kMaxCertificateBytes) + " bytes";
            break;
        }
    }
    ::close(fd);
    // Any error returns empty data; a readable file with no bytes comes back empty with `error`
    // set to "empty".
    if (!error.empty()) return {};
    if (data.empty()) error = "empty";
    return data;
}

// Only the creation result decides success: true once the folder exists, whatever the permissions
// call reports.
bool MakeFolder(const fs::path& folder, fs::perms perms, std::string& problem) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        problem = "cannot make the folder " + folder.string() + ": " + ec.message();
        return false;
    }
    fs::permissions(folder, perms, ec);
    return true;
}

// The stack writes the thumbprint into a 40-character buffer; it is lower-cased here and used as
// the rejected file's name, and comes back empty when the stack fails.
std::string Thumbprint(const std::string& certificate) {
    UA_ByteString cert = Bytes(certificate);
    std::string hex(40, '0');
    UA_String out{hex.size(), reinterpret_cast<UA_Byte*>(hex.data())};
    if (UA_CertificateUtils_getThumbprint(&cert, &out) != UA_STATUSCODE_GOOD) return {};
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
    return hex;
}

std::string Subject(const std::string& certificate) {
    UA_ByteString cert = Bytes(certificate);
    UA_String name = UA_STRING_NULL;
    if (UA_CertificateUtils_getSubjectName(&cert, &name) != UA_STATUSCODE_GOOD) return "an unreadable certificate";
    std::string text = Text(name);
    UA_String_clear(&name);
    // The subject is the client's to choose: no line ends in a status line.
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
    return text.empty() ? "a certificate without subject" : text;
}

enum class PkiKind { Certificate, RevocationList };

// Whether OpenSSL reads `data` as one (DER or PEM): the stack refuses every client when one
// file of its lists does not parse.
bool Parses(const std::string& data, PkiKind kind) {
    // DER is tried first; d2i moves `der` forward, and when it fails, a memory BIO over the same
    // bytes is read as PEM.
    const auto* der = reinterpret_cast<const unsigned char*>(data.data());
    const long size = static_cast<long>(data.size());
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                  &BIO_free);
    if (kind == PkiKind::Certificate) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &der, size), &X509_free);
        if (!cert && pem) cert.reset(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
        return cert != nullptr;
    }
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> list(d2i_X509_CRL(nullptr, &der, size), &X509_CRL_free);
    if (!list && pem) list.reset(PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr));
    return list != nullptr;
}

// The stack wants a logger for making certificates; its lines there add nothing to the
// status line that follows a failure.
void Quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
const UA_Logger kQuiet{&Quiet, nullptr, nullptr};

// The own folder is readable by others while own/private is for the owner only; the certificate
// has subject CN=ZKRtu@host and O=ZKRtu, with the application URI and the host as alternative
// names. `made` becomes true only after both files are stored.
TOpcUaIdentityResult Made(const fs::path& pki, const std::string& applicationUri, const std::string& host) {
    TOpcUaIdentityResult r;
    r.certificatePath = pki / "own" / "cert.der";
    const fs::path keyPath = pki / "own" / "private" / "key.der";
    if (!MakeFolder(pki / "own", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                    r.problem) ||
        !MakeFolder(keyPath.parent_path(), fs::perms::owner_all, r.problem))
        return r;
    const std::string subjectCn = "CN=ZKRtu@" + host;
    const std::string uriName = "URI:" + applicationUri;
    const std::string dnsName = "DNS:" + host;
    UA_String subject[2] = {UA_STRING(const_cast<char*>(subjectCn.c_str())), UA_STRING(const_cast<char*>("O=ZKRtu"))};
    UA_String altNames[2] = {UA_STRING(const_cast<char*>(uriName.c_str())),
                             UA_STRING(const_cast<char*>(dnsName.c_str()))};
    UA_KeyValueMap params = UA_KEYVALUEMAP_NULL;
    UA_UInt16 bits = kKeyBits;
    UA_UInt16 days = kValidDays;
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits")), &bits,
                             &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days")), &days,
                             &UA_TYPES[UA_TYPES_UINT16]);
    UA_ByteString key = UA_BYTESTRING_NULL;
    UA_ByteString cert = UA_BYTESTRING_NULL;
    const UA_StatusCode rc =
        UA_CreateCertificate(&kQuiet, subject, 2, altNames, 2, UA_CERTIFICATEFORMAT_DER, &params, &key, &cert);
    // The parameters are freed right after the call, and the stack's key and certificate buffers
    // are freed on both paths once copied into the strings.
    UA_KeyValueMap_clear(&params);
    if (rc != UA_STATUSCODE_GOOD) {
        UA_ByteString_clear(&key);
        UA_ByteString_clear(&cert);
        r.problem = std::string("the certificate could not be made: ") + UA_StatusCode_name(rc);
        return r;
    }
    r.identity.certificate.assign(reinterpret_cast<const char*>(cert.data), cert.length);
    r.identity.privateKey.assign(reinterpret_cast<const char*>(key.data), key.length);
    UA_ByteString_clear(&cert);
    UA_ByteString_clear(&key);
    // The key first: a certificate on disk always has its key beside it.
    std::string error;
    if (!WriteFileAtomically(keyPath, r.identity.privateKey, &error, 0600) ||
        !WriteFileAtomically(r.certificatePath, r.identity.certificate, &error, 0644)) {
        r.problem = "the certificate could not be stored: " + error;
        // Cleared so a failed store hands back neither certificate nor key, only the problem.
        r.identity = {};
        return r;
    }
    r.made = true;
    return r;
}

} // namespace

// symlink_status counts a dangling link as present. A new identity is made only when both files
// are absent; when either exists, both are read, and a missing one leaves a read error in
// `problem` with `made` false.
TOpcUaIdentityResult LoadOrMakeOpcUaIdentity(const fs::path& pki, const std::string& applicationUri,
                                             const std::string& host) {
    const fs::path certPath = pki / "own" / "cert.der";
    const fs::path keyPath = pki / "own" / "private" / "key.der";
    std::error_code ec;
    const bool haveCert = fs::exists(fs::symlink_status(certPath, ec));
    const bool haveKey = fs::exists(fs::symlink_status(keyPath, ec));
    if (!haveCert && !haveKey) return Made(pki, applicationUri, host);
    TOpcUaIdentityResult r;
    r.certificatePath = certPath;
    std::string error;
    r.identity.certificate = ReadSmallFile(certPath, error);
    if (!error.empty()) {
        r.problem = "cannot read the certificate " + certPath.string() + ": " + error;
        r.identity = {};
        return r;
    }
    r.identity.privateKey = ReadSmallFile(keyPath, error);
    if (!error.empty()) {
        r.problem = "cannot read the private key " + keyPath.string() + ": " + error;
        r.identity = {};
        return r;
    }
    return r;
}

// Failures to make the folders are ignored here; each gets owner access plus group read and
// search.
TOpcUaTrustList::TOpcUaTrustList(fs::path pki, IStatusSink& status) : pki_(std::move(pki)), status_(status) {
    std::string ignored;
    MakeFolder(TrustedFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ignored);
    MakeFolder(RejectedFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ignored);
    MakeFolder(IssuersFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ignored);
    MakeFolder(RevocationFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ignored);
}

// Stops once kMaxTrusted files are accepted or the iteration fails; entries that are not regular
// files are skipped. A bad file is reported once per path and error text, since the two together
// form its key in told_.
std::vector<std::string> TOpcUaTrustList::ReadFolder(const fs::path& folder, bool revocationLists) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end && files.size() < kMaxTrusted; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string error;
        std::string data = ReadSmallFile(it->path(), error);
        if (error.empty() && !Parses(data, revocationLists ? PkiKind::RevocationList : PkiKind::Certificate))
            error = revocationLists ? "not a revocation list (DER or PEM)" : "not a certificate (DER or PEM)";
        if (error.empty()) {
            files.push_back(std::move(data));
        } else if (told_.size() < kMaxTold && told_.insert(it->path().string() + error).second) {
            status_.PostStatus("OPC UA: passed over " + it->path().string() + ": " + error);
        }
    }
    return files;
}

// Clears any existing group through its own clear, zeroes it and installs a captureless lambda
// with `this` as context, so the trust list has to outlive the group; the zeroed group has no
// clear of its own.
void TOpcUaTrustList::Install(UA_CertificateGroup& group) {
    if (group.clear) group.clear(&group);
    std::memset(&group, 0, sizeof group);
    group.context = this;
    group.verifyCertificate = [](UA_CertificateGroup* g, const UA_ByteString* certificate) -> UA_StatusCode {
        if (!certificate || !certificate->data) return UA_STATUSCODE_BADCERTIFICATEINVALID;
        return static_cast<TOpcUaTrustList*>(g->context)
            ->Verify(std::string(reinterpret_cast<const char*>(certificate->data), certificate->length));
    };
}

// All three folders are reread on every call, so edits apply from the next connection on. The byte
// views point into the local strings, which outlive the store made from them.
std::uint32_t TOpcUaTrustList::Verify(const std::string& certificate) {
    std::vector<std::string> trusted = ReadFolder(TrustedFolder(), false);
    std::vector<std::string> issuers = ReadFolder(IssuersFolder(), false);
    std::vector<std::string> revoked = ReadFolder(RevocationFolder(), true);
    std::vector<UA_ByteString> trustedList, issuerList, crlList;
    for (const std::string& data : trusted) trustedList.push_back(Bytes(data));
    for (const std::string& data : issuers) issuerList.push_back(Bytes(data));
    for (const std::string& data : revoked) crlList.push_back(Bytes(data));
    UA_TrustListDataType trustList;
    UA_TrustListDataType_init(&trustList);
    trustList.specifiedLists =
        UA_TRUSTLISTMASKS_TRUSTEDCERTIFICATES | UA_TRUSTLISTMASKS_ISSUERCERTIFICATES | UA_TRUSTLISTMASKS_TRUSTEDCRLS;
    trustList.trustedCertificates = trustedList.data();
    trustList.trustedCertificatesSize = trustedList.size();
    trustList.issuerCertificates = issuerList.data();
    trustList.issuerCertificatesSize = issuerList.size();
    trustList.trustedCrls = crlList.data();
    trustList.trustedCrlsSize = crlList.size();
    // The stack's own checks (chain, validity, key use) on a trust list made for this call.
    UA_CertificateGroup store;
    std::memset(&store, 0, sizeof store);
    UA_NodeId groupId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVERCONFIGURATION_CERTIFICATEGROUPS_DEFAULTAPPLICATIONGROUP);
    UA_KeyValueMap params = UA_KEYVALUEMAP_NULL;
    // 3 × 1000 × 65536 = 196,608,000 bytes, room for three full lists of maximum-size files, and
    // within UInt32.
    UA_UInt32 maxTrustBytes = static_cast<UA_UInt32>(3 * kMaxTrusted * kMaxCertificateBytes);
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("max-trust-listsize")), &maxTrustBytes,
                             &UA_TYPES[UA_TYPES_UINT32]);
    UA_StatusCode rc = UA_CertificateGroup_Memorystore(&store, &groupId, &trustList, &kQuiet, &params);
    UA_KeyValueMap_clear(&params);
    if (rc == UA_STATUSCODE_GOOD) {
        UA_ByteString cert = Bytes(certificate);
        rc = store.verifyCertificate(&store, &cert);
    }
    // The store was zeroed, so it has a clear function only if Memorystore set one.
    if (store.clear) store.clear(&store);
    if (rc == UA_STATUSCODE_GOOD) return rc;

    const std::string thumbprint = Thumbprint(certificate);
    // Only BADCERTIFICATEUNTRUSTED leads to keeping the certificate in the rejected folder; every
    // other refusal is only reported with the stack's status name.
    const bool untrusted = rc == UA_STATUSCODE_BADCERTIFICATEUNTRUSTED;
    fs::path where;
    if (!thumbprint.empty() && untrusted) where = Reject(certificate, thumbprint);
    // Keyed by thumbprint and status name, so the same certificate with the same outcome is posted
    // once, and a different outcome is posted again.
    if (told_.size() < kMaxTold && told_.insert(thumbprint + UA_StatusCode_name(rc)).second) {
        std::string line = "OPC UA: refused the certificate of " + Subject(certificate) + ": ";
        if (untrusted)
            line += where.empty() ? "not trusted; it could not be kept in " + RejectedFolder().string() +
                                        " (full or not writable)"
                                  : "not trusted; it is in " + where.string();
        else
            line += UA_StatusCode_name(rc);
        status_.PostStatus(line);
    }
    return rc;
}

// A certificate already kept returns its path unrewritten. Every entry in the folder counts toward
// the cap: with 99 present the file is written, making 100; with 100 present an empty path comes
// back and nothing is written.
fs::path TOpcUaTrustList::Reject(const std::string& certificate, const std::string& thumbprint) {
    const fs::path path = RejectedFolder() / (thumbprint + ".der");
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    std::size_t kept = 0;
    for (fs::directory_iterator it(RejectedFolder(), ec), end; !ec && it != end; it.increment(ec))
        if (++kept >= kMaxRejected) return {};
    std::string error;
    if (!WriteFileAtomically(path, certificate, &error)) return {};
    return path;
}

} // namespace zk
