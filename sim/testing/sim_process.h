// Test helper: runs the wexel-sim binary (under a tool's name) or the e2e suite
// as a child process with a chosen environment and working directory, and
// collects its exit status, standard output and standard error.
//
// Example:
//   sim::testing::SimHome home;                       // temp WEXEL_SIM_HOME + tool links
//   auto r = home.Run("kubectl", {"create", "ns", "a"});
//   EXPECT_EQ(r.out, "namespace/a created\n");
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim::testing {

struct Outcome {
  int code = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string stderrText;
  bool timedOut = false;
  double seconds = 0;
};

// Runs `program` (a path) with argv[0] = `argv0` in a process group of its own
// (see test/support/launch.h); `env` entries replace or add variables of the
// test's own environment and the names in `unset` are removed from it. After
// `timeoutSeconds` the child's process group is killed.
Outcome RunProcess(const std::string& program, const std::string& argv0,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset, const std::string& cwd,
                   double timeoutSeconds);

// A temporary directory holding a state home and the four tool links.
class SimHome {
 public:
  SimHome();
  ~SimHome();
  SimHome(const SimHome&) = delete;
  SimHome& operator=(const SimHome&) = delete;

  Outcome Run(const std::string& tool, const std::vector<std::string>& args,
              double timeoutSeconds = 30) const;
  // Writes a scenario file and makes every later Run use it.
  void SetScenario(const std::string& text);
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  const std::string& Dir() const { return dir_; }
  std::string BinDir() const { return dir_ + "/bin"; }
  std::string StateHome() const { return dir_ + "/home"; }
  // The environment a child needs to reach this simulated cluster.
  std::map<std::string, std::string> Env() const;

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
};

// Path of the wexel-sim binary under test.
std::string SimBinary();

}  // namespace sim::testing
