// The "--flag value" and "--flag=value" reader of wexel-sim's own commands
// (serve, operator), so each program behind a command reads its flags alike.
//
// Example:
//   std::string listen, kubeconfig;
//   text::Error err = sim::ReadFlags("serve", args, {{"--listen", &listen},
//                                                    {"--kubeconfig", &kubeconfig}});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/text/error.h"

namespace sim {

// True for "--help" and "-h".
inline bool IsHelpFlag(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Fills the named strings; a flag without a value ("serve: --listen needs a
// value") or one the command does not know ("serve: unknown flag --x") is an
// error. A later flag of the same name wins.
inline text::Error ReadFlags(std::string_view command, const std::vector<std::string>& args,
                             const std::map<std::string, std::string*>& into) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    size_t eq = flag.find('=');
    if (eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return text::Errorf("{}: {} needs a value", command, flag);
    }
    auto it = into.find(flag);
    if (it == into.end()) return text::Errorf("{}: unknown flag {}", command, flag);
    *it->second = value;
  }
  return {};
}

}  // namespace sim
