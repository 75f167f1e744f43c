// One command's arguments: declared by its declare function, parsed from the
// words after the command's name, and printed as its --help.
//
// Every start of vesk builds exactly one of these (two for `live`), so that
// a message costs no more than the command it names: no table of every
// command's options is built, and nothing is allocated before main().
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vesk {

class CommandArguments {
 public:
  // `path` is the command as typed ("vesk live commune"), `synopsis` the
  // argument form that usage errors print.
  CommandArguments(std::string path, std::string summary, std::string synopsis);

  // Positionals fill in the order declared; `required` only shapes the usage
  // line of --help, since the action judges presence itself. `given` is set
  // when a word fills it. An `id` slot left empty may take a leftover word
  // (check_leftover_arguments in command.h).
  void add_positional(const std::string& name, std::string& value, bool& given,
                      const std::string& description, bool required, bool id);
  // A flag; "--name=VALUE" sets it from true/false words or a number.
  void add_flag(const std::string& name, bool& value, const std::string& description);
  // An option with one value ("--name VALUE" or "--name=VALUE"), given at
  // most once.
  void add_option(const std::string& name, const std::string& value_name, std::string& value,
                  bool& given, const std::string& description);
  // `first` and `second` may not both be given.
  void add_exclusion(const std::string& first, const std::string& second);
  // A paragraph after the help's entries, after a blank line.
  void add_footer(const std::string& paragraph);
  CommandArguments& add_subcommand(const std::string& name, const std::string& summary,
                                   const std::string& synopsis);

  // Parses `words`. Returns the command that the words selected (this one or
  // a subcommand) and whether it was asked for its help; throws UsageError
  // with `*reached` set to the command the error belongs to.
  struct Parsed {
    CommandArguments* command;
    bool help;
  };
  Parsed parse(const std::vector<std::string>& words, std::size_t first, bool help,
               CommandArguments** reached);

  std::string help_text() const;
  const std::string& path() const { return path_; }
  const std::string& synopsis() const { return synopsis_; }
  const std::string& name() const { return name_; }
  // Words that fit no declaration, in order: unknown options, "-x" words
  // and positionals beyond the declared ones.
  const std::vector<std::string>& remaining() const { return remaining_; }
  // Long option names, --help among them, for a did-you-mean.
  std::vector<std::string> option_names() const;
  // Id positionals that no word filled.
  std::size_t empty_id_slots() const;
  std::vector<std::string> subcommand_names() const;
  CommandArguments* subcommand(const std::string& name);
  // The subcommand the words named, or null.
  const CommandArguments* chosen() const { return chosen_; }

 private:
  struct Positional {
    std::string name;
    std::string* value;
    bool* given;
    std::string description;
    bool required;
    bool id;
  };
  struct Option {
    std::string name;
    std::string value_name;  // empty for a flag
    std::string* value = nullptr;
    bool* flag = nullptr;
    bool* given = nullptr;
    std::string description;
    int count = 0;
    std::string bad_flag_value;
  };
  Option* find_option(const std::string& name);
  Parsed parse_subcommand(const std::vector<std::string>& words, std::size_t first, bool help,
                          CommandArguments** reached);

  std::string path_;
  std::string name_;
  std::string summary_;
  std::string synopsis_;
  std::vector<Positional> positionals_;
  std::vector<Option> options_;
  std::vector<std::pair<std::string, std::string>> exclusions_;
  std::string footer_;
  std::vector<std::unique_ptr<CommandArguments>> subcommands_;
  std::vector<std::string> remaining_;
  CommandArguments* chosen_ = nullptr;
};

// "  NAME" padded to the description's column, then the description: the
// layout of every entry of --help, which man/make_page.py reads.
std::string help_entry(const std::string& name, const std::string& description);

}  // namespace vesk
