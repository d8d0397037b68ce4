// What the Windows providers read from an agent's answer: base64 bytes (a public-key blob or a
// signature). Signature sizes are read by agentlink/sign_size.h, the same for every module.
#pragma once

#include <cstring>

#include "agentlink/exchange_win.h"
#include "agentlink/base64.h"

namespace agentlink {

// The bytes of one reply: at most 1023 characters decode into at most 769 bytes.
struct DecodedReply {
    unsigned char bytes[base64_decoded_max(PROVIDER_REPLY_BYTES)];
    std::size_t size;
};

// Decodes the whole reply. The providers' decoders differ on purpose: the key storage provider's
// skips tab, CR, LF and space wherever they stand, the service provider's stops at them.
inline void decode_reply(const char* reply, bool skip_whitespace, DecodedReply& out) noexcept {
    out.size = base64_decode_to(reply, std::strlen(reply), skip_whitespace, out.bytes);
}

}  // namespace agentlink
