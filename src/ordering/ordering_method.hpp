// The choice of fill-reducing ordering a caller passes to the symbolic analysis.
//
// Seven kinds name an ordering or an automatic choice; the eighth, External, carries a permutation
// the caller computed. The permutation is shared (an analysis, the Solver's options and an
// ordering report may all hold the same one) and never changed after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

/// The kinds, in their fixed order.
enum class OrderingKind : std::uint8_t {
  Amd = 0,       ///< approximate minimum degree
  Amf = 1,       ///< approximate minimum fill
  MetisND = 2,   ///< multilevel nested dissection
  ScotchND = 3,  ///< nested dissection with graph compression
  KahipND = 4,   ///< nested dissection with data reduction and flow-based separators
  Auto = 5,      ///< Amd or Amf by the matrix's size and density, chosen by the analysis
  AutoRace = 6,  ///< the better of Amd and MetisND by predicted factor size
  External = 7,  ///< a caller-supplied permutation
};

/// The method's name as reports show it ("Amd", …, "External").
const char* ordering_kind_name(OrderingKind kind) noexcept;

class OrderingMethod {
 public:
  /// Any kind but External (which needs its permutation: use `external`).
  OrderingMethod(OrderingKind kind);  // NOLINT: implicit, so a kind reads as a method

  /// External with the caller's permutation (position to matrix index).
  static OrderingMethod external(std::vector<std::uint64_t> perm);

  OrderingKind kind() const noexcept { return kind_; }
  /// The caller's permutation; stops unless the kind is External.
  const std::vector<std::uint64_t>& external_perm() const;

  /// The debug text: the kind's name, or "External { len: N }".
  std::string text() const;

  /// Same kind and, for External, the same permutation entries.
  friend bool operator==(const OrderingMethod& a, const OrderingMethod& b) noexcept;

 private:
  OrderingKind kind_;
  /// Set exactly when the kind is External.
  std::shared_ptr<const std::vector<std::uint64_t>> perm_;
};

}  // namespace kelvo
