// The API server's one error style: every step of a request yields its value
// or the Status failure that answers the request instead (HTTP code, reason and
// message in a real API server's words). No exceptions, no out-parameters, no
// "OK" hidden in an error field.
//
// Example:
//   Result<const Object*> Existing(const Cluster& c, const ResourceType& t, const Route& r) {
//     const Object* o = c.Find(t, r.ns, r.name);
//     if (o == nullptr) return StatusError{404, "NotFound", r.name + " not found"};
//     return o;
//   }
//   Result<const Object*> o = Existing(cluster, type, route);
//   if (!o) return o.Error();   // passes the failure on, whatever the caller yields
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sim::api {

// A failure as a Status object carries it (sim/apiserver/encode.h writes it out).
struct StatusError {
  int code = 500;
  std::string reason;                         // "NotFound", "BadRequest", ...
  std::string message;                        // what the client prints
  nlohmann::json details = nlohmann::json();  // null: the Status has no details
};

// The value of a step that only checks.
struct Ok {};

template <class T = Ok>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(StatusError error) : v_(std::in_place_index<1>, std::move(error)) {}

  // True when the step yielded its value.
  explicit operator bool() const { return v_.index() == 0; }

  // The value; only when it is there (else std::bad_variant_access).
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // The failure; only when there is one (else std::bad_variant_access).
  const StatusError& Error() const { return std::get<1>(v_); }

 private:
  std::variant<T, StatusError> v_;
};

namespace internal {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace internal

// Result<T> for a plain T, and a Result as it is: what a step that may itself
// fail around another one (the storage step around a handler) yields.
template <class T>
using AsResult = typename internal::AsResult<std::decay_t<T>>::type;

}  // namespace sim::api
