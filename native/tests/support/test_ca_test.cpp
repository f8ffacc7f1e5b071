/*
 * Parses the test CA and its localhost leaf from PEM, has OpenSSL verify the leaf against a store
 * that holds just that root, and then matches the leaf against a host name it covers and one it
 * does not.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

X509* read_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST(TestCa, LeafCertificatesVerifyAgainstTheAuthority) {
  const auto& ca = vir::test::test_ca();
  X509* root = read_pem(ca.certificate_pem);
  X509* leaf = read_pem(ca.localhost.certificate_pem);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(leaf, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to root, so root still has to be freed separately below.
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "other.example.test", 0, 0, nullptr), 1);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(root);
}

}  // namespace
