// The error value of every fill-reducing ordering.
//
// Five kinds in a fixed order (the numbering is part of the interface); only `Internal` carries
// data, a constant text chosen by the ordering that raises it. The display form is the message a
// caller embeds in its own errors; the debugging form is what the LU engines put in theirs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::ordering_core {

enum class OrderingErrorKind : std::uint8_t {
  MalformedInput = 0,
  NonSymmetric = 1,
  IndexOverflow = 2,
  DisconnectedGraph = 3,
  Internal = 4,
};

class OrderingError {
 public:
  static constexpr OrderingError malformed_input() noexcept {
    return OrderingError(OrderingErrorKind::MalformedInput, {});
  }
  static constexpr OrderingError non_symmetric() noexcept {
    return OrderingError(OrderingErrorKind::NonSymmetric, {});
  }
  static constexpr OrderingError index_overflow() noexcept {
    return OrderingError(OrderingErrorKind::IndexOverflow, {});
  }
  static constexpr OrderingError disconnected_graph() noexcept {
    return OrderingError(OrderingErrorKind::DisconnectedGraph, {});
  }
  /// `text` must be a constant of the program (a string literal): the error only refers to it.
  static constexpr OrderingError internal(std::string_view text) noexcept {
    return OrderingError(OrderingErrorKind::Internal, text);
  }

  constexpr OrderingErrorKind kind() const noexcept { return kind_; }
  /// The carried text of `Internal`; empty for the other kinds.
  constexpr std::string_view text() const noexcept { return text_; }

  /// "ordering input failed structural validation" etc.; no trailing newline.
  std::string display() const;
  /// The variant name (`NonSymmetric`), or `Internal("text")`; no trailing newline.
  std::string debug() const;

  friend constexpr bool operator==(const OrderingError& a, const OrderingError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  constexpr OrderingError(OrderingErrorKind kind, std::string_view text) noexcept
      : kind_(kind), text_(text) {}

  OrderingErrorKind kind_;
  std::string_view text_;
};

}  // namespace kelvo::ordering_core
