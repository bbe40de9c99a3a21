// Seeded mutations of Matrix Market files through the reader, the conversion, the analysis and
// every numeric driver. Whatever the bytes, each stage either gives a clear error (the right
// kind, a short message free of control characters) or passes on a valid result, and a
// factorization either fails clearly or returns pivots that are all finite with an inertia that
// counts every column. The task-tree driver must agree with the sequential one on every input.
//
// The default run makes kDefaultMutations files; KELVO_ROBUST_MUTATIONS=N asks for N (a long run)
// and KELVO_ROBUST_SEED=S for another sequence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "driver_runs.hpp"
#include "io/matrix_market.hpp"
#include "support/etree_patterns.hpp"

namespace kelvo {
namespace {

using base::cat;
using Draws = test::SplitMix;

constexpr std::uint64_t kDefaultMutations = 5000;
/// Orders up to this are analysed and factored; larger ones (a mutated size line) only converted.
constexpr std::uint64_t kFactorMaxOrder = 20000;
/// The longest message a stage may give: a path, a line number and a quoted excerpt.
constexpr std::size_t kMaxMessageBytes = 400;

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  return std::strtoull(raw, nullptr, 10);
}

// ---- seeds ---------------------------------------------------------------------------------

const std::string kHeader = "%%MatrixMarket matrix coordinate real symmetric\n";

std::vector<std::string> seed_files() {
  std::vector<std::string> seeds = {
      kHeader + "3 3 5\n1 1 4\n2 1 -1\n2 2 4\n3 2 -1\n3 3 4\n",
      kHeader + "% a comment\n\n4 4 6\n1 1 0\n2 1 1\n3 1 2\n4 2 -3.5e-2\n3 3 1e3\n4 4 -2\n",
      kHeader + "2 2 3\n1 1 1\n2 1 1e-160\n2 2 0\n",
      kHeader + "5 5 4\n1 2 1\n3 2 1\n4 3 1e300\n5 4 1e-300\n",
      kHeader + "6 6 6\n3 1 2\n5 1 2\n2 2 -1.7e308\n3 2 3\n4 2 1e-300\n6 2 1\n",
      "%%MatrixMarket matrix coordinate real symmetric\r\n2 2 2\r\n1 1 1\r\n2 2 -1\r\n",
      kHeader + "1 1 1\n1 1 5e-324\n",
  };
  // A 2D grid with a saddle-point border, big enough for supernodes and the task-tree driver.
  std::ostringstream grid;
  const int k = 9;
  const int m = 20;
  int entries = 0;
  std::ostringstream body;
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i) {
      const int p = 1 + i + k * j;
      body << p << ' ' << p << " 4\n", ++entries;
      if (i + 1 < k) body << p + 1 << ' ' << p << " -1\n", ++entries;
      if (j + 1 < k) body << p + k << ' ' << p << " -1\n", ++entries;
    }
  }
  for (int r = 0; r < m; ++r) {
    body << k * k + 1 + r << ' ' << 1 + (r * 7) % (k * k) << " 1\n", ++entries;
    body << k * k + 1 + r << ' ' << 1 + (r * 13 + 5) % (k * k) << " -2\n", ++entries;
  }
  grid << kHeader << k * k + m << ' ' << k * k + m << ' ' << entries << '\n' << body.str();
  seeds.push_back(grid.str());
  // The small matrices of the shared folder, where it is present.
  for (const char* name :
       {"HS21-qd.mtx", "GENHS28-qd.mtx", "QAFIRO-qd.mtx", "CVXQP1_S-qd.mtx", "QPCBLEND-qd.mtx"}) {
    std::ifstream in(std::string(KELVO_SHARED_MATRICES) + "/" + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  return seeds;
}

// ---- mutations -----------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + '\n';
  return out;
}

template <typename T, std::size_t N>
const T& pick(Draws& d, const T (&items)[N]) {
  return items[d.below(N)];
}

