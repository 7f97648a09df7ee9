// The kubectl imitation's words for what the simulated containers answer and
// refuse (exec, logs) and for manifests the cluster refuses (apply): letter for
// letter, since the suite's diagnostics and its users read them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/frontend.h"
#include "sim/model/pods.h"
#include "sim/model/testing/small_cluster.h"

namespace sim {
namespace {

using nlohmann::json;

using testing::kRunning;
using testing::kStarting;

// The small cluster (sim/model/testing), with the clock where a case asks.
class Imitation {
 public:
  // The cluster is kept between calls on the same Imitation, so a second Run sees whatever the
  // first one changed. The time comes from the caller, so no real waiting is involved.
  Reply Run(const std::vector<std::string>& args, int64_t nowMs) {
    return Kubectl(c_, Context{nowMs, nowMs, {}}, args);
  }

  // `text` with "{local}", "{postgres}" and "{once}" replaced by those pods' names.
  std::string Named(std::string text) const {
    // Lets the tables be written before any pod name is known. A text without marks comes back
    // unchanged.
    for (const auto& [mark, type, name] : {std::tuple{"{local}", "deployment", "wexel-local"},
                                           std::tuple{"{postgres}", "deployment", "postgres"},
                                           std::tuple{"{once}", "job", "once"}}) {
      // Find's result is dereferenced unchecked and for every text, marked or not, so the small
      // cluster must hold these three objects in namespace "a".
      std::string pod = PodName(*c_.Find(*FindByName(type), "a", name));
      // Searches again from the start after each replacement, so a mark may occur several times.
      // It ends because a pod's name does not contain the mark.
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::string(mark).size(), pod);
    }
    return text;
  }

 private:
  Cluster c_ = testing::SmallCluster();
};

// One row of a table: the arguments, the moment they run at, and the complete expected answer.
// `pending` stands last with a default so that most rows can leave it out.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int64_t at;
  int code;
  std::string out;
  std::string err;
  bool pending = false;
};

// Each case gets a new Imitation, so nothing one case applies or queries can reach the next, and
// rows can be reordered freely.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imitation sim;
    std::vector<std::string> args;
    // Arguments are expanded as well as expected texts, with the same cluster, so a pod addressed
    // by name in a command is the one the answer must mention.
    for (const std::string& a : c.args) args.push_back(sim.Named(a));
    Reply r = sim.Run(args, c.at);
    // These are EXPECTs, so a wrong case reports all of its differing fields and the remaining
    // cases still run.
    EXPECT_EQ(r.pending, c.pending);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, sim.Named(c.out));
    EXPECT_EQ(r.err, sim.Named(c.err));
  }
}

// Expected when neither -c nor --all-containers is given and the pod has several containers.
// Regular containers come first and the init container last, the reverse of the order in which
// --all-containers prints the logs.
const std::string kDefaulted =
    "Defaulted container \"online\" out of: online, offline, ui, registry, wexel-init (init)\n";
// What the job has logged by kStarting. The finished job's log begins with the same text, which
// the end of the logs test relies on.
const std::string kJobApplying =
    "No project found in the repository. Using project name demo defined in "
    "feature_store.yaml\nApplying changes for project demo\n";

