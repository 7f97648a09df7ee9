// What one simulated command answers: its standard output, standard error and
// exit status. A command that must wait (kubectl wait, logs -f) says so with
// `pending`; the caller sleeps and asks again, or blocks for good on `forever`.
#pragma once

#include <string>

namespace sim {

struct Reply {
  int code = 0;
  std::string out;
  std::string err;
  bool pending = false;  // not decided yet: ask again a little later
  bool forever = false;  // print `out`, then never end (until killed)

  static Reply Ok(std::string out) { return {0, std::move(out), "", false, false}; }
  static Reply Fail(std::string err, int code = 1) {
    return {code, "", std::move(err), false, false};
  }
  static Reply Pending() { return {0, "", "", true, false}; }
};

}  // namespace sim
