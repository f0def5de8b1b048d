#pragma once
// What the fuzz targets share: a private platform root (so that targets which reach files through the platform
// layer never touch the machine's own), the splitting of an input into texts, and property checks.
#include <string>

namespace fuzz {

// A fresh folder made once per process and set as the platform root; its path.
const std::string& privatePlatformRoot();

// Inputs made of several texts separate them by NUL bytes: the text from position up to the next NUL (or the end),
// with position moved past that NUL.
std::string nextField(const std::string& input, size_t& position);

// Stops the run when a property of the code under test does not hold; libFuzzer then keeps the input.
void require(bool holds, const char* property);

} // namespace fuzz
