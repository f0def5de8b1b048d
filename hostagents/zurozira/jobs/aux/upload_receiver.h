#pragma once
// Receiving one uploaded file over a session: the file that the appliance sends as the message after its request
// is written to the agent's own folder, its length and its HMAC-SHA-1 under the HMAC key are checked, and only a
// file that passed both is put in place under its name. Installers, certificates and application packages all
// arrive this way.
#include "hostagents/zurozira/common/hmac.h"

#include <cstdint>
#include <string>

class Messenger;

namespace upload {

// The codes of a failed receive (the texts are the error table's).
constexpr int kErrorHmacNotComputed = 5125;
constexpr int kErrorHmacMismatch = 5126;
constexpr int kErrorOpenForWriting = 5127;
constexpr int kErrorLengthMismatch = 5128;
constexpr int kErrorReceive = 5130;

// What the request said the file is.
struct ExpectedFile {
    uint64_t size = 0;
    unsigned char digest[kSha1Bytes] = {};
};

// The request's "hmac" text: blanks around it are dropped, then a leading "0x"; exactly 40 hexadecimal digits must
// remain (a shorter digest would leave bytes of the expected one unset). False for anything else.
bool decodeDigestText(const std::string& text, unsigned char digest[kSha1Bytes]);

// The request's "size" text: the decimal digits it starts with (parsing stops at the first other character).
// False when it does not start with a digit or the count does not fit in 64 bits.
bool parseSizeText(const std::string& text, uint64_t& size);

// Forty lower-case hexadecimal digits.
std::string digestHex(const unsigned char digest[kSha1Bytes]);

// Whether two digests are equal, in a time that does not depend on where they differ.
bool digestsEqual(const unsigned char a[kSha1Bytes], const unsigned char b[kSha1Bytes]);

// Receives the next message of the session into <folder>\<fileName>. The folder is made when missing and kept for
// the agent alone (0700); the bytes go to a private (0600) file beside the target that never holds more than the
// expected size, and that file becomes the target only once its length and digest match. 0 with the file in place;
// otherwise one of the codes above, with the reason logged and nothing left behind. The caller has checked that
// fileName is one plain name (isPlainName). `what` names the file in the digest's log lines.
int receiveCheckedFile(Messenger& messenger, const std::string& folder, const std::string& fileName,
                       const ExpectedFile& expected, const std::string& what = "uploaded binary");

// Whether the name is one a receive gives its partial file: "<file name>.receiving-<number>".
bool isPartialFileName(const std::string& name);
// At start-up, before any receive can run: removes the partial files that receives of an agent stopped in their
// midst (killed, power lost) left in the folder and in the folders `depth` levels below it, each with an INFO line.
// Every other entry stays; links are removed as themselves and never followed.
void removePartialFiles(const std::string& folder, int depth = 0);

} // namespace upload
