// `enrol` and `unenrol` (also `leave`): joining a provider's sink by a link or a code, and leaving
// it after the person confirms.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/cli/command.hpp"
#include "tolvaran/agent/cli/leave_cli.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/core/wire/client.hpp"

namespace tolvaran::cli {

// Enrols by `--link`, or by `--code` with `--sink` or the brand's default sink, and prints what
// the sink gave. 0 enrolled, 1 the enrolment failed, 2 no entry or a refused one.
int enrol_command(const StateDir& state_dir, const command::Enrol& args, const brand::BrandPack& brand,
                  std::ostream& out, std::ostream& err, const wire::ClientOptions& options = {});

// What `unenrol` reads the person's answer from.
struct Answerer {
  std::istream& in;
  bool is_terminal = false;  // noted before anything else happens
};

// Leaves the sink: without `yes` only after the person typed "y" or "yes" at the prompt, which
// needs a terminal. 0 left, 1 failure or not confirmed, 2 refused without a terminal, 3 not
// enrolled.
int unenrol_command(const StateDir& state_dir, bool yes, std::string_view brand_name,
                    const Answerer& answerer, const Console& console, const LeaveOps& ops);

}  // namespace tolvaran::cli
