#pragma once
// Tables over a tagged enum held as a std::variant whose alternatives name themselves
// (`static constexpr std::string_view kName`): the names in index order, a check of that order
// against a list written out by hand, and one entry per alternative made by a generic lambda.
//
//   constexpr auto kNames = json::variant_names<ClientCommandVariant>();
//   static_assert(json::names_are(kNames, {"StartExecution", ...}));
//   constexpr auto kReaders = json::per_alternative<ClientCommandVariant>(
//       []<class C>() { return &read_variant<C>; });

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

namespace core::json {

template <class V> constexpr auto per_alternative(auto make) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{make.template operator()<std::variant_alternative_t<I, V>>()...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V> constexpr auto variant_names() {
  return per_alternative<V>([]<class A>() { return std::string_view(A::kName); });
}

template <std::size_t N>
constexpr bool names_are(const std::array<std::string_view, N>& names,
                         std::initializer_list<std::string_view> expected) {
  std::size_t i = 0;
  for (std::string_view name : expected)
    if (i == N || names[i++] != name) return false;
  return i == N;
}

} // namespace core::json
