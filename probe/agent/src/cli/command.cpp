/*
 * Turns the command line into a Cli that holds at most one AgentCommand, or into an Exit when the
 * line is already answered or refused. parse builds a Tree, whose constructor declares the
 * commands and binds their options to the Tree's own members, and feeds it the arguments. It then
 * settles `help` and a bare `support` before take_globals gathers the shared options and chosen
 * turns the members into a command value. The members are filled by the parse, and what is needed
 * is copied out before the Tree goes. help_text declares a Tree and parses nothing.
 */
#include "tolvaran/agent/cli/command.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <ostream>

#include "tolvaran/build_constants.hpp"

namespace tolvaran::cli {
namespace {

// The example sink address in the help of `enrol --sink`.
constexpr std::string_view sink_example = "https://sink.example.com";

// The three options every command takes, with their storage on one (sub)command.
struct Globals {
  // A string is empty both when its option is absent and when it is given empty. The Option
  // pointers below are kept to tell the two apart with count(); the App they were added to owns
  // them.
  std::string state_dir, config, log_level;
  CLI::Option* state_dir_opt = nullptr;
  CLI::Option* config_opt = nullptr;
  CLI::Option* log_level_opt = nullptr;
};

// The command tree and the storage its options write into. Built anew for each parse; the
// storage is heap-held so the option callbacks' pointers stay put.
struct Tree {
  CLI::App app{"Internet-quality probe agent", "tolvaran-agent"};
  std::vector<std::unique_ptr<Globals>> globals;  // parallel to `scopes`
  // add_globals appends to both vectors, so entry i of each belongs to the same command. The root
  // comes first and a parent before its subcommands, an order take_globals depends on.
  std::vector<CLI::App*> scopes;

  bool version = false;

  // The App pointers from here on are owned by their parent App. They are kept so that chosen()
  // can ask each one whether it was parsed.
  CLI::App* support = nullptr;
  CLI::App* support_collect = nullptr;
  CLI::App* support_preview = nullptr;
  CLI::App* support_send = nullptr;
  // Its initial values are the defaults of --category and --hours. The output file and log folder
  // are parsed into the plain strings next to it, and chosen() adds them to a copy.
  support::Collect collect;
  std::string collect_output, collect_log_dir;
  CLI::Option* collect_output_opt = nullptr;
  CLI::Option* collect_log_dir_opt = nullptr;
  std::string preview_file, send_file;
  bool send_consent = false;

  CLI::App* run = nullptr;
  bool run_headless = false;

  CLI::App* enrol = nullptr;
  std::string enrol_code, enrol_sink, enrol_link;
  CLI::Option* enrol_code_opt = nullptr;
  CLI::Option* enrol_sink_opt = nullptr;
  CLI::Option* enrol_link_opt = nullptr;

  CLI::App* unenrol = nullptr;
  bool unenrol_yes = false;

  CLI::App* status = nullptr;
  CLI::App* enrolled = nullptr;
  CLI::App* live = nullptr;
  CLI::App* doctor = nullptr;

  CLI::App* report = nullptr;
  // The zero is not a default: chosen() reads this value only when --hours was counted, and
  // otherwise leaves the choice to the command that runs.
  std::uint32_t report_hours = 0;
  std::string report_out;
  bool report_text = false;
  CLI::Option* report_hours_opt = nullptr;
  CLI::Option* report_out_opt = nullptr;

  CLI::App* mcp = nullptr;
  CLI::App* skill = nullptr;
  std::string skill_verb;
  CLI::App* autostart = nullptr;
  std::string autostart_verb;
  CLI::App* uninstall = nullptr;
  bool uninstall_yes = false;
  CLI::App* update = nullptr;
  CLI::App* updates = nullptr;
  std::string updates_verb;
  CLI::App* brand = nullptr;
  bool brand_iss = false;
  CLI::App* bundle = nullptr;
  bool bundle_info_plist = false;
  std::string bundle_iconset;
  CLI::Option* bundle_iconset_opt = nullptr;
  std::string bundle_desktop_files;
  CLI::Option* bundle_desktop_files_opt = nullptr;
  std::string bundle_remove_desktop_files;
  CLI::Option* bundle_remove_desktop_files_opt = nullptr;

  CLI::App* help = nullptr;
  std::vector<std::string> help_path;

