#pragma once
// The log-management settings of one Oracle application: the base settings, the log sequences of the job's
// previous log backup ("lsnum" threads, "lsnt<k>" the sequence of thread k) and the log retention as Oracle date
// arithmetic reads it.
#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include <string>

class OracleQuorlinProcessor : public QuorlinProcessor {
public:
    explicit OracleQuorlinProcessor(std::string options) : QuorlinProcessor(std::move(options)) {}
    ~OracleQuorlinProcessor() override = default;

    // The base settings, then the log sequences: with "lsnum" present the list is rebuilt from the current options
    // (a second run does not add them again), without it kept. Then the retention expression.
    void init() override;
    // "<retain minutes>/(24*60)": the retention in days.
    std::string getRetentionExpression() const { return retentionExpression_; }

private:
    std::string retentionExpression_;
};
