#include "hostagents/zurozira/core/talvoro_logger.h"

// Rotation of the log file, its background thread and the configuration watch.
struct TalvoroLogger::Background {};

void TalvoroLogger::rotate() {}

void TalvoroLogger::startRotationThread() {}

void TalvoroLogger::stopRotationThread() {}

void TalvoroLogger::watchConfigFile(const std::wstring&, int, int, int) {}
