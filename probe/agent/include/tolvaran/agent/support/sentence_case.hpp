// A sentence from an error's text, for a person: the connect outcomes and the update dialogs show
// error sentences that the log keeps in lower case without a full stop.
#pragma once

#include <string>
#include <string_view>

namespace tolvaran::agent {

// Trims white space; an empty text stays empty. Otherwise the first character becomes its
// upper-case form (which may be more than one character, "ß" becomes "SS"), the rest is kept, and
// "." is appended unless the text ends in ".", "!" or "?".
std::string sentence_case(std::string_view text);

}  // namespace tolvaran::agent
