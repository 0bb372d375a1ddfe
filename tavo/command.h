// The subcommands of tavo and the one table that lists them.
//
// Every subcommand implements `Command`; the entry (app.cc) picks one by name,
// lets it register its options, parses them and runs it on the positional
// arguments that remain. A command whose positional arguments are of the wrong
// number returns the one wrong-arguments error, recognised by identity, and the
// entry then shows its usage text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "middleware/shared/error.h"
#include "middleware/shared/flags.h"

namespace tavo::cli {

class Command {
  public:
    virtual ~Command() = default;
    // Registers the command's options (only the selected command's, before parsing).
    virtual void flags(FlagSet&) {}
    virtual Status run(const std::vector<std::string>& args) = 0;
    // Whether help lists the command; every command of the table does.
    virtual bool showByDefault() const { return true; }
    // The first line is the summary that help shows.
    virtual std::string usage() const = 0;
};

// "wrong number of subcommand arguments"
const Error& errWrongArgs();

// Name → command, built once; ordered by name, which is the order help lists.
const std::map<std::string, Command*>& Commands();

// Whole writes to a descriptor (1 results and full help, 2 errors and usage).
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);
void WriteFd(int fd, std::string_view text);

}  // namespace tavo::cli
