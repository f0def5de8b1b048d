#pragma once
// The cluster monitor's way to the host's VSS discovery and to the change tracker: the agent's requestor (the one
// createVssRequestor makes) and a change tracker of its own for each use. The start-up installs it.
#include "hostagents/zurozira/cluster/cluster_change_tracking.h"

// The process-wide access; never freed.
ClusterChangeTracking& applicationChangeTracking();
