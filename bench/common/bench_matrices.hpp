// Matrices the benchmarks share: the KKT systems listed in a matrix folder's index.csv.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/matrix_market.hpp"

namespace kelvo::bench {

/// A named matrix with its expected number of negative eigenvalues.
struct KktCase {
  std::string name;
  CscMatrix matrix;
  std::uint64_t negative = 0;
};

/// The "kkt" rows of index.csv: name,variant,n_total,nnz_lower,expected_pos,expected_neg,...,file.
/// Rows whose file cannot be read are left out.
inline std::vector<KktCase> kkt_cases(const std::filesystem::path& folder) {
  std::vector<KktCase> cases;
  std::ifstream index(folder / "index.csv");
  std::string line;
  std::getline(index, line);
  while (std::getline(index, line)) {
    std::vector<std::string> field;
    std::stringstream row(line);
    std::string item;
    while (field.size() < 10 && std::getline(row, item, ',')) field.push_back(item);
    if (field.size() < 10 || field[1] != "kkt") continue;
    auto data = read_mtx(folder / field[9]);
    if (!data) continue;
    auto m = mtx_entries_to_csc(data->entries, data->n);
    if (!m) continue;
    cases.push_back({field[0] + "-kkt", std::move(*m), std::stoull(field[5])});
  }
  return cases;
}

}  // namespace kelvo::bench