  // build() runs in the constructor's body, when the members it binds options to have been
  // initialised.
  Tree() { build(); }

  // Gives one scope its own set of the three options, so they can stand before or after a
  // command's name. Call it once per scope, since each call adds an entry to both vectors.
  void add_globals(CLI::App* scope) {
    auto g = std::make_unique<Globals>();
    g->state_dir_opt = scope->add_option("--state-dir", g->state_dir, "State directory (identity, history, queue, logs)")
                           ->type_name("STATE_DIR");
    g->config_opt =
        scope->add_option("--config", g->config, "Configuration file (defaults to <state-dir>/config.toml)")
            ->type_name("CONFIG");
    g->log_level_opt = scope->add_option("--log-level", g->log_level, "Log level override")->type_name("LOG_LEVEL");
    globals.push_back(std::move(g));
    scopes.push_back(scope);
  }

  // Declares a command together with its shared options, so a command made this way cannot lack
  // them. The parent owns the new App, and the returned pointer is good for as long as the Tree
  // lives.
  CLI::App* command(CLI::App* parent, std::string_view name, std::string_view description) {
    CLI::App* sub = parent->add_subcommand(std::string(name), std::string(description));
    add_globals(sub);
    return sub;
  }

  void build() {
    // Zero commands must be allowed, since `--version` alone names none and neither does a start
    // from the bundle. A second top-level command is a parse error, so chosen() needs no rule for
    // two at once.
    app.require_subcommand(0, 1);
    app.add_flag("-V,--version", version, "Print `<brand> <version> (protocol N, spec X)` and exit");
    add_globals(&app);

    support = command(&app, "support", "Prepare, inspect or explicitly send a private diagnostic report");
    // Zero lets a bare `support` through the parser; parse() then prints the help of `support` and
    // returns status 2.
    support->require_subcommand(0, 1);
    support_collect =
        command(support, "collect", "Collect locally. Prints a preview unless --output names a new file");
    support_collect->add_option("--description", collect.description)->type_name("DESCRIPTION")->required();
    // capture_default_str() reads the bound variable at this moment, so the default shown in the
    // help is the value `collect` was initialised with. Setting it after build() would leave the
    // old one in the help.
    support_collect->add_option("--category", collect.category)->type_name("CATEGORY")->capture_default_str();
    support_collect->add_option("--hours", collect.hours)->type_name("HOURS")->capture_default_str();
    collect_output_opt = support_collect->add_option("--output", collect_output)->type_name("OUTPUT");
    collect_log_dir_opt =
        support_collect
            ->add_option("--log-dir", collect_log_dir,
                         "Read rotated agent logs from this directory instead of the platform default")
            ->type_name("LOG_DIR");
    support_preview = command(support, "preview", "Inspect a saved report without sending it");
    support_preview->add_option("--file", preview_file)->type_name("FILE")->required();
    support_send = command(support, "send", "Send the exact saved report to this device's assigned sink");
    support_send->add_option("--file", send_file)->type_name("FILE")->required();
    // The parser does not insist on this flag. Without it the line still parses, and `Send`
    // carries false to the command.
    support_send->add_flag("--consent", send_consent, "Confirms you reviewed the report and consent to sending it");

    run = command(&app, "run", "Run the measurement loop (with a tray icon where the build has one)");
    run->add_flag("--headless", run_headless, "No tray even where one is available");

    enrol = command(&app, "enrol",
                    "Enrol this device with a sink using a code the ISP issued, or the link form "
                    "`https://<sink>/e/<CODE>`");
    enrol_code_opt = enrol->add_option("--code", enrol_code)->type_name("CODE");
    enrol_sink_opt = enrol->add_option("--sink", enrol_sink, "The sink's base URL, e.g. " + std::string(sink_example))
                         ->type_name("SINK");
    enrol_link_opt =
        enrol->add_option("--link", enrol_link, "The enrolment link (`https://<sink>/e/<CODE>`)")->type_name("LINK");
    // An exclusion works in both directions: `--link` together with `--code` or `--sink` is a
    // parse error and ends in status 2, while `--code` and `--sink` may stand together. None of
    // the three is required, so a plain `enrol` parses and hands on three unset optionals.
    enrol_code_opt->excludes(enrol_link_opt);
    enrol_sink_opt->excludes(enrol_link_opt);

    unenrol = command(&app, "unenrol",
                      "Leave the service this computer is enrolled with: the service is told to stop, the key is set "
                      "aside, queued uploads are dropped, and local history stays. Asks first unless --yes");
    // `leave` is a second name for the same App, so `unenrol->parsed()` is true for both spellings
    // and chosen() needs one test.
    unenrol->alias("leave");
    unenrol->add_flag("--yes", unenrol_yes, "Do not ask for confirmation (required when not on a terminal)");

    status = command(&app, "status", "Identity, enrolment, queue depth and last upload");
    enrolled = command(&app, "enrolled",
                       "Whether this computer is already enrolled, read-only: exits 0 and names the device and service "
                       "when it is, 3 when it is not");
    live = command(&app, "live", "The current measurement snapshot, as JSON");
    doctor = command(&app, "doctor", "What this machine can measure, as JSON: the first thing to ask for");

    report = command(&app, "report",
                     "Save a report file of the last hour (or 6 or 24) for someone else to read: the measurements, the "
                     "networks used with their public addresses, and Tolvaran's reading of them, as one compressed "
                     "JSON file. Your provider can open it at " +
                         std::string(build::report_page) +
                         ". Built from this machine's own history; nothing is sent. Prints where it was saved");
    report_hours_opt = report
                           ->add_option("--hours", report_hours,
                                        "How far back to look: 1, 6 or 24 hours (1 unless --text, whose summary "
                                        "covers 24 unless told otherwise)")
                           ->type_name("HOURS");
    report_out_opt = report
                         ->add_option("--out", report_out,
                                      "Where to write the file; never over an existing one. Defaults to "
                                      "`tolvaran-report-YYYY-MM-DD-HHMM.json.gz` in Downloads, or here")
                         ->type_name("OUT");
    CLI::Option* text = report->add_flag("--text", report_text, "Print the plain-text summary instead of saving a file");
    // With --text nothing is saved, so a file name has no use there and `--text --out FILE` is
    // refused as a parse error.
    report_out_opt->excludes(text);

    mcp = command(&app, "mcp",
                  "Answer an AI assistant about this connection over the Model Context Protocol, on stdin and stdout, "
                  "from this computer's own history. It sends nothing anywhere and writes nothing but for "
                  "`run_speed_check`, which leaves the running agent a request for a speed check. Set it up with, for "
                  "example, `claude mcp add -s user tolvaran -- tolvaran-agent mcp`");
    skill = command(&app, "skill",
                    "The skill that goes with `mcp`, for AI assistants: install | remove | status. It is put where "
                    "Claude Code, Codex CLI, Gemini CLI, Cursor, opencode and VS Code read a person's own skills, and "
                    "kept up to date with this program");
    skill->add_option("VERB", skill_verb)->required();
    autostart = command(&app, "autostart", "Start with the user's session: install | remove | status");
    // The parser requires a word but takes whichever it gets. The verb is checked when the command
    // runs, where an unknown one prints the usage and gives status 2.
    autostart->add_option("VERB", autostart_verb)->required();
    uninstall = command(&app, "uninstall",
                        "Take this program off the computer: leave the service it is enrolled with, stop the agent, "
                        "remove what `autostart install` added and the program itself, and the local history only if "
                        "asked. Asks first unless --yes");
    uninstall->add_flag("--yes", uninstall_yes,
                        "Do not ask: leave the service and keep the history (required when not on a terminal)");
    update = command(&app, "update",
                     "Update now: ask the running agent to install the newest version its service offers, as \"Update "
                     "and restart\" in the menu does, and wait to say how it went. For a computer with no tray icon, "
                     "or reached over SSH");
    updates = command(&app, "updates",
                      "Whether this computer installs updates without asking: on | off | status. On is the default; "
                      "off wins over an \"Update now\" that an owner or operator sends through the service");
    updates->add_option("VERB", updates_verb)->required();
    brand = command(&app, "brand", "The compiled-in brand pack (`--iss` for the installer's defines)");
    brand->add_flag("--iss", brand_iss);
    bundle = command(&app, "bundle",
                     "Pieces of the application bundle, for the packaging step. Hidden: a packaging step, not "
                     "something a subscriber runs");
    // Hiding changes the listing and nothing else: the command parses like the others, and `help
    // bundle` still finds it.
    bundle->group("");  // hidden from the help
    bundle->add_flag("--info-plist", bundle_info_plist,
                     "Print `Contents/Info.plist` for this build's brand and version");
    bundle_iconset_opt =
        bundle->add_option("--iconset", bundle_iconset, "Write the ten `.iconset` PNGs into this directory")
            ->type_name("DIR");
    bundle_desktop_files_opt =
        bundle
            ->add_option("--desktop-files", bundle_desktop_files,
                         "Write the app-menu entry that opens this program, and its icons in the hicolor theme, into "
                         "this data folder (~/.local/share, or /usr/share for every user)")
            ->type_name("DATA-DIR");
    bundle_remove_desktop_files_opt =
        bundle
            ->add_option("--remove-desktop-files", bundle_remove_desktop_files,
                         "Delete the app-menu entry and its icons from this data folder")
            ->type_name("DATA-DIR");

    // Added without command(), so it has no Globals and no entry in `scopes`. chosen() does not
    // test for it either, which is why parse() must deal with it first.
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // A vector takes several words, one for each level: `help support send` fills it with
    // `support` and `send`.
    help->add_option("COMMAND", help_path, "The subcommand whose help to print");
  }

