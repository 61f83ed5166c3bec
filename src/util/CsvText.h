// Cells of the CSV files the programs write. A spreadsheet opened on such a
// file takes a cell that begins with '=', '+', '-' or '@' (or a tab or a
// carriage return before one) as a formula and runs it; a memo typed by
// anyone with access to the forms, or a data rate or RSSI text sent by a
// gateway, could so run a command on the machine of whoever opens the
// export. Such a cell is written with a single quote before it, which the
// spreadsheets take as "text" and do not show. A cell that is a plain
// number ("-97", "-7.5", "+3", "1e-3") is no formula and is written as it
// is, so that the numbers stay numbers.
#pragma once
#include <string>
#include <string_view>

namespace quorvex {

// True when `text` is a whole decimal number: an optional sign, digits with
// at most one decimal point (at least one digit), and an optional exponent.
bool IsPlainNumber(std::string_view text);

// One CSV cell for `text`: control characters escaped as "\xHH" (line breaks
// and tabs kept), a leading single quote added when the text would start a
// formula and is not a plain number, and the whole quoted (inner quotes
// doubled) when it holds a comma, a quote or a line break.
std::string CsvCell(std::string_view text);

}  // namespace quorvex
