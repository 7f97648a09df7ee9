/*
 * Turns a Kubernetes protobuf request body into the JSON object a client could have sent instead.
 * A body is the four-byte magic, then an envelope naming the object's apiVersion and kind and
 * carrying its encoded bytes. DecodeProtobufBody decodes the envelope, picks a message table by
 * that pair, and decodes the inner bytes with it. Both passes use the same Decode, which walks the
 * wire fields, looks each number up in the table, and stores the value through PutVarint or
 * PutBytes; the latter calls Decode again for nested messages. One error string is shared by the
 * whole recursion: once it is set, the loops stop and null JSON comes back.
 */
#include "sim/apiserver/stream/protobuf_body.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

#include "pkg/text/text.h"

namespace sim::stream {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using json = nlohmann::json;

// The length is given explicitly because the magic ends in a NUL byte: built from the bare
// literal, the view would stop at 3 characters and the prefix check would accept any fourth byte.
constexpr std::string_view kMagic{"k8s\0", 4};
// CodedInputStream counts in int; the server's own body limit is far below.
constexpr size_t kMaxBody = 256u << 20;

// How a field's value lands in JSON. The split between "when present" and
// "when not zero" mirrors Go's types: pointer fields are on the wire only when
// set (so present means set), plain fields are always on the wire and JSON
// drops their zero values through omitempty.
enum class Kind {
  kString,         // omitted when empty
  kStrings,        // repeated string, omitted when empty
  kInt,            // pointer or required integer: kept when present, even 0
  kIntOmitZero,    // plain integer
  kBool,           // pointer bool: kept when present
  kBoolOmitFalse,  // plain bool
  kStringMap,      // map<string, string>, omitted when empty
  kBytesMap,       // map<string, bytes> as base64 strings, omitted when empty
  kIntOrString,    // intstr.IntOrString: a number or a string
  kQuantityMap,    // map<string, resource.Quantity> as strings
  kMessage,        // nested object, kept when present (even empty)
  kMessages,       // repeated nested object
  kInline,         // embedded Go struct: its fields join the parent object
  kTime,           // metav1.Time: RFC 3339, null when zero
  kOpaque,         // kept as {} without looking inside (status)
  kBinary,         // bytes kept as they are (the envelope's raw object)
};

// Declared ahead because Field points to a Message while Message holds a list of Fields.
struct Message;

// One row of a table: a wire field number, the JSON key it is stored under, and how its value is
// converted. An empty name is used for the embedded struct, so that error paths gain no extra
// segment.
struct Field {
  uint32_t number;
  const char* name;
  Kind kind;
  // Must be set for kMessage, kMessages and kInline, since PutBytes dereferences it for those
  // kinds without a check. The other kinds ignore it.
  const Message* message = nullptr;
};

// Must stay an aggregate. Brace-initialising it directly ties the lifetime of the list's backing
// array to the Message object; with a constructor taking the list, the array would die at the end
// of the initialisation and `fields` would dangle.
struct Message {
  const char* name;
  std::initializer_list<Field> fields;
};

// Field numbers follow k8s.io/api and k8s.io/apimachinery generated.proto.
const Message kLocalObjectReference{"LocalObjectReference", {{1, "name", Kind::kString}}};
// Serves both configMapKeyRef and secretKeyRef. The embedded reference is a nested message on the
// wire but flat in JSON: field 1 holding {name: "cfg"} and field 2 holding "a" give {"name":
// "cfg", "key": "a"}.
const Message kKeySelector{"KeySelector",
                           {{1, "", Kind::kInline, &kLocalObjectReference},
                            {2, "key", Kind::kString},
                            {3, "optional", Kind::kBool}}};
const Message kObjectFieldSelector{
    "ObjectFieldSelector", {{1, "apiVersion", Kind::kString}, {2, "fieldPath", Kind::kString}}};
const Message kEnvVarSource{"EnvVarSource",
                            {{1, "fieldRef", Kind::kMessage, &kObjectFieldSelector},
                             {3, "configMapKeyRef", Kind::kMessage, &kKeySelector},
                             {4, "secretKeyRef", Kind::kMessage, &kKeySelector}}};
const Message kEnvVar{"EnvVar",
                      {{1, "name", Kind::kString},
                       {2, "value", Kind::kString},
                       {3, "valueFrom", Kind::kMessage, &kEnvVarSource}}};
// The two ports differ on zero: hostPort 0 disappears from the JSON, while containerPort 0 stays
// as 0 when it is on the wire.
const Message kContainerPort{"ContainerPort",
                             {{1, "name", Kind::kString},
                              {2, "hostPort", Kind::kIntOmitZero},
                              {3, "containerPort", Kind::kInt},
                              {4, "protocol", Kind::kString},
                              {5, "hostIP", Kind::kString}}};
const Message kVolumeMount{"VolumeMount",
                           {{1, "name", Kind::kString},
                            {2, "readOnly", Kind::kBoolOmitFalse},
                            {3, "mountPath", Kind::kString},
                            {4, "subPath", Kind::kString},
                            {6, "subPathExpr", Kind::kString}}};
// A limit travels as an entry whose value is itself a message holding a string, and comes out
// flat: key "cpu" with quantity "500m" becomes {"cpu": "500m"}.
const Message kResourceRequirements{
    "ResourceRequirements",
    {{1, "limits", Kind::kQuantityMap}, {2, "requests", Kind::kQuantityMap}}};
// Numbers without a row, such as 10 here, are skipped by Decode and do not reach the JSON.
// Supporting another field takes only a new row, provided one of the existing kinds fits it.
const Message kContainer{"Container",
                         {{1, "name", Kind::kString},
                          {2, "image", Kind::kString},
                          {3, "command", Kind::kStrings},
                          {4, "args", Kind::kStrings},
                          {5, "workingDir", Kind::kString},
                          {6, "ports", Kind::kMessages, &kContainerPort},
                          {7, "env", Kind::kMessages, &kEnvVar},
                          {8, "resources", Kind::kMessage, &kResourceRequirements},
                          {9, "volumeMounts", Kind::kMessages, &kVolumeMount},
                          {13, "terminationMessagePath", Kind::kString},
                          {14, "imagePullPolicy", Kind::kString},
                          {16, "stdin", Kind::kBoolOmitFalse},
                          {17, "stdinOnce", Kind::kBoolOmitFalse},
                          {18, "tty", Kind::kBoolOmitFalse},
                          {20, "terminationMessagePolicy", Kind::kString}}};
// The same container table serves containers and initContainers, so a change to it affects both
// lists.
const Message kPodSpec{"PodSpec",
                       {{2, "containers", Kind::kMessages, &kContainer},
                        {3, "restartPolicy", Kind::kString},
                        {4, "terminationGracePeriodSeconds", Kind::kInt},
                        {5, "activeDeadlineSeconds", Kind::kInt},
                        {6, "dnsPolicy", Kind::kString},
                        {7, "nodeSelector", Kind::kStringMap},
                        {8, "serviceAccountName", Kind::kString},
                        {9, "serviceAccount", Kind::kString},
                        {10, "nodeName", Kind::kString},
                        {15, "imagePullSecrets", Kind::kMessages, &kLocalObjectReference},
                        {19, "schedulerName", Kind::kString},
                        {20, "initContainers", Kind::kMessages, &kContainer}}};
const Message kOwnerReference{"OwnerReference",
                              {{1, "kind", Kind::kString},
                               {3, "name", Kind::kString},
                               {4, "uid", Kind::kString},
                               {5, "apiVersion", Kind::kString},
                               {6, "controller", Kind::kBool},
                               {7, "blockOwnerDeletion", Kind::kBool}}};
// An empty creationTimestamp message becomes null rather than being dropped, because kTime writes
// its key whenever the field is present.
const Message kObjectMeta{"ObjectMeta",
                          {{1, "name", Kind::kString},
                           {2, "generateName", Kind::kString},
                           {3, "namespace", Kind::kString},
                           {5, "uid", Kind::kString},
                           {6, "resourceVersion", Kind::kString},
                           {7, "generation", Kind::kIntOmitZero},
                           {8, "creationTimestamp", Kind::kTime},
                           {11, "labels", Kind::kStringMap},
                           {12, "annotations", Kind::kStringMap},
                           {13, "ownerReferences", Kind::kMessages, &kOwnerReference},
                           {14, "finalizers", Kind::kStrings}}};
const Message kPodTemplateSpec{
    "PodTemplateSpec",
    {{1, "metadata", Kind::kMessage, &kObjectMeta}, {2, "spec", Kind::kMessage, &kPodSpec}}};
const Message kLabelSelectorRequirement{
    "LabelSelectorRequirement",
    {{1, "key", Kind::kString}, {2, "operator", Kind::kString}, {3, "values", Kind::kStrings}}};
const Message kLabelSelector{
    "LabelSelector",
    {{1, "matchLabels", Kind::kStringMap},
     {2, "matchExpressions", Kind::kMessages, &kLabelSelectorRequirement}}};
const Message kJobSpec{"JobSpec",
                       {{1, "parallelism", Kind::kInt},
                        {2, "completions", Kind::kInt},
                        {3, "activeDeadlineSeconds", Kind::kInt},
                        {4, "selector", Kind::kMessage, &kLabelSelector},
                        {5, "manualSelector", Kind::kBool},
                        {6, "template", Kind::kMessage, &kPodTemplateSpec},
                        {7, "backoffLimit", Kind::kInt},
                        {8, "ttlSecondsAfterFinished", Kind::kInt},
                        {9, "completionMode", Kind::kString},
                        {10, "suspend", Kind::kBool}}};
// The status bytes are not parsed, so whatever they contain, a status that is present becomes {}.
const Message kJob{"Job",
                   {{1, "metadata", Kind::kMessage, &kObjectMeta},
                    {2, "spec", Kind::kMessage, &kJobSpec},
                    {3, "status", Kind::kOpaque}}};
const Message kNamespaceSpec{"NamespaceSpec", {{1, "finalizers", Kind::kStrings}}};
const Message kNamespace{"Namespace",
                         {{1, "metadata", Kind::kMessage, &kObjectMeta},
                          {2, "spec", Kind::kMessage, &kNamespaceSpec},
                          {3, "status", Kind::kOpaque}}};

// A message with no rows: Decode still steps through the fields, so malformed input is reported,
// but it keeps none of them and yields {}. kOpaque gives the same result without parsing at all.
const Message kEmpty{"", {}};
const Message kRollingUpdateDeployment{
    "RollingUpdateDeployment",
    {{1, "maxUnavailable", Kind::kIntOrString}, {2, "maxSurge", Kind::kIntOrString}}};
const Message kDeploymentStrategy{
    "DeploymentStrategy",
    {{1, "type", Kind::kString}, {2, "rollingUpdate", Kind::kMessage, &kRollingUpdateDeployment}}};
const Message kDeploymentSpec{"DeploymentSpec",
                              {{1, "replicas", Kind::kInt},
                               {2, "selector", Kind::kMessage, &kLabelSelector},
                               {3, "template", Kind::kMessage, &kPodTemplateSpec},
                               {4, "strategy", Kind::kMessage, &kDeploymentStrategy},
                               {5, "minReadySeconds", Kind::kIntOmitZero},
                               {6, "revisionHistoryLimit", Kind::kInt},
                               {7, "paused", Kind::kBoolOmitFalse},
                               {9, "progressDeadlineSeconds", Kind::kInt}}};
const Message kDeployment{"Deployment",
                          {{1, "metadata", Kind::kMessage, &kObjectMeta},
                           {2, "spec", Kind::kMessage, &kDeploymentSpec},
                           {3, "status", Kind::kOpaque}}};
// Values in data must be valid UTF-8 and are stored as text; values in binaryData may be any bytes
// and are stored as base64.
const Message kConfigMap{"ConfigMap",
                         {{1, "metadata", Kind::kMessage, &kObjectMeta},
                          {2, "data", Kind::kStringMap},
                          {3, "binaryData", Kind::kBytesMap},
                          {4, "immutable", Kind::kBool}}};
// data arrives as raw bytes and is base64-encoded here, which is the form a Secret's data has in
// JSON. stringData stays plain text.
const Message kSecret{"Secret",
                      {{1, "metadata", Kind::kMessage, &kObjectMeta},
                       {2, "data", Kind::kBytesMap},
                       {3, "type", Kind::kString},
                       {4, "stringData", Kind::kStringMap},
                       {5, "immutable", Kind::kBool}}};
const Message kObjectReference{"ObjectReference",
                               {{1, "kind", Kind::kString},
                                {2, "namespace", Kind::kString},
                                {3, "name", Kind::kString},
                                {4, "uid", Kind::kString},
                                {5, "apiVersion", Kind::kString},
                                {6, "resourceVersion", Kind::kString},
                                {7, "fieldPath", Kind::kString}}};
const Message kServiceAccount{"ServiceAccount",
                              {{1, "metadata", Kind::kMessage, &kObjectMeta},
                               {2, "secrets", Kind::kMessages, &kObjectReference},
                               {3, "imagePullSecrets", Kind::kMessages, &kLocalObjectReference},
                               {4, "automountServiceAccountToken", Kind::kBool}}};
// targetPort may be a number or a name, so 8080 is stored as a JSON number and "http" as a JSON
// string.
const Message kServicePort{"ServicePort",
                           {{1, "name", Kind::kString},
                            {2, "protocol", Kind::kString},
                            {3, "port", Kind::kInt},
                            {4, "targetPort", Kind::kIntOrString},
                            {5, "nodePort", Kind::kIntOmitZero},
                            {6, "appProtocol", Kind::kString}}};
const Message kServiceSpec{"ServiceSpec",
                           {{1, "ports", Kind::kMessages, &kServicePort},
                            {2, "selector", Kind::kStringMap},
                            {3, "clusterIP", Kind::kString},
                            {4, "type", Kind::kString},
                            {5, "externalIPs", Kind::kStrings},
                            {7, "sessionAffinity", Kind::kString},
                            {8, "loadBalancerIP", Kind::kString},
                            {9, "loadBalancerSourceRanges", Kind::kStrings},
                            {10, "externalName", Kind::kString},
                            {11, "externalTrafficPolicy", Kind::kString},
                            {12, "healthCheckNodePort", Kind::kIntOmitZero},
                            {13, "publishNotReadyAddresses", Kind::kBoolOmitFalse},
                            {17, "ipFamilyPolicy", Kind::kString},
                            {18, "clusterIPs", Kind::kStrings},
                            {19, "ipFamilies", Kind::kStrings},
                            {20, "allocateLoadBalancerNodePorts", Kind::kBool},
                            {21, "loadBalancerClass", Kind::kString},
                            {22, "internalTrafficPolicy", Kind::kString}}};
// The server owns a Service's status; only its always-present part is read.
const Message kServiceStatus{"ServiceStatus", {{1, "loadBalancer", Kind::kMessage, &kEmpty}}};
// Unlike the other kinds' status, this one is decoded by a table: a status holding a loadBalancer
// message becomes {"loadBalancer": {}}, with anything inside it dropped.
const Message kService{"Service",
                       {{1, "metadata", Kind::kMessage, &kObjectMeta},
                        {2, "spec", Kind::kMessage, &kServiceSpec},
                        {3, "status", Kind::kMessage, &kServiceStatus}}};
const Message kJobTemplateSpec{
    "JobTemplateSpec",
    {{1, "metadata", Kind::kMessage, &kObjectMeta}, {2, "spec", Kind::kMessage, &kJobSpec}}};
const Message kCronJobSpec{"CronJobSpec",
                           {{1, "schedule", Kind::kString},
                            {2, "startingDeadlineSeconds", Kind::kInt},
                            {3, "concurrencyPolicy", Kind::kString},
                            {4, "suspend", Kind::kBool},
                            {5, "jobTemplate", Kind::kMessage, &kJobTemplateSpec},
                            {6, "successfulJobsHistoryLimit", Kind::kInt},
                            {7, "failedJobsHistoryLimit", Kind::kInt},
                            {8, "timeZone", Kind::kString}}};
const Message kCronJob{"CronJob",
                       {{1, "metadata", Kind::kMessage, &kObjectMeta},
                        {2, "spec", Kind::kMessage, &kCronJobSpec},
                        {3, "status", Kind::kOpaque}}};

// Ties an apiVersion and kind, both compared exactly, to the table that decodes the object.
struct KindEntry {
  std::string_view apiVersion;
  std::string_view kind;
  const Message* message;
};
// The complete set of kinds accepted as protobuf. A new kind needs its table above and a row here;
// without the row DecodeProtobufBody refuses it and asks for JSON.
const KindEntry kKinds[] = {
    {"v1", "Namespace", &kNamespace},           {"batch/v1", "Job", &kJob},
    {"batch/v1", "CronJob", &kCronJob},         {"apps/v1", "Deployment", &kDeployment},
    {"v1", "ConfigMap", &kConfigMap},           {"v1", "Secret", &kSecret},
    {"v1", "ServiceAccount", &kServiceAccount}, {"v1", "Service", &kService},
};

// Reads one message's fields in order from a byte range; every read checks
// bounds, so a lying length or a cut varint becomes an error, not a read past
// the end.
class Reader {
 public:
  // Keeps a pointer into `bytes` and does not copy them, so the underlying buffer must outlive the
  // Reader. The size is narrowed to int, which holds because DecodeProtobufBody limits the body
  // before the first Reader is built.
  explicit Reader(std::string_view bytes)
      : size_(static_cast<int>(bytes.size())),
        in_(reinterpret_cast<const uint8_t*>(bytes.data()), size_) {}

