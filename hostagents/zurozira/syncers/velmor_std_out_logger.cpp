/*
 * Cuts blanks, tabs and line ends from the line's end before logging.
 */
#include "hostagents/zurozira/syncers/velmor_std_out_logger.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

void VelmorStdOutLogger::write(const std::string& line) { LOG_PASS("%s", trimRightCopy(line, " \t\r\n")); }
