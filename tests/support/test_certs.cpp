#include "support/test_certs.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxtest {
namespace {

// The signing setup of `openssl ca`, which (unlike req and x509) lets a certificate start in the past.
constexpr const char* kCaConfig = R"([ ca ]
default_ca = test_ca
[ test_ca ]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[ any_name ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ localhost_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ other_host_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

constexpr int kDaysBack = 2;
constexpr int kDaysAhead = 30;

std::string replaceAll(std::string text, const std::string& placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// UTC time `days` from now in the form `openssl ca` takes.
std::string certificateTime(int days) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 3600;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return text;
}

class CertificateMaker {
 public:
  explicit CertificateMaker(std::string dir) : dir_(std::move(dir)) {
    writeFile(file("ca.cnf"), replaceAll(kCaConfig, "{dir}", dir_));
    writeFile(file("index.txt"), "");
    writeFile(file("serial"), "1000\n");
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // A new key `name`.key and a certificate `name`.pem with the extensions of `section`, signed by the
  // key `issuer`.key (with certificate `issuer`.pem), or by its own key when `issuer` is empty.
  void issue(const std::string& name, const std::string& commonName, const std::string& section,
             const std::string& issuer) {
    const std::string key = file(name + ".key"), request = file(name + ".csr");
    run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + key);
    run("req -new -key " + key + " -subj '/CN=" + commonName + "' -out " + request);
    const std::string signer = issuer.empty()
                                   ? "-selfsign -keyfile " + key
                                   : "-cert " + file(issuer + ".pem") + " -keyfile " + file(issuer + ".key");
    run("ca -batch -notext -config " + file("ca.cnf") + " " + signer + " -in " + request + " -out " +
        file(name + ".pem") + " -extensions " + section + " -startdate " + certificateTime(-kDaysBack) +
        " -enddate " + certificateTime(kDaysAhead));
  }

 private:
  void run(const std::string& args) const {
    const std::string log = file("openssl.log");
    const std::string command = "openssl " + args + " >" + log + " 2>&1 </dev/null";
    if (std::system(command.c_str()) == 0) return;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    throw std::runtime_error("openssl " + args + " failed: " + text.str());
  }

  std::string dir_;
};

// Owns the directory; only the process that made it removes it (a forked child leaves it alone).
struct CertificateDir {
  TestCertificates certs;
  pid_t owner = getpid();

  CertificateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-certs-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory from " + pattern);
    certs.dir = pattern;
    try {
      make();
    } catch (...) {
      std::filesystem::remove_all(certs.dir);
      throw;
    }
  }
  ~CertificateDir() {
    std::error_code ignored;
    if (getpid() == owner) std::filesystem::remove_all(certs.dir, ignored);
  }
  CertificateDir(const CertificateDir&) = delete;
  CertificateDir& operator=(const CertificateDir&) = delete;

  void make() {
    CertificateMaker maker(certs.dir);
    maker.issue("ca", "qx test CA", "ca_ext", "");
    maker.issue("server", "localhost", "localhost_ext", "ca");
    maker.issue("self-signed", "localhost", "localhost_ext", "");
    maker.issue("wrong-host", "other.invalid", "other_host_ext", "ca");
    certs.caCert = maker.file("ca.pem");
    certs.serverCert = maker.file("server.pem");
    certs.serverKey = maker.file("server.key");
    certs.selfSignedCert = maker.file("self-signed.pem");
    certs.selfSignedKey = maker.file("self-signed.key");
    certs.wrongHostCert = maker.file("wrong-host.pem");
    certs.wrongHostKey = maker.file("wrong-host.key");
  }
};

}  // namespace

const TestCertificates& testCertificates() {
  static const CertificateDir made;
  return made.certs;
}

}  // namespace qxtest
