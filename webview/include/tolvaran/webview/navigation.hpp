// What a web view may go to: only addresses on its own scheme. A link, a `location` change or a
// `window.open` to anything else is refused, so the page can never become another site's page
// with the bridge still attached.
#pragma once

#include <string_view>

namespace tolvaran::webview {

// Whether `uri` lies on `scheme` ("tolvaran" for "tolvaran://panel/index.html"); the scheme's
// letters compare without regard to case, as a URI's scheme does.
bool on_own_scheme(std::string_view uri, std::string_view scheme);

}  // namespace tolvaran::webview
