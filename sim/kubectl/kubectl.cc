// kubectl: flag parsing, and the verbs that change the cluster (apply, delete,
// create, wait). `get` lives in kubectl_get.cc, `exec` and `logs` in kubectl_exec.cc.
#include "sim/kubectl/kubectl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pkg/text/duration.h"
#include "pkg/text/text.h"
#include "sim/frontend.h"
#include "sim/model/manifest.h"
#include "sim/model/version.h"

namespace sim {

using nlohmann::json;

namespace kubectl {

// The last occurrence of a repeated flag wins: `-n a -n b` gives b. The name is the canonical one,
// "namespace" and not "-n", because ParseFlags stores under the spec's mapped name. The fallback
// covers an absent flag only; `--namespace=` stores an empty string, and that is what comes back.
std::string Parsed::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

// Walks the arguments once, left to right, and sorts each into values, bools, positional or
// command. It stops at the first bad flag, so the result is then only partly filled and callers
// must test `error` before using the rest.
Parsed ParseFlags(const std::string& verb, const std::vector<std::string>& args,
                  const FlagSpec& spec) {
  Parsed p;
  std::string usage = fmt::format("See 'kubectl {} --help' for usage.\n", verb);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // This test has to come first: after `--` nothing is a flag any more, so in `exec pod -- ls
    // -l` the -l goes to the command.
    if (p.dash) {
      p.command.push_back(a);
    } else if (a == "--") {
      p.dash = true;
    } else if (a.rfind("--", 0) == 0) {
      // Without an `=`, eq is npos and the substr below yields the whole argument as the key.
      size_t eq = a.find('=');
      std::string key = a.substr(0, eq);
      if (auto v = spec.valueFlags.find(key); v != spec.valueFlags.end()) {
        // Guards the ++i below against running off the end. `--tail` as the last argument is
        // refused, while `--tail=` passes with an empty value.
        if (eq == std::string::npos && i + 1 >= args.size()) {
          p.error = fmt::format("error: flag needs an argument: {}\n{}", key, usage);
          return p;
        }
        // The separate form takes the next argument whatever it looks like, even one that starts
        // with a dash, and ++i keeps the loop from reading it a second time.
        p.values[v->second].push_back(eq != std::string::npos ? a.substr(eq + 1) : args[++i]);
      } else if (auto b = spec.boolFlags.find(key); b != spec.boolFlags.end()) {
        // A boolean flag never consumes the next argument; a value can only be attached with `=`.
        // `--stdin=false` is accepted and inserts nothing.
        std::string value = eq == std::string::npos ? "true" : a.substr(eq + 1);
        if (value == "true") {
          p.bools.insert(b->second);
        } else if (value != "false") {
          p.error = fmt::format(
              "error: invalid argument {} for {} flag: strconv.ParseBool: "
              "parsing {}: invalid syntax\n{}",
              text::Quote(value), text::Quote(key), text::Quote(value), usage);
          return p;
        }
      } else {
        p.error = fmt::format("error: unknown flag: {}\n{}", key, usage);
        return p;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // A short value flag is recognised by its first two characters, so `-n foo`, `-nfoo` and
      // `-n=foo` all store foo. A lone `-` fails the size test above and becomes a positional
      // argument.
      std::string key = a.substr(0, 2);
      std::string rest = a.substr(2);
      if (auto v = spec.valueFlags.find(key); v != spec.valueFlags.end()) {
        if (!rest.empty() && rest[0] == '=') rest = rest.substr(1);
        // The size test tells `-n` from `-n=`. Both leave rest empty here, but only the first, two
        // characters long, may take the next argument; the second stores an empty value.
        if (rest.empty() && a.size() == 2) {
          if (i + 1 >= args.size()) {
            p.error = fmt::format("error: flag needs an argument: '{}' in {}\n{}", a[1], a, usage);
            return p;
          }
          rest = args[++i];
        }
        p.values[v->second].push_back(rest);
        continue;
      }
      // Combined boolean shorthands such as -it.
      for (size_t k = 1; k < a.size(); ++k) {
        // Each letter is looked up by itself, so `-it` inserts both stdin and tty, and one unknown
        // letter refuses the whole argument.
        auto b = spec.boolFlags.find(std::string("-") + a[k]);
        if (b == spec.boolFlags.end()) {
          p.error = fmt::format("error: unknown shorthand flag: '{}' in {}\n{}", a[k], a, usage);
          return p;
        }
        p.bools.insert(b->second);
      }
    } else {
      p.positional.push_back(a);
    }
  }
  return p;
}

std::string NotFound(const ResourceType& type, const std::string& name) {
  return fmt::format("Error from server (NotFound): {} {} not found\n", type.GroupResource(),
                     text::Quote(name));
}

std::string NoResourceType(const std::string& name) {
  // kubectl names the resource without its group.
  return fmt::format("error: the server doesn't have a resource type {}\n",
                     text::Quote(name.substr(0, name.find('.'))));
}

// Derived kinds are tried first and returned without asking the cluster, because the model's table
// does not hold them. A kind from the table must also be served; if it is not, the result is null,
// and Targets reports it just like a name nobody knows.
const ResourceType* ServedType(const Cluster& cluster, const std::string& name) {
  if (const ResourceType* derived = DerivedType(name)) return derived;
  const ResourceType* t = FindByName(name);
  return t != nullptr && cluster.Served(*t) ? t : nullptr;
}

// Splits "type/name" arguments or "type name..." into a type and names.
bool Targets(const Cluster& cluster, const std::vector<std::string>& pos, const ResourceType*& type,
             std::vector<std::string>& names, std::string& err) {
  if (pos.empty()) {
    err = "error: you must specify the type of resource\n";
    return false;
  }
  size_t slash = pos[0].find('/');
  std::string typeName = slash == std::string::npos ? pos[0] : pos[0].substr(0, slash);
  type = ServedType(cluster, typeName);
  if (type == nullptr) {
    err = NoResourceType(typeName);
    return false;
  }
  // The first argument decides the form for all of them: once it has a slash, the others need one
  // too, so `pod/a b` is refused. Names are appended here, so callers pass in an empty vector.
  if (slash != std::string::npos) {
    for (const std::string& a : pos) {
      size_t s = a.find('/');
      if (s == std::string::npos) {
        err =
            "error: there is no need to specify a resource type as a separate argument when "
            "passing arguments in resource/name form\n";
        return false;
      }
      names.push_back(a.substr(s + 1));
    }
  } else {
    // For `delete pods` this leaves names empty and still succeeds. Callers decide what that
    // means: Delete and Wait refuse it, Describe takes it as every object of the type.
    names.assign(pos.begin() + 1, pos.end());
  }
  return true;
}

}  // namespace kubectl

namespace {

using kubectl::Targets;

using kubectl::FlagSpec;
using kubectl::Parsed;

// Builds the flag table that ParseFlags reads, mapping all aliases of a flag to one canonical
// name. The table depends on the verb because the same letter differs between verbs: -f takes a
// filename for apply but is the boolean follow for logs. A verb without a branch, such as version,
// accepts just the four global flags set first.
FlagSpec SpecFor(const std::string& verb) {
  FlagSpec s;
  s.valueFlags = {{"-n", "namespace"},
                  {"--namespace", "namespace"},
                  {"--context", "context"},
                  {"--kubeconfig", "kubeconfig"}};
  auto values = [&](std::initializer_list<std::pair<const char*, const char*>> l) {
    for (const auto& [k, v] : l) s.valueFlags[k] = v;
  };
  auto bools = [&](std::initializer_list<std::pair<const char*, const char*>> l) {
    for (const auto& [k, v] : l) s.boolFlags[k] = v;
  };
  if (verb == "get") {
    values({{"-o", "output"},
            {"--output", "output"},
            {"-l", "selector"},
            {"--selector", "selector"},
            {"--sort-by", "sort-by"}});
    bools({{"-A", "all-namespaces"},
           {"--all-namespaces", "all-namespaces"},
           {"--ignore-not-found", "ignore-not-found"},
           {"--no-headers", "no-headers"}});
  } else if (verb == "apply" || verb == "create") {
    values({{"-f", "filename"},
            {"--filename", "filename"},
            {"--from", "from"},
            {"-o", "output"},
            {"--output", "output"}});
  } else if (verb == "delete") {
    values({{"-f", "filename"},
            {"--filename", "filename"},
            {"--timeout", "timeout"},
            {"--wait", "wait"}});
    bools({{"--ignore-not-found", "ignore-not-found"}});
  } else if (verb == "exec") {
    values({{"-c", "container"}, {"--container", "container"}});
    bools({{"-i", "stdin"}, {"--stdin", "stdin"}, {"-t", "tty"}, {"--tty", "tty"}});
  } else if (verb == "logs") {
    values({{"-c", "container"},
            {"--container", "container"},
            {"--tail", "tail"},
            {"--limit-bytes", "limit-bytes"}});
    bools({{"-f", "follow"},
           {"--follow", "follow"},
           {"--all-containers", "all-containers"},
           {"-p", "previous"},
           {"--previous", "previous"},
           {"--timestamps", "timestamps"}});
  } else if (verb == "wait") {
    values({{"--for", "for"}, {"--timeout", "timeout"}});
  } else if (verb == "describe") {
    values({{"-l", "selector"}, {"--selector", "selector"}});
  }
  return s;
}

// The verb is the first argument that is neither a flag nor a global flag's value.
size_t FindVerb(const std::vector<std::string>& args) {
  // Returns args.size() when there is no verb. For `-n prod get pods` the inner ++i steps onto
  // prod and the loop's own moves on to get, giving 2. `--namespace=prod` carries its value, so it
  // needs no skip.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Keep this list equal to the global value flags in SpecFor; a flag added only there would
    // have its value taken for the verb.
    if (a == "-n" || a == "--namespace" || a == "--context" || a == "--kubeconfig") {
      ++i;
    } else if (a.empty() || a[0] != '-') {
      return i;
    }
  }
  return args.size();
}

// One manifest with the -f path it came from, which the error texts quote. Items unpacked from a
// List carry the List's path.
struct Document {
  std::string file;
  json body;