const char* const kCounts[] = {"0",
                               "1",
                               "-1",
                               "+7",
                               "100000",
                               "1099511627776",
                               "4611686018427387904",
                               "18446744073709551615",
                               "18446744073709551616",
                               "99999999999999999999999",
                               "1e3",
                               "0x10",
                               "3.0",
                               ""};
const char* const kValues[] = {"nan",     "-nan",
                               "inf",     "-Infinity",
                               "1e308",   "-1e308",
                               "1.7e308", "1e999",
                               "5e-324",  "-5e-324",
                               "1e-300",  "0",
                               "-0",      "2.5e-310",
                               "1e-320",  "0x1p3",
                               "1,5",     ".",
                               "-",       "1e",
                               "+.5e-3",  "1.7976931348623157e308"};
const char* const kHeaders[] = {
    "%%MatrixMarket matrix coordinate real general",
    "%%MatrixMarket matrix coordinate pattern symmetric",
    "%%MatrixMarket matrix array real symmetric",
    "%%MatrixMarket matrix coordinate complex hermitian",
    "%%MATRIXMARKET MATRIX COORDINATE REAL SYMMETRIC",
    "%%MatrixMarket matrix coordinate real symmetric extra",
    "%MatrixMarket matrix coordinate real symmetric",
    "",
};

/// Indices of the lines after the header and the size line (the entry lines), if any.
std::optional<std::size_t> entry_line(Draws& d, const std::vector<std::string>& lines) {
  std::size_t first = 1;
  while (first < lines.size() && (lines[first].empty() || lines[first][0] == '%')) ++first;
  ++first;  // past the size line
  if (first >= lines.size()) return std::nullopt;
  return first + d.below(lines.size() - first);
}

std::size_t size_line(const std::vector<std::string>& lines) {
  std::size_t i = 1;
  while (i < lines.size() && (lines[i].empty() || lines[i][0] == '%')) ++i;
  return i;
}

/// Replaces the `which`-th blank-separated token of a line.
void replace_token(std::string& line, std::size_t which, const std::string& token) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  if (tokens.empty()) return;
  tokens[which % tokens.size()] = token;
  line.clear();
  for (std::size_t i = 0; i < tokens.size(); ++i) line += (i ? " " : "") + tokens[i];
}

/// Declares as many entries as the lines after the size line hold, so that a mutation that adds
/// or removes lines reaches the stages after the reader.
void fix_count(std::vector<std::string>& lines) {
  const std::size_t s = size_line(lines);
  if (s >= lines.size()) return;
  std::uint64_t entries = 0;
  for (std::size_t i = s + 1; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(" \t\r") != std::string::npos) ++entries;
  }
  replace_token(lines[s], 2, cat(entries));
}

