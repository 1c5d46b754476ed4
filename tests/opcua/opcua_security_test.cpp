// The OPC UA server's security: its certificate made on first start and reused, the secure
// policies with a client certificate from trusted/, and a client not trusted refused, told
// and its certificate left in rejected/ for the operator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/opcua_certificates.h"
#include "frontends/opcua_nodes.h"
#include "frontends/opcua_server.h"
#include "platform/executor.h"
#include "tests/opcua/opcua_client.h"
#include "tests/opcua/status_lines.h"
#include "tests/opcua/test_authority.h"
#include "tests/support/free_tcp_port.h"

namespace zk {
namespace {

namespace fs = std::filesystem;
using test::UaSecureOptions;
using test::UaTestClient;

// A scratch folder with a unique name under the system temp directory, deleted with everything in
// it when the object goes out of scope, so each test starts with an empty PKI tree.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing six X characters in place, which is why the pattern is a
        // mutable string and not a path.
        std::string pattern = (fs::temp_directory_path() / "zk-opcua-XXXXXX").string();
        // On failure mkdtemp returns null and path_ stays empty, so Path() yields an empty path
        // and the destructor removes nothing.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps remove_all from throwing out of the destructor; a folder
        // that cannot be removed is simply left.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Copying is deleted because two copies would both remove the same folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

using test::Lines;

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty string, so a
// comparison against it fails instead of throwing.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& data) {
    // The temporary stream writes and closes at the end of the statement; it creates no folders,
    // so the target folder must already exist.
    std::ofstream(path, std::ios::binary) << data;
}

using test::ClientIdentity;
using test::kAes;
using test::kBasic;
using test::MakeClient;

// Runs the identity load three times on one pki folder: the first call makes the pair, the second
// finds it and returns it unchanged, and after the key is removed the third gives a problem rather
// than a new pair.
TEST(OpcUaIdentity, MadeOnceWithTheApplicationUriAndReused) {
    TempFolder home;
    const fs::path pki = home.Path() / "opcua" / "pki";
    const std::string uri = OpcUaNamespaceUri("plant7");
    const TOpcUaIdentityResult first = LoadOrMakeOpcUaIdentity(pki, uri, "plant7");
    ASSERT_EQ(first.problem, "");
    EXPECT_TRUE(first.made);
    // The certificate lands at pki/own/cert.der, and its bytes on disk match the DER held in the
    // returned identity.
    EXPECT_EQ(first.certificatePath, pki / "own" / "cert.der");
    EXPECT_EQ(ReadFile(first.certificatePath), first.identity.certificate);
    struct stat st {};
    ASSERT_EQ(::stat((pki / "own" / "private" / "key.der").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means only the owner can read and
    // write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    UA_ByteString cert = test::UaBytes(first.identity.certificate);
    const UA_String expectedUri = UA_STRING(const_cast<char*>(uri.c_str()));
    // The stack's own check confirms the certificate carries the same application URI that was
    // passed in.
    EXPECT_EQ(UA_CertificateUtils_verifyApplicationUri(&cert, &expectedUri), UA_STATUSCODE_GOOD);
    // No temporary file may be left next to the certificate once it has been written.
    EXPECT_FALSE(fs::exists(pki / "own" / "cert.der.tmp"));

    const TOpcUaIdentityResult again = LoadOrMakeOpcUaIdentity(pki, uri, "plant7");
    ASSERT_EQ(again.problem, "");
    // made is false on the second call, and both certificate and key compare equal to the first
    // call's byte for byte.
    EXPECT_FALSE(again.made);
    EXPECT_EQ(again.identity.certificate, first.identity.certificate);
    EXPECT_EQ(again.identity.privateKey, first.identity.privateKey);

    // A certificate without its key is never replaced behind the clients that trust it.
    fs::remove(pki / "own" / "private" / "key.der");
    const TOpcUaIdentityResult broken = LoadOrMakeOpcUaIdentity(pki, uri, "plant7");
    // rfind at position 0 matches only at the start, so the problem must begin with this text
    // naming the missing key's path; more detail may follow.
    EXPECT_EQ(broken.problem.rfind("cannot read the private key " + (pki / "own" / "private" / "key.der").string(), 0),
              0u)
        << broken.problem;
    // The certificate on disk is still the first one, untouched by the failed load.
    EXPECT_EQ(ReadFile(pki / "own" / "cert.der"), first.identity.certificate);
}

TEST(OpcUaTrustList, RefusedCertificatesAreKeptOnceAndBounded) {
    TempFolder home;
    Lines lines;
    // The trust list reads its folders under home and reports refusals through lines.
    TOpcUaTrustList trust(home.Path(), lines);
    const ClientIdentity first = MakeClient("first");
    EXPECT_EQ(trust.Verify(first.certificate), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
    EXPECT_EQ(trust.Verify(first.certificate), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
    ASSERT_EQ(lines.All().size(), 1u);   // a client that retries is told once

    // A hostile client making new certificates fills the folder only so far.
    for (int i = 0; i < 100; ++i) WriteFile(home.Path() / "rejected" / ("old" + std::to_string(i) + ".der"), "x");
    const ClientIdentity second = MakeClient("second");
    EXPECT_EQ(trust.Verify(second.certificate), UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
    // The 100 files written above plus the one kept for first make 101; the count staying at 101
    // shows second was not stored, which the line reports.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.Path() / "rejected"), fs::directory_iterator()), 101);
    EXPECT_EQ(lines.All().back(), "OPC UA: refused the certificate of /CN=second: not trusted; it could not be kept in " +
                                      (home.Path() / "rejected").string() + " (full or not writable)");

    // Garbage in trusted/ is passed over, and garbage offered as a certificate refused.
    WriteFile(home.Path() / "trusted" / "junk.der", "not a certificate");
    // A certificate copied into trusted/ after the trust list was built is honoured by the next
    // Verify, and the junk file beside it does not stop that.
    WriteFile(home.Path() / "trusted" / "second.der", second.certificate);
    EXPECT_EQ(trust.Verify(second.certificate), UA_STATUSCODE_GOOD);
    // Bytes that do not parse as a certificate are refused; only that the status is not Good is
    // checked.
    EXPECT_NE(trust.Verify("not a certificate"), UA_STATUSCODE_GOOD);
}

// A site's own authority: its certificate in trusted/ lets in every client it signed, in
// issuers/ only completes the chain of a client in trusted/; its revocation list in crl/
// refuses the clients it revoked. Without any list in crl/ revocation is not checked; with
// lists there, an authority without its own list is refused as unknown.
TEST(OpcUaTrustList, AuthoritiesInTrustedOrIssuersAndTheirRevocationLists) {
    // Plant CA signs the client; Other CA only supplies a revocation list that does not cover it.
    const test::TestAuthority ca("Plant CA");
    const test::TestAuthority other("Other CA");
    // The client gets serial number 7, the number the revocation lists below either name or leave
    // out.
    const ClientIdentity client = ca.Sign("historian", 7);
    // Where a case writes the Plant CA certificate: nowhere, in trusted/ or in issuers/.
    enum Where { Nowhere, Trusted, Issuers };
    struct Case {
        const char* what;
        Where authority;
        bool clientTrusted;
        std::vector<std::string> crls;
        UA_StatusCode expected;
    };
    // For example, a list naming serial 8 lets client 7 pass, {8, 7} revokes it, and with only
    // Other CA's list present Plant CA has no list, giving BadCertificateRevocationUnknown.
    const std::vector<Case> cases = {
        {"authority trusted, no lists", Trusted, false, {}, UA_STATUSCODE_GOOD},
        {"authority trusted, its list revokes another", Trusted, false, {ca.RevocationList({8})}, UA_STATUSCODE_GOOD},
        {"authority trusted, its list revokes the client", Trusted, false, {ca.RevocationList({8, 7})},
         UA_STATUSCODE_BADCERTIFICATEREVOKED},
        {"authority trusted, only another's list", Trusted, false, {other.RevocationList({})},
         UA_STATUSCODE_BADCERTIFICATEREVOCATIONUNKNOWN},
        {"authority an issuer, client not trusted", Issuers, false, {}, UA_STATUSCODE_BADCERTIFICATEUNTRUSTED},
        {"authority an issuer, client trusted", Issuers, true, {ca.RevocationList({})}, UA_STATUSCODE_GOOD},
        {"authority an issuer, trusted client revoked", Issuers, true, {ca.RevocationList({7})},
         UA_STATUSCODE_BADCERTIFICATEREVOKED},
        {"authority unknown, client trusted", Nowhere, true, {}, UA_STATUSCODE_BADCERTIFICATECHAININCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder and trust list, so no file from an earlier case leaks in.
        TempFolder home;
        Lines lines;
        TOpcUaTrustList trust(home.Path(), lines);
        if (c.authority != Nowhere)
            WriteFile(home.Path() / (c.authority == Trusted ? "trusted" : "issuers") / "ca.der", ca.Certificate());
        if (c.clientTrusted) WriteFile(home.Path() / "trusted" / "historian.der", client.certificate);
        for (std::size_t i = 0; i < c.crls.size(); ++i)
            WriteFile(home.Path() / "crl" / ("list" + std::to_string(i) + ".crl"), c.crls[i]);
        // Comparing names instead of numbers makes a failure print readable status names on both
        // sides.
        EXPECT_EQ(UA_StatusCode_name(trust.Verify(client.certificate)), std::string(UA_StatusCode_name(c.expected)));
        // Only an untrusted certificate waits in rejected/ for the operator.
        EXPECT_EQ(fs::is_empty(home.Path() / "rejected"), c.expected != UA_STATUSCODE_BADCERTIFICATEUNTRUSTED);
        if (c.expected == UA_STATUSCODE_BADCERTIFICATEREVOKED) {
            // A revoked client is told with the status name in place of the not-trusted wording.
            EXPECT_EQ(lines.All(), std::vector<std::string>{"OPC UA: refused the certificate of /CN=historian: "
                                                            "BadCertificateRevoked"});
        }
    }

    // A file that is no revocation list is passed over and told, not a reason to refuse all.
    TempFolder home;
    Lines lines;
    TOpcUaTrustList trust(home.Path(), lines);
    WriteFile(home.Path() / "trusted" / "ca.der", ca.Certificate());
    WriteFile(home.Path() / "crl" / "junk.crl", "not a list");
    EXPECT_EQ(trust.Verify(client.certificate), UA_STATUSCODE_GOOD);
    // Verifying twice still leaves one line, so a bad list file is told once and not at every
    // check.
    EXPECT_EQ(trust.Verify(client.certificate), UA_STATUSCODE_GOOD);
    EXPECT_EQ(lines.All(), std::vector<std::string>{"OPC UA: passed over " + (home.Path() / "crl" / "junk.crl").string() +
                                                    ": not a revocation list (DER or PEM)"});
}

// Starts a real server on a free loopback port offering only the two secure policies, with its
// certificate made in its own pki folder and one published item to read.
class OpcUaSecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_.SetAutoCreate(true, "");
        // One known value, 2.40 with good quality, gives Reads something to compare.
        ASSERT_TRUE(data_.Publish("ST1.STAGE", "2.40", TValueStamp{0.0, Quality::Good}));
        // A free port keeps the server from clashing with other listeners on the machine.
        options_.port = static_cast<std::uint16_t>(test::FreeLoopbackPort());
        // None is left out, so no endpoint accepts an unencrypted client.
        options_.policies = {OpcUaPolicy::Basic256Sha256, OpcUaPolicy::Aes128Sha256RsaOaep};
        options_.pki = home_.Path() / "pki";
        // The server identity is made under the same pki folder whose trusted/, crl/ and rejected/
        // the tests use, with the default namespace host from options_.
        TOpcUaIdentityResult identity =
            LoadOrMakeOpcUaIdentity(options_.pki, OpcUaNamespaceUri(options_.namespaceHost), options_.namespaceHost);
        ASSERT_EQ(identity.problem, "");
        options_.identity = identity.identity;
        // Every object handed to the server is a fixture member declared before server_, so each
        // exists for the server's whole life.
        server_ = std::make_unique<TOpcUaServer>(options_, std::vector<TZKDataBase*>{&data_}, main_, host_, lines_);
        ASSERT_EQ(server_->Start(), "");
    }
    void TearDown() override { server_->Stop(); }

    // Builds client options for one policy and mode, passing the server certificate made in SetUp.
    UaSecureOptions Secure(const ClientIdentity& client, const std::string& policy, UA_MessageSecurityMode mode) {
        return test::SecureOptions(client, options_.identity.certificate, policy, mode);
    }
    bool Reads(UaTestClient& client) {
        // The server may not list the item yet when a client connects, so the client is iterated
        // up to 200 times for 10 ms each, about two seconds, until Items() is non-zero.
        for (int i = 0; i < 200 && server_->Items() == 0; ++i) UA_Client_run_iterate(client.Raw(), 10);
        const auto v = client.Read("Objects/ZKRtu/Stations/ST1/STAGE");
        // Both the service result and the number must match; the text "2.40" reads back as the
        // double 2.40.
        return v.service == UA_STATUSCODE_GOOD && v.number == 2.40;
    }

    // Returns default-constructed results for every login and command; this fixture's tests never
    // log in by user name or call a method.
    class NoHost final : public IOpcUaHost {
        TOpcUaLogin Login(const std::string&, const std::string&, const std::string&) override { return {}; }
        TOpcUaCommandResult RunCommand(const std::string&, const std::string&) override { return {}; }
    };
    TempFolder home_;
    TDataBaseCatalogue catalogue_;
    // catalogue_ is declared before the database built with it, so it is constructed first.
    TZKRtuDataDatabase data_{nullptr, catalogue_};
    // Nothing in these tests runs the executor's pending work, so every step here completes
    // without the main thread.
    ManualExecutor main_;
    NoHost host_;
    Lines lines_;
    TOpcUaOptions options_;
    // Declared last, so it is destroyed before every member it was given.
    std::unique_ptr<TOpcUaServer> server_;
};

TEST_F(OpcUaSecurityTest, ATrustedClientReadsOnEverySecurePolicyAndMode) {
    const ClientIdentity client = MakeClient("trusted-client");
    WriteFile(options_.pki / "trusted" / "trusted-client.der", client.certificate);
    // Two policies times two modes make four separate connections, each of which must read the
    // value.
    for (const std::string& policy : {kBasic, kAes})
        for (UA_MessageSecurityMode mode : {UA_MESSAGESECURITYMODE_SIGN, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT}) {
            SCOPED_TRACE(policy + " mode " + std::to_string(mode));
            UaTestClient ua(Secure(client, policy, mode));
            ASSERT_EQ(ua.Connect(server_->Url()), UA_STATUSCODE_GOOD);
            EXPECT_TRUE(Reads(ua));
        }
    // A trusted client is never refused, so rejected/ stays empty.
    EXPECT_TRUE(fs::is_empty(options_.pki / "rejected"));
}

TEST_F(OpcUaSecurityTest, AnUntrustedClientIsRefusedToldAndKeptUntilTrusted) {
    const ClientIdentity client = MakeClient("stranger");
    {
        // The refused client lives in its own block so it is gone before rejected/ is inspected.
        UaTestClient ua(Secure(client, kBasic, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT));
        EXPECT_NE(ua.Connect(server_->Url()), UA_STATUSCODE_GOOD);
    }
    std::vector<fs::path> rejected;
    for (const auto& entry : fs::directory_iterator(options_.pki / "rejected")) rejected.push_back(entry.path());
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(ReadFile(rejected[0]), client.certificate);
    const std::vector<std::string> lines = lines_.All();
    const std::string told = "OPC UA: refused the certificate of /CN=stranger: not trusted; it is in " + rejected[0].string();
    // std::count demands the refusal line exactly once in everything told.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 1) << ::testing::PrintToString(lines);

    // The operator moves it to trusted/: the next connection is let in, no restart needed.
    fs::rename(rejected[0], options_.pki / "trusted" / rejected[0].filename());
    // A different policy and mode from the refused attempt, and the server is not restarted.
    UaTestClient ua(Secure(client, kAes, UA_MESSAGESECURITYMODE_SIGN));
    ASSERT_EQ(ua.Connect(server_->Url()), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(Reads(ua));
}

// On the secure channel: a client signed by an authority in trusted/ is let in until the
// authority's list in crl/ revokes it.
TEST_F(OpcUaSecurityTest, AClientOfATrustedAuthorityIsLetInUntilRevoked) {
    const test::TestAuthority ca("Plant CA");
    // Serial 21 is the number the later revocation list names.
    const ClientIdentity client = ca.Sign("scada", 21);
    // Only the authority's certificate is trusted; the client's own certificate is never placed in
    // trusted/.
    WriteFile(options_.pki / "trusted" / "plant-ca.der", ca.Certificate());
    {
        UaTestClient ua(Secure(client, kBasic, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT));
        ASSERT_EQ(ua.Connect(server_->Url()), UA_STATUSCODE_GOOD);
        EXPECT_TRUE(Reads(ua));
    }
    // The list is written while the server runs, and the same client's next connection is refused.
    WriteFile(options_.pki / "crl" / "plant-ca.crl", ca.RevocationList({21}));
    UaTestClient ua(Secure(client, kBasic, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT));
    EXPECT_NE(ua.Connect(server_->Url()), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(lines_.Has("OPC UA: refused the certificate of /CN=scada: BadCertificateRevoked"));
    // A revoked client is refused but not kept, so rejected/ stays empty.
    EXPECT_TRUE(fs::is_empty(options_.pki / "rejected"));
}

TEST_F(OpcUaSecurityTest, WithoutNoneAPlainClientOnlyFindsTheEndpoints) {
    {
        UaTestClient plain;
        // With no None policy the plain client cannot open a session.
        EXPECT_NE(plain.Connect(server_->Url()), UA_STATUSCODE_GOOD);
    }
    // The endpoints as a client sees them once it is in (the plain client got no further).
    const ClientIdentity client = MakeClient("surveyor");
    WriteFile(options_.pki / "trusted" / "surveyor.der", client.certificate);
    // Only a trusted secure client is used to list the endpoints.
    UaTestClient discovery(Secure(client, kBasic, UA_MESSAGESECURITYMODE_SIGN));
    ASSERT_EQ(discovery.Connect(server_->Url()), UA_STATUSCODE_GOOD);
    // The stack's client compares the URL it connected to without having kept it.
    UA_ClientConfig* config = UA_Client_getConfig(discovery.Raw());
    // Filled only when empty, so a URL the stack did keep is left alone; UA_STRING_ALLOC copies
    // the text so the config owns it.
    if (config->endpoint.endpointUrl.length == 0) {
        UA_String_clear(&config->endpoint.endpointUrl);
        config->endpoint.endpointUrl = UA_STRING_ALLOC(server_->Url().c_str());
    }
    size_t count = 0;
    UA_EndpointDescription* endpoints = nullptr;
    // The stack allocates the endpoint array, freed below with its matching type.
    ASSERT_EQ(UA_Client_getEndpoints(discovery.Raw(), server_->Url().c_str(), &count, &endpoints), UA_STATUSCODE_GOOD);
    std::vector<std::string> offered;
    for (size_t i = 0; i < count; ++i)
        offered.push_back(test::UaText(endpoints[i].securityPolicyUri) + " " +
                          std::to_string(endpoints[i].securityMode));
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    // 2 and 3 are the stack's values for Sign and SignAndEncrypt: each secure policy is offered in
    // both modes and no None endpoint appears.
    EXPECT_EQ(offered, (std::vector<std::string>{kBasic + " 2", kBasic + " 3", kAes + " 2", kAes + " 3"}));
}

} // namespace
} // namespace zk
