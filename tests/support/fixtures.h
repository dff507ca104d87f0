// Small fixtures made by the tests themselves: executable scripts, a test certificate authority with a
// server certificate for 127.0.0.1, and an OpenPGP signing key.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nv::testing {

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

inline int shell(const std::string& command) { return std::system(command.c_str()); }

// ca.pem, server.pem and server.key in `dir`: a certificate authority and a server certificate for
// the address 127.0.0.1 that it signed.
inline bool make_test_ca(const std::filesystem::path& dir) {
  std::string d = dir.string();
  return shell("cd '" + d +
               "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
               "-subj /CN=norvane-test-ca >/dev/null 2>&1 && "
               "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
               ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
               "-days 2 -extfile ext.cnf >/dev/null 2>&1") == 0;
}

// An OpenPGP key in the home folder `home`, exported as the binary keyring `keyring`.
inline bool make_signing_key(const std::filesystem::path& home, const std::filesystem::path& keyring) {
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0700);
  std::string h = home.string();
  return shell("gpg --batch --quiet --homedir '" + h +
               "' --passphrase '' --quick-gen-key 'Release <release@example.test>' ed25519 sign never "
               ">/dev/null 2>&1 && gpg --batch --homedir '" + h + "' --export > '" + keyring.string() + "'") == 0;
}

inline bool sign_detached(const std::filesystem::path& home, const std::filesystem::path& file,
                          const std::filesystem::path& signature) {
  return shell("gpg --batch --quiet --yes --homedir '" + home.string() + "' --detach-sign -o '" +
               signature.string() + "' '" + file.string() + "' >/dev/null 2>&1") == 0;
}

inline void stop_gpg_agent(const std::filesystem::path& home) {
  shell("gpgconf --homedir '" + home.string() + "' --kill gpg-agent >/dev/null 2>&1");
}

}  // namespace nv::testing
