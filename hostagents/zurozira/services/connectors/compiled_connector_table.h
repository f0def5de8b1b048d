#pragma once
// The table of the seven connectors compiled into the agent: the VSS, Oracle, RCT, DAS, generic,
// hypervisor-mount and storage-management connectors behind their static-service descriptors.

// Hands the table to the provider manager's registry (services/compiled_connectors.h); start-up calls it before
// the connectors are loaded. Calling it again changes nothing.
void installCompiledConnectors();
