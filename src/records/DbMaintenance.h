// The operator's whole-database actions that run their own statements: a
// copy of the file, a counter raise over every device, a column write of one
// device, and an all-or-nothing transaction around a run of the form rules.
// Each takes the database lock itself, so the front ends take none.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "persistence/DbManager.h"
#include "records/FormRules.h"

namespace quorvex {

// VACUUM INTO `path`: a consistent copy of the database while the server
// writes. SQLite's message when it failed, else empty.
std::string CopyDatabaseInto(CDbManager& db, const std::string& path);

// Raises every device's TXSEQ by `margin` (a device with none yet as if it
// had counted from -1), never past the 32-bit counter's top; the devices
// changed, -1 on failure.
int64_t RaiseDownlinkCounters(CDbManager& db, int64_t margin);

// Runs `sql` with `pkey` as its only parameter; false when the database
// refused it. For statements that write only the columns they name, so a
// frame the server handles meanwhile keeps everything else it stores.
bool WriteDeviceColumns(CDbManager& db, const char* sql, int32_t pkey);

// Runs `body` in a transaction of its own (a batch and a savepoint, under
// the database lock) and keeps its writes only when it accepts and `keep`
// is true. Refused with "the database could not open a transaction" when
// none could be opened, and with `commitRefusal` when the commit failed
// after an accepted body; otherwise `body`'s result.
RuleResult RunAllOrNothing(CDbManager& db, bool keep, const std::string& commitRefusal,
                           const std::function<RuleResult()>& body);

}  // namespace quorvex
