// Outside text (captured requests, service answers, target errors) made harmless for a
// terminal: nothing in it can move the cursor, recolour or clear the screen, or hide lines,
// while ordinary text of any script, Cyrillic included, comes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::termsafe {

// Walks `text` as UTF-8 in one pass. Each byte that does not start a valid character becomes
// \xNN; control characters (below U+0020, U+007F, U+0080..U+009F) become \xNN of their code
// point, one escape per character; tab is kept; line feed is kept when `keepNewlines`, escaped
// otherwise (one-line mode). Everything else, a valid U+FFFD included, is copied. Never
// shortens the text.
std::string String(std::string_view text, bool keepNewlines);

}  // namespace quillmar::termsafe