/// One mutation of `text`, chosen and placed by the draws.
void mutate(Draws& d, std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  const std::uint64_t n_kinds = 16;
  switch (d.below(n_kinds)) {
    case 0:  // flip one byte to anything
      if (!text.empty()) text[d.below(text.size())] = static_cast<char>(d.below(256));
      return;
    case 1:  // flip one bit
      if (!text.empty()) text[d.below(text.size())] ^= static_cast<char>(1u << d.below(8));
      return;
    case 2:  // truncate
      text.resize(d.below(text.size() + 1));
      return;
    case 3:  // a size-line count
      if (const std::size_t s = size_line(lines); s < lines.size()) {
        replace_token(lines[s], d.below(3), pick(d, kCounts));
      }
      break;
    case 4:  // the order, both dimensions alike, near the real one
      if (const std::size_t s = size_line(lines); s < lines.size()) {
        std::istringstream in(lines[s]);
        std::uint64_t n = 0;
        in >> n;
        const std::uint64_t to = d.below(2) ? n + 1 + d.below(3) : (n > 0 ? d.below(n) : 0);
        replace_token(lines[s], 0, cat(to));
        replace_token(lines[s], 1, cat(to));
      }
      break;
    case 5:  // an index: 0, past n, huge, negative
      if (const auto e = entry_line(d, lines)) {
        const char* const indices[] = {"0",
                                       "-1",
                                       "1",
                                       "2",
                                       "91",
                                       "251",
                                       "4294967297",
                                       "18446744073709551615",
                                       "18446744073709551616"};
        replace_token(lines[*e], d.below(2), pick(d, indices));
      }
      break;
    case 6:  // a value at the ends of the range, or not a number
    case 7:
      if (const auto e = entry_line(d, lines)) replace_token(lines[*e], 2, pick(d, kValues));
      break;
    case 8:  // another header
      if (!lines.empty()) lines[0] = pick(d, kHeaders);
      break;
    case 9: {  // line endings: CRLF or CR alone
      const char* const ending = d.below(2) ? "\r\n" : "\r";
      std::string out;
      for (const std::string& l : lines) out += l + ending;
      text = out;
      return;
    }
    case 10:  // tabs and other white space for blanks
      for (char& c : text) {
        if (c == ' ' && d.below(2)) c = d.below(3) ? '\t' : '\v';
      }
      return;
    case 11:  // a stray comment or blank line
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(d.below(lines.size() + 1)),
                   d.below(2) ? "% stray" : (d.below(2) ? "" : "  \t"));
      break;
    case 12:  // a line twice (duplicate entries are summed)
      if (const auto e = entry_line(d, lines)) {
        const std::string copy = lines[*e];
        for (std::uint64_t r = 1 + d.below(3); r > 0; --r) {
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*e), copy);
        }
      }
      break;
    case 13:  // a line removed
      if (!lines.empty()) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(d.below(lines.size())));
      }
      break;
    case 14: {  // binary garbage: NUL bytes and control characters
      std::string junk;
      for (std::uint64_t r = 1 + d.below(8); r > 0; --r) {
        junk.push_back(d.below(2) ? '\0' : static_cast<char>(d.below(32)));
      }
      text.insert(d.below(text.size() + 1), junk);
      return;
    }
    case 15:  // an entry written again at its mirror, both near the largest double
      if (const auto e = entry_line(d, lines)) {
        const char* const big[] = {"1e308", "-1.6e308", "9e307"};
        replace_token(lines[*e], 2, pick(d, big));
        std::istringstream in(lines[*e]);
        std::string i, j, v;
        in >> i >> j >> v;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*e), j + " " + i + " " + v);
      }
      break;
  }
  if (d.below(4) != 0) fix_count(lines);
  text = join_lines(lines);
}

// ---- checks --------------------------------------------------------------------------------

/// A clear message: not empty, short, no control characters.
void expect_clear(const CoreError& e, CoreErrorKind kind, const std::string& what) {
  EXPECT_EQ(e.kind(), kind) << what << ": " << e.display();
  const std::string text = e.display();
  EXPECT_FALSE(e.text().empty()) << what;
  EXPECT_LE(text.size(), kMaxMessageBytes) << what << ": " << text.substr(0, kMaxMessageBytes);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      ADD_FAILURE() << what << ": control byte " << int(u) << " in the message";
      break;
    }
  }
}

/// "pos neg zero" of a factor, or its error's text; fails the test on a factor with a
/// non-finite pivot or an inertia that does not count every column.
std::string check_factor(const Result<NumericFactor>& f, std::uint64_t n, const std::string& what) {
  if (!f) {
    EXPECT_FALSE(f.error().display().empty()) << what;
    EXPECT_NE(f.error().kind(), CoreErrorKind::IoError) << what;
    return "error: " + f.error().display();
  }
  const std::string bad = test::non_finite_pivot(*f);
  EXPECT_TRUE(bad.empty()) << what << ": non-finite pivot at " << bad;
  const Inertia& i = f->inertia;
  EXPECT_EQ(i.positive + i.negative + i.zero, n) << what;
  return cat(i.positive, " ", i.negative, " ", i.zero);
}

