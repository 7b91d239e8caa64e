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

  // Every argument read as a whole number: taken only as an integer from 0 to 4294967295, whose
  // text is then the argument's own.
  if (!call->args.is_object()) return 0;
  const webview::Args args(call->name, call->args);
  for (const json::Member& m : call->args.members()) {
    const auto whole = args.whole(m.key);
    const bool integer = m.value->fits_i64() && m.value->as_i64() >= 0 && m.value->as_i64() <= 4294967295;
    if (whole.has_value() != integer) fuzz::fail("a whole number is an integer that fits 32 bits", written);
    if (whole && json::to_string(*whole) != json::to_string(*m.value)) fuzz::fail("a whole number reads as written", written);
  }
  return 0;
}
