// The base64 decoders every module uses on the agent's replies: the shared one in both modes (the
// key storage provider skips line breaks, the token module and the service provider stop at them)
// and the token module's malloc'd wrappers. Output buffers are exactly the documented bound, so a
// byte written beyond it is a sanitizer finding; encoding then decoding must give the bytes back.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agentlink/base64.h"
#include "fuzz/finding.h"
#include "pkcs11/b64.h"

namespace {

using Owned = std::unique_ptr<unsigned char, korvalin::FreeDeleter>;

void decode_both_ways(const char* text, std::size_t length) {
    const std::size_t bound = agentlink::base64_decoded_max(length);
    for (const bool skip_whitespace : {false, true}) {
        Owned out(static_cast<unsigned char*>(std::malloc(bound)));
        if (agentlink::base64_decode_to(text, length, skip_whitespace, out.get()) > bound) {
            fuzzing::finding("decoded more than the bound");
        }
    }
    std::size_t decoded = 0;
    Owned wrapped(korvalin::b64_decode_ex(text, length, &decoded));
    if (!wrapped || decoded > bound || wrapped.get()[decoded] != 0) fuzzing::finding("b64_decode_ex");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decode_both_ways(reinterpret_cast<const char*>(data), size);

    std::unique_ptr<char, korvalin::FreeDeleter> text(korvalin::b64_encode(data, size));
    if (!text || std::strlen(text.get()) != agentlink::base64_encoded_size(size)) fuzzing::finding("b64_encode");
    std::size_t decoded = 0;
    Owned back(korvalin::b64_decode_ex(text.get(), std::strlen(text.get()), &decoded));
    if (decoded != size || (size > 0 && std::memcmp(back.get(), data, size) != 0)) {
        fuzzing::finding("encoding then decoding changed the bytes");
    }
    return 0;
}
