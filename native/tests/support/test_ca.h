#pragma once

#include <string>

namespace vir::test {

// A certificate authority made fresh for each test process, and leaf certificates it signed.
// Only tests and the test flavour's extra-CA seam ever trust it.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct TestCa {
  std::string certificate_pem;  // the CA certificate to trust
  std::string ca_file;          // the same, written to a file in the temporary directory
  TestCertificate localhost;    // DNS:localhost, IP:127.0.0.1, DNS:api.example.test
  TestCertificate other_host;   // DNS:other.example.test only: for "wrong host" tests
};

// The process-wide test CA (made on first use).
const TestCa& test_ca();

// A leaf for the given subject alternative names ("DNS:..." / "IP:..."), signed by test_ca().
TestCertificate issue_test_certificate(const std::string& subject_alt_names);

}  // namespace vir::test