  // --state-dir, --config and --log-level: the one given last (deepest) wins.
  void take_globals(Cli& cli) const {
    // Later entries overwrite earlier ones, and a subcommand is registered after its parent. For
    // `--state-dir /a run --state-dir /b` the root sets /a first and `run` then replaces it with
    // /b. A scope that was not given an option leaves the value from above alone.
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      // The root takes part whatever parsed() says of it; another scope counts only if its command
      // was named on this line.
      if (!scopes[i]->parsed() && scopes[i] != &app) continue;
      const Globals& g = *globals[i];
      // Asks count() and not whether the string is empty, so that an empty folder given on purpose
      // reaches run_main and is refused there instead of passing for the default.
      if (g.state_dir_opt->count() > 0) cli.state_dir = g.state_dir;
      if (g.config_opt->count() > 0) cli.config = g.config;
      if (g.log_level_opt->count() > 0) cli.log_level = g.log_level;
    }
  }

  // Decides by count(), not by the value: an absent option gives an unset optional, and an option
  // given an empty value gives an engaged one with an empty path. text_of does the same for
  // strings.
  static std::optional<std::filesystem::path> path_of(const CLI::Option* opt, const std::string& value) {
    if (opt->count() == 0) return std::nullopt;
    return std::filesystem::path(value);
  }
  static std::optional<std::string> text_of(const CLI::Option* opt, const std::string& value) {
    if (opt->count() == 0) return std::nullopt;
    return value;
  }

