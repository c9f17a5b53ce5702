#pragma once
// Outside text (proc contents, configuration values, peers' answers,
// library error texts that echo them) made safe to show in a log line: a
// crafted file must not be able to end a line, forge the next one, drive
// the terminal or flood the log.
//
// Shown as they are: printable ASCII and valid UTF-8 other than control
// characters. Escaped: \n \r \t by name; other C0 controls, DEL and every
// byte that is not part of valid UTF-8 (stray continuation bytes,
// truncated or overlong sequences, surrogates, past U+10FFFF) as \xHH;
// the C1 controls U+0080..U+009F as \u0080..\u009F.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Bytes of a quoted field shown before it is cut: enough for any real
// number, key, interface or mount name.
inline constexpr std::size_t kQuotedFieldLimit = 64;
// The same for a file path: long enough to show where a path points.
inline constexpr std::size_t kQuotedPathLimit = 512;
// Bytes of one log line's message, escapes included, before it is cut.
inline constexpr std::size_t kLogMessageLimit = 16u << 10;

// `text` in double quotes, escaped as above, with '"' and '\' escaped too
// so that the quotes show where the field ends. At most `limit` bytes of
// the escaped form are kept; a longer field ends in "..." inside the quotes.
std::string quoteText(std::string_view text, std::size_t limit = kQuotedFieldLimit);

// `text` escaped as above, '"' and '\' left alone (so that a message that
// holds quoteText() fields passes unchanged), cut to `limit` bytes with
// "..." after a longer one. Every line the log sinks, standard output and
// standard error write goes through this.
std::string escapeLogText(std::string_view text, std::size_t limit = kLogMessageLimit);

}  // namespace platform
