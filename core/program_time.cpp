#include "core/program_time.h"

#include "platform/clock.h"

namespace zk {

DayNumber DayNumberOf(int, int, int) { return 0; }
ProgramTime EncodeSeconds(int, int, int, int, int, int) { return 0; }
DateTimeFields DecodeSeconds(ProgramTime) { return {}; }
void DecodeSeconds(ProgramTime, int&, int&, int&, int&, int&, int&) {}
DateTimeFields DecodeDayNumber(DayNumber) { return {}; }
int WeekdayOf(ProgramTime) { return 1; }
ProgramTime SecondsNow(const IClock&) { return 0; }
ProgramTime SecondsNow() { return 0; }
void SetProgramClock(const IClock*) {}
const IClock& ProgramClock() { return SystemClock::Instance(); }
double ProgramTimeToDateTime(ProgramTime) { return 0; }
ProgramTime DateTimeToProgramTime(double) { return 0; }
double DateTimeNow(const IClock&) { return 0; }
ProgramTime NextDueTime(ProgramTime now, std::int32_t, std::int32_t) { return now; }
ProgramTime ParseTimeExpression(std::string_view, ProgramTime base) { return base; }

} // namespace zk
