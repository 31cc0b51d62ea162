#pragma once

// Test-only: a certificate authority made up on the spot, and server
// certificates it signs, written as PEM files into a test's directory. For
// tests of TLS against a loopback server: a client that trusts the CA's file
// talks to a server that presents one of its certificates.

#include <string>
#include <vector>

namespace zelko::testing {

struct TlsFiles {
  std::string cert_file;  // PEM certificate
  std::string key_file;   // PEM private key
};

class TestCa {
 public:
  // A new CA named `name`, its certificate written to DIR/NAME-ca.pem.
  // Throws std::runtime_error when OpenSSL fails.
  TestCa(const std::string& dir, const std::string& name);

  // The CA's certificate, for a client to trust.
  const std::string& caFile() const { return ca_file_; }

  // A server certificate signed by this CA for `names` ("127.0.0.1" and other
  // IP addresses, or DNS names), written to DIR/NAME-LABEL.pem and
  // DIR/NAME-LABEL.key. An expired one ran out a day ago.
  TlsFiles issue(const std::string& label, const std::vector<std::string>& names,
                 bool expired = false) const;

 private:
  std::string dir_;
  std::string name_;
  std::string ca_file_;
  std::string ca_key_file_;
};

}  // namespace zelko::testing