  // Turns the parsed App into a value that no longer depends on the Tree. An unset result means
  // that no command was named, and run_main then decides between the help and running the agent. A
  // new command needs a branch here, or naming it would look the same as naming none.
  std::optional<AgentCommand> chosen() const {
    if (support->parsed()) {
      if (support_collect->parsed()) {
        // Works on a copy because this method is const; the description, category and hours are
        // already in it.
        support::Collect c = collect;
        c.output = path_of(collect_output_opt, collect_output);
        c.log_dir = path_of(collect_log_dir_opt, collect_log_dir);
        return command::Support{c};
      }
      if (support_preview->parsed()) return command::Support{support::Preview{preview_file}};
      // What is left is `send`: parse() has turned away a `support` without a subcommand before
      // this is called.
      return command::Support{support::Send{send_file, send_consent}};
    }
    if (run->parsed()) return command::Run{run_headless};
    if (enrol->parsed()) {
      return command::Enrol{text_of(enrol_code_opt, enrol_code), text_of(enrol_sink_opt, enrol_sink),
                            text_of(enrol_link_opt, enrol_link)};
    }
    if (unenrol->parsed()) return command::Unenrol{unenrol_yes};
    if (status->parsed()) return command::Status{};
    if (enrolled->parsed()) return command::Enrolled{};
    if (live->parsed()) return command::Live{};
    if (doctor->parsed()) return command::Doctor{};
    if (report->parsed()) {
      // Stays unset without --hours because the default depends on --text, which the command
      // resolves; the text summary uses 24.
      std::optional<std::uint32_t> hours;
      if (report_hours_opt->count() > 0) hours = report_hours;
      return command::Report{hours, path_of(report_out_opt, report_out), report_text};
    }
    if (mcp->parsed()) return command::Mcp{};
    if (skill->parsed()) return command::Skill{skill_verb};
    if (autostart->parsed()) return command::Autostart{autostart_verb};
    if (uninstall->parsed()) return command::Uninstall{uninstall_yes};
    if (update->parsed()) return command::Update{};
    if (updates->parsed()) return command::Updates{updates_verb};
    if (brand->parsed()) return command::Brand{brand_iss};
    if (bundle->parsed()) return command::Bundle{bundle_info_plist, path_of(bundle_iconset_opt, bundle_iconset),
                                                 path_of(bundle_desktop_files_opt, bundle_desktop_files),
                                                 path_of(bundle_remove_desktop_files_opt, bundle_remove_desktop_files)};
    return std::nullopt;
  }

