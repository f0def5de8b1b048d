/*
 * Decodes the test key from hexadecimal, runs HMAC-SHA-1 over the data with it and writes the
 * digest back as hexadecimal text.
 */
#include "hostagents/zurozira/jobs/aux/testing/upload_digest.h"

#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace aux_testing {

std::string uploadDigestHex(const std::string& data)
{
    const std::string keyHex = session_testing::ChallengeTestHost::keyHex();
    std::vector<unsigned char> key;
    // Takes two digits per byte, so "0aff" would give 10 and 255.
    for (size_t i = 0; i + 1 < keyHex.size(); i += 2)
        key.push_back(static_cast<unsigned char>(std::stoi(keyHex.substr(i, 2), nullptr, 16)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: a byte of 0x3f becomes "3f". SHA-1 gives 20 bytes, hence 40
        // characters.
        text += "0123456789abcdef"[out[i] >> 4];
        text += "0123456789abcdef"[out[i] & 0xF];
    }
    return text;
}

} // namespace aux_testing
