#pragma once
// Runs the scripts of one job (the pre- and post-scripts that a request names). Every agent job controller owns one
// from its construction to its end; the script runner itself is added where the jobs first run scripts.
class ConnectorScriptExecutor {
public:
    ConnectorScriptExecutor();
    virtual ~ConnectorScriptExecutor();
    ConnectorScriptExecutor(const ConnectorScriptExecutor&) = delete;
    ConnectorScriptExecutor& operator=(const ConnectorScriptExecutor&) = delete;
};
