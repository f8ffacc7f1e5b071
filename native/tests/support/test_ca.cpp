/*
 * Makes a certificate authority and server certificates signed by it with OpenSSL, and returns
 * them as PEM text. The authority is created on first use and kept until the process ends, so the
 * leaf certificates chain to the same root. That root is also written to a file whose path
 * test_ca() hands out. make_certificate leaves its result unsigned, because a signature covers the
 * extensions: callers add what is missing and sign last.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace vir::test {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" for the subject key identifier is computed from the subject's public key, so the key
  // must be set on cert before that extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy at the end of the list (-1), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 604800 seconds (seven
  // days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, which makes it a self-signed root.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Only the root may sign certificates; a verifier would reject leaves issued by a certificate
  // without these extensions.
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  (void)issuer_key;
  return cert;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The buffer belongs to bio, so its bytes are copied before bio is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

struct Authority {
  Key key;
  Cert cert;
  // The root has serial 1 and leaves count up from 2, which keeps serials unique under this
  // issuer.
  long next_serial = 2;
};

Authority& authority() {
  static Authority* ca = [] {
    auto* made = new Authority{make_key(), nullptr};
    made->cert = make_certificate(made->key.get(), "Vir-Evazove Test CA", nullptr, nullptr, 1);
    // X509_sign returns the signature's length, or 0 on failure.
    check(X509_sign(made->cert.get(), made->key.get(), EVP_sha256()) > 0, "CA signature");
    return made;
  }();
  return *ca;
}

}  // namespace

TestCertificate issue_test_certificate(const std::string& subject_alt_names) {
  Authority& ca = authority();
  Key key = make_key();
  Cert cert =
      make_certificate(key.get(), "vir-evazove test leaf", ca.cert.get(), ca.key.get(), ca.next_serial++);
  add_extension(cert.get(), ca.cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
  add_extension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "leaf signature");
  return {to_pem(cert.get()), to_pem(key.get())};
}

const TestCa& test_ca() {
  static const TestCa* made = [] {
    auto* result = new TestCa;
    result->certificate_pem = to_pem(authority().cert.get());
    const char* tmp = std::getenv("TMPDIR");
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    result->ca_file = std::string(tmp && *tmp ? tmp : "/tmp") + "/vir-evazove-test-ca-" +
                      std::to_string(::getpid()) + ".pem";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(result->ca_file) << result->certificate_pem;
    result->localhost = issue_test_certificate("DNS:localhost,IP:127.0.0.1,DNS:api.example.test");
    result->other_host = issue_test_certificate("DNS:other.example.test");
    return result;
  }();
  return *made;
}

}  // namespace vir::test
