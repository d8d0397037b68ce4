#include "csp/algorithms.h"

namespace csp {
namespace {

const HashAlgorithm HASH_ALGORITHMS[] = {
    {CALG_MD5, L"    Algid: CALG_MD5", "MD5"},
    {CALG_SHA1, L"    Algid: CALG_SHA1", "SHA1"},
    {CALG_SSL3_SHAMD5, L"    Algid: CALG_SSL3_SHAMD5", ""},
    {CALG_SHA_256, L"    Algid: CALG_SHA_256", "SHA256"},
    {CALG_SHA_384, L"    Algid: CALG_SHA_384", "SHA384"},
    {CALG_SHA_512, L"    Algid: CALG_SHA_512", "SHA512"},
};

}  // namespace

const HashAlgorithm* find_hash_algorithm(ALG_ID algid) {
    for (const HashAlgorithm& algorithm : HASH_ALGORITHMS)
        if (algorithm.algid == algid) return &algorithm;
    return nullptr;
}

}  // namespace csp
