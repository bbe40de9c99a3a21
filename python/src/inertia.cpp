// The Python Inertia class and its iterator.
//
// Inertia is an immutable value: comparable for equality with another Inertia only, hashable by a
// hash that depends on the three counts alone (the same in every process), and iterable so that it
// unpacks as (n_pos, n_neg, n_zero). The bound C++ type is the library's own kelvo::Inertia, so the
// Solver family hands out and takes in the library value directly.
#include "inertia.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <bit>
#include <cstring>

#include "base/siphash.hpp"
#include "bindings.hpp"
#include "common.hpp"
#include "numeric/inertia.hpp"

namespace kelvo::py {

std::uint64_t siphash13_zero_keys(std::span<const unsigned char> bytes) noexcept {
  base::SipHash13 h;
  h.push_bytes(bytes);
  return h.finish();
}

namespace {

/// The iterator over (n_pos, n_neg, n_zero): a copy of the values, so it does not keep its Inertia
/// alive.
struct InertiaIter {
  std::array<std::uint64_t, 3> values{};
  std::uint64_t position = 0;
  BorrowState borrow;
};

/// The iterator's type is created with the first iterator, without a module prefix: it is not a
/// name of the module.
void ensure_iter_type() {
  // Kept for the process: without a module holding it, the type would die with its last iterator
  // and take its registration with it.
  static PyObject* type = nullptr;
  if (type != nullptr) return;
  nb::class_<InertiaIter> cls(nb::handle(), "InertiaIter", nb::is_final());
  cls.def("__iter__",
          [](nb::handle self) {
            SharedBorrow hold(nb::cast<InertiaIter&>(self).borrow);
            return nb::borrow(self);
          })
      .def("__next__", [](InertiaIter& it) -> std::uint64_t {
        ExclusiveBorrow hold(it.borrow);
        if (it.position >= it.values.size()) throw nb::stop_iteration();
        return it.values[it.position++];
      });
  // The name has no module prefix; saying so explicitly spares the interpreter's warning about a
  // type without __module__ (it would assume "builtins" all the same).
  nb::setattr(cls, "__module__", nb::str("builtins"));
  type = cls.inc_ref().ptr();
}

std::int64_t inertia_hash(const Inertia& v) {
  std::array<unsigned char, 24> bytes{};
  const std::array<std::uint64_t, 3> fields{v.positive, v.negative, v.zero};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[8 * f + b] = static_cast<unsigned char>(fields[f] >> (8 * b));
    }
  }
  const auto h = static_cast<std::int64_t>(siphash13_zero_keys(bytes));
  // -1 is the interpreter's error marker and never a hash.
  return h == -1 ? -2 : h;
}

nb::object compare(const Inertia& self, nb::handle other, bool equal) {
  if (!nb::isinstance<Inertia>(other)) return nb::borrow(Py_NotImplemented);
  return nb::bool_((self == nb::cast<const Inertia&>(other)) == equal);
}

}  // namespace

nb::handle bind_inertia(nb::handle scope) {
  nb::class_<Inertia> cls(scope, "Inertia", nb::is_final());
  cls.def(
         "__init__",
         [](Inertia* self, nb::handle n_pos, nb::handle n_neg, nb::handle n_zero) {
           const std::uint64_t pos = to_count(n_pos, "n_pos");
           const std::uint64_t neg = to_count(n_neg, "n_neg");
           const std::uint64_t zero = to_count(n_zero, "n_zero");
           new (self) Inertia{pos, neg, zero};
         },
         nb::arg("n_pos").none(), nb::arg("n_neg").none(), nb::arg("n_zero").none() = 0,
         nb::sig("def __init__(self, n_pos: int, n_neg: int, n_zero: int = 0) -> None"))
      .def_prop_ro("n_pos", [](const Inertia& v) { return v.positive; })
      .def_prop_ro("n_neg", [](const Inertia& v) { return v.negative; })
      .def_prop_ro("n_zero", [](const Inertia& v) { return v.zero; })
      .def_prop_ro(
          "n",
          [](const Inertia& v) {
            // The exact sum: three counts near 2^64 add up beyond any 64-bit word.
            return nb::int_(v.positive) + nb::int_(v.negative) + nb::int_(v.zero);
          },
          nb::sig("def n(self) -> int"), "Total dimension: `n_pos + n_neg + n_zero`.")
      .def(
          "matches",
          [](const Inertia& self, nb::handle other) {
            return self == to_object<Inertia>(other, "other", "Inertia");
          },
          nb::arg("other").none(), nb::sig("def matches(self, other: Inertia) -> bool"),
          "True iff `(n_pos, n_neg, n_zero)` agrees with `other`.")
      .def(
          "as_tuple",
          [](const Inertia& v) { return nb::make_tuple(v.positive, v.negative, v.zero); },
          nb::sig("def as_tuple(self) -> tuple[int, int, int]"))
      .def(
          "__eq__",
          [](const Inertia& self, nb::handle other) { return compare(self, other, true); },
          nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def(
          "__ne__",
          [](const Inertia& self, nb::handle other) { return compare(self, other, false); },
          nb::sig("def __ne__(self, other: object, /) -> bool"))
      .def("__hash__", &inertia_hash, nb::sig("def __hash__(self, /) -> int"))
      .def(
          "__iter__",
          [](const Inertia& v) {
            ensure_iter_type();
            return nb::cast(InertiaIter{{v.positive, v.negative, v.zero}, 0, {}});
          },
          nb::sig("def __iter__(self, /) -> typing.Iterator[int]"))
      .def("__repr__", [](const Inertia& v) {
        return "Inertia(n_pos=" + std::to_string(v.positive) +
               ", n_neg=" + std::to_string(v.negative) + ", n_zero=" + std::to_string(v.zero) + ")";
      });
  return cls;
}

}  // namespace kelvo::py
