#pragma once
// Folders and files of the agent's SSL certificates and keys, under the installation directory.

namespace CertificateNames {

inline constexpr const char* kCertsFolder = "certs";
inline constexpr const char* kSelfFolder = "self";
inline constexpr const char* kTrustedFolder = "trusted";
// The older pair, deleted at start-up.
inline constexpr const char* kCertificateFile = "connector.crt";
inline constexpr const char* kKeyFile = "connector.key";
inline constexpr const char* kSha256CertificateFile = "connector_sha256.crt";
inline constexpr const char* kSha256KeyFile = "connector_sha256.key";

} // namespace CertificateNames
