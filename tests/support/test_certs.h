// Certificates for TLS tests, made with the openssl command line once per
// process in a fresh temporary directory that is removed at exit. All keys are
// EC prime256v1; every certificate is valid from two days back to 30 days ahead.
#pragma once

#include <string>

namespace qxtest {

struct TestCertificates {
  std::string dir;                             // the directory holding them all
  std::string caCert;                          // the test CA (self-signed, CA:TRUE)
  std::string serverCert, serverKey;           // signed by the CA for DNS:localhost and IP:127.0.0.1, CN localhost
  std::string selfSignedCert, selfSignedKey;   // self-signed, for DNS:localhost and IP:127.0.0.1, CN localhost
  std::string wrongHostCert, wrongHostKey;     // signed by the CA for DNS:other.invalid only
};

// The certificates (PEM file paths); throws std::runtime_error with openssl's message when making them fails.
const TestCertificates& testCertificates();

}  // namespace qxtest
