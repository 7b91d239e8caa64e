// A page's command call as the web-view bridge reads it: refused with the bridge's sentence, or a
// call that, written back as {"cmd", "args"}, reads again as the same name and arguments.
#include "support.hpp"
#include "tolvaran/webview/call.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
namespace webview = tolvaran::webview;

namespace {
std::string write_call(const webview::Call& call) {
  json::Writer w;
  w.begin_object().key("cmd").string(call.name).key("args").value(call.args).end_object();
  return w.take();
}
}  // namespace

TOLVARAN_FUZZ_TARGET(page_call) {
  const std::string_view text = fuzz::text_of(data, size);
  auto call = webview::read_call(text);
  if (!call) {
    if (!call.error().starts_with("the page's call could not be read: ")) fuzz::fail("a refusal is the bridge's", call.error());
    return 0;
  }
  const std::string written = write_call(*call);
  auto again = webview::read_call(written);
  if (!again) fuzz::fail("a written call reads again", again.error());
  if (again->name != call->name || write_call(*again) != written) fuzz::fail("a call round-trips", written);
  return 0;
}
