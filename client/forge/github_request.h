#pragma once
// The one GitHub request an ask needs: every value of the ask checked first, then a REST path or
// a GraphQL text with its variables. Depends on the ask alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/forge/ask.h"

namespace forge {

struct Request {
  enum class Method { Get, Post, Put, Patch };
  std::string path;                // below the API base, from "/"
  std::optional<std::string> body; // compact JSON
  Method method = Method::Get;
  bool operator==(const Request&) const = default;
};

std::string_view method_name(Request::Method method);

namespace github {

// The GraphQL texts, byte for byte what GitHub is sent.
extern const std::string_view kListQuery;
extern const std::string_view kDetailQuery;
extern const std::string_view kBranchQuery;
extern const std::string_view kDeleteMutation;
extern const std::string_view kReadyMutation;
extern const std::string_view kDraftMutation;

// The owner and name of a repository on the public GitHub site (site compared byte for byte).
std::optional<std::pair<std::string, std::string>> named(const ForgeRepository& repository);

// A node id: 1 to 200 bytes of ASCII letters, digits, "+", "-", "/", "=", "_".
bool node_id(std::string_view id);

// The request, or none when a value of the ask breaks its rule (nothing is then sent).
std::optional<Request> request(const Ask& ask);

} // namespace github
} // namespace forge
