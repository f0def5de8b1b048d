#pragma once
// volumes.xml under the platform root: <volumes><volume guid="{...}" letter="D" folder="..." .../></volumes>. The
// path mapping and the volume calls both read it whenever it changed: tests and tools change it while the agent runs.
// It is read and written as XML (libxml2): values hold any text ("&", quotes, "<", ">", letters beyond ASCII) and
// come back as they were given; a write replaces the file atomically. An entry without a guid goes by a GUID derived
// from what places it (its letter, else folder, else mount point, else disk and offset), the same in every process
// and run, and keeps it as its own at the first change made through this file; an entry that names none of those is
// refused. A file that is not well-formed gives no volumes at all, and nothing is written over it.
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

// The attribute text of each <volume> element (' name="value"' for each attribute, values escaped, the derived
// guid last for an entry without one); none when the file is missing, unreadable or not well-formed.
std::vector<std::string> readVolumeElements();

// The same from the file's text.
std::vector<std::string> parseVolumeElements(const std::string& xml);

// What the file as it reads now holds that the volume calls cannot use, each naming its line ("volumes.xml line 4:
// ..."): the parser's error for a file that is not well-formed, and each entry refused. Empty for a sound or missing
// file. The agent logs them at its start.
std::vector<std::string> volumesFileProblems();

// The value of one attribute of such an element, as it was given (references undone), empty when it has none.
std::string volumeAttribute(const std::string& element, const std::string& name);

// The same as volumeAttribute (kept for the callers that asked for the undone text by this name).
std::string volumeAttributeText(const std::string& element, const std::string& name);

// Adds one <volume .../> element with the given attribute text (already escaped) as the last child of <volumes>,
// writing the file atomically; a missing file is started. False, with nothing written, when the file cannot be read
// or written, is not well-formed or has another root, or the text is no attribute list (a file that does not add up
// is left for a person to mend).
bool appendVolumeElement(const std::string& attributes);

// Sets one attribute (its value given unescaped) of the <volume> element whose guid attribute is `guid` ("{...}",
// compared without case), replacing the value it had or adding it, and writes the file atomically. False, with
// nothing written, when no element has that guid, the file cannot be read, parsed or written, or the value is not
// text XML can hold (invalid UTF-8, control characters other than tab and line ends).
bool setVolumeAttribute(const std::string& guid, const std::string& name, const std::string& value);

// The "{...}" of a volume GUID path («\\?\Volume{...}\»), empty when it holds none.
std::string guidOfVolumePath(const std::wstring& guidPath);

// The attribute text of the element whose guid is that "{...}" (compared without case, braces optional in the
// file); none when no element has it.
std::optional<std::string> volumeElementOfGuid(const std::string& guid);

// Removes every <volume> element whose attribute `name` has exactly that value (a guid compared without case, the
// derived ones included), writing the file atomically. True also when none has it or there is no file; false, with
// nothing written, when the file cannot be read, parsed or written.
bool removeVolumeElements(const std::string& name, const std::string& value);

// An attribute value as XML keeps it: markup, quotes, and the line ends and tabs that attribute normalisation
// would turn into blanks written as references. The other XML files of the layer write their attributes so too.
std::string escapedAttribute(const std::string& value);

} // namespace platform
