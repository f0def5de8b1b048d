#pragma once
// Writers and asynchronous outcomes of the shadow-copy stand-in, written under a test's platform root.
#include "hostagents/platform/atomic_file.h"

#include <filesystem>
#include <string>

namespace platform::testing {

// vss/writers/<fileName>.writer with the given text (format in vss_writer_fixture.h); false when not written.
inline bool writeVssWriterFile(const std::filesystem::path& root, const std::string& fileName, const std::string& text)
{
    return writeFileAtomically((root / "vss" / "writers" / (fileName + ".writer")).string(), text) == 0;
}

// vss/async.conf: lines "<call>=finished|cancelled|pending|<HRESULT>".
inline bool writeVssAsyncOutcomes(const std::filesystem::path& root, const std::string& lines)
{
    return writeFileAtomically((root / "vss" / "async.conf").string(), lines) == 0;
}

} // namespace platform::testing
