// Matrix Market input: coordinate, real, symmetric files only.
//
// read_mtx reads a whole file and parses it into 0-based lower-triangle entries in file order;
// mtx_entries_to_csc builds the CscMatrix from them (duplicates summed). Every failure is an
// IoError whose message begins with the path and, where a line is at fault, its number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "sparse/csc_matrix.hpp"

namespace kelvo {

/// One stored entry, 0-based, always row >= col (an upper-triangle entry of the file is mirrored).
struct MtxEntry {
  std::uint64_t row;
  std::uint64_t col;
  double value;
};

/// The parse result: the entries in file order and the order n of the matrix.
struct MtxData {
  std::vector<MtxEntry> entries;
  std::uint64_t n = 0;
};

/// Reads and parses a Matrix Market file. The file must be UTF-8; the path appears in messages
/// with invalid UTF-8 sequences replaced by U+FFFD.
Result<MtxData> read_mtx(const std::filesystem::path& path);

/// Parses the text of a Matrix Market file; `path` is used only in messages.
Result<MtxData> parse_mtx_text(std::string_view text, std::string_view path);

/// Splits the entries into rows, columns and values and builds the matrix with
/// CscMatrix::from_triplet, which sums entries listed more than once (and refuses a sum that
/// overflows, naming its 0-based position).
Result<CscMatrix> mtx_entries_to_csc(std::span<const MtxEntry> entries, std::uint64_t n);

}  // namespace kelvo
