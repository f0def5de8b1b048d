#include "hostagents/zurozira/common/connector_script_executor.h"

ConnectorScriptExecutor::ConnectorScriptExecutor() = default;

ConnectorScriptExecutor::~ConnectorScriptExecutor() = default;
