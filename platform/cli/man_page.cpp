/*
 * Turns the tree of CLI11 declarations into a roff page without parsing a command line. ManPage
 * writes the fixed sections and the program's own options, then WriteCommand descends through the
 * named subcommands and WriteOptions adds the options of each. Names, descriptions and defaults
 * pass through Roff on their way out, while the literal strings in ManPage are escaped by hand.
 */
#include "platform/cli/man_page.h"

#include <CLI/CLI.hpp>
#include <sstream>
#include <vector>

namespace cli {
namespace {

// Text as roff shows it: backslashes doubled, a leading dot or quote kept
// from being read as a request, hyphens of options as minus signs.
std::string Roff(const std::string& text) {
    // "--no-download" becomes "\-\-no\-download", and ".toml" becomes "\&.toml", where \& prints
    // nothing but keeps the dot from standing first on the line.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// A type size of zero marks a flag, which takes no value. So --owner gives "--owner TEXT", while a
// flag such as --json and a positional such as ID show their name alone.
std::string OptionLabel(const CLI::Option& option) {
    std::string label = option.get_name(false, true);
    if (option.get_type_size() != 0 && !option.get_positional()) {
        label += " " + option.get_type_name();
    }
    return label;
}

// Commands below node; CLI11 keeps option groups there too, with no name.
std::vector<const CLI::App*> Commands(const CLI::App& node) {
    // With a filter, get_subcommands goes through the declared commands; without one it would
    // return only those met in parsing, and here nothing has been parsed.
    return node.get_subcommands([](const CLI::App* child) { return !child->get_name().empty(); });
}

// The command's options, those of its option groups included.
std::vector<const CLI::Option*> OptionsOf(const CLI::App& command) {
    std::vector<const CLI::Option*> options = command.get_options();
    auto isGroup = [](const CLI::App* child) { return child->get_name().empty(); };
    for (const CLI::App* group : command.get_subcommands(isGroup)) {
        for (const CLI::Option* option : group->get_options()) {
            options.push_back(option);
        }
    }
    return options;
}

void WriteOptions(const CLI::App& command, std::ostream& out) {
    for (const CLI::Option* option : OptionsOf(command)) {
        // Help is left out because ManPage describes it once for all commands. An empty group is
        // CLI11's mark for a hidden option.
        if (option->get_name() == "--help" || option->get_name() == "-h,--help" ||
            option->get_group().empty()) {
            continue;
        }
        out << ".TP\n.B " << Roff(OptionLabel(*option)) << "\n" << Roff(option->get_description());
        if (!option->get_default_str().empty()) {
            out << " (default: " << Roff(option->get_default_str()) << ")";
        }
        out << "\n";
    }
}

// Only commands without children get a section: "link" itself prints nothing but lends its name to
// the path, giving "zeda-webapi link create" and its siblings.
void WriteCommand(const CLI::App& command, const std::string& path, std::ostream& out) {
    const std::vector<const CLI::App*> children = Commands(command);
    if (children.empty()) {
        out << ".SS " << Roff(path) << "\n" << Roff(command.get_description()) << "\n";
        WriteOptions(command, out);
        return;
    }
    for (const CLI::App* child : children) {
        WriteCommand(*child, path + " " + child->get_name(), out);
    }
}

}  // namespace

std::string ManPage(const CLI::App& app, const std::string& version) {
    std::ostringstream out;
    out << ".TH ZEDA\\-WEBAPI 1 \"\" \"zeda\\-webapi " << Roff(version) << "\" \"User Commands\"\n"
        << ".SH NAME\nzeda\\-webapi \\- " << Roff(app.get_description()) << "\n"
        << ".SH SYNOPSIS\n.B zeda\\-webapi\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
        << ".SH OPTIONS\nThese stand anywhere on the line.\n";
    WriteOptions(app, out);
    out << ".TP\n.B \\-\\-help\nthe help of the program, or of the command it follows\n";
    out << ".SH COMMANDS\n";
    for (const CLI::App* command : Commands(app)) {
        WriteCommand(*command, "zeda-webapi " + command->get_name(), out);
    }
    out << ".SH EXIT STATUS\n0 done; 1 refused or failed; 2 a bad option, argument or configuration (one line on "
           "standard error names it)\n"
        << ".SH FILES\n/etc/zeda\\-webapi/zeda\\-webapi.toml (as root), ~/.config/zeda\\-webapi/zeda\\-webapi.toml: "
           "the settings\n";
    return out.str();
}

}  // namespace cli