  // Next field's tag; false at the end of the range, or at a zero field
  // number or a malformed tag (then BadTag()).
  bool Next(uint32_t& tag) {
    // Reaching the end exactly between two fields is the normal finish. It is tested before
    // ReadTag, because ReadTag also returns 0 at the end of input and that would look like a
    // malformed tag.
    if (in_.CurrentPosition() == size_) return false;
    tag = in_.ReadTag();
    // A tag is the field number shifted left by 3 plus the wire type: 0x0A is 10, so field 1 with
    // wire type 2. A value such as 2 is nonzero but has field number 0, hence the second test.
    bad_tag_ = tag == 0 || WireFormatLite::GetTagFieldNumber(tag) == 0;
    return !bad_tag_;
  }
  bool BadTag() const { return bad_tag_; }
  bool Varint(uint64_t& v) { return in_.ReadVarint64(&v); }
  bool Bytes(std::string& out) {
    uint32_t len = 0;
    // Comparing with the whole range keeps the cast to int below from going negative. A length
    // that passes here but exceeds the bytes still left is caught by ReadString, which then
    // returns false.
    if (!in_.ReadVarint32(&len) || len > static_cast<uint32_t>(size_)) return false;
    return in_.ReadString(&out, static_cast<int>(len));
  }
  bool Skip(uint32_t tag) { return WireFormatLite::SkipField(&in_, tag); }

