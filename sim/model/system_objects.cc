/*
 * Builds the JSON bodies of the objects a namespace holds without being asked. SystemObjects hands
 * out a table of type, name, slot and builder function; the bodies stay unbuilt until a caller
 * invokes a builder with the namespace. The builders share Meta for their metadata and add labels
 * or annotations afterwards. The certificate text is one constant, so the ConfigMap and
 * ClusterCaPem give the same bytes.
 */
#include "sim/model/system_objects.h"

namespace sim {

using nlohmann::json;

namespace {

// A self-signed CA named "kubernetes", as kind's kubeadm makes one; its key was
// thrown away, so it vouches for nothing.
constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDHTCCAgWgAwIBAgIUc53LOXQx6K9lZWT1OtxLkLO8OjcwDQYJKoZIhvcNAQEL\n"
    "BQAwFTETMBEGA1UEAwwKa3ViZXJuZXRlczAgFw0yNjEyMTcxMzQxMTlaGA8yMTI2\n"
    "MTEyMzEzNDExOVowFTETMBEGA1UEAwwKa3ViZXJuZXRlczCCASIwDQYJKoZIhvcN\n"
    "AQEBBQADggEPADCCAQoCggEBALFly3NG1wjBiq6ipG8FD1AlU5SIZ75X2rA2UZck\n"
    "OkuAE2xy47Y6Dq2v0azLg5sFRAlfo821rFLSc0j6UPeO9oWzS4pPaCa4u0h1JXMP\n"
    "drmnHctNR0Wbifks+AIRS6F8h9MMX37otzVtvHLCYvKOlsIadCQoDSBLPe8gQHv5\n"
    "DZ58ez9P1COXpsK5LhZKRCUomddb8YxmdlxBQevFzaF4XfW+hHtyaL8AcPOHJo5v\n"
    "fa1JcHn8tA/3iA5lJO4o4imNNjjEZUOwFQ+dsCBQEh2DJp4EriiAprJ9iVKvCmy+\n"
    "mXbStzfpH5oxgBhskgJ8UKx99XMqTbzBNobOtasAVnj7n48CAwEAAaNjMGEwHQYD\n"
    "VR0OBBYEFK6ioRjHZjy7YlU59QKI4yBC1o9dMB8GA1UdIwQYMBaAFK6ioRjHZjy7\n"
    "YlU59QKI4yBC1o9dMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgKkMA0G\n"
    "CSqGSIb3DQEBCwUAA4IBAQAYYaZGB/ViKPTVI7Bh5AMkWZolIq95jVmim+lErujc\n"
    "5hz7zUW2R3r9QhT2ICzc7z5YY0JgclzX77onvYFPE+gZhBijbCBLEdW438URaQMo\n"
    "Yd7u8XWg0asb8u1KZ2hZGwXyj3o99JtTKzOlzOEeY2QrtKUjgZgmRkUn0019hdHH\n"
    "wzI2Wtyy9DhIViCXhJrBILBWEV5qzbUit6bbI7LUrmMpRBZqajyrAvXnopfCF3IL\n"
    "SQ7PD9wxYQvZMRS2dvh27LM5t+39ScCzgFdR2YYDVrWaIl/0VUL9Q/NsRgELf7ew\n"
    "4KFNDlZURWnUZQFfnbUQyii0xM4/L19zBOGaZ807fIzW\n"
    "-----END CERTIFICATE-----\n";

// The JSON library reads a braced list as an object when each element is a pair led by a string,
// so this yields an object and not an array of arrays.
json Meta(std::string_view name, std::string_view ns) {
  return {{"name", name}, {"namespace", ns}};
}

json DefaultServiceAccount(std::string_view ns) {
  return {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", Meta("default", ns)}};
}

json RootCaConfigMap(std::string_view ns) {
  json cm = {{"apiVersion", "v1"},
             {"kind", "ConfigMap"},
             {"metadata", Meta("kube-root-ca.crt", ns)},
             {"data", {{"ca.crt", kCaPem}}}};
  // Indexing a key that is absent creates it, so the annotations join the name and namespace that
  // Meta set. The outer braces hold one key-value pair, which makes an object with one member.
  cm["metadata"]["annotations"] = {
      {"kubernetes.io/description",
       "Contains a CA bundle that can be used to verify the kube-apiserver when using internal "
       "endpoints such as the internal service IP or kubernetes.default.svc. No other usage is "
       "guaranteed across distributions of Kubernetes clusters."}};
  return cm;
}

json KubernetesService(std::string_view ns) {
  // Brace depth decides the shape: a lone string in braces, as in clusterIPs, becomes an array of
  // one, and the extra pair of braces around the port makes ports an array holding one object.
  json svc = {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", Meta("kubernetes", ns)},
      {"spec",
       {{"clusterIP", "10.96.0.1"},
        {"clusterIPs", {"10.96.0.1"}},
        {"internalTrafficPolicy", "Cluster"},
        {"ipFamilies", {"IPv4"}},
        {"ipFamilyPolicy", "SingleStack"},
        {"ports", {{{"name", "https"}, {"port", 443}, {"protocol", "TCP"}, {"targetPort", 6443}}}},
        {"sessionAffinity", "None"},
        {"type", "ClusterIP"}}},
      {"status", {{"loadBalancer", json::object()}}}};
  svc["metadata"]["labels"] = {{"component", "apiserver"}, {"provider", "kubernetes"}};
  return svc;
}

}  // namespace

std::string_view ClusterCaPem() { return kCaPem; }

std::vector<SystemObject> SystemObjects(std::string_view ns) {
  // The type lookups run once per process, on the first call, and their pointers are reused after
  // that.
  static const ResourceType* serviceAccount = FindByName("serviceaccount");
  static const ResourceType* configMap = FindByName("configmap");
  static const ResourceType* service = FindByName("service");
  // Each name here must equal the one its builder puts in the metadata, or a lookup by this name
  // would miss the stored object. Slots must stay distinct.
  std::vector<SystemObject> out = {{serviceAccount, "default", 1, DefaultServiceAccount},
                                   {configMap, "kube-root-ca.crt", 2, RootCaConfigMap}};
  // "demo" gets two entries and "default" three.
  if (ns == "default") out.push_back({service, "kubernetes", 3, KubernetesService});
  return out;
}

}  // namespace sim
