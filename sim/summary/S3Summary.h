// What S3 resume will find of the driver's boot-script table: the LockBox
// messages that carried it and what became of each of the three entries
// the resume path needs (the table's pages and its contents, and the
// record's address, the first and last restored in place).
#pragma once

#include "Report.h"

namespace dpdsim {

// {"state": "saved" | "incomplete" | "nothing saved", "entries", "why",
// "line": "S3 resume: table saved (3 entries)"}.
Json S3Resume(Session &Boot);

}  // namespace dpdsim
