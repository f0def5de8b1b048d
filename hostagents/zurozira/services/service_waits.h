#pragma once
// The two waits of a controller that owns job services, each polling with the platform clock and bounded: a
// service thread that never comes to run, or never ends, must not hold the session thread for ever. A wait that
// runs out is logged under the owner's name (the controller's).
class BaseService;

// Whether the service's thread runs within limitMs.
bool waitUntilRunning(const BaseService& service, int pollMs, int limitMs, const char* owner);
// Whether the stopped service has closed within limitMs; one that has not still has its thread inside it and must
// not be freed: the caller leaves it to live on.
bool waitUntilClosed(const BaseService& service, int pollMs, int limitMs, const char* owner);
