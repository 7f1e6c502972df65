// The date-time type of files, registry values and table fields.
//
// A TDateTime is a double of days since 30 December 1899: the whole part is
// the day, the fraction the time of day (for dates before 1899 the fraction
// still counts forward from midnight). format.h reads, writes and computes
// with it; every subsystem names this one type.
#pragma once

namespace ov::platform {

using TDateTime = double;

}  // namespace ov::platform