// Several rows fix which refusal wins. A bad container name is reported even while the pod starts,
// a job's pod is refused as completed before its container name is looked at, and a missing
// command is reported although the Deployment does not exist either. The postgres rows expect no
// default note because that pod has a single container. A failing command keeps its own error
// text, followed by kubectl's line with the exit code.
TEST(KubectlImitation, WordsWhatExecAnswersAndRefuses) {
  Check({
      {"one container, still starting",
       {"exec", "-n", "a", "deploy/postgres", "--", "psql", "-c", "\\dt"},
       kStarting,
       1,
       "",
       "error: unable to upgrade connection: container not found (\"postgres\")\n"},
      {"one container, running, no note about the default",
       {"exec", "-n", "a", "deploy/postgres", "--", "psql", "-c", "\\dt"},
       kRunning,
       0,
       "",
       "Did not find any relations.\n"},
      {"the pod by its name, a command that fails",
       {"exec", "-n", "a", "{postgres}", "--", "psql", "-l"},
       kRunning,
       1,
       "",
       "psql: error: the simulated server answers only -c \\dt\ncommand terminated with exit "
       "code 1\n"},
      {"several containers: the default one is named first",
       {"exec", "-n", "a", "deploy/wexel-local", "--", "cat", "/nope"},
       kRunning,
       1,
       "",
       kDefaulted + "cat: /nope: No such file or directory\ncommand terminated with exit code 1\n"},
      {"a program the container lacks",
       {"exec", "-n", "a", "pod/{local}", "-c", "ui", "--", "ls"},
       kRunning,
       1,
       "",
       "error: Internal error occurred: error executing command in container: failed to exec in "
       "container: failed to start exec: OCI runtime exec failed: exec failed: unable to start "
       "container process: exec: \"ls\": executable file not found in $PATH: unknown\n"},
      {"a container the pod lacks",
       {"exec", "-n", "a", "deploy/wexel-local", "-c", "nope", "--", "ls"},
       kRunning,
       1,
       "",
       "Error from server (BadRequest): container nope is not valid for pod {local}\n"},
      {"a container the pod lacks, while it starts",
       {"exec", "-n", "a", "deploy/wexel-local", "-c", "nope", "--", "ls"},
       kStarting,
       1,
       "",
       "Error from server (BadRequest): container nope is not valid for pod {local}\n"},
      {"the init container of a starting pod",
       {"exec", "-n", "a", "deploy/wexel-local", "-c", "wexel-init", "--", "ls"},
       kStarting,
       1,
       "",
       "error: unable to upgrade connection: container not found (\"wexel-init\")\n"},
      {"a job's pod, running",
       {"exec", "-n", "a", "job/once", "--", "ls"},
       kStarting,
       1,
       "",
       "error: cannot exec into a container in a completed pod; current phase is Succeeded\n"},
      {"a job's pod, done",
       {"exec", "-n", "a", "{once}", "-c", "nope", "--", "ls"},
       kRunning,
       1,
       "",
       "error: cannot exec into a container in a completed pod; current phase is Succeeded\n"},
      {"no such Deployment",
       {"exec", "-n", "a", "deploy/gone", "--", "ls"},
       kRunning,
       1,
       "",
       "Error from server (NotFound): deployments.apps \"gone\" not found\n"},
      {"no command",
       {"exec", "-n", "a", "deploy/gone"},
       kRunning,
       1,
       "",
       "error: you must specify at least one command for the container\n"},
  });
}

// The same job at the same moment gives its text without -f and only `pending` with it. The
// 40-byte row expects exactly the first 40 bytes, even if that cuts a word. As with exec, an
// unknown container name outranks a pod that is still starting. The missing Deployment is worded
// differently from exec's, because Logs builds its own message from the target's `missing` text.
TEST(KubectlImitation, WordsWhatLogsHoldAndRefuse) {
  Check({
      {"a running job has got as far as applying",
       {"logs", "-n", "a", "job/once"},
       kStarting,
       0,
       kJobApplying,
       ""},
      {"a running job, followed: ask again",
       {"logs", "-n", "a", "job/once", "-f"},
       kStarting,
       0,
       "",
       "",
       true},
      {"a job's pod by name, cut to 40 bytes",
       {"logs", "-n", "a", "{once}", "--limit-bytes=40"},
       kStarting,
       0,
       kJobApplying.substr(0, 40),
       ""},
      {"one container: no note about the default",
       {"logs", "-n", "a", "deploy/postgres"},
       kRunning,
       0,
       "postgres is ready to accept connections\n",
       ""},
      {"several containers: the default one, named",
       {"logs", "-n", "a", "deploy/wexel-local"},
       kRunning,
       0,
       "[online] Starting the online server\n",
       kDefaulted},
      {"every container, init containers first",
       {"logs", "-n", "a", "deploy/wexel-local", "--all-containers"},
       kRunning,
       0,
       "Creating a new Wexel repository in /wexel-data/demo.\nWexel repo creation complete\n"
       "[online] Starting the online server\n[offline] Starting the offline server\n"
       "[ui] Starting the ui server\n[registry] Starting the registry server\n",
       ""},
      {"a starting pod",
       {"logs", "-n", "a", "deploy/wexel-local", "-c", "wexel-init"},
       kStarting,
       1,
       "",
       "Error from server (BadRequest): container \"wexel-init\" in pod \"{local}\" is waiting to "
       "start: PodInitializing\n"},
      {"a container the pod lacks, while it starts",
       {"logs", "-n", "a", "deploy/wexel-local", "-c", "nope"},
       kStarting,
       1,
       "",
       "error: container nope is not valid for pod {local}\n"},
      {"no previous instance",
       {"logs", "-n", "a", "deploy/postgres", "-p"},
       kRunning,
       1,
       "",
       "Error from server (BadRequest): previous terminated container \"postgres\" in pod "
       "\"{postgres}\" not found\n"},
      {"no such Deployment",
       {"logs", "-n", "a", "deploy/gone"},
       kRunning,
       1,
       "",
       "error: error from server (NotFound): deployments.apps \"gone\" not found in namespace "
       "\"a\"\n"},
  });
  // The finished job's log is checked by its beginning and one later line instead of in full, so
  // it stands outside the table.
  Imitation sim;
  Reply done = sim.Run({"logs", "-n", "a", "job/once"}, kRunning);
  EXPECT_TRUE(done.out.starts_with(kJobApplying)) << done.out;
  // The \x1b sequences are terminal codes for bold, green and reset. They are expected raw, since
  // the log is passed on with its colours.
  EXPECT_NE(done.out.find("Deploying infrastructure for \x1b[1m\x1b[32mcredit_history\x1b[0m\n"),
            std::string::npos)
      << done.out;
}

