// End-to-end helper: signs a file through CryptoAPI with the private key that the certificate's
// stored binding names (CryptSignMessage, detached, SHA-256) and writes the PKCS#7 signature.
// Usage: e2e_sign certificate.der data signature.p7s
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

namespace {

bool read_file(const wchar_t* path, std::vector<BYTE>& bytes) {
    FILE* file = _wfopen(path, L"rb");
    if (file == nullptr) return false;
    BYTE buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "e2e_sign: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(GetLastError()));
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: e2e_sign certificate.der data signature.p7s\n");
        return 2;
    }
    std::vector<BYTE> encoded, data;
    if (!read_file(argv[1], encoded) || !read_file(argv[2], data)) return fail("reading the input files");
    PCCERT_CONTEXT file_certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, encoded.data(), static_cast<DWORD>(encoded.size()));
    if (file_certificate == nullptr) return fail("CertCreateCertificateContext");
    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    if (store == nullptr) return fail("CertOpenSystemStoreW");
    // The store's copy carries the key-provider binding.
    PCCERT_CONTEXT certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, file_certificate, nullptr);
    CertFreeCertificateContext(file_certificate);
    if (certificate == nullptr) return fail("finding the certificate in MY");

    char sha256[] = szOID_NIST_sha256;
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = certificate;
    para.HashAlgorithm.pszObjId = sha256;
    para.cMsgCert = 1;
    para.rgpMsgCert = &certificate;
    const BYTE* parts[] = {data.data()};
    DWORD part_sizes[] = {static_cast<DWORD>(data.size())};
    DWORD size = 0;
    if (!CryptSignMessage(&para, TRUE, 1, parts, part_sizes, nullptr, &size)) return fail("CryptSignMessage (size)");
    std::vector<BYTE> signature(size);
    if (!CryptSignMessage(&para, TRUE, 1, parts, part_sizes, signature.data(), &size)) return fail("CryptSignMessage");
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);

    FILE* out = _wfopen(argv[3], L"wb");
    if (out == nullptr || std::fwrite(signature.data(), 1, size, out) != size) return fail("writing the signature");
    std::fclose(out);
    return 0;
}