 private:
  // Declared before in_ because members are initialised in declaration order and in_ is
  // constructed from size_.
  int size_;
  CodedInputStream in_;
  bool bad_tag_ = false;
};

// Names a wire type for error messages. Only the two types the tables can accept get words; a
// fixed 64-bit value, for instance, reads "wire type 1".
std::string WireName(WireFormatLite::WireType t) {
  switch (t) {
    case WireFormatLite::WIRETYPE_VARINT:
      return "varint";
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
      return "bytes";
    default:
      return fmt::format("wire type {}", static_cast<int>(t));
  }
}

// Decides which of PutVarint and PutBytes receives a field. A new integer or boolean kind must be
// added here as well as in PutVarint, or Decode would demand a length-delimited value for it.
bool IsVarintKind(Kind k) {
  return k == Kind::kInt || k == Kind::kIntOmitZero || k == Kind::kBool ||
         k == Kind::kBoolOmitFalse;
}

// Strings are checked before they enter the JSON because nlohmann::json accepts bad bytes when
// storing them but by default throws when the document is serialised.
bool ValidUtf8(const std::string& s) {
  return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

std::string Rfc3339(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in an int; the result is then an empty string.
  if (gmtime_r(&t, &tm) == nullptr) return "";
  // A four-digit year takes 20 characters. Even the longest int year, 11 characters with its sign,
  // needs 27 and the terminator, so the buffer suffices.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

const Message kQuantity{"Quantity", {{1, "string", Kind::kString}}};
// On the wire a protobuf map is a repeated message with the key in field 1 and the value in field
// 2. These entry tables let Decode read one pair at a time, and PutBytes then adds it to the map.
const Message kStringEntry{"entry", {{1, "key", Kind::kString}, {2, "value", Kind::kString}}};
const Message kQuantityEntry{"entry",
                             {{1, "key", Kind::kString}, {2, "value", Kind::kMessage, &kQuantity}}};
// The value is kBinary, not kString, so it skips the UTF-8 check and may hold arbitrary bytes.
const Message kBytesEntry{"entry", {{1, "key", Kind::kString}, {2, "value", Kind::kBinary}}};
// type and intVal are dropped when zero, so PutBytes reads both back with a default of 0.
const Message kIntOrStringMessage{"IntOrString",
                                  {{1, "type", Kind::kIntOmitZero},
                                   {2, "intVal", Kind::kIntOmitZero},
                                   {3, "strVal", Kind::kString}}};
// A zero seconds value is dropped here, and PutBytes takes the missing key to mean a null time.
// The nanos are decoded but not carried into the result, which has whole seconds.
const Message kTimeMessage{"Time",
                           {{1, "seconds", Kind::kIntOmitZero}, {2, "nanos", Kind::kIntOmitZero}}};

// The fields of `m` found in `bytes` as a JSON object. On failure sets `error`
// to "<path>.<field>: cause" and returns null; `path` names `m` in its parent.
json Decode(std::string_view bytes, const Message& m, const std::string& path, std::string& error);

// Stores one length-delimited value of field `f` into `out`.
void PutBytes(const Field& f, const std::string& path, std::string raw, json& out,
              std::string& error) {
  // `path` already ends with this field's name, so nested calls pass it on unchanged: a bad label
  // value is reported as "Job.metadata.labels.value: invalid UTF-8".
  switch (f.kind) {
    case Kind::kString:
    case Kind::kStrings:
      if (!ValidUtf8(raw)) {
        error = fmt::format("{}: invalid UTF-8", path);
      } else if (f.kind == Kind::kStrings) {
        // Indexing a missing key creates a null, which push_back turns into an array. A field that
        // never occurs therefore leaves no key, and empty strings inside a list are kept.
        out[f.name].push_back(std::move(raw));
      } else if (raw.empty()) {
        // Erasing, not merely skipping, lets the last occurrence win: an empty value after a
        // non-empty one removes the earlier value.
        out.erase(f.name);
      } else {
        out[f.name] = std::move(raw);
      }
      return;
    case Kind::kStringMap:
    case Kind::kQuantityMap: {
      bool quantity = f.kind == Kind::kQuantityMap;
      json e = Decode(raw, quantity ? kQuantityEntry : kStringEntry, path, error);
      if (!error.empty()) return;
      // Decode drops empty strings, so an entry with an empty or absent key or value lacks those
      // keys; the defaults put "" back. For quantities the default empty object also covers an
      // entry with no value message.
      std::string value =
          quantity ? e.value("value", json::object()).value("string", "") : e.value("value", "");
      // Each call adds one pair, so the map grows over repeated fields. A repeated key replaces
      // the earlier value.
      out[f.name][e.value("key", "")] = std::move(value);
      return;
    }
    case Kind::kBytesMap: {
      json e = Decode(raw, kBytesEntry, path, error);
      if (!error.empty()) return;
      std::string bytes;
      // An entry may omit its value altogether; it is then encoded as zero bytes and the key is
      // still kept.
      if (e.contains("value")) {
        const json::binary_t& b = e["value"].get_binary();
        bytes.assign(b.begin(), b.end());
      }
      out[f.name][e.value("key", "")] = text::Base64(bytes);
      return;
    }
    case Kind::kIntOrString: {
      json v = Decode(raw, kIntOrStringMessage, path, error);
      if (!error.empty()) return;
      // Type 1 holds a string; anything else is read as the number.
      out[f.name] =
          v.value("type", 0) == 1 ? json(v.value("strVal", "")) : json(v.value("intVal", 0));
      return;
    }
    case Kind::kTime: {
      json t = Decode(raw, kTimeMessage, path, error);
      if (!error.empty()) return;
      // Present but zero gives null, as metav1.Time has it in JSON; otherwise the seconds are
      // formatted as UTC.
      out[f.name] = t.contains("seconds") ? json(Rfc3339(t["seconds"].get<int64_t>())) : json();
      return;
    }
    case Kind::kOpaque:
      out[f.name] = json::object();
      return;
    case Kind::kBinary:
      // Stored even when empty, so the caller can tell an empty value from an absent one with
      // contains.
      out[f.name] = json::binary(json::binary_t::container_type(raw.begin(), raw.end()));
      return;
    case Kind::kMessage:
    case Kind::kMessages:
    case Kind::kInline: {
      json sub = Decode(raw, *f.message, path, error);
      // Returning before the store keeps the null of a failed Decode out of the parent object.
      if (!error.empty()) return;
      if (f.kind == Kind::kMessages) {
        out[f.name].push_back(std::move(sub));
      } else if (f.kind == Kind::kMessage) {
        out[f.name] = std::move(sub);
      } else {
        // Copies the embedded message's keys into the parent, replacing any of the same name
        // already there.
        out.update(sub);
      }
      return;
    }
    default:
      error = fmt::format("{}: bytes, want varint", path);
      return;
  }
}

// Stores an integer or boolean value. The caller must already have ruled out the other kinds,
// because the last case treats whatever reaches it as a boolean omitted when false.
void PutVarint(const Field& f, uint64_t v, json& out) {
  // Protobuf sends a negative int32 or int64 sign-extended to 64 bits, so -1 arrives as all ones
  // and this cast brings it back to -1.
  auto i = static_cast<int64_t>(v);
  bool zero = v == 0;
  switch (f.kind) {
    case Kind::kInt:
      out[f.name] = i;
      break;
    case Kind::kIntOmitZero:
      if (zero) {
        out.erase(f.name);
      } else {
        out[f.name] = i;
      }
      break;
    case Kind::kBool:
      // Any nonzero varint counts as true.
      out[f.name] = !zero;
      break;
    default:
      if (zero) {
        out.erase(f.name);
      } else {
        out[f.name] = true;
      }
      break;
  }
}

// Returns the row for a wire number, or null when the table has none. The pointer stays valid
// because the tables live for the whole program.
const Field* FindField(const Message& m, uint32_t number) {
  for (const Field& f : m.fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

// `error` must be empty on entry, or nothing is read. Recursion follows the tables, which contain
// no cycle, so input cannot nest calls deeper than the tables do. Fields may come in any order.
json Decode(std::string_view bytes, const Message& m, const std::string& path, std::string& error) {
  json out = json::object();
  Reader r(bytes);
  uint32_t tag = 0;
  while (error.empty() && r.Next(tag)) {
    uint32_t n = WireFormatLite::GetTagFieldNumber(tag);
    WireFormatLite::WireType wire = WireFormatLite::GetTagWireType(tag);
    const Field* f = FindField(m, n);
    if (f == nullptr) {
      // The value has to be consumed even though it is unwanted, or its bytes would be read as the
      // next tag. Skipping fails on a truncated value, and on an end-group tag that has no start,
      // reported as "wire type 4".
      if (!r.Skip(tag)) error = fmt::format("{}: field {} ({}) malformed", path, n, WireName(wire));
      continue;
    }
    // Paths carry names but no list indexes, for example
    // "Job.spec.template.spec.containers.ports.containerPort: bytes, want varint". An embedded
    // message keeps its parent's path.
    std::string here = *f->name ? fmt::format("{}.{}", path, f->name) : path;
    if (IsVarintKind(f->kind)) {
      uint64_t v = 0;
      // The wire type is checked before reading, since it decides how the following bytes are laid
      // out.
      if (wire != WireFormatLite::WIRETYPE_VARINT) {
        error = fmt::format("{}: {}, want varint", here, WireName(wire));
      } else if (!r.Varint(v)) {
        error = fmt::format("{}: varint malformed", here);
      } else {
        PutVarint(*f, v, out);
      }
    } else if (wire != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      error = fmt::format("{}: {}, want bytes", here, WireName(wire));
    } else if (std::string raw; !r.Bytes(raw)) {
      error = fmt::format("{}: length past the end", here);
    } else {
      PutBytes(*f, here, std::move(raw), out, error);
    }
  }
  // Next returns false both at the end and on a bad tag, so the two are told apart only after the
  // loop.
  if (r.BadTag()) error = fmt::format("{}: bad field tag", path);
  // A failure returns null instead of the fields gathered so far, so no caller mistakes a partial
  // object for a full one.
  return error.empty() ? out : json();
}

// Pairs a null object with an error that carries the common "protobuf body: " prefix.
DecodedBody Fail(std::string cause) { return {nullptr, text::Errorf("protobuf body: {}", cause)}; }

const Message kTypeMeta{"TypeMeta", {{1, "apiVersion", Kind::kString}, {2, "kind", Kind::kString}}};
// The envelope around the object. raw stays as bytes in the first pass, because the table needed
// to decode it is known only once typeMeta has been read.
const Message kUnknown{"Unknown",
                       {{1, "typeMeta", Kind::kMessage, &kTypeMeta},
                        {2, "raw", Kind::kBinary},
                        {3, "contentEncoding", Kind::kString},
                        {4, "contentType", Kind::kString}}};

}  // namespace

DecodedBody DecodeProtobufBody(std::string_view body) {
  // A body shorter than the magic is handled too: substr then returns what there is, which does
  // not match.
  if (body.substr(0, kMagic.size()) != kMagic) return Fail("missing the k8s\\0 prefix");
  // Must come before the first Decode, as Reader stores sizes as int. The limit is 268,435,456
  // bytes, well under the int maximum of 2,147,483,647.
  if (body.size() > kMaxBody) return Fail(fmt::format("{} bytes is too large", body.size()));
  std::string error;
  json envelope = Decode(body.substr(kMagic.size()), kUnknown, "Unknown", error);
  if (!error.empty()) return Fail(error);
  // An empty contentEncoding is dropped by Decode, so the key exists only when the client named an
  // actual encoding.
  if (envelope.contains("contentEncoding")) {
    return Fail(fmt::format("content encoding {} is not supported",
                            envelope["contentEncoding"].get<std::string>()));
  }
  // Only an absent raw field fails here. One that is present but empty goes on, and yields an
  // object with nothing but its apiVersion and kind.
  if (!envelope.contains("raw")) return Fail("the envelope holds no object");
  // A reference into envelope, which must stay alive and unchanged until the object has been
  // decoded from it.
  const json::binary_t& raw = envelope["raw"].get_binary();
  // Without typeMeta both strings below are empty, no row matches, and the final error shows them
  // as "".
  json meta = envelope.value("typeMeta", json::object());
  std::string apiVersion = meta.value("apiVersion", "");
  std::string kind = meta.value("kind", "");
  for (const KindEntry& k : kKinds) {
    if (k.apiVersion != apiVersion || k.kind != kind) continue;
    std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    json object = Decode(bytes, *k.message, std::string(kind), error);
    if (!error.empty()) return Fail(error);
    // Added afterwards because the inner bytes do not carry them: they stand only in the envelope,
    // and no table in kKinds has a top-level field of either name that could clash.
    object["apiVersion"] = apiVersion;
    object["kind"] = kind;
    return {std::move(object), {}};
  }
  return Fail(fmt::format("kind {} {} is not read; send it as JSON",
                          apiVersion.empty() ? "\"\"" : apiVersion, kind.empty() ? "\"\"" : kind));
}

}  // namespace sim::stream
