/*
 * Builds a throwaway certificate authority with OpenSSL for the OPC UA tests. The constructor
 * makes an RSA key and a self-signed CA certificate. Sign issues client certificates under that
 * key, and RevocationList issues a signed list naming revoked serials. The CA key and certificate
 * live as long as the object and sign everything it issues. Results come back as DER byte strings,
 * empty where encoding fails.
 */
#pragma once
// A certificate authority as a site's own would be, made with OpenSSL for the tests: its
// self-signed CA certificate, client certificates it signs (with the application URI an
// OPC UA client puts in its certificate) and a revocation list. Everything DER.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include "tests/opcua/opcua_client.h"

namespace zk::test {

class TestAuthority {
public:
    // key_ is declared, and so built, before ca_; the body then adds the subject key identifier to
    // the CA so the keyid setting in Sign has an identifier to copy.
    explicit TestAuthority(const std::string& name) : key_(EVP_RSA_gen(2048), &EVP_PKEY_free), ca_(X509_new()) {
        Fill(ca_.get(), name, 1, key_.get());
        // Issuer equals subject, making the certificate self-signed, and Extend gets ca_ as its
        // own issuer for the same reason.
        X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
        Extend(ca_.get(), ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
        Extend(ca_.get(), ca_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        Extend(ca_.get(), ca_.get(), NID_subject_key_identifier, "hash");
        X509_sign(ca_.get(), key_.get(), EVP_sha256());
    }

    std::string Certificate() const { return Der(ca_.get(), i2d_X509); }

    // A client certificate signed by the authority, serial `serial`.
    ClientIdentity Sign(const std::string& name, long serial) const {
        // Each client gets a fresh 2048-bit key; only the signature below uses the authority's
        // key_.
        Key key(EVP_RSA_gen(2048), &EVP_PKEY_free);
        Cert cert(X509_new());
        ClientIdentity id;
        // The same URI goes into the subject alternative name, so the identity's uri and its
        // certificate agree.
        id.uri = "urn:zkrtu-test:" + name;
        Fill(cert.get(), name, serial, key.get());
        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
        Extend(cert.get(), ca_.get(), NID_basic_constraints, "critical,CA:FALSE");
        Extend(cert.get(), ca_.get(), NID_key_usage,
               "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
        Extend(cert.get(), ca_.get(), NID_ext_key_usage, "clientAuth,serverAuth");
        Extend(cert.get(), ca_.get(), NID_subject_alt_name, ("URI:" + id.uri + ",DNS:localhost").c_str());
        Extend(cert.get(), ca_.get(), NID_authority_key_identifier, "keyid");
        X509_sign(cert.get(), key_.get(), EVP_sha256());
        id.certificate = Der(cert.get(), i2d_X509);
        id.privateKey = Der(key.get(), i2d_PrivateKey);
        return id;
    }

    // The authority's revocation list with the certificates of `serials` revoked.
    std::string RevocationList(const std::vector<long>& serials) const {
        std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), &X509_CRL_free);
        // Value 1 encodes a version 2 list, as 2 in Fill encodes version 3.
        X509_CRL_set_version(crl.get(), 1);
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca_.get()));
        // lastUpdate is a minute in the past and nextUpdate thirty days ahead, so the list is
        // current when a server checks it straight away.
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(ASN1_TIME_adj(nullptr, time(nullptr), 0, -60),
                                                                  &ASN1_TIME_free);
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(ASN1_TIME_adj(nullptr, time(nullptr), 30, 0),
                                                                   &ASN1_TIME_free);
        X509_CRL_set1_lastUpdate(crl.get(), now.get());
        X509_CRL_set1_nextUpdate(crl.get(), next.get());
        for (long serial : serials) {
            X509_REVOKED* revoked = X509_REVOKED_new();
            std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> number(ASN1_INTEGER_new(), &ASN1_INTEGER_free);
            ASN1_INTEGER_set(number.get(), serial);
            X509_REVOKED_set_serialNumber(revoked, number.get());
            X509_REVOKED_set_revocationDate(revoked, now.get());
            X509_CRL_add0_revoked(crl.get(), revoked);   // the list owns it now
        }
        // Entries are put in serial order before signing, since sorting changes the signed
        // content.
        X509_CRL_sort(crl.get());
        X509_CRL_sign(crl.get(), key_.get(), EVP_sha256());
        return Der(crl.get(), i2d_X509_CRL);
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    // A functor deleter lets Cert be built from a bare pointer, unlike Key, which needs the free
    // function passed each time.
    struct CertFree {
        void operator()(X509* x) const { X509_free(x); }
    };
    using Cert = std::unique_ptr<X509, CertFree>;

    // Version 3, the serial, a year from an hour ago, the subject CN and the public key.
    static void Fill(X509* cert, const std::string& cn, long serial, EVP_PKEY* key) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_pubkey(cert, key);
    }
    // Builds one extension from OpenSSL's text form, with issuer and subject in the context so key
    // identifiers can be computed; a value that fails to parse is skipped silently and the
    // certificate goes out without it.
    static void Extend(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) return;
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    template <class T, class F> static std::string Der(T* object, F encode) {
        // With a null buffer the encoder allocates the output itself, which is then copied into
        // the string and released.
        unsigned char* out = nullptr;
        const int n = encode(object, &out);
        if (n <= 0) return {};
        std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
        OPENSSL_free(out);
        return der;
    }

    Key key_;
    Cert ca_;
};

} // namespace zk::test
