/*
 * Takes a reference date from the database and polls until the database's own date has passed it.
 * takeOracleDateMarker reads and trims the date, then hands it to waitPastOracleDate, which
 * compares each new reading through laterDate. Everything goes through the caller's reader, so the
 * host's time is never compared with the database's.
 */
#include "hostagents/zurozira/oracle/oracle_date_marker.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kMethod = "waitPastOracleDate";

std::string withoutLeadingZeros(const std::string& digits)
{
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : digits.substr(first);
}

// Whether `date` is later than `reference`, both Julian seconds or both time texts (whose fixed form sorts as time
// runs); dates of two forms are never compared.
bool laterDate(const std::string& date, const std::string& reference)
{
    if (OracleUtil::isNumber(date) && OracleUtil::isNumber(reference)) {
        // Digits are compared as text, so no length can overflow. Without leading zeros the longer
        // number is the larger: "0099" against "100" becomes 2 digits against 3 and is not later;
        // equal lengths compare digit by digit.
        const std::string a = withoutLeadingZeros(date);
        const std::string b = withoutLeadingZeros(reference);
        return a.size() != b.size() ? a.size() > b.size() : a > b;
    }
    return isOracleTimeText(date) && isOracleTimeText(reference) && date > reference;
}

} // namespace

bool isOracleDate(const std::string& text) { return OracleUtil::isNumber(text) || isOracleTimeText(text); }

bool waitPastOracleDate(const OracleDateReader& read, const std::string& date)
{
    if (!isOracleDate(date))
        return false;
    std::string now;
    for (int pause = 0; pause < kOracleDateMostPauses; ++pause) {
        // The pause comes first because a read straight after the reference would mostly show the
        // same second.
        platform::clock().sleepFor(kOracleDatePollInterval);
        if (read(now) != 0) {
            LOG_WARN("%s: the database's date could not be read again after %s: backup sets and jobs of that very "
                     "second may be taken for the run's or missed",
                     kMethod, date);
            return false;
        }
        now = trim(now);
        if (laterDate(now, date))
            return true;
    }
    LOG_WARN("%s: the database's date did not move past %s in %d reads %d ms apart (it reads %s): backup sets and "
             "jobs of that very second may be taken for the run's or missed",
             kMethod, date, kOracleDateMostPauses, static_cast<int>(kOracleDatePollInterval.count()), now);
    return false;
}

int32_t takeOracleDateMarker(const OracleDateReader& read, std::string& date)
{
    const int32_t result = read(date);
    date = trim(date);
    // The wait's outcome is not passed on: a date that did not move makes the marker less exact
    // but is still usable, so only the first read's result counts.
    if (result == 0)
        waitPastOracleDate(read, date);
    return result;
}
