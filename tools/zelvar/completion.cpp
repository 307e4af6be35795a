#include "completion.h"

#include <CLI/CLI.hpp>

#include "reader_types.h"

namespace zelvar::cli {
namespace {

// The names of an option as typed: -t --timeout.
std::string Names(const CLI::Option& option) {
  std::string names;
  for (const std::string& name : option.get_snames()) names += (names.empty() ? "-" : " -") + name;
  for (const std::string& name : option.get_lnames()) names += (names.empty() ? "--" : " --") + name;
  return names;
}

// What a value or an argument is, for its completion: "type", "file",
// "words:a,b" (a closed set), or "none" (hex, numbers).
std::string Kind(CLI::Option& option) {
  const std::string name = option.get_name();
  const std::string typeName = option.get_type_name();
  if (name == "TYPE") return "type";
  if (name == "FILE" || typeName == "FILE" || typeName == "PATH") return "file";
  for (int i = 0;; ++i) {
    CLI::Validator* validator = nullptr;
    try {
      validator = option.get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    if (validator == nullptr) break;
    std::string set = validator->get_description();
    // IsMember describes itself as {a,b}.
    const std::size_t open = set.find('{');
    const std::size_t close = set.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      return "words:" + set.substr(open + 1, close - open - 1);
    }
  }
  return "none";
}

bool Visible(const CLI::Option& option) { return !option.get_group().empty(); }

}  // namespace

std::string BashCompletion(CLI::App& app) {
  std::string globals;
  for (CLI::Option* option : app.get_options()) {
    if (!option->get_positional() && Visible(*option)) globals += (globals.empty() ? "" : " ") + Names(*option);
  }
  std::string commands;
  std::string cases;
  for (CLI::App* command : app.get_subcommands(std::function<bool(CLI::App*)>{})) {
    const std::string name = command->get_name();
    commands += (commands.empty() ? "" : " ") + name;
    std::string options;
    std::string valued;
    std::string positionals;
    for (CLI::Option* option : command->get_options()) {
      if (!Visible(*option)) continue;
      if (option->get_positional()) {
        positionals += (positionals.empty() ? "" : " ") + Kind(*option) +
                       (option->get_expected_max() > 1 ? "..." : "");
        continue;
      }
      // Each command's own -h,--help is among the global options already.
      if (option == command->get_help_ptr()) continue;
      options += (options.empty() ? "" : " ") + Names(*option);
      if (option->get_expected_min() > 0) {
        const std::string kind = Kind(*option);
        for (const std::string& long_name : option->get_lnames()) valued += " --" + long_name + "=" + kind;
        for (const std::string& short_name : option->get_snames()) valued += " -" + short_name + "=" + kind;
      }
    }
    cases += "    " + name + ") options=\"" + options + "\"; valued=\"" + valued + "\"; positionals=\"" +
             positionals + "\" ;;\n";
  }
  std::string types;
  for (const TypeInfo* type = TypesBegin(); type != TypesEnd(); ++type) {
    if (type->key[0] != '\0') types += (types.empty() ? "" : " ") + std::string(type->key) + "1";
  }

  return "# bash completion of zelvar, written by `zelvar --bash-completion` from the\n"
         "# tool's own command table.\n"
         "_zelvar_complete_kind() {\n"
         "  case \"$1\" in\n"
         "    type)\n"
         "      if [[ \"$cur\" == */* ]]; then\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "      else\n"
         "        COMPREPLY=($(compgen -W \"" + types + "\" -- \"$cur\"))\n"
         "      fi ;;\n"
         "    file)\n"
         "      compopt -o filenames 2>/dev/null\n"
         "      COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
         "    words:*)\n"
         "      local words=\"${1#words:}\"\n"
         "      COMPREPLY=($(compgen -W \"${words//,/ }\" -- \"$cur\")) ;;\n"
         "    *) COMPREPLY=() ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "_zelvar() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n"
         "  (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "  local globals=\"" + globals + "\"\n"
         "  local commands=\"" + commands + "\"\n"
         "  COMPREPLY=()\n"
         "  # The command is the first word that is no option (global options take\n"
         "  # no value).\n"
         "  local command=\"\" at=0 i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"${COMP_WORDS[i]}\" in\n"
         "      -*) ;;\n"
         "      *) command=\"${COMP_WORDS[i]}\"; at=$i; break ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ -z \"$command\" ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$commands $globals\" -- \"$cur\"))\n"
         "    return 0\n"
         "  fi\n"
         "  local options=\"\" valued=\"\" positionals=\"\"\n"
         "  case \"$command\" in\n" +
         cases +
         "    *) return 0 ;;\n"
         "  esac\n"
         "  # The value of an option.\n"
         "  local entry\n"
         "  for entry in $valued; do\n"
         "    if [[ \"$prev\" == \"${entry%%=*}\" ]]; then\n"
         "      _zelvar_complete_kind \"${entry#*=}\"\n"
         "      return 0\n"
         "    fi\n"
         "  done\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options $globals\" -- \"$cur\"))\n"
         "    return 0\n"
         "  fi\n"
         "  # Which argument this is: the words after the command that are no\n"
         "  # option and no option's value.\n"
         "  local n=0 skip=0 word\n"
         "  for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
         "    word=\"${COMP_WORDS[i]}\"\n"
         "    if (( skip )); then skip=0; continue; fi\n"
         "    case \" $valued \" in *\" $word=\"*) skip=1; continue ;; esac\n"
         "    [[ \"$word\" == -* ]] && continue\n"
         "    n=$((n + 1))\n"
         "  done\n"
         "  local kinds=($positionals) kind=\"\"\n"
         "  if (( n < ${#kinds[@]} )); then\n"
         "    kind=\"${kinds[n]}\"\n"
         "  elif (( ${#kinds[@]} > 0 )) && [[ \"${kinds[-1]}\" == *... ]]; then\n"
         "    kind=\"${kinds[-1]}\"\n"
         "  fi\n"
         "  _zelvar_complete_kind \"${kind%...}\"\n"
         "  return 0\n"
         "}\n"
         "complete -F _zelvar zelvar\n";
}

}  // namespace zelvar::cli
