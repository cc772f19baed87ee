// The command line of the service: the definition (about text, --config with its environment
// fallback and default, help and version) and its parse into Args.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace log = core::log;

namespace {

constexpr std::string_view kAbout =
    "Pulls Mastodon-API streaming feeds from N instances, normalizes, dedupes, broadcasts over "
    "UDS.";
constexpr std::string_view kName = "vellumtide-translator";
constexpr std::string_view kVersionLine = "vellumtide-translator 0.1.0\n";
constexpr std::string_view kConfigEnv = "VELLUMTIDE_CONFIG";
constexpr std::string_view kDefaultConfig = "/etc/vellumtide/vellumtide.toml";
constexpr std::string_view kUsage = "Usage: vellumtide-translator [OPTIONS]";

// Help as the about text, the usage line, then one row per option; the option that takes a value
// shows its environment variable (with its current value) and its default.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(std::string config_annotation)
      : config_annotation_(std::move(config_annotation)) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    struct Row {
      std::string names, text;
    };
    std::vector<Row> rows, switches;
    for (const CLI::Option* opt : app->get_options()) {
      std::string names = opt->get_snames().empty() ? "    " : "-" + opt->get_snames()[0] + ", ";
      names += "--" + opt->get_lnames().at(0);
      std::string text = opt->get_description();
      if (!opt->get_type_name().empty()) {
        names += " <" + opt->get_type_name() + ">";
        text = config_annotation_;
      }
      (opt == app->get_help_ptr() || opt == app->get_version_ptr() ? switches : rows)
          .push_back({std::move(names), std::move(text)});
    }
    rows.insert(rows.end(), switches.begin(), switches.end());
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.names.size());
    std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsage);
    for (const Row& r : rows) out += fmt::format("  {:<{}}  {}\n", r.names, width, r.text);
    return out;
  }

 private:
  std::string config_annotation_;
};

std::string refusal(std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage);
}

// CLI11 lets a flag take a value after an equals sign and acts on the flag anyway (--help=0
// prints the help); here only --config takes a value. Arguments are read as CLI11 reads them:
// the one after a bare --config is its value, and nothing after "--" is an option.
std::optional<std::string> switch_given_a_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--config") {
      ++i;
      continue;
    }
    for (std::string_view name : {"--help", "--version"})
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
        return fmt::format("{}: takes no value (got '{}')", name,
                           log::lossy_utf8(arg.substr(name.size() + 1)));
  }
  return std::nullopt;
}

}  // namespace

ArgsOutcome try_parse_args(int argc, const char* const* argv, const char* env_config) {
  CLI::App app{std::string(kAbout), std::string(kName)};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kVersionLine), "Print version");
  std::string config;
  CLI::Option* option = app.add_option("--config", config)
                            ->type_name("CONFIG")
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  const std::string env_shown = env_config != nullptr ? log::lossy_utf8(env_config) : "";
  app.formatter(std::make_shared<HelpFormatter>(
      fmt::format("[env: {}={}] [default: {}]", kConfigEnv, env_shown, kDefaultConfig)));

  ArgsOutcome outcome;
  if (std::optional<std::string> refused = switch_given_a_value(argc, argv)) {
    outcome.exit_status = 2;
    outcome.err = refusal(*refused);
    return outcome;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForVersion&) {
    outcome.out = kVersionLine;
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit_status = 2;
    outcome.err = refusal(e.what());
    return outcome;
  }

  // An empty path can name no file; refusing it here says so more plainly than the loader could.
  if (option->count() > 0) {
    if (config.empty()) {
      outcome.exit_status = 2;
      outcome.err = refusal("--config: the path must not be empty");
      return outcome;
    }
  } else if (env_config != nullptr) {
    if (*env_config == '\0') {
      outcome.exit_status = 2;
      outcome.err = refusal(fmt::format("{}: the path must not be empty", kConfigEnv));
      return outcome;
    }
    config = env_config;
  } else {
    config = kDefaultConfig;
  }
  outcome.args = Args{std::filesystem::path(std::move(config))};
  return outcome;
}

Args parse_args(int argc, char** argv) {
  ArgsOutcome outcome = try_parse_args(argc, argv, std::getenv(kConfigEnv.data()));
  if (outcome.args) return std::move(*outcome.args);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::exit(outcome.exit_status);
}

}  // namespace vellumtide::translator