  // `help [COMMAND]...`: the help of the command named, or of the top command.
  int print_help(std::ostream& out, std::ostream& err) {
    // Starts at the root and goes one level down for each word, building the usage name on the
    // way. `help support send` ends at `send` with "tolvaran-agent support send"; with no words
    // the loop does not run and the top help is printed.
    CLI::App* target = &app;
    std::string shown = app.get_name();
    for (const std::string& name : help_path) {
      CLI::App* next = nullptr;
      // The filter that accepts everything makes this list the declared subcommands. Without an
      // argument get_subcommands() returns the ones parsed on this line, which would not include
      // the command being asked about.
      for (CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
        // check_name also accepts an alias, so `help leave` finds `unenrol`, and the usage line
        // then shows the main name. `help` itself is passed over, so `help help` is answered as
        // unrecognised.
        if (sub->check_name(name) && sub != help) next = sub;
      }
      if (next == nullptr) {
        err << "error: unrecognised subcommand '" << name << "'\n" << app.get_name() << " help [COMMAND]...\n";
        return 2;
      }
      target = next;
      shown += " " + target->get_name();
    }
    // Straight from the formatter: App::help would show the help of the `help` command itself,
    // the command chosen on this line.
    out << target->get_formatter()->make_help(target, shown, CLI::AppFormatMode::Normal);
    return 0;
  }
};

// "--state-dir=" with nothing after the sign gives the option an empty value, as "--state-dir"
// followed by an empty argument does; the parser alone would take the next argument (a command's
// name) for the folder. The empty folder is then refused like any other.
std::vector<std::string> with_empty_state_dir_split(const std::vector<std::string>& args) {
  // Only the exact argument is split: `--state-dir= run` becomes `--state-dir`, an empty string
  // and `run`, while `--state-dir=/x` is copied as it is. The order is kept, because the options
  // belong to the command they follow.
  std::vector<std::string> split;
  split.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    if (arg == "--state-dir=") {
      split.emplace_back("--state-dir");
      split.emplace_back();
    } else {
      split.push_back(arg);
    }
  }
  return split;
}

}  // namespace

// Expects the arguments without the program's name. Text that answers or refuses the line is
// written here, to `out` or `err`, so a caller that gets an Exit has just the status to pass on.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Tree tree;
  const std::vector<std::string> split = with_empty_state_dir_split(args);
  // The parser takes the arguments last first.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    tree.app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    tree.app.exit(e, out, err);
    return Exit{0};
  } catch (const CLI::CallForAllHelp& e) {
    tree.app.exit(e, out, err);
    return Exit{0};
  } catch (const CLI::ParseError& e) {
    tree.app.exit(e, out, err);
    return Exit{2};
  }
  // Must come before chosen(), which knows nothing of `help` and would report that no command was
  // given.
  if (tree.help->parsed()) return Exit{tree.print_help(out, err)};
  // Here get_subcommands() without a filter lists what was parsed, so empty means a bare
  // `support`. Letting it through would make chosen() take it for `send` with no file.
  if (tree.support->parsed() && tree.support->get_subcommands().empty()) {
    err << tree.support->help(tree.app.get_name());
    return Exit{2};
  }
  Cli cli;
  // Only recorded here. run_main acts on it, ahead of a command named on the same line.
  cli.version = tree.version;
  tree.take_globals(cli);
  cli.command = tree.chosen();
  return cli;
}

// A Tree that has parsed nothing has no chosen subcommand, so help() describes the top command.
std::string help_text() {
  Tree tree;
  return tree.app.help();
}

}  // namespace tolvaran::cli
