// A small command-line application framework in the manner of Go's urfave/cli
// (v1): an application with global switches, named commands, a hook that runs
// before the command, and generated help and version output.
//
//   prog [global options] command [command options] [arguments...]
//
// The framework adds the switches --help/-h and --version/-v and the command
// "help"/"h". Without a command it shows the help; a word that names no command
// goes to CommandNotFound.
//
// Errors: a bad switch is a usage error, reported on the output stream with the
// help before Run returns it. An action's failure is returned unreported; the
// caller decides what it costs.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"
#include "riggle/cli/flag.h"

namespace riggle::cli {

// The tree's error value; a usage error carries the usage tag, an action's
// failure none.
using Error = tavo::Error;
using Status = tavo::Status;

// Whether `e` is a usage error (a bad switch, no help topic).
bool IsUsageError(const Error& e);

inline std::unexpected<Error> ActionFailed(std::string message) {
    return tavo::Fail(std::move(message));
}

class App;

// The switches every application and command gets.
BoolFlag HelpFlag();
BoolFlag VersionFlag();

// What an action sees: the switches (the command's, then the global ones), the
// remaining arguments and the output streams.
class Context {
  public:
    Context(const App& app, const FlagSet& global, const FlagSet* local, std::ostream& out,
            std::ostream& err)
        : app_(app), global_(global), local_(local), out_(out), err_(err) {}

    bool Bool(std::string_view name) const;
    const std::vector<std::string>& Args() const;
    const App& app() const { return app_; }
    std::ostream& out() const { return out_; }
    std::ostream& err() const { return err_; }

  private:
    const App& app_;
    const FlagSet& global_;
    const FlagSet* local_;
    std::ostream& out_;
    std::ostream& err_;
};

using Action = std::function<Status(const Context&)>;

struct Command {
    std::string name;
    std::vector<std::string> aliases;
    std::string usage;
    std::string argsUsage;
    Action action;

    bool Has(std::string_view n) const;
};

struct Author {
    std::string name;
    std::string email;
};

class App {
  public:
    std::string name;
    std::string usage;
    std::string version;
    std::vector<Author> authors;
    std::vector<BoolFlag> flags;
    std::vector<Command> commands;
    Action before;  // runs after the global switches are read, before the command
    std::function<void(const Context&, std::string_view)> commandNotFound;

    // `argv` as main received it (argv[0] is the program).
    Status Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) const;

    // The commands and switches with the framework's own added.
    std::vector<Command> VisibleCommands() const;
    std::vector<BoolFlag> VisibleFlags() const;
    const Command* FindCommand(std::string_view word) const;

  private:
    Status RunCommand(const Command& cmd, const FlagSet& global,
                      const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) const;
    Status ShowCommandHelp(const Context& ctx, std::string_view word) const;
    Status HelpAction(const Context& ctx) const;
};

}  // namespace riggle::cli
