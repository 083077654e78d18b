// Test helper: adds a CA certificate (PEM file) to the current user's trusted roots, or
// removes it again, so that TLS tests under Wine can trust a test CA.
//   wine_root_ca add|remove <ca.pem>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Turns the PEM file into DER bytes, opens the current user's ROOT store and adds or deletes that
// one certificate there. Exit code 2 means wrong arguments, 1 a failed step with a message on
// stderr, 0 success.
int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: wine_root_ca add|remove <ca.pem>\n");
    return 2;
  }
  // A file that cannot be opened leaves the text empty, so the check of `pem` below reports it
  // too.
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  DWORD size = 0;
  // Without an output buffer this call only checks the PEM and sets `size` to the bytes needed.
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                           nullptr, nullptr)) {
    std::fprintf(stderr, "wine_root_ca: %s holds no PEM certificate\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!root) {
    std::fprintf(stderr, "wine_root_ca: the ROOT store cannot be opened (%lu)\n", GetLastError());
    return 1;
  }
  bool ok;
  if (std::strcmp(argv[1], "add") == 0) {
    // Replacing an existing copy lets a repeated add succeed.
    ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr);
  } else {
    // Removing a certificate that is not in the store counts as success.
    ok = true;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    PCCERT_CONTEXT found;
    // Each search starts from the beginning of the store (null previous context), because the
    // delete has already freed `found`. The loop ends when no equal certificate is left.
    while (wanted && (found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted,
                                                          nullptr)))
      ok = CertDeleteCertificateFromStore(found) && ok;  // frees `found`
    if (wanted) CertFreeCertificateContext(wanted);
  }
  if (!ok) std::fprintf(stderr, "wine_root_ca: %s failed (%lu)\n", argv[1], GetLastError());
  CertCloseStore(root, 0);
  return ok ? 0 : 1;
}
