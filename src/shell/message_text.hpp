// The text of a page's bridge message, mended before it is parsed. Free of GTK, so tests
// reach it alone.
#pragma once

namespace qrv::shell::detail {

// A page's string may hold half of a surrogate pair (a line cut through an emoji). The page's
// JSON.stringify writes such a half as a \uXXXX escape, which names no character, so the JSON
// parser refuses the whole message. Each such escape is rewritten in place as \ufffd, the
// replacement character the page's own TextEncoder puts there; a pair's two escapes stay, and
// the text keeps its length. `text` ends with a NUL.
void replace_lone_surrogate_escapes(char* text);

}  // namespace qrv::shell::detail