TEST(KubectlImitation, WordsManifestsTheClusterRefuses) {
  namespace fs = std::filesystem;
  // The directory has a fixed name and may be left from an earlier run. create_directories accepts
  // that, and each file is truncated when it is written again.
  fs::path dir = fs::path(::testing::TempDir()) / "kubectl_apply_refusals";
  fs::create_directories(dir);
  // The stream is a temporary that is closed at the end of its statement, so the text is on disk
  // before the path is returned. The expected messages quote that path, which is why the rows
  // below are put together at run time.
  auto file = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // A kind the cluster does serve, so the manifests built on it are refused for their metadata
  // alone.
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\n";
  // Valid YAML, but a scalar, so the refusal comes from the document's shape and both name and
  // namespace are printed empty.
  std::string scalar = file("scalar.yaml", "just text\n");
  // Well formed and named, but of an unserved kind. Both apply and delete read it and must give
  // the same message.
  std::string unknown = file("unknown.yaml",
                             "apiVersion: x.dev/v9\nkind: Gadget\n"
                             "metadata: {name: g}\n");
  // The labels keep metadata present as a mapping, so only the name is missing.
  std::string nameless = file("nameless.yaml", (cm + "metadata: {labels: {a: b}}\n").c_str());
  // Applied with -n a while the manifest says b. The two must conflict; neither may quietly win.
  std::string elsewhere =
      file("elsewhere.yaml", (cm + "metadata: {name: c, namespace: b}\n").c_str());
  // Used without -n, so there is no mismatch to report and the refusal comes from the lookup of
  // the namespace itself.
  std::string nowhere =
      file("nowhere.yaml", (cm + "metadata: {name: c, namespace: gone}\n").c_str());
  Check({
      {"not an object",
       {"apply", "-f", scalar},
       kRunning,
       1,
       "",
       "error: resource mapping not found for name: \"\" namespace: \"\" from \"" + scalar +
           "\": error validating data: the document is not an object\nensure CRDs are installed "
           "first\n"},
      {"a kind nobody serves",
       {"apply", "-n", "a", "-f", unknown},
       kRunning,
       1,
       "",
       "error: resource mapping not found for name: \"g\" namespace: \"a\" from \"" + unknown +
           "\": no matches for kind \"Gadget\" in version \"x.dev/v9\"\nensure CRDs are "
           "installed first\n"},
      {"no name",
       {"apply", "-f", nameless},
       kRunning,
       1,
       "",
       "error: error validating \"" + nameless +
           "\": error validating data: ValidationError(metadata): name is required; if you "
           "choose to ignore these errors, turn validation off with --validate=false\n"},
      {"another namespace than asked for",
       {"apply", "-n", "a", "-f", elsewhere},
       kRunning,
       1,
       "",
       "error: the namespace from the provided object \"b\" does not match the namespace \"a\". "
       "You must pass '--namespace=b' to perform this operation.\n"},
      {"a namespace that does not exist",
       {"create", "-f", nowhere},
       kRunning,
       1,
       "",
       "Error from server (NotFound): error when creating \"" + nowhere +
           "\": namespaces \"gone\" not found\n"},
      {"deleting a kind nobody serves",
       {"delete", "-n", "a", "-f", unknown},
       kRunning,
       1,
       "",
       "error: resource mapping not found for name: \"g\" namespace: \"a\" from \"" + unknown +
           "\": no matches for kind \"Gadget\" in version \"x.dev/v9\"\nensure CRDs are "
           "installed first\n"},
  });
}

}  // namespace
}  // namespace sim
