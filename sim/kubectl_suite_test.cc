// The real e2e suite with the real kubectl against `wexel-sim serve`: the
// whole passing run once per kubectl release found on the machine, all at
// once, each checked for its result and for the API operations the server saw,
// in order; and fault runs with the newest release. Without any real kubectl
// the tests are skipped and say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim/testing/sim_process.h"
#include "sim/testing/transcript.h"
#include "test/support/files.h"
#include "test/support/kubectl_releases.h"
#include "test/support/launch.h"

namespace sim {
namespace {

using nlohmann::json;
using test_support::ReadFile;
using testing::Collapse;
using testing::Lines;
using testing::Outcome;
using testing::SimHome;

using Release = test_support::KubectlRelease;

// A child started with its standard output and error in files, signalled with
// SIGTERM and reaped on Stop or destruction (SIGKILL after 10 s).
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> argv,
        const std::map<std::string, std::string>& env, const std::string& outPath,
        const std::string& errPath) {
    // O_CLOEXEC matters because tests start children from several threads at once; without it
    // another child could inherit these descriptors. O_TRUNC empties a file left by an earlier
    // child.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If either file cannot be opened nothing is launched. pid_ then stays -1, Started() is false
    // and Stop() returns -1.
    if (out >= 0 && err >= 0) {
      pid_ =
          test_support::Launch({.program = program,
                                .argv = std::move(argv),
                                .env = test_support::EnvironmentWith(env, {"WEXEL_SIM_SCENARIO"}),
                                .stdoutFd = out,
                                .stderrFd = err});
    }
    // The parent's copies are closed whether or not the launch happened; a running child has its
    // own.
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  // Stop does its work once, so an explicit Stop before destruction is harmless.
  ~Child() { Stop(); }
  // Two copies would both signal and reap the same process id.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Tells that the launch succeeded and Stop has not yet run, not that the process is still alive:
  // a child that ended by itself counts as started until it is reaped.
  bool Started() const { return pid_ > 0; }

  // The exit status: 128 + the signal's number when a signal ended it, 137
  // when it had to be killed.
  int Stop() {
    // Later calls skip all of this and return the status saved by the first.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      pid_t got = 0;
      // 200 polls of 50 ms make the 10 seconds of grace. waitpid returns 0 while the child still
      // runs, so the loop ends as soon as it has exited.
      for (int i = 0; i < 200 && got == 0; ++i) {
        got = ::waitpid(pid_, &status, WNOHANG);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The negative id addresses the child's whole process group, so processes it started are
      // killed too. This relies on Launch having made the child a group leader. The second waitpid
      // may block, since SIGKILL cannot be ignored.
      if (got == 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      // Forgotten once reaped, because the system may give the same id to an unrelated process.
      pid_ = -1;
      // A child that handles SIGTERM and returns 0 yields 0, one that SIGTERM itself ends yields
      // 128 + 15 = 143, and SIGKILL yields 128 + 9 = 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
};

// `wexel-sim serve` for one state home.
class Server {
 public:
  Server(const SimHome& home, const std::map<std::string, std::string>& env)
      : kubeconfig_(home.Dir() + "/kubeconfig"),
        child_(testing::SimBinary(), {"wexel-sim", "serve", "--kubeconfig", kubeconfig_}, env,
               home.Dir() + "/serve.out", home.Dir() + "/serve.err") {
    // Waits up to 200 times 25 ms, or 5 seconds, for the output file to begin with "serving on ".
    // If the server exits early the loop still runs its full time and ready_ stays false; if it
    // was never launched the loop is skipped.
    for (int i = 0; i < 200 && child_.Started(); ++i) {
      if (ReadFile(home.Dir() + "/serve.out").rfind("serving on ", 0) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // 0 for a clean stop on SIGTERM.
  int Stop() { return child_.Stop(); }
  // Has to be checked before a client is pointed at Kubeconfig(); the constructor reports a failed
  // start in no other way.
  bool Ready() const { return ready_; }
  const std::string& Kubeconfig() const { return kubeconfig_; }

 private:
  // Must stay declared before child_. Members are initialised in declaration order, and the
  // child's arguments contain this path.
  std::string kubeconfig_;
  Child child_;
  bool ready_ = false;
};

// What a run leaves behind, read into memory so that it can be checked after the run's directory
// and server are gone. When serverReady is false the fields below `release` keep their defaults.
struct SuiteRun {
  Release release;
  Outcome outcome;
  std::vector<std::string> operations;  // collapsed
  std::vector<std::string> tools;       // make/docker/kind invocations
  int serverExit = -1;
  bool serverReady = false;
  std::string junit;
  // With diagnostics: each file the collection wrote, by its path under the
  // spec's directory, and the HTML report.
  std::map<std::string, std::string> diagnostics;
  std::string html;
};

// One whole run of the suite with `release` as kubectl; with `diagnostics`,
// also --diagnostics-dir and --html-report.
SuiteRun RunSuite(const Release& release, const std::string& scenario = "",
                  bool diagnostics = false) {
  // Home directory, server, kubectl cache and reports all belong to this one call, which is what
  // lets callers run several at once on separate threads.
  SuiteRun r;
  r.release = release;
  SimHome home;
  if (!scenario.empty()) home.SetScenario(scenario);
  // The old entry has to go first, since create_symlink throws if the path exists; remove does not
  // mind when there is none.
  std::filesystem::remove(home.BinDir() + "/kubectl");
  std::filesystem::create_symlink(release.path, home.BinDir() + "/kubectl");
  std::string repo = home.Dir() + "/repo";
  // Builds a small repository layout for the run: the suite's working directory is test/e2e, with
  // the real testdata linked beside it.
  std::filesystem::create_directories(repo + "/test/e2e");
  std::filesystem::create_directory_symlink(WEXEL_REPO_TESTDATA, repo + "/test/testdata");
  std::map<std::string, std::string> env = home.Env();
  // Started with the environment as it is here; the variables set below are meant for the suite
  // and its kubectl only.
  Server server(home, env);
  r.serverReady = server.Ready();
  if (!r.serverReady) return r;
  env["KUBECONFIG"] = server.Kubeconfig();
  // A cache and home of its own keep kubectl from reading the user's files and from sharing cached
  // discovery data with the other releases running at the same time.
  env["KUBECACHEDIR"] = home.Dir() + "/kube-cache";
  env["HOME"] = home.Dir();
  std::string junit = home.Dir() + "/junit.xml";
  std::string diag = home.Dir() + "/diag";
  std::string html = home.Dir() + "/report.html";
  std::vector<std::string> args = {"--no-color", "--junit-report=" + junit};
  if (diagnostics) {
    args.push_back("--diagnostics-dir=" + diag);
    args.push_back("--html-report=" + html);
  }
  r.outcome = testing::RunProcess(WEXEL_E2E_BINARY, "e2e", args, env,
                                  {"GO111MODULE", "KIND_CLUSTER", "RUN_ON_OPENSHIFT_CI"},
                                  repo + "/test/e2e", 420);
  // Stopped before the request log is read below, so nothing can be added to it any more.
  r.serverExit = server.Stop();
  r.junit = ReadFile(junit);
  // Without diagnostics the directory need not exist. The error code then ends the loop before it
  // starts, where the throwing form would abort the run.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(diag, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Paths below the one spec directory: "index.txt", "test-ns-wexel/events.txt", ...
    std::string rel = std::filesystem::relative(it->path(), diag).string();
    // Drops everything up to the first slash: "some-spec/test-ns-wexel/events.txt" is stored as
    // "test-ns-wexel/events.txt". A file directly in the directory has no slash; npos + 1 wraps to
    // 0 and the name is kept whole.
    r.diagnostics[rel.substr(rel.find('/') + 1)] = ReadFile(it->path().string());
  }
  if (diagnostics) r.html = ReadFile(html);
  std::vector<std::string> ops;
  for (const std::string& line : Lines(ReadFile(home.StateHome() + "/requests.jsonl"))) {
    std::string op = json::parse(line)["op"].get<std::string>();
    // Exec is a GET over WebSocket and a POST over SPDY: one operation either way.
    size_t sp = op.find(' ');
    // Replaces the verb in front of the space: "GET /x/exec" and "POST /x/exec" both become "EXEC
    // /x/exec". This comes before Collapse so that releases using different transports can be
    // compared with one golden list.
    if (op.size() > 5 && op.compare(op.size() - 5, 5, "/exec") == 0) op = "EXEC" + op.substr(sp);
    ops.push_back(op);
  }
  r.operations = Collapse(ops);
  // Each line is one tool call, flattened to a single text: tool "kind" with arguments "get" and
  // "clusters" becomes "kind get clusters".
  for (const std::string& line : Lines(ReadFile(home.StateHome() + "/journal.jsonl"))) {
    json e = json::parse(line);
    std::string text = e["tool"].get<std::string>();
    for (const json& a : e["args"]) text += " " + a.get<std::string>();
    r.tools.push_back(text);
  }
  return r;
}

// Keeps the last n bytes, where a failing run usually says what went wrong; a shorter text is
// returned whole.
std::string Tail(const std::string& s, size_t n = 3000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Comparing one text of many lines lets gtest print a line-by-line difference instead of two long
// vectors.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> Golden(const char* file) {
  return Lines(ReadFile(std::string(WEXEL_SIM_TESTDATA) + "/" + file));
}

class RealKubectl : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below may call
  // releases_.front() without checking for an empty list.
  void SetUp() override {
    releases_ = test_support::FindKubectlReleases();
    if (releases_.empty()) GTEST_SKIP() << test_support::kNoKubectlRelease;
  }
  std::vector<Release> releases_;
};

TEST_F(RealKubectl, EveryReleasePassesTheWholeSuite) {
  std::string names;
  for (const Release& r : releases_) names += " " + r.Name();
  std::cout << "kubectl releases:" << names << std::endl;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. No lock is needed as long as nothing reads it before the joins.
  std::vector<SuiteRun> runs(releases_.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < releases_.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { runs[i] = RunSuite(releases_[i]); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> golden = Golden("passing_run_api.txt");
  for (const SuiteRun& r : runs) {
    SCOPED_TRACE("kubectl " + r.release.Name());
    std::cout << "kubectl " << r.release.Name() << ": "
              << (r.outcome.code == 0 ? "passed" : "FAILED") << " in "
              << static_cast<int>(r.outcome.seconds) << " s" << std::endl;
    // Without a server there is no outcome to judge, so this ends the whole test, including the
    // releases not yet checked.
    ASSERT_TRUE(r.serverReady);
    EXPECT_EQ(r.outcome.code, 0) << Tail(r.outcome.out) << Tail(r.outcome.stderrText);
    // Adds to the exit status that exactly three tests were reported and that none was disabled,
    // broken or failed.
    EXPECT_NE(r.junit.find("tests=\"3\" disabled=\"0\" errors=\"0\" failures=\"0\""),
              std::string::npos);
    // Demands the same operations in the same order from every release, so a change in what the
    // suite asks of the cluster also needs a new golden file.
    EXPECT_EQ(Joined(r.operations), Joined(golden));
    EXPECT_EQ(r.serverExit, 0) << "the server stops cleanly on SIGTERM";
  }
}

// The collection at the failure ran every command through the real client
// without an error, and what describe, events and logs wrote holds what a
// real cluster would show.
void CheckDiagnostics(const SuiteRun& r) {
  // A file that was not written reads as empty, so the checks below fail with its name instead of
  // dereferencing end().
  auto file = [&](const std::string& name) {
    auto it = r.diagnostics.find(name);
    return it == r.diagnostics.end() ? std::string() : it->second;
  };
  std::string index = file("index.txt");
  std::vector<std::string> lines = Lines(index);
  // An ASSERT here leaves only this function; the calling test goes on with its next case.
  ASSERT_GT(lines.size(), 10u) << index;
  // Starts at 1 because the first line holds the column titles.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cols;
    std::istringstream in(lines[i]);
    // Splits at tabs. getline yields no field after a trailing tab, so a row with an empty last
    // column has three fields and fails the count below.
    for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
    // Must hold before cols[0] and cols[1] are read: the file's name and the status of the command
    // that wrote it.
    ASSERT_EQ(cols.size(), 4u) << lines[i];
    EXPECT_EQ(cols[1], "exit status 0") << lines[i] << "\n" << file(cols[0]);
    EXPECT_TRUE(r.diagnostics.count(cols[0])) << cols[0];
  }
  struct Want {
    std::string file;
    std::vector<std::string> texts;
  };
  // Fragments instead of whole files, since ages and generated suffixes differ from run to run;
  // "postgres-" stops just where the generated part of the name begins.
  const std::vector<Want> wants = {
      {"test-ns-wexel/events.txt",
       {"LAST SEEN", "ScalingReplicaSet", "deployment/wexel-credit-scoring", "Started container"}},
      {"wexel-operator-system/events.txt", {"deployment/wexel-operator-controller-manager"}},
      {"test-ns-wexel/describe-featurestores.txt", {"Name:         credit-scoring", "Status:"}},
      {"test-ns-wexel/describe-deployments.txt",
       {"Name:                   postgres", "NewReplicaSet:   postgres-", "Scaled up replica set"}},
      {"test-ns-wexel/describe-pods.txt", {"Successfully assigned test-ns-wexel/postgres-"}},
      {"test-ns-wexel/secrets.txt", {"POSTGRES_PASSWORD:  14 bytes"}},
      {"test-ns-wexel/objects.yaml", {"kind: Deployment", "kind: Pod", "kind: CronJob"}},
  };
  for (const Want& w : wants) {
    std::string text = file(w.file);
    for (const std::string& t : w.texts) {
      EXPECT_NE(text.find(t), std::string::npos) << w.file << " lacks " << t << "\n"
                                                 << text.substr(0, 2000);
    }
  }
  // Every container's log holds more than the collector's header line.
  size_t logs = 0;
  for (const auto& [name, text] : r.diagnostics) {
    if (name.find("/logs/") == std::string::npos) continue;
    ++logs;
    // With a log of just "header\n" the newline is at 6 and the size is 7, and 7 > 7 fails. One
    // more byte is enough to pass.
    EXPECT_GT(text.size(), text.find('\n') + 1) << name << " is empty";
  }
  // Keeps the loop above from passing merely because no log was collected.
  EXPECT_GE(logs, 3u);
  // A missing file would pass this check too, but the list above has already required secrets.txt
  // to hold the password's size.
  EXPECT_EQ(file("test-ns-wexel/secrets.txt").find("wexel-e2e-only"), std::string::npos)
      << "a Secret's value was written";
  EXPECT_NE(r.html.find("<details class=\"spec failed\""), std::string::npos)
      << r.html.substr(0, 500);
  EXPECT_NE(r.html.find("/index.txt\""), std::string::npos) << "the page links the diagnostics";
}

// Faults of the simulated cluster seen through the real client, with the newest release.
TEST_F(RealKubectl, FaultsFailTheSuiteInTheClientsOwnWords) {
  // `scenario` is the YAML that bends this run's cluster, and each text in `wants` must appear in
  // the suite's standard output.
  struct Case {
    const char* name;
    const char* scenario;
    std::vector<std::string> wants;
    bool diagnostics = false;
  };
  const std::vector<Case> cases = {
      {"left-over namespace",
       "existingNamespaces: [test-ns-wexel]\n",
       {"Error from server (AlreadyExists): namespaces \"test-ns-wexel\" already exists"}},
      {"false condition",
       "featureStores:\n  - {namespace: test-ns-wexel, name: simple-wexel-setup, falseCondition: "
       "Registry}\n",
       {"condition 'Registry' is not in "}},
      {"missing table", "missingTables: [permissions]\n", {"permissions"}},
      {"missing table, with diagnostics and the HTML report",
       "missingTables: [permissions]\n",
       {"permissions", "  Diagnostics: "},
       true},
  };
  // Relies on FindKubectlReleases putting the newest release first.
  Release newest = releases_.front();
  std::vector<SuiteRun> runs(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The cases can overlap although they use the same namespace names, because each RunSuite
    // talks to its own server.
    threads.emplace_back(
        [&, i] { runs[i] = RunSuite(newest, cases[i].scenario, cases[i].diagnostics); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const SuiteRun& r = runs[i];
    ASSERT_TRUE(r.serverReady);
    // Here the suite is supposed to fail. The texts checked next make sure that it failed for the
    // fault that was set, and the server must still stop cleanly afterwards.
    EXPECT_NE(r.outcome.code, 0);
    for (const std::string& want : cases[i].wants) {
      EXPECT_NE(r.outcome.out.find(want), std::string::npos) << Tail(r.outcome.out);
    }
    EXPECT_EQ(r.serverExit, 0);
    if (cases[i].diagnostics) CheckDiagnostics(r);
  }
}

// Beside the suite a user may watch the cluster from another terminal: the
// server must go on serving everyone else, and refuse a client without its token.
TEST_F(RealKubectl, WatchBesideOtherClientsAndAWrongTokenIsRefused) {
  const Release& newest = releases_.front();
  SimHome home;
  std::map<std::string, std::string> env = home.Env();
  env["HOME"] = home.Dir();
  env["KUBECACHEDIR"] = home.Dir() + "/kube-cache";
  Server server(home, env);
  ASSERT_TRUE(server.Ready());
  env["KUBECONFIG"] = server.Kubeconfig();
  // Takes env by reference and is called from several threads below, so env must not be changed
  // after this point.
  auto kubectl = [&](std::vector<std::string> args) {
    return testing::RunProcess(newest.path, "kubectl", args, env, {"WEXEL_SIM_SCENARIO"},
                               home.Dir(), 60);
  };

  // The flag takes the place of the credential in the kubeconfig, so everything about this request
  // is valid except the token.
  Outcome refused = kubectl({"--token=not-the-token", "get", "namespaces"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.stderrText.find("error: You must be logged in to the server"),
            std::string::npos)
      << refused.stderrText;

  std::string watched = home.Dir() + "/watch.out";
  // Run as a Child because a watch does not end by itself. It starts before the namespaces are
  // created and is declared after the server, so on an early return it is stopped first.
  Child watch(newest.path, {"kubectl", "get", "namespaces", "--watch", "-o", "name"}, env, watched,
              home.Dir() + "/watch.err");
  ASSERT_TRUE(watch.Started());
  std::vector<std::thread> clients;
  // Sized before the threads start, since each of them writes to its own element by reference.
  std::vector<Outcome> created(4);
  for (size_t i = 0; i < created.size(); ++i) {
    clients.emplace_back([&, i] {
      created[i] = kubectl({"create", "namespace", "beside-" + std::to_string(i)});
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < created.size(); ++i) {
    EXPECT_EQ(created[i].code, 0) << created[i].stderrText;
  }
  auto sawAll = [&] {
    std::string seen = ReadFile(watched);
    for (size_t i = 0; i < created.size(); ++i) {
      // The newline makes sure that the full line has arrived, so a name that is only partly
      // written does not count.
      if (seen.find("namespace/beside-" + std::to_string(i) + "\n") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  // Events reach the watch's file some time after the creates return, so this polls for up to 600
  // times 50 ms, or 30 seconds, and ends as soon as all four names are there.
  for (int i = 0; i < 600 && !sawAll(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sawAll()) << ReadFile(watched) << ReadFile(home.Dir() + "/watch.err");
  Outcome listed = kubectl({"get", "namespaces", "-o", "name"});
  EXPECT_NE(listed.out.find("namespace/beside-3\n"), std::string::npos) << listed.stderrText;
  watch.Stop();
  EXPECT_EQ(server.Stop(), 0) << "the server stops cleanly with a watch still open";
}

// What a user types at the simulated cluster with their own kubectl, every
// release: the create commands (protobuf bodies from 1.32 on), `get all`, the
// node, what each namespace holds, health, JSON patch, server-side apply,
// generated names, Secrets read back, wide columns.
TEST_F(RealKubectl, CommandsAUserTypesWorkWithEveryRelease) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wants;  // in standard output
  };
  // The order matters: the namespace comes first, and later rows read or patch what earlier ones
  // made. "dg==" is the base64 form of the secret's value "v", and the replica count is read back
  // after the patch sets it to 2. Names with a generated ending, such as "pod/web-", are given by
  // their prefix. The two YAML files are relative paths, found because each command runs in the
  // home directory.
  const std::vector<Case> cases = {
      {{"create", "namespace", "demo"}, {"namespace/demo created"}},
      {{"create", "configmap", "cfg", "--from-literal=a=1", "-n", "demo"},
       {"configmap/cfg created"}},
      {{"create", "secret", "generic", "sec", "--from-literal=k=v", "-n", "demo"},
       {"secret/sec created"}},
      {{"create", "serviceaccount", "robot", "-n", "demo"}, {"serviceaccount/robot created"}},
      {{"create", "service", "clusterip", "web", "--tcp=80:8080", "-n", "demo"},
       {"service/web created"}},
      {{"create", "deployment", "web", "--image=nginx:1.27", "-n", "demo"},
       {"deployment.apps/web created"}},
      {{"create", "job", "once", "--image=busybox", "-n", "demo", "--", "true"},
       {"job.batch/once created"}},
      {{"create", "cronjob", "tick", "--image=busybox", "--schedule=*/5 * * * *", "-n", "demo",
        "--", "true"},
       {"cronjob.batch/tick created"}},
      {{"get", "secret", "sec", "-n", "demo", "-o", "jsonpath={.data.k}"}, {"dg=="}},
      {{"get", "all", "-n", "demo"},
       {"pod/web-", "service/web", "deployment.apps/web", "replicaset.apps/web-", "job.batch/once",
        "cronjob.batch/tick"}},
      {{"get", "all", "-A"}, {"service/kubernetes"}},
      {{"get", "nodes"}, {"kind-control-plane   Ready    control-plane"}},
      {{"get", "--raw", "/readyz"}, {"ok"}},
      {{"get", "serviceaccounts,configmaps", "-n", "demo", "-o", "name"},
       {"serviceaccount/default", "configmap/kube-root-ca.crt"}},
      {{"patch", "deployment", "web", "-n", "demo", "--type=json", "-p",
        R"([{"op":"replace","path":"/spec/replicas","value":2}])"},
       {"deployment.apps/web patched"}},
      {{"get", "deployment", "web", "-n", "demo", "-o", "jsonpath={.spec.replicas}"}, {"2"}},
      {{"apply", "--server-side", "-f", "applied.yaml"}, {"configmap/applied serverside-applied"}},
      {{"create", "-f", "generated.yaml"}, {"configmap/gen-"}},
      {{"get", "pods", "-n", "demo", "-o", "wide"}, {"NOMINATED NODE", "kind-control-plane"}},
  };
  // One list for each release. A thread appends only to its own list, and the outer vector is
  // never resized.
  std::vector<std::vector<Outcome>> outcomes(releases_.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < releases_.size(); ++i) {
    threads.emplace_back([&, i] {
      SimHome home;
      std::map<std::string, std::string> env = home.Env();
      env["HOME"] = home.Dir();
      env["KUBECACHEDIR"] = home.Dir() + "/kube-cache";
      // Both streams are temporaries, closed at the end of their statements, so the files are
      // complete before any kubectl reads them.
      std::ofstream(home.Dir() + "/applied.yaml")
          << "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: applied, namespace: demo}\n"
             "data: {k: v}\n";
      std::ofstream(home.Dir() + "/generated.yaml")
          << "apiVersion: v1\nkind: ConfigMap\nmetadata: {generateName: gen-, namespace: demo}\n";
      Server server(home, env);
      // Leaves this release's list empty; the size check after the joins turns that into a
      // failure.
      if (!server.Ready()) return;
      env["KUBECONFIG"] = server.Kubeconfig();
      // Within one release the commands run one after another, and all of them run even if one
      // fails, so the list always reaches its full length.
      for (const Case& c : cases) {
        outcomes[i].push_back(testing::RunProcess(releases_[i].path, "kubectl", c.args, env,
                                                  {"WEXEL_SIM_SCENARIO"}, home.Dir(), 60));
      }
      server.Stop();
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < releases_.size(); ++i) {
    SCOPED_TRACE("kubectl " + releases_[i].Name());
    // Also protects the indexing below, which assumes one outcome for each case.
    ASSERT_EQ(outcomes[i].size(), cases.size()) << "the server did not start";
    for (size_t k = 0; k < cases.size(); ++k) {
      const Outcome& o = outcomes[i][k];
      std::string cmd;
      for (const std::string& a : cases[k].args) cmd += " " + a;
      EXPECT_EQ(o.code, 0) << cmd << "\n" << o.stderrText;
      for (const std::string& want : cases[k].wants) {
        EXPECT_NE(o.out.find(want), std::string::npos) << cmd << " lacks " << want << "\n" << o.out;
      }
    }
  }
}

}  // namespace
}  // namespace sim
