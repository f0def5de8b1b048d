#pragma once
// The CIM repository of the WMI stand-in: one folder per namespace under <platform root>/wmi/ (the namespace path
// in lower case, "\" as "/": root\cimv2 is wmi/root/cimv2), one file "<Class>.class" per class with the class's
// definition and its instances. The files are written by hand or by tests, so the reader is strict: anything it
// does not understand makes the whole namespace unreadable, with "<file>:<line>: <reason>" as the error.
//
// The format, one statement per line (leading blanks ignored; "#" starts a comment line):
//   class Msvm_ConcreteJob : CIM_ConcreteJob     the class and its superclass (defined in the same namespace)
//   qualifier Association                         a class qualifier; "Association" makes an association class
//   property InstanceID string key                a property: name, type (sint8 sint16 sint32 sint64 uint8 uint16
//   property Tags string[]                        uint32 uint64 real32 real64 boolean string datetime char16,
//   property Antecedent ref:CIM_Job key           ref[:Class], object[:Class]; "[]" for arrays, not of objects)
//   method RequestStateChange                     a method, followed by its parameters:
//   in RequestedState uint16                      an input parameter
//   out ReturnValue uint32                        an output parameter
//   answer ReturnValue=4096 Job="Msvm_ConcreteJob.InstanceID=\"j1\""
//                                                 the method's output when the layer has no handler for it
//   fail 0x80041003                               or: ExecMethod fails with this result
//   instance                                      an instance of the class; its values follow
//   InstanceID = "j1"                             a value: "text" (\\ \" \n \t escapes), integer (decimal or 0x),
//   Tags = ["a", "b"]                             true, false, null, [v, ...] for arrays, and for embedded objects
//   Settings = object Msvm_Setting { Name = "x"; Size = 3 }
//   poll JobState=4 PercentComplete=10            the values of each GetObject of this instance in turn (the last
//   poll gone                                     line stays); "gone": the instance is not found from then on
#include "hostagents/platform/wmi_object.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct WbemPollStep {
    bool gone = false;
    std::vector<std::pair<std::wstring, Variant>> values;
};

struct WbemRepositoryInstance {
    WbemObjectPtr object;
    std::vector<WbemPollStep> polls;
};

struct WbemNamespaceContents {
    std::map<std::wstring, std::shared_ptr<WbemClassDef>> classes; // by lower-case name
    std::vector<WbemRepositoryInstance> instances;

    std::shared_ptr<const WbemClassDef> findClass(const std::wstring& name) const;
};

// The folder of a namespace path ("root\cimv2"), or "" for a path that names no folder (empty parts, characters
// other than letters, digits and "_").
std::string wmiNamespaceFolder(const std::wstring& nameSpace);

// Reads every class file of the folder; null, with the reason in `error`, when the namespace cannot be read. The
// built-in event classes (__Event, __InstanceOperationEvent, __InstanceCreationEvent, __InstanceDeletionEvent,
// __InstanceModificationEvent) exist in every namespace. The contents are shared with later calls that read the
// same files: the objects in them are the repository's own, to be copied before a caller may change them.
std::shared_ptr<const WbemNamespaceContents> loadWmiNamespace(const std::string& folder, const std::wstring& server,
                                                              const std::wstring& nameSpace, std::string& error);

} // namespace platform