  // A field of the manifest as text; `fallback` when absent, and for a document
  // that is no object (the cluster refuses it, and kubectl names it all the same).
  std::string Field(const char* path, const std::string& fallback = "") const {
    // The is_object test must come first, since json's value() throws on anything that is not an
    // object.
    return body.is_object() ? body.value(json::json_pointer(path), fallback) : fallback;
  }
};

// Reads every manifest named by -f: files, directories (their .yaml, .yml and .json
// files in name order) and "-" for standard input; Lists are unpacked.
std::vector<Document> ReadDocuments(const std::vector<std::string>& paths, std::string& err) {
  namespace fs = std::filesystem;
  // Works in two passes, first expanding the paths to files and then reading them, so a missing
  // path fails before any file is read. An error returns no documents at all. Callers must test
  // `err` and not the size, because a directory without manifests also gives an empty list.
  std::vector<Document> docs;
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    // With an error_code the filesystem queries return false instead of throwing, so a path that
    // cannot be examined ends up reported as not existing.
    std::error_code ec;
    if (path == "-") {
      files.push_back(path);
    } else if (fs::is_directory(path, ec)) {
      std::vector<std::string> inDir;
      for (const auto& e : fs::directory_iterator(path, ec)) {
        std::string ext = e.path().extension().string();
        if (ext == ".yaml" || ext == ".yml" || ext == ".json") inDir.push_back(e.path().string());
      }
      // directory_iterator has no specified order, so sorting makes the order of application
      // repeatable. Only the files within one directory are sorted; the -f paths themselves keep
      // their command-line order.
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else if (fs::exists(path, ec)) {
      files.push_back(path);
    } else {
      err += fmt::format("error: the path {} does not exist\n", text::Quote(path));
      return {};
    }
  }
  for (const std::string& file : files) {
    std::stringstream buf;
    if (file == "-") {
      buf << std::cin.rdbuf();
    } else {
      std::ifstream in(file);
      buf << in.rdbuf();
    }
    auto [parsed, parseErr] = ParseManifests(buf.str());
    if (parseErr) {
      err += fmt::format("error: error parsing {}: {}\n", file, parseErr);
      return {};
    }
    for (json& d : parsed) {
      // Unpacks one level only. A kind that ends in List but has no items goes on as an ordinary
      // document.
      if (d.is_object() && d.value("kind", "").ends_with("List") && d.contains("items")) {
        for (json& item : d["items"]) docs.push_back({file, item});
      } else {
        docs.push_back({file, std::move(d)});
      }
    }
  }
  return docs;
}

// kubectl's lines for a manifest the cluster refused, framed as the client
// (mapping, validation) or the server (NotFound) would have refused it.
std::string ApplyError(const Document& doc, const ApplyResult& r, const std::string& ns) {
  std::string name = doc.Field("/metadata/name");
  // The manifest's own namespace wins over `ns`. Apply passes `ns` as it was typed, so with
  // neither given the message shows an empty namespace.
  std::string docNs = doc.Field("/metadata/namespace", ns);
  std::string cause = ApplyRefusalCause(r);
  // This test comes before those on r.refusal because the later texts assume a known type.
  // Whatever passes all three tests is framed as a validation error.
  if (r.type == nullptr) {
    return fmt::format(
        "error: resource mapping not found for name: {} namespace: {} from {}: {}\nensure CRDs "
        "are installed first\n",
        text::Quote(name), text::Quote(docNs), text::Quote(doc.file), cause);
  }
  if (r.refusal == ApplyRefusal::kNamespaceMissing) {
    return fmt::format("Error from server (NotFound): error when creating {}: {}\n",
                       text::Quote(doc.file), cause);
  }
  if (r.refusal == ApplyRefusal::kNamespaceMismatch) return fmt::format("error: {}\n", cause);
  return fmt::format(
      "error: error validating {}: {}; if you choose to ignore these errors, turn validation off "
      "with --validate=false\n",
      text::Quote(doc.file), cause);
}

// Handles the documents one by one, and a refused one neither stops nor undoes the others. With
// three manifests of which the second is refused, out has two lines, err has one message and the
// code is 1. Only a missing -f or unreadable input fails before the cluster is touched.
Reply Apply(Cluster& cluster, const Context& ctx, const Parsed& p, bool createOnly) {
  auto files = p.values.find("filename");
  if (files == p.values.end()) return Reply::Fail("error: must specify one of -f and -k\n");
  std::string err;
  std::vector<Document> docs = ReadDocuments(files->second, err);
  if (!err.empty()) return Reply::Fail(err);
  // Left empty without -n, unlike in Delete, and handed to cluster.Apply that way; the lookup for
  // create below puts in "default" itself.
  std::string ns = p.Value("namespace");
  Reply r;
  for (Document& doc : docs) {
    if (createOnly) {
      // cluster.Apply also accepts an object that is already there, so create has to look for it
      // first. A kind that is unknown or not served skips this check and gets its refusal from
      // cluster.Apply below.
      const ResourceType* t = FindByKind(doc.Field("/apiVersion"), doc.Field("/kind"));
      std::string name = doc.Field("/metadata/name");
      std::string objNs = doc.Field("/metadata/namespace", ns.empty() ? "default" : ns);
      if (t != nullptr && cluster.Served(*t) && cluster.Find(*t, objNs, name) != nullptr) {
        r.err += fmt::format(
            "Error from server (AlreadyExists): error when creating {}: {} {} "
            "already exists\n",
            text::Quote(doc.file), t->GroupResource(), text::Quote(name));
        continue;
      }
    }
    ApplyResult a = cluster.Apply(doc.body, ns, ctx.nowMs);
    if (a.refusal != ApplyRefusal::kNone) {
      r.err += ApplyError(doc, a, ns);
      continue;
    }
    const char* what = a.outcome == ApplyOutcome::kCreated      ? "created"
                       : a.outcome == ApplyOutcome::kConfigured ? "configured"
                                                                : "unchanged";
    r.out += fmt::format("{}/{} {}\n", a.type->GroupKind(), a.name, what);
  }
  r.code = r.err.empty() ? 0 : 1;
  // Kubectl has already reconciled before calling the verb; this second pass takes in the
  // documents just applied.
  cluster.Reconcile(ctx.nowMs);
  return r;
}

// Has two forms: with -f the objects come from manifests and positional arguments are not looked
// at, otherwise from Targets. In both, a failure on one object adds to err and the loop goes on,
// so some objects may be gone although the code is 1.
Reply Delete(Cluster& cluster, const Context& ctx, const Parsed& p) {
  Reply r;
  std::string ns = p.Value("namespace", "default");
  auto files = p.values.find("filename");
  if (files != p.values.end()) {
    std::string err;
    std::vector<Document> docs = ReadDocuments(files->second, err);
    if (!err.empty()) return Reply::Fail(err);
    for (const Document& doc : docs) {
      const ResourceType* t = FindByKind(doc.Field("/apiVersion"), doc.Field("/kind"));
      std::string name = doc.Field("/metadata/name");
      std::string objNs = doc.Field("/metadata/namespace", ns);
      if (t == nullptr || !cluster.Served(*t)) {
        // Fills in a refusal by hand so that an unknown kind reads the same on delete as on apply.
        // --ignore-not-found does not silence it, as that flag is consulted only for a served type
        // whose object is absent.
        ApplyResult a;
        a.refusal = ApplyRefusal::kNoMatch;
        a.kind = doc.Field("/kind");
        a.apiVersion = doc.Field("/apiVersion");
        r.err += ApplyError(doc, a, objNs);
      } else if (cluster.Delete(*t, objNs, name)) {
        r.out += fmt::format("{} {} deleted\n", t->GroupKind(), text::Quote(name));
      } else if (!p.bools.count("ignore-not-found")) {
        r.err += fmt::format(
            "Error from server (NotFound): error when deleting {}: {} {} not "
            "found\n",
            text::Quote(doc.file), t->GroupResource(), text::Quote(name));
      }
    }
  } else {
    const ResourceType* type = nullptr;
    std::vector<std::string> names;
    std::string err;
    if (!Targets(cluster, p.positional, type, names, err)) return Reply::Fail(err);
    if (names.empty()) {
      return Reply::Fail("error: resource(s) were provided, but no name was specified\n");
    }
    for (const std::string& name : names) {
      // Has to be tested before cluster.Delete, which would otherwise be asked to remove the
      // namespace. The remaining names are still handled.
      if (type->kind == "Namespace" &&
          (name == "default" || name == "kube-system" || name == "kube-public")) {
        r.err += fmt::format(
            "Error from server (Forbidden): namespaces {} is forbidden: this "
            "namespace may not be deleted\n",
            text::Quote(name));
      } else if (cluster.Delete(*type, ns, name)) {
        r.out += fmt::format("{} {} deleted\n", type->GroupKind(), text::Quote(name));
      } else if (!p.bools.count("ignore-not-found")) {
        r.err += kubectl::NotFound(*type, name);
      }
    }
  }
  r.code = r.err.empty() ? 0 : 1;
  cluster.Reconcile(ctx.nowMs);
  return r;
}

// With -f this is Apply plus the check for existing objects. Otherwise the first positional
// argument says what to create and the second is its name.
Reply Create(Cluster& cluster, const Context& ctx, const Parsed& p) {
  if (p.Has("filename")) return Apply(cluster, ctx, p, true);
  const std::vector<std::string>& pos = p.positional;
  std::string what = pos.empty() ? "" : pos[0];
  // Protects the uses of pos[1] below. Other words, and no word at all, fall through to the
  // unknown command error at the end.
  if (pos.size() < 2 && (what == "ns" || what == "namespace" || what == "job")) {
    return Reply::Fail("error: exactly one NAME is required, got 0\n");
  }
  if (what == "ns" || what == "namespace") {
    if (!cluster.CreateNamespace(pos[1], ctx.nowMs)) {
      return Reply::Fail(
          fmt::format("Error from server (AlreadyExists): namespaces {} already exists\n",
                      text::Quote(pos[1])));
    }
    return Reply::Ok(fmt::format("namespace/{} created\n", pos[1]));
  }
  if (what == "job") {
    std::string from = p.Value("from");
    size_t slash = from.find('/');
    // Without a slash t stays null and the refusal below returns, so the later substr(slash + 1)
    // runs only with a real position. `cronjob/backup` gives the type from cronjob and the name
    // backup.
    const ResourceType* t =
        slash == std::string::npos ? nullptr : FindByName(from.substr(0, slash));
    if (t == nullptr || t->kind != "CronJob") {
      return Reply::Fail(fmt::format("error: from must be an existing cronjob: {}\n",
                                     from.empty() ? "--from is required" : from));
    }
    std::string cronJob = from.substr(slash + 1);
    CronJobRefusal why = cluster.CreateJobFromCronJob(p.Namespace(), cronJob, pos[1], ctx.nowMs);
    if (why != CronJobRefusal::kNone) {
      return Reply::Fail(fmt::format("error: {}\n", CronJobRefusalCause(why, cronJob, pos[1])));
    }
    return Reply::Ok(fmt::format("job.batch/{} created\n", pos[1]));
  }
  return Reply::Fail(
      fmt::format("error: unknown command {} for \"kubectl create\"\n", text::Quote(what)));
}

// The size test must come first because std::equal reads as many characters of b as a has. The
// casts are needed since tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Does not block. One call looks at each object once and returns Pending when a condition is unmet
// and time is left. Elapsed time counts from ctx.startMs, so repeated calls with the same start
// share one deadline.
Reply Wait(Cluster& cluster, const Context& ctx, const Parsed& p) {
  std::string forFlag = p.Value("for");
  if (forFlag.rfind("condition=", 0) != 0) {
    return Reply::Fail(fmt::format("error: unrecognized condition: {}\n", text::Quote(forFlag)));
  }
  // 10 is the length of "condition=". `condition=Ready=False` splits into the condition Ready and
  // the wanted status False; with no second `=` the wanted status stays True.
  std::string condition = forFlag.substr(10);
  std::string want = "True";
  if (size_t eq = condition.find('='); eq != std::string::npos) {
    want = condition.substr(eq + 1);
    condition = condition.substr(0, eq);
  }
  int64_t timeout = ParseDurationMs(p.Value("timeout", "30s"));
  if (timeout < 0) {
    return Reply::Fail(
        fmt::format("error: invalid argument {} for \"--timeout\" flag: time: "
                    "invalid duration {}\n",
                    text::Quote(p.Value("timeout")), text::Quote(p.Value("timeout"))));
  }
  const ResourceType* type = nullptr;
  std::vector<std::string> names;
  std::string err;
  if (!Targets(cluster, p.positional, type, names, err)) return Reply::Fail(err);
  if (names.empty())
    return Reply::Fail("error: resource(s) were provided, but no name was specified\n");
  Reply r;
  bool pending = false;
  for (const std::string& name : names) {
    const Object* o = cluster.Find(*type, p.Namespace(), name);
    if (o == nullptr) return Reply::Fail(kubectl::NotFound(*type, name));
    bool met = false;
    // An object without status conditions yields an empty array here, so it counts as not met and
    // not as an error.
    for (const json& c : o->body.value("/status/conditions"_json_pointer, json::array())) {
      met = met ||
            (EqualFold(c.value("type", ""), condition) && EqualFold(c.value("status", ""), want));
    }
    // Tested before the deadline, so a condition met at the last moment still succeeds. With
    // `--timeout=0s` the elapsed time has reached the limit at once, which makes the wait a single
    // check.
    if (met) {
      r.out += fmt::format("{}/{} condition met\n", type->GroupKind(), name);
    } else if (ctx.nowMs - ctx.startMs >= timeout) {
      return Reply::Fail(
          fmt::format("error: timed out waiting for the condition on {}/{}\n", type->plural, name));
    } else {
      pending = true;
    }
  }
  // One unmet object holds back the whole reply: lines already collected for the others are
  // dropped, and a later call has to build them again.
  return pending ? Reply::Pending() : r;
}

}  // namespace

