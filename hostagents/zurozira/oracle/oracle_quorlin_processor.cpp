/*
 * Turns the options of an Oracle application's log management into a list of log sequences by
 * thread and a retention term for date arithmetic. init() fills both once the base class has set
 * itself up, so the retention expression is empty until it has run.
 */
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cerrno>
#include <cstdlib>

namespace {

// More redo threads than any cluster has: a larger count is a wrong option, not a reason to loop for ever.
constexpr long kMostLogThreads = 4096;

} // namespace

void OracleQuorlinProcessor::init()
{
    QuorlinProcessor::init();
    const std::string options = getOptions();
    std::string value;
    if (getOptionValue(options, "lsnum", value)) {
        char* end = nullptr;
        // strtol reports overflow only through errno, so an old value must be cleared first.
        errno = 0;
        const long count = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || count > kMostLogThreads) {
            LOG_WARN("OracleQuorlinProcessor.init(): lsnum '%s' is not a count of log threads; the log sequences are "
                     "kept",
                     value);
        } else {
            // Cleared only after the count has passed its checks. With lsnum=2, lsnt1=100 and
            // lsnt2=200, the list becomes thread 1 from 100 and thread 2 from 200.
            getLogSequences().clear();
            // A count of 0 still looks for lsnt1. A thread without its option is skipped, and
            // later threads keep their own numbers.
            for (long k = 1; count >= 0 && k <= (count == 0 ? 1 : count); ++k) {
                std::string sequence;
                if (!getOptionValue(options, "lsnt" + std::to_string(k), sequence))
                    continue;
                LOG_INFO("OracleQuorlinProcessor.init(): seq#=%s", sequence);
                auto logSeq = std::make_shared<LogSeq>();
                logSeq->thread = std::to_string(k);
                logSeq->beginLSN = sequence;
                logSeq->endLSN = "0";
                addLogSequence(std::move(logSeq));
            }
        }
    }
    LOG_INFO("OracleQuorlinProcessor.init(): RetainMinutes=%d", getLogPurgeRetention());
    // 2880 minutes give "2880/(24*60)", which evaluates to 2 days.
    retentionExpression_ = std::to_string(getLogPurgeRetention()) + "/(24*60)";
}