struct Tally {
  std::uint64_t read_errors = 0;
  std::uint64_t conversion_errors = 0;
  std::uint64_t analysis_errors = 0;
  std::uint64_t factored = 0;
  std::uint64_t factor_errors = 0;
};

/// Reader, conversion, analysis and factorization of one text.
void run_one(const std::string& text, std::uint64_t index, ThreadPool& pool, Tally& tally) {
  const std::string what = cat("mutation ", index);
  const auto data = parse_mtx_text(text, "m.mtx");
  if (!data) {
    expect_clear(data.error(), CoreErrorKind::IoError, what);
    EXPECT_EQ(data.error().text().rfind("m.mtx: ", 0), 0u) << what;
    ++tally.read_errors;
    return;
  }
  const auto matrix = mtx_entries_to_csc(data->entries, data->n);
  if (!matrix) {
    expect_clear(matrix.error(), CoreErrorKind::InvalidInput, what);
    ++tally.conversion_errors;
    return;
  }
  EXPECT_TRUE(CscMatrix::validate(*matrix)) << what;
  const std::uint64_t n = matrix->n;
  if (n == 0 || n > kFactorMaxOrder) return;

  const OrderingKind ordering = index % 2 ? OrderingKind::Amd : OrderingKind::Auto;
  const auto analysis =
      symbolic_factorize_with_method(*matrix, SymbolicOptions{}, OrderingMethod(ordering));
  if (!analysis) {
    ++tally.analysis_errors;
    return;
  }
  using K = ScalingStrategy::Kind;
  const K scalings[] = {K::Auto, K::InfNorm, K::Mc64Symmetric, K::Identity};
  SolverOptions options = SolverOptions::defaults();
  options.scaling = ScalingStrategy::of(scalings[index % 4]);

  if (n <= 128) {
    check_factor(test::factor_with(test::Driver::Dense, *matrix, *analysis, options), n,
                 what + " dense");
  }
  const std::string sequential =
      check_factor(test::factor_with(test::Driver::Sequential, *matrix, *analysis, options), n,
                   what + " sequential");
  NumericWorkspace ws;
  const std::string parallel = check_factor(
      pool.execute([&] { return factorize_parallel(*matrix, *analysis, options, ws); }), n,
      what + " parallel");
  EXPECT_EQ(parallel, sequential) << what;
  ++(sequential.rfind("error", 0) == 0 ? tally.factor_errors : tally.factored);
}

TEST(Mutation, HostileFilesGiveClearErrorsOrSoundFactors) {
  const std::vector<std::string> seeds = seed_files();
  const std::uint64_t count = env_count("KELVO_ROBUST_MUTATIONS", kDefaultMutations);
  Draws draws{env_count("KELVO_ROBUST_SEED", 20261214)};
  // Every branching child a task of its own, so that the small seeds are factored by tasks.
  test::ScopedEnv seeds_env("KELVO_PAR_MIN_SEEDS", "0");
  test::ScopedEnv cutoff_env("KELVO_PAR_TASK_MIN_FLOPS", "0");
  ThreadPool pool(3);
  Tally tally;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::string text = seeds[draws.below(seeds.size())];
    for (std::uint64_t m = 1 + draws.below(3); m > 0; --m) mutate(draws, text);
    run_one(text, index, pool, tally);
    if (::testing::Test::HasFailure()) {
      std::string shown;
      base::append_debug_text(shown, text.substr(0, 2000));
      ADD_FAILURE() << "mutation " << index << " of seed sequence: " << shown;
      return;
    }
  }
  // The mutations reach every stage.
  EXPECT_GT(tally.read_errors, 0u);
  EXPECT_GT(tally.conversion_errors, 0u);
  EXPECT_GT(tally.factored, 0u);
  std::cout << "read errors " << tally.read_errors << ", conversion errors "
            << tally.conversion_errors << ", analysis errors " << tally.analysis_errors
            << ", factored " << tally.factored << ", factorization errors " << tally.factor_errors
            << '\n';
}

}  // namespace
}  // namespace kelvo
