/*
 * Turns the enrol and unenrol commands into calls on the enrolment and leave code, and their
 * results into sentences and exit codes. Enrolling parses the entry first and contacts nothing
 * until that has worked. Leaving reads the stored enrolment for the names it shows, takes a typed
 * yes or the yes flag, and only then hands over to leave_from_cli, which decides how the leave is
 * carried out.
 */
#include "tolvaran/agent/cli/enrol_command.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>
#include <string>

#include "tolvaran/agent/enrol/enrol.hpp"
#include "tolvaran/agent/enrol/entry.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

int enrol_command(const StateDir& state_dir, const command::Enrol& args, const brand::BrandPack& brand,
                  std::ostream& out, std::ostream& err, const wire::ClientOptions& options) {
  // When both a link and a code are given, the link is used and the code is not looked at.
  const std::optional<std::string>& entry = args.link ? args.link : args.code;
  if (!entry) {
    err << "enrol needs --link, or --code with --sink\n" << std::flush;
    return 2;
  }
  std::optional<std::string_view> sink;
  if (args.sink) sink = *args.sink;
  auto parsed = enrol::parse_entry(*entry, sink, brand.default_sink);
  if (!parsed) {
    err << parsed.error().text() << '\n' << std::flush;
    return 2;
  }
  auto enrolled = enrol::enrol(state_dir, parsed->sink, parsed->code, options);
  // Exit code 1 means the attempt itself failed; an entry that could not be used has already ended
  // with 2.
  if (!enrolled) {
    err << "enrolment failed: " << enrolled.error().text() << '\n' << std::flush;
    return 1;
  }
  out << fmt::format("enrolled as {} with {}\n", enrolled->device_id, enrolled->service_name);
  out << fmt::format("probe config v{} ({} internet, {} edge instrument(s))\n", enrolled->plan_version,
                     enrolled->internet_instruments, enrolled->edge_instruments);
  if (enrolled->dashboard_url) out << "dashboard: " << *enrolled->dashboard_url << '\n';
  out << "a running agent picks this up within ten seconds; if none is running, start it\n" << std::flush;
  return 0;
}

int unenrol_command(const StateDir& state_dir, bool yes, std::string_view brand_name, const Answerer& answerer,
                    const Console& console, const LeaveOps& ops) {
  auto enrolment = read_enrolment(state_dir);
  if (!enrolment) {
    console.err << "identity: " << enrolment.error().text() << '\n' << std::flush;
    return 1;
  }
  // The result has two layers: an error above means the identity could not be read, while an empty
  // value here means there is no enrolment to leave, which has its own exit code, 3.
  if (!*enrolment) {
    console.err << agent::LeaveRefusal{}.text() << '\n' << std::flush;
    return 3;
  }
  const std::string& service = (*enrolment)->service_name;
  if (!yes) {
    // Without a terminal the command stops before it reads any input, so piped text can't confirm
    // a leave by accident. The yes flag skips this whole block, prompt included.
    if (!answerer.is_terminal) {
      console.err << fmt::format(
                         "refusing to leave {} without confirmation: standard input is not a terminal. Run this in "
                         "a terminal, or pass --yes.",
                         service)
                  << '\n'
                  << std::flush;
      return 2;
    }
    const std::string device = (*enrolment)->identity.device_id().value_or("");
    console.out << fmt::format("This computer is enrolled with {0} as {1}.\n", service, device)
                << fmt::format(
                       "Leaving means {0} stops receiving measurements from this computer. Local history stays on "
                       "this computer. To enrol again you will need a new enrolment link or code.\n",
                       service)
                << fmt::format("Leave {}? Type yes to continue: ", service) << std::flush;
    std::string line;
    const bool got = static_cast<bool>(std::getline(answerer.in, line));
    // A closed input gives no line, so the answer is empty and counts as no. Only "y" and "yes" go
    // on, after trimming and lowering: " YES " passes, "yes please" does not.
    const std::string answer = got ? plain_answer(line) : std::string();
    if (answer != "y" && answer != "yes") {
      console.out << "Nothing was changed.\n" << std::flush;
      return 1;
    }
  }
  auto left = leave_from_cli(state_dir, brand_name, console, ops);
  // The reason has already been written to the error stream by then, and the error value is the
  // exit code itself.
  if (!left) return left.error();
  console.out << left->message << '\n';
  if (left->set_aside) console.out << "The old key was set aside in " << *left->set_aside << ".\n";
  console.out << "Enrol again with: tolvaran-agent enrol --link <link>\n" << std::flush;
  return 0;
}

}  // namespace tolvaran::cli
