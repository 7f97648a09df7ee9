// make, docker and kind as the operator repository and the suite use them.
#include <fmt/format.h>

#include <functional>
#include <map>

#include "pkg/text/text.h"
#include "sim/frontend.h"

namespace sim {

namespace {

// The ID comes from the normalized name alone, so two spellings that normalize alike share one and
// a rebuild keeps it. Four zero-padded 16-digit hex fields fill the 64 digits of a sha256 digest.
// std::hash may differ between standard libraries, so don't expect a fixed value.
std::string ImageId(std::string_view image) {
  size_t h = std::hash<std::string>{}(NormalizeImage(image));
  return fmt::format("sha256:{:016x}{:016x}{:016x}{:016x}", h, h ^ 0x5bd1e995, ~h, h * 31);
}

std::string ApplyLine(const ApplyResult& r) {
  if (r.refusal != ApplyRefusal::kNone) return fmt::format("error: {}\n", ApplyRefusalCause(r));
  const char* what = r.outcome == ApplyOutcome::kCreated      ? "created"
                     : r.outcome == ApplyOutcome::kConfigured ? "configured"
                                                              : "unchanged";
  return fmt::format("{}/{} {}\n", r.type->GroupKind(), r.name, what);
}

// Registers the image first, then returns the log: the command echo shows the name as typed, the
// "naming to" line the normalized one.
std::string DockerBuild(Cluster& cluster, const std::string& image) {
  cluster.BuildImage(image);
  return fmt::format(
      "docker build -t {0} .\n#0 building with \"default\" instance using docker driver\n"
      "#9 exporting to image\n#9 naming to {1} done\n#9 DONE 0.1s\n",
      image, NormalizeImage(image));
}

}  // namespace

// Works in two passes: the arguments are first sorted into variables and targets, then the targets
// run in the order given. An assignment therefore counts wherever it stands, so "docker-build
// IMG=a:1" and "IMG=a:1 docker-build" build the same image, and a refused option ends the call
// before the cluster changes.
Reply Make(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args) {
  std::map<std::string, std::string> vars = {{"IMG", "controller:latest"},
                                             {"FS_IMG", "wexeldev/feature-server:latest"}};
  std::vector<std::string> targets;
  for (const std::string& a : args) {
    size_t eq = a.find('=');
    // Splits at the first '=', so "IMG=a:1" sets IMG to "a:1" and a value may hold further '='
    // signs. With eq at 0 there is no name, and the word goes on to the later branches.
    if (eq != std::string::npos && eq > 0) {
      vars[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (!a.empty() && a[0] == '-') {
      return Reply::Fail(fmt::format("make: the simulated make takes no option {}\n", a), 2);
    } else {
      targets.push_back(a);
    }
  }
  if (targets.empty()) return Reply::Fail("make: *** No rule to make target 'all'.  Stop.\n", 2);
  Reply r;
  for (const std::string& t : targets) {
    if (t == "docker-build") {
      r.out += DockerBuild(cluster, vars["IMG"]);
    } else if (t == "wexel-ci-dev-docker-img") {
      r.out += DockerBuild(cluster, "wexeldev/feature-server:dev");
    } else if (t == "install") {
      r.out += "bin/kustomize build config/crd | kubectl apply -f -\n";
      r.out += ApplyLine(cluster.InstallCrds(ctx.nowMs));
    } else if (t == "deploy") {
      r.out += fmt::format(
          "cd config/manager && ../../bin/kustomize edit set image controller={}\n"
          "bin/kustomize build config/default | kubectl apply -f -\n",
          vars["IMG"]);
      for (const ApplyResult& a : cluster.DeployOperator(vars["IMG"], vars["FS_IMG"], ctx.nowMs)) {
        r.out += ApplyLine(a);
      }
    } else if (t == "undeploy") {
      r.out +=
          "bin/kustomize build config/default | kubectl delete --ignore-not-found=false -f -\n";
      if (cluster.Delete(*FindByName("namespace"), "", kManagerNamespace)) {
        r.out += fmt::format("namespace \"{}\" deleted\n", kManagerNamespace);
      }
    } else if (t == "uninstall") {
      r.out += "bin/kustomize build config/crd | kubectl delete --ignore-not-found=false -f -\n";
      if (cluster.Delete(*FindByName("crd"), "", FeatureStoreCrdName())) {
        r.out += fmt::format("customresourcedefinition.apiextensions.k8s.io \"{}\" deleted\n",
                             FeatureStoreCrdName());
      }
    } else {
      // Targets before this one have already run, so "install nope" keeps the install output in
      // r.out and still ends with status 2, as GNU make does on an error. The early return skips
      // the Reconcile below.
      r.err = fmt::format("make: *** No rule to make target '{}'.  Stop.\n", t);
      r.code = 2;
      return r;
    }
  }
  // Runs once after the last target, so "install deploy" is reconciled with both in place.
  cluster.Reconcile(ctx.nowMs);
  return r;
}

Reply Docker(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args) {
  (void)ctx;
  std::vector<std::string> a = args;
  // Dropping the leading word lets "docker image tag a b" and "docker tag a b" share the branches
  // below. `args` stays whole for the final error text.
  if (!a.empty() && a[0] == "image") a.erase(a.begin());
  if (a.size() == 3 && a[0] == "tag") {
    if (!cluster.TagImage(a[1], a[2])) {
      return Reply::Fail(
          fmt::format("Error response from daemon: No such image: {}\n", NormalizeImage(a[1])));
    }
    return Reply::Ok("");
  }
  if (a.size() == 2 && a[0] == "inspect") {
    if (!cluster.HasImage(a[1]))
      return Reply::Fail(fmt::format("Error: No such image: {}\n", a[1]));
    // Doubled braces are fmt's escape for literal ones; the plain {} take the ID and the
    // normalized name.
    return Reply::Ok(
        fmt::format("[\n    {{\n        \"Id\": \"{}\",\n        \"RepoTags\": "
                    "[\n            \"{}\"\n        ]\n    }}\n]\n",
                    ImageId(a[1]), NormalizeImage(a[1])));
  }
  if (!args.empty() && args[0] == "tag" && a.size() != 3) {
    return Reply::Fail("\"docker tag\" requires exactly 2 arguments.\n");
  }
  return Reply::Fail(fmt::format("docker: '{}' is not a docker command.\nSee 'docker --help'\n",
                                 text::Join(args, " ")));
}

Reply Kind(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args) {
  // The name is settled by precedence: a --name flag, else KIND_CLUSTER_NAME, else "kind". A
  // repeated flag overrides the earlier one.
  auto env = ctx.env.find("KIND_CLUSTER_NAME");
  std::string name = env != ctx.env.end() ? env->second : "kind";
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" || args[i] == "-n") {
      if (i + 1 >= args.size()) return Reply::Fail("ERROR: flag needs an argument: --name\n");
      name = args[++i];
    } else if (args[i].rfind("--name=", 0) == 0) {
      // 7 is the length of "--name=", so "--name=dev" yields "dev".
      name = args[i].substr(7);
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Reply::Fail(fmt::format("ERROR: unknown flag: {}\n", args[i]));
    } else {
      pos.push_back(args[i]);
    }
  }
  // Lists the one simulated cluster whatever --name says.
  if (pos.size() >= 2 && pos[0] == "get" && pos[1] == "clusters") {
    return Reply::Ok(cluster.ClusterName() + "\n");
  }
  if (pos.size() >= 2 && pos[0] == "get" && pos[1] == "nodes") {
    if (name != cluster.ClusterName()) {
      return Reply::Fail(fmt::format("No kind nodes found for cluster {}.\n", text::Quote(name)));
    }
    return Reply::Ok(name + "-control-plane\n");
  }
  if (pos.size() >= 3 && pos[0] == "load" && pos[1] == "docker-image") {
    if (name != cluster.ClusterName()) {
      return Reply::Fail(fmt::format("ERROR: no nodes found for cluster {}\n", text::Quote(name)));
    }
    Reply r;
    // All images are checked before the first is loaded, so with b absent "load docker-image a b"
    // fails and leaves a unloaded too.
    for (size_t i = 2; i < pos.size(); ++i) {
      if (!cluster.HasImage(pos[i])) {
        return Reply::Fail(
            fmt::format("ERROR: image: {} not present locally\n", text::Quote(pos[i])));
      }
    }
    for (size_t i = 2; i < pos.size(); ++i) {
      // The result picks the message: true reads as newly loaded, false as already there. Both go
      // to r.err, not r.out.
      bool fresh = cluster.LoadImage(pos[i]);
      r.err += fresh ? fmt::format("Image: {} with ID {} not yet present on node {}, loading...\n",
                                   text::Quote(pos[i]), text::Quote(ImageId(pos[i])),
                                   text::Quote(name + "-control-plane"))
                     : fmt::format(
                           "Image: {} with ID {} found to be already present on all "
                           "nodes.\n",
                           text::Quote(pos[i]), text::Quote(ImageId(pos[i])));
    }
    cluster.Reconcile(ctx.nowMs);
    return r;
  }
  // The branch above needs three words, so "load docker-image" without an image ends here.
  if (pos.size() == 2 && pos[0] == "load") {
    return Reply::Fail("ERROR: a list of image names is required\n");
  }
  return Reply::Fail(
      fmt::format("ERROR: unknown command {} for \"kind\"\n", text::Quote(text::Join(pos, " "))));
}

// Names are compared exactly, so the caller passes the bare tool name: "bin/kind" would be
// reported as unknown.
Reply RunTool(std::string_view tool, Cluster& cluster, const Context& ctx,
              const std::vector<std::string>& args) {
  if (tool == "kubectl") return Kubectl(cluster, ctx, args);
  if (tool == "make") return Make(cluster, ctx, args);
  if (tool == "docker") return Docker(cluster, ctx, args);
  if (tool == "kind") return Kind(cluster, ctx, args);
  return Reply::Fail(fmt::format("wexel-sim: unknown tool {}\n", text::Quote(tool)));
}

}  // namespace sim
