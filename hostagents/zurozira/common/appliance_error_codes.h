#pragma once
// The appliance's side of the shared error numbering, kept in the agent's catalogue so that every code the agent
// may pass on or log has a text (look codes up with getErrorMessage in error_catalogue.h).
#include "hostagents/zurozira/common/error_catalogue.h"

// Appliance entries sorted by code: 0-1238, 1501-1503, 20007-21125, 51001-51053, 61001-61021 with gaps.
// Generated from common/data/appliance_error_*.tsv by scripts/gen_error_tables.py; a code whose text the agent
// does not know reads "<block> error <code>", so it still has an entry of its own.
std::span<const ErrorCatalogueEntry> applianceErrorEntries();
