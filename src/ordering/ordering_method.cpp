/*
 * Builds, reads, prints and compares an ordering choice: a kind and, for External alone, a shared
 * constant permutation. The converting constructor refuses External, so `external` is the way to
 * create one with its permutation attached. The accessor, the text and the comparison test the
 * kind before they dereference the pointer, which is null for the other kinds.
 */
#include "ordering/ordering_method.hpp"

#include "base/format.hpp"
#include "base/require.hpp"

namespace kelvo {

const char* ordering_kind_name(OrderingKind kind) noexcept {
  switch (kind) {
    case OrderingKind::Amd: return "Amd";
    case OrderingKind::Amf: return "Amf";
    case OrderingKind::MetisND: return "MetisND";
    case OrderingKind::ScotchND: return "ScotchND";
    case OrderingKind::KahipND: return "KahipND";
    case OrderingKind::Auto: return "Auto";
    case OrderingKind::AutoRace: return "AutoRace";
    case OrderingKind::External: return "External";
  }
  return "?";
}

OrderingMethod::OrderingMethod(OrderingKind kind) : kind_(kind) {
  KELVO_REQUIRE(kind != OrderingKind::External,
                "OrderingMethod: External needs its permutation (OrderingMethod::external)");
}

OrderingMethod OrderingMethod::external(std::vector<std::uint64_t> perm) {
  // Amd is only a placeholder that passes the constructor's check; kind and permutation are then
  // set together.
  OrderingMethod m(OrderingKind::Amd);
  m.kind_ = OrderingKind::External;
  m.perm_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(perm));
  return m;
}

const std::vector<std::uint64_t>& OrderingMethod::external_perm() const {
  KELVO_REQUIRE(kind_ == OrderingKind::External,
                base::cat("OrderingMethod::external_perm: method is ", ordering_kind_name(kind_)));
  return *perm_;
}

std::string OrderingMethod::text() const {
  if (kind_ == OrderingKind::External) return base::cat("External { len: ", perm_->size(), " }");
  return ordering_kind_name(kind_);
}

bool operator==(const OrderingMethod& a, const OrderingMethod& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ != OrderingKind::External) return true;
  // Copies share one vector, so equal pointers settle the answer without comparing entries.
  return a.perm_ == b.perm_ || *a.perm_ == *b.perm_;
}

}  // namespace kelvo
