#pragma once
// volumes.xml under the platform root: <volumes><volume guid="{...}" letter="D" folder="..." .../></volumes>. The
// path mapping and the volume calls both read it whenever it changed: tests and tools change it while the agent runs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The file's text ("" when it is missing or unreadable), as it reads now.
struct VolumesFileText {
    std::string path;
    std::string text;
};
std::shared_ptr<const VolumesFileText> volumesFileText();

// The attribute text of each <volume> element (what stands between "<volume" and ">"); none when the file is
// missing or unreadable.
std::vector<std::string> readVolumeElements();

// The same from the file's text.
std::vector<std::string> parseVolumeElements(const std::string& xml);

// The value of one attribute of such an element (double or single quotes), empty when it has none.
std::string volumeAttribute(const std::string& element, const std::string& name);

// The attribute's text with the XML entities (&amp; &lt; &gt; &quot; &apos;) undone.
std::string volumeAttributeText(const std::string& element, const std::string& name);

// Adds one <volume .../> element with the given attribute text (already escaped) before </volumes>, writing the
// file atomically; a missing file is started. False, with nothing written, when the file cannot be read or written
// or holds no </volumes> to add before (a file that does not add up is left for a person to mend).
bool appendVolumeElement(const std::string& attributes);

// Sets one attribute (its value given unescaped) of the <volume> element whose guid attribute is `guid` ("{...}",
// compared without case), replacing the value it had or adding it, and writes the file atomically. False, with
// nothing written, when no element has that guid or the file cannot be read or written.
bool setVolumeAttribute(const std::string& guid, const std::string& name, const std::string& value);

// The "{...}" of a volume GUID path («\\?\Volume{...}\»), empty when it holds none.
std::string guidOfVolumePath(const std::wstring& guidPath);

// The attribute text of the element whose guid is that "{...}" (compared without case, braces optional in the
// file); none when no element has it.
std::optional<std::string> volumeElementOfGuid(const std::string& guid);

// Removes every <volume> element whose attribute `name` has exactly that value, writing the file atomically. True
// also when none has it or there is no file; false, with nothing written, when the file cannot be read or written.
bool removeVolumeElements(const std::string& name, const std::string& value);

} // namespace platform
