// The texts of the shell start files. Marks are written by builtins only, so a prompt or a
// command costs no extra process; every builtin but `return` and `break` is called through
// `builtin` so that the user's aliases and functions of the same name cannot stand in for it.
#include "apps/server/terminal_host/shell_integration/shell_integration.h"

namespace terminal_host::shell_integration {

namespace {

// Read by zsh as $ZDOTDIR/.zshenv. It puts the user's ZDOTDIR back first, so the user's own
// start files (and any zsh started inside this one) are found as without the host.
constexpr std::string_view kZshEnv =
    R"zsh(# Written by calloverdine on every start; edits are replaced.
# Puts the user's ZDOTDIR back, reads the user's .zshenv, then loads the command marks.
if [[ -n "${CALLOVERDINE_ZSH_ZDOTDIR+set}" ]]; then
  builtin export ZDOTDIR="$CALLOVERDINE_ZSH_ZDOTDIR"
  builtin unset CALLOVERDINE_ZSH_ZDOTDIR
else
  builtin unset ZDOTDIR
fi
{
  _calloverdine_zshenv="${ZDOTDIR:-$HOME}/.zshenv"
  if [[ -r "$_calloverdine_zshenv" && ! -d "$_calloverdine_zshenv" ]]; then
    builtin source -- "$_calloverdine_zshenv"
  fi
} always {
  if [[ -o interactive ]]; then
    builtin source -- "${${(%):-%x}:A:h}/calloverdine.zsh"
  fi
  builtin unset _calloverdine_zshenv
}
)zsh";

// Loaded before the user's .zshrc; the hooks go in at the first prompt, after .zshrc, so the
// end mark runs first among the prompt hooks whatever .zshrc arranged.
constexpr std::string_view kZshMarks =
    R"zsh(# Written by calloverdine on every start; edits are replaced.
# OSC 133 marks: D (with the last status) and A at each prompt, C as a command starts.
_calloverdine_prompt() {
  builtin local code=$?
  builtin print -n "\e]133;D;${code}\a"
  builtin print -n "\e]133;A\a"
  return $code
}
_calloverdine_command() {
  builtin print -n "\e]133;C\a"
}
_calloverdine_install() {
  builtin local code=$?
  precmd_functions=(${precmd_functions:#_calloverdine_install})
  precmd_functions=(_calloverdine_prompt $precmd_functions)
  preexec_functions+=(_calloverdine_command)
  return $code
}
builtin typeset -ag precmd_functions preexec_functions
precmd_functions+=(_calloverdine_install)
)zsh";

// Read by an interactive bash started with --posix, as $ENV. It leaves POSIX mode, puts the
// user's ENV back and reads the user's start files as bash itself would have.
constexpr std::string_view kBashMarks =
    R"bash(# Written by calloverdine on every start; edits are replaced.
# Reads the user's start files, then adds OSC 133 marks: D (with the last status) and A at each
# prompt, C as a command starts (bash 4.4 and later).
builtin set +o posix
if [ -n "${CALLOVERDINE_BASH_ENV+set}" ]; then
  builtin export ENV="$CALLOVERDINE_BASH_ENV"
  builtin unset CALLOVERDINE_BASH_ENV
else
  builtin unset ENV
fi
if builtin shopt -q login_shell; then
  if [ -r /etc/profile ]; then
    builtin source /etc/profile
  fi
  for _calloverdine_file in ~/.bash_profile ~/.bash_login ~/.profile; do
    if [ -r "$_calloverdine_file" ]; then
      builtin source "$_calloverdine_file"
      break
    fi
  done
  builtin unset _calloverdine_file
elif [ -r ~/.bashrc ]; then
  builtin source ~/.bashrc
fi
__calloverdine_prompt() {
  builtin local code=$?
  builtin printf '\e]133;D;%s\a' "$code"
  builtin printf '\e]133;A\a'
  return "$code"
}
if [[ "$(builtin declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
  PROMPT_COMMAND=(__calloverdine_prompt "${PROMPT_COMMAND[@]}")
else
  PROMPT_COMMAND="__calloverdine_prompt${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
fi
if (( BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4) )); then
  PS0="${PS0-}\e]133;C\a"
fi
)bash";

} // namespace

const StartFile kStartFiles[3] = {
    {"zsh/.zshenv", kZshEnv},
    {"zsh/calloverdine.zsh", kZshMarks},
    {"bash/calloverdine.bash", kBashMarks},
};

} // namespace terminal_host::shell_integration
