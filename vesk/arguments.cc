/*
 * Holds what one command accepts, fills the caller's variables from the words typed and builds the
 * help text. The add_ methods must run first: they store pointers to the caller's strings and
 * bools, so those have to outlive parse. When subcommands are declared, parse hands over to
 * parse_subcommand, which calls parse again on the one named; otherwise it writes through the
 * pointers, keeps unplaced words in remaining_ and throws UsageError for wrong forms. Counts and
 * leftovers add up over calls, so one object serves one parse.
 */
#include "arguments.h"

#include <algorithm>
#include <cctype>

#include "command.h"
#include "text.h"
#include "user_error.h"

namespace vesk {

namespace {

// The column where descriptions start; a longer name puts its description
// on the next line.
constexpr std::size_t kDescriptionColumn = 30;

// The value of "--flag=WORD"; false with `ok` false when WORD is neither a
// yes/no word nor a number. Scripts have written "--json=true" and the like
// since the first release, so those keep working.
bool flag_value(const std::string& word, bool& ok) {
  std::string lower = word;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ok = true;
  // The empty word is in this list, so "--json=" means true and lower[0] further down reads a real
  // character.
  for (const char* yes : {"", "true", "on", "yes", "enable", "t", "y", "+"}) {
    if (lower == yes) {
      return true;
    }
  }
  for (const char* no : {"false", "off", "no", "disable", "f", "n", "-"}) {
    if (lower == no) {
      return false;
    }
  }
  // A sign is skipped before the digit test; the lists above have already taken a lone "+" or "-".
  std::size_t digits = lower[0] == '-' || lower[0] == '+' ? 1 : 0;
  if (digits < lower.size() &&
      std::all_of(lower.begin() + static_cast<std::ptrdiff_t>(digits), lower.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Looks at the characters without converting them, so a long number cannot overflow: "2" and
    // "+10" are true, "0", "+00" and "-1" are false.
    return lower[0] != '-' && lower.find_first_not_of("+0") != std::string::npos;
  }
  ok = false;
  return false;
}

bool is_help(const std::string& word) {
  // The prefix test makes "--help=x" a request for help whatever follows the equals sign; compare
  // stops at the end of a shorter word.
  return word == "-h" || word == "--help" || word.compare(0, 7, "--help=") == 0;
}

}  // namespace

std::string help_entry(const std::string& name, const std::string& description) {
  std::string line = "  " + name;
  // A line of 29 characters still gets one space; "  --json" has 8 and gets 22.
  if (line.size() >= kDescriptionColumn) {
    line += "\n";
    line.append(kDescriptionColumn, ' ');
  } else {
    line.append(kDescriptionColumn - line.size(), ' ');
  }
  return line + description + "\n";
}

CommandArguments::CommandArguments(std::string path, std::string summary, std::string synopsis)
    : path_(std::move(path)), summary_(std::move(summary)), synopsis_(std::move(synopsis)) {
  // Searches path_, since the parameter has been moved from: "vesk live commune" gives "commune",
  // "vesk" stays whole.
  std::size_t space = path_.rfind(' ');
  name_ = space == std::string::npos ? path_ : path_.substr(space + 1);
}

void CommandArguments::add_positional(const std::string& name, std::string& value, bool& given,
                                      const std::string& description, bool required, bool id) {
  // Leaves the caller's variables alone: `given` must start out false, because parse only sets it
  // to true.
  positionals_.push_back({name, &value, &given, description, required, id});
}

std::size_t CommandArguments::empty_id_slots() const {
  return static_cast<std::size_t>(
      std::count_if(positionals_.begin(), positionals_.end(),
                    [](const Positional& each) { return each.id && !*each.given; }));
}

void CommandArguments::add_flag(const std::string& name, bool& value,
                                const std::string& description) {
  Option option;
  option.name = name;
  option.flag = &value;
  option.description = description;
  options_.push_back(std::move(option));
}

void CommandArguments::add_option(const std::string& name, const std::string& value_name,
                                  std::string& value, bool& given, const std::string& description) {
  Option option;
  option.name = name;
  option.value_name = value_name;
  option.value = &value;
  option.given = &given;
  option.description = description;
  options_.push_back(std::move(option));
}

void CommandArguments::add_exclusion(const std::string& first, const std::string& second) {
  // Both names are spelled as declared, dashes included; parse passes over a pair with an
  // undeclared name. The order shapes the message: "--timeout excludes --no-wait", whichever was
  // typed first.
  exclusions_.emplace_back(first, second);
}

void CommandArguments::add_footer(const std::string& paragraph) {
  footer_ += (footer_.empty() ? "" : "\n\n") + paragraph;
}

CommandArguments& CommandArguments::add_subcommand(const std::string& name,
                                                   const std::string& summary,
                                                   const std::string& synopsis) {
  // The unique_ptr keeps the returned reference valid when the vector grows.
  subcommands_.push_back(std::make_unique<CommandArguments>(path_ + " " + name, summary, synopsis));
  return *subcommands_.back();
}

CommandArguments::Option* CommandArguments::find_option(const std::string& name) {
  for (Option& option : options_) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

CommandArguments* CommandArguments::subcommand(const std::string& name) {
  for (auto& sub : subcommands_) {
    if (sub->name() == name) {
      return sub.get();
    }
  }
  return nullptr;
}

std::vector<std::string> CommandArguments::option_names() const {
  // --help is not in options_, since is_help handles it, so it is added by hand.
  std::vector<std::string> names{"--help"};
  for (const Option& option : options_) {
    names.push_back(option.name);
  }
  return names;
}

std::vector<std::string> CommandArguments::subcommand_names() const {
  std::vector<std::string> names;
  for (const auto& sub : subcommands_) {
    names.push_back(sub->name());
  }
  return names;
}

CommandArguments::Parsed CommandArguments::parse_subcommand(const std::vector<std::string>& words,
                                                            std::size_t first, bool help,
                                                            CommandArguments** reached) {
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (is_help(word)) {
      help = true;
    } else if (word[0] != '-') {
      // Other words with a dash are passed over, so in "live --as alpha" the word "alpha" is
      // looked up as a subcommand. An empty word counts as a name too.
      CommandArguments* sub = subcommand(word);
      if (sub == nullptr) {
        std::string close = closest_name(word, subcommand_names());
        throw UsageError("unknown " + name_ + " subcommand " + quoted_for_display(word) +
                         (close.empty() ? "" : "; did you mean \"" + close + "\"?"));
      }
      *reached = sub;
      chosen_ = sub;
      // Help asked for before the name goes along, so "live --help commune" prints the help of
      // commune.
      return sub->parse(words, i + 1, help, reached);
    }
  }
  if (help) {
    return {this, true};
  }
  std::string names;
  for (const std::string& name : subcommand_names()) {
    names += (names.empty() ? "" : ", ") + name;
  }
  throw UsageError("give one of " + names);
}

CommandArguments::Parsed CommandArguments::parse(const std::vector<std::string>& words,
                                                 std::size_t first, bool help,
                                                 CommandArguments** reached) {
  *reached = this;
  if (!subcommands_.empty()) {
    return parse_subcommand(words, first, help, reached);
  }
  std::size_t next_positional = 0;
  bool positionals_only = false;
  auto take_positional = [&](const std::string& word) {
    if (next_positional < positionals_.size()) {
      Positional& positional = positionals_[next_positional++];
      *positional.value = word;
      *positional.given = true;
    } else {
      remaining_.push_back(word);
    }
  };
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (positionals_only) {
      take_positional(word);
    } else if (word == "--") {
      // A command without positionals has nothing to protect from option
      // parsing: the words after it are judged as any others.
      positionals_only = !positionals_.empty();
    } else if (is_help(word)) {
      // Reading goes on, so a wrong form after --help is still reported.
      help = true;
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      std::size_t equals = word.find('=');
      Option* option = find_option(word.substr(0, equals));
      if (option == nullptr) {
        // The whole word is kept, its "=value" included, and the next word is read on its own: in
        // "poll a --timout 1" the "1" becomes a leftover too.
        remaining_.push_back(word);
      } else if (option->flag != nullptr) {
        bool ok = true;
        *option->flag = equals == std::string::npos || flag_value(word.substr(equals + 1), ok);
        // Keeps the first bad word. Empty can mean "none" here because flag_value accepts the
        // empty word.
        if (!ok && option->bad_flag_value.empty()) {
          option->bad_flag_value = word.substr(equals + 1);
        }
        // Counts uses, not truth: "--no-wait=false" still clashes with --timeout.
        ++option->count;
      } else {
        std::string value;
        if (equals != std::string::npos) {
          value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
          // Whatever word follows is the value, even one that looks like an
          // option: "--timeout --no-wait" is a timeout that is no number.
          value = words[++i];
          // Marks a value taken from the next word, which may be empty; a real equals sign sits at
          // index 2 or later. "--timeout=" and a missing word are refused.
          equals = 0;
        }
        if (equals == std::string::npos || (equals != 0 && value.empty())) {
          throw UsageError(option->name + " needs a value: " + option->name + " " +
                           option->value_name);
        }
        *option->value = value;
        *option->given = true;
        ++option->count;
      }
    } else if (word.size() > 1 && word[0] == '-') {
      // Short options are none of ours; as a leftover, "-x" can still be
      // judged as the id it stands in place of.
      remaining_.push_back(word);
    } else {
      take_positional(word);
    }
  }
  // Runs ahead of the help return, so "--setup=x --help" is an error, while exclusions come after
  // it and do not stop help. Flags may repeat, and the last one counts.
  for (const Option& option : options_) {
    if (!option.bad_flag_value.empty()) {
      throw UsageError(option.name + " takes true or false, not " +
                       quoted_for_display(option.bad_flag_value));
    }
    if (option.value != nullptr && option.count > 1) {
      throw UsageError(option.name + " is given more than once");
    }
  }
  if (help) {
    return {this, true};
  }
  for (const auto& [one, other] : exclusions_) {
    const Option* a = find_option(one);
    const Option* b = find_option(other);
    if (a != nullptr && b != nullptr && a->count > 0 && b->count > 0) {
      throw UsageError(one + " excludes " + other);
    }
  }
  return {this, false};
}

std::string CommandArguments::help_text() const {
  std::string text = summary_ + "\nUsage: " + path_ + " [OPTIONS]";
  for (const Positional& positional : positionals_) {
    text += " " + (positional.required ? positional.name : "[" + positional.name + "]");
  }
  if (!subcommands_.empty()) {
    text += " SUBCOMMAND";
  }
  text += "\n";
  if (!positionals_.empty()) {
    text += "\nPositionals:\n";
    for (const Positional& positional : positionals_) {
      text += help_entry(positional.name, positional.description);
    }
  }
  text += "\nOptions:\n" + help_entry("-h,--help", "Print this help message and exit");
  for (const Option& option : options_) {
    std::string name = option.name;
    if (!option.value_name.empty()) {
      name += " " + option.value_name;
    }
    text += help_entry(name, option.description);
  }
  if (!subcommands_.empty()) {
    text += "\nSubcommands:\n";
    for (const auto& sub : subcommands_) {
      text += help_entry(sub->name(), sub->summary_);
    }
  }
  if (!footer_.empty()) {
    text += "\n" + footer_ + "\n";
  }
  return text;
}

}  // namespace vesk
