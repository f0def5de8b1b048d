// Proxy/stub library of the agent's VSS provider interface. Its marshalling code joins here when it is built;
// until then the library exports only its version query so that a loader can tell what it has.
extern "C" const char* pexvaneVersion() { return "0"; }