// Returns -1 both for text that does not parse and for a negative duration, so callers only test
// for a value below zero. Zero is valid. The cast truncates, losing any part below a millisecond.
int64_t ParseDurationMs(std::string_view s) {
  text::DurationResult d = text::ParseDuration(s);
  if (d.err || d.value.count() < 0) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.value).count();
}

// Finds the verb before parsing any flags, because the verb selects the flag table. Bad usage
// returns before the cluster is reconciled or changed.
Reply Kubectl(Cluster& cluster, const Context& ctx, const std::vector<std::string>& args) {
  size_t at = FindVerb(args);
  if (at == args.size()) {
    return Reply::Fail("error: the simulated kubectl needs a command such as get or apply\n");
  }
  std::string verb = args[at];
  // Joins the arguments on both sides of the verb: `-n prod get pods` becomes `-n prod pods`, so
  // global flags work in either place.
  std::vector<std::string> rest(args.begin(), args.begin() + at);
  rest.insert(rest.end(), args.begin() + at + 1, args.end());
  static const std::set<std::string> kVerbs = {"get",  "apply", "delete", "create", "describe",
                                               "exec", "logs",  "wait",   "version"};
  // This check lets the end of the function answer `version` without testing for it, as that is
  // the one listed verb with no branch below. A verb added to the set needs its own branch, or it
  // would print the version.
  if (!kVerbs.count(verb)) {
    return Reply::Fail(
        fmt::format("error: unknown command {} for \"kubectl\"\n", text::Quote(verb)));
  }
  Parsed p = kubectl::ParseFlags(verb, rest, SpecFor(verb));
  if (!p.error.empty()) return Reply::Fail(p.error);
  // `get` reconciles itself, after counting the queries that faults look at.
  if (verb == "get") return kubectl::Get(cluster, ctx, p);
  // Describe also reconciles itself, once its arguments have resolved to a type, so it too must
  // return before the call below.
  if (verb == "describe") return kubectl::Describe(cluster, ctx, p);
  cluster.Reconcile(ctx.nowMs);
  if (verb == "apply") return Apply(cluster, ctx, p, false);
  if (verb == "delete") return Delete(cluster, ctx, p);
  if (verb == "create") return Create(cluster, ctx, p);
  if (verb == "exec") return kubectl::Exec(cluster, p);
  if (verb == "logs") return kubectl::Logs(cluster, p);
  if (verb == "wait") return Wait(cluster, ctx, p);
  // The imitation is a client of the release the cluster runs, with that
  // release's kustomize; the server line is what the API server's /version says.
  return Reply::Ok(
      fmt::format("Client Version: {}\nKustomize Version: v5.6.0\nServer Version: {}\n",
                  kKubernetesVersion, kServerGitVersion));
}

}  // namespace sim
