#pragma once
// The judgement of the conversion check's results file ("source.xml", written by the collection script): whether
// anything blocks or warns against converting the host to a virtual machine.
#include <string>

namespace p2v_validation {

// Codes of the judgement.
inline constexpr int kScriptFailed = 5592;
inline constexpr int kValidationFailed = 5593;

// Walks every "cloud_conversion_results" of every "conversion_validation_results" of the root "source", in
// document order, keeping the serialisation of the last one reached in resultXml (with its XML declaration). The
// first "blocker" below a "blockers", or "warning" below a "warnings", of one of its child elements that holds
// any text (in itself or in elements below it; blanks alone count as none) ends the walk: kValidationFailed. A
// text that does not parse or whose root is not "source" gives kScriptFailed, resultXml untouched. 0 otherwise.
int judgeResults(const std::string& document, std::string& resultXml);

} // namespace p2v_validation
