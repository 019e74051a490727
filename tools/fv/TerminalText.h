// Text that came from a file (a board's name, a path, a firmware file's user
// interface name) as the tools print it for a terminal: a control character
// would move the cursor, retitle the window or change the colours, so each
// one is shown as an escape instead.
#pragma once

#include <string>
#include <string_view>

namespace fv {

// Text with each control character escaped: \t, \n and \r as those, any
// other C0 control and DEL as \xNN, a C1 control (U+0080 to U+009F) as
// \uNNNN, and a byte that is not part of valid UTF-8 as \xNN. Everything
// else, other UTF-8 characters included, is kept as it is.
std::string Printable(std::string_view Text);

// The same, but line breaks kept: for a message of several lines.
std::string PrintableLines(std::string_view Text);

}  // namespace fv
