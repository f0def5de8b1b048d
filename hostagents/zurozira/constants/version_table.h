#pragma once
// A product-version table: rows of a version prefix and a product name, tried in order.
#include <cstddef>
#include <string>

struct VersionTableRow {
    const char* versionPrefix;
    const char* productName;
};

inline constexpr const char* kUnknownProductName = "Unknown";

// The product of the first row whose prefix begins the version, letters compared without case; "Unknown" when
// no row matches.
std::string productNameFromVersion(const VersionTableRow* rows, size_t count, const std::string& version);

template <size_t N>
std::string productNameFromVersion(const VersionTableRow (&rows)[N], const std::string& version)
{
    return productNameFromVersion(rows, N, version);
}
