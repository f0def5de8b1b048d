#pragma once
// The reference dates of the "made after it" questions a sync asks of the database about its own RMAN runs (the
// backup sets they made, the jobs they ran). Those times are DATEs of whole seconds, and so is the database's date
// the sync reads: within the second of that date, a set made just after the read cannot be told from one made just
// before it. A reference date is therefore waited past before the runs start: once the database's own date is
// later, whatever is made from then on has a later DATE than the reference, and whatever was made before has the
// reference's or an earlier one, so "after it" (a strict ">") takes exactly what came after.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Reads the database's date (Julian seconds, or a time "YYYY-MM-DD HH24:MI:SS") into its argument; 0 when the
// database answered.
using OracleDateReader = std::function<int32_t(std::string& date)>;

// The pause before each read of the database's date while a wait goes on, and the most pauses a wait takes (five
// seconds and the reads' own time): the date moves within a second, and a database whose date stands still is no
// reason to hold a job up. The limit counts the pauses rather than the clock's time, which a test's clock moves on
// as it likes, so that each wait gives the database that long whatever clock runs.
inline constexpr std::chrono::milliseconds kOracleDatePollInterval{200};
inline constexpr int kOracleDateMostPauses = 25;

// Whether the text is a date of either form.
bool isOracleDate(const std::string& text);

// Pauses (on the platform clock) and reads the date again with `read` until the database's date is later than
// `date`: true then. False, and logged, when a read fails or the limit is reached first (the reference then may not
// tell the sets of its own second apart), or at once when `date` is no date (the query that would take it refuses
// it). The date read must have the form of `date`.
bool waitPastOracleDate(const OracleDateReader& read, const std::string& date);

// Reads a reference date into `date` (trimmed) and waits past it; the result of that first read.
int32_t takeOracleDateMarker(const OracleDateReader& read, std::string& date);
