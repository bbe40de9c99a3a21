/*
 * Checks the reading of symmetric MatrixMarket coordinate text, from the header line to a
 * compressed sparse column matrix, mostly by comparing exact strings. Small helpers flatten a
 * parse result into either its message or its entries, so that many cases are just pairs of input
 * and expected text. Parsing and conversion are separate steps: the parser keeps duplicates in
 * file order, and mtx_entries_to_csc sums them. The fixture at the end writes real files, because
 * failures to open or read and the display of odd paths need a file system.
 */
#include "io/matrix_market.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using base::cat;

const std::string kHeader = "%%MatrixMarket matrix coordinate real symmetric\n";

/// "ok" or the message of the IoError.
std::string parse_message(const std::string& text) {
  const auto r = parse_mtx_text(text, "m.mtx");
  if (r) return "ok";
  // Not an ASSERT, because gtest's fatal assertions need a function that returns void. The text is
  // still returned, so the caller compares the message as well.
  EXPECT_EQ(r.error().kind(), CoreErrorKind::IoError);
  return r.error().text();
}

/// The entries as text, "(row,col)=value" in file order.
std::string entries_text(const MtxData& d) {
  // Indices are zero-based here, unlike in the file. Values show what the double holds:
  // 12345678901234567 lies halfway between two doubles and appears as 12345678901234568.
  std::string out = cat("n=", d.n);
  for (const auto& e : d.entries) out += cat(" (", e.row, ",", e.col, ")=", e.value);
  return out;
}

std::string parse_entries(const std::string& text) {
  const auto r = parse_mtx_text(text, "m.mtx");
  // The prefix keeps a failed parse from looking like entries and puts the reason into the failed
  // comparison.
  return r ? entries_text(*r) : "error: " + r.error().text();
}

// Letter case and the kind or amount of white space in the header do not matter, but the five
// words must be there with nothing after them, and no comment may come before.
TEST(MatrixMarket, HeaderAndSizeLine) {
  // Starts with the quote that closes the excerpt of the header, so a case joins the message
  // start, the header as shown and this string.
  const std::string unsupported = "' (expected: %%MatrixMarket matrix coordinate real symmetric)";
  // The two largest numbers differ by one but fail at different stages. 18446744073709551616 is
  // 2^64 and does not fit in 64 bits, so it is no valid count; 18446744073709551615 parses and is
  // then refused as a dimension.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "m.mtx: empty file"},
      {"\n", "m.mtx: unsupported header '" + unsupported},
      {"%%MatrixMarket Matrix Coordinate Real Symmetric\n2 2 0\n", "ok"},
      {"  %%MATRIXMARKET\tmatrix  coordinate real SYMMETRIC \r\n1 1 0", "ok"},
      {"%%MatrixMarket matrix coordinate real general\n",
       "m.mtx: unsupported header "
       "'%%MatrixMarket matrix coordinate real general" +
           unsupported},
      {"%%MatrixMarket matrix coordinate pattern symmetric\n",
       "m.mtx: unsupported header "
       "'%%MatrixMarket matrix coordinate pattern symmetric" +
           unsupported},
      {" %%MatrixMarket matrix array real symmetric \n",
       "m.mtx: unsupported header "
       "'%%MatrixMarket matrix array real symmetric" +
           unsupported},
      {"%%MatrixMarket matrix coordinate real symmetric extra\n",
       "m.mtx: unsupported header "
       "'%%MatrixMarket matrix coordinate real symmetric extra" +
           unsupported},
      {"% comment\n" + kHeader, "m.mtx: unsupported header '% comment" + unsupported},
      {kHeader, "m.mtx: missing size line"},
      {kHeader + "% only comments\n\n \t \n%\n", "m.mtx: missing size line"},
      {kHeader + "% c\n\n3 3\n", "m.mtx: line 4: expected 'rows cols nnz', got '3 3'"},
      {kHeader + " 3 3 1 1 \n", "m.mtx: line 2: expected 'rows cols nnz', got '3 3 1 1'"},
      {kHeader + "-3 x 1\n", "m.mtx: line 2: invalid row count '-3'"},
      {kHeader + "3 x 1\n", "m.mtx: line 2: invalid col count 'x'"},
      {kHeader + "3 3 1.0\n", "m.mtx: line 2: invalid nnz '1.0'"},
      {kHeader + "3 3 18446744073709551616\n", "m.mtx: line 2: invalid nnz '18446744073709551616'"},
      {kHeader + "3 4 5\n", "m.mtx: symmetric matrix must be square, got 3x4"},
      {kHeader + "+3 +3 +0\n", "ok"},
      // Refused before anything of size n exists.
      {kHeader + "18446744073709551615 18446744073709551615 0\n",
       "m.mtx: matrix dimension 18446744073709551615 too large"},
      {kHeader + "1000000000000000000 1000000000000000000 1\n1 1 1\n",
       "m.mtx: matrix dimension 1000000000000000000 too large"},
  };
  // Several rows share an expected message, so the input is printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.text), c.message) << c.text;
}

// The number of fields is checked first. "% a comment" has three fields and so fails at its row
// index, before the value "comment" is looked at, while "%comment" is a single field and fails the
// count.
TEST(MatrixMarket, EntryLines) {
  const std::string size = kHeader + "2 2 1\n";
  // A value can be well formed and still be refused: 1e999 is a valid number that overflows to
  // infinity, so it is reported as non-finite and not as invalid.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"1 1 1\n", "ok"},
      {"+1 1 1\n", "ok"},
      {"-1 1 1\n", "m.mtx: line 3: invalid row index '-1'"},
      {"1 -1 1\n", "m.mtx: line 3: invalid col index '-1'"},
      {"1.0 1 1\n", "m.mtx: line 3: invalid row index '1.0'"},
      {"1 1 abc\n", "m.mtx: line 3: invalid value 'abc'"},
      {"1 1 0x10\n", "m.mtx: line 3: invalid value '0x10'"},
      {"1 1 1,5\n", "m.mtx: line 3: invalid value '1,5'"},
      {"1 1 nan\n", "m.mtx: line 3: non-finite value 'nan'"},
      {"1 1 1e999\n", "m.mtx: line 3: non-finite value '1e999'"},
      {"1 1 -Infinity\n", "m.mtx: line 3: non-finite value '-Infinity'"},
      {"0 1 1.0\n", "m.mtx: line 3: index (0, 1) out of bounds for 2x2 matrix"},
      {"1 3 1.0\n", "m.mtx: line 3: index (1, 3) out of bounds for 2x2 matrix"},
      {"+03 1 1.0\n", "m.mtx: line 3: index (3, 1) out of bounds for 2x2 matrix"},
      // The value is judged before the indices.
      {"0 0 nan\n", "m.mtx: line 3: non-finite value 'nan'"},
      {"0 0 x\n", "m.mtx: line 3: invalid value 'x'"},
      {"1 2\n", "m.mtx: line 3: expected 'i j value', got '1 2'"},
      {" 1 2 3 4 \n", "m.mtx: line 3: expected 'i j value', got '1 2 3 4'"},
      // After the size line a % line is an entry line.
      {"% a comment\n", "m.mtx: line 3: invalid row index '%'"},
      {"%comment\n", "m.mtx: line 3: expected 'i j value', got '%comment'"},
      {"\n  \n1 1 1\n", "ok"},
      {"\n  \n1 1 x\n", "m.mtx: line 5: invalid value 'x'"},
      {"1 1 1\n2 2 1\n", "m.mtx: declared nnz 1 does not match the 2 entries in the file"},
      {"", "m.mtx: declared nnz 1 does not match the 0 entries in the file"},
      // Surplus entries are only found out at the end: a bad later line comes first.
      {"1 1 1\n1 1 2\n2 2 abc\n", "m.mtx: line 5: invalid value 'abc'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(size + c.body), c.message) << c.body;
}

// The literal with the non-ASCII separators is split before a digit on purpose: a hex escape takes
// in all hex digits that follow, so "\xa0" and "1" in one piece would form a single escape.
TEST(MatrixMarket, StoresTheLowerTriangleInFileOrder) {
  // Row 1, column 2 lies above the diagonal. It becomes (0,1) counted from zero and is stored
  // mirrored as (1,0).
  EXPECT_EQ(parse_entries(kHeader + "2 2 1\n1 2 3.5\n"), "n=2 (1,0)=3.5");
  EXPECT_EQ(parse_entries(kHeader + "% c\n3 3 3\n3 1 -1\n2 2 .5e1\n1 1 +2\n"),
            "n=3 (2,0)=-1 (1,1)=5 (0,0)=2");
  // Separators of every kind; an index with many leading zeros; a long integer value.
  EXPECT_EQ(parse_entries(kHeader + "3 3 3\n\t2\t1\t1.5e3 \n3\xc2\xa0"
                                    "1\xe3\x80\x80-.25\n"
                                    "0000000000000000003 3 12345678901234567\n"),
            "n=3 (1,0)=1500 (2,0)=-0.25 (2,2)=12345678901234568");
  // A carriage return inside a line is white space.
  EXPECT_EQ(parse_entries(kHeader + "2 2 1\n2\r1\r7\n"), "n=2 (1,0)=7");
  // The last line needs no line feed.
  EXPECT_EQ(parse_entries(kHeader + "1 1 1\n1 1 -0"), "n=1 (0,0)=-0");
}

TEST(MatrixMarket, CrlfReadsLikeLf) {
  const std::string lf = kHeader + "% comment\n\n4 4 4\n1 1 1\n2 1 2\n4 3 3e-3\n4 4 4\n";
  std::string crlf;
  for (const char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // This would also hold if both texts failed with the same message, so the next check pins down
  // the entries themselves.
  EXPECT_EQ(parse_entries(crlf), parse_entries(lf));
  EXPECT_EQ(parse_entries(lf), "n=4 (0,0)=1 (1,0)=2 (3,2)=0.003 (3,3)=4");
  // Line numbers count the same way.
  EXPECT_EQ(parse_message(kHeader + "\r\n2 2 1\r\n1 1 x\r\n"), "m.mtx: line 4: invalid value 'x'");
}

// The declared count fits in 64 bits and passes the size line. It is refused only at the end, when
// it is compared with the single entry read.
TEST(MatrixMarket, ADeclaredCountReservesNoMoreThanTheFileHolds) {
  // A reserve of 10^18 entries would abort; the reader reserves by the text's length.
  EXPECT_EQ(parse_message(kHeader + "2 2 1000000000000000000\n1 1 1\n"),
            "m.mtx: declared nnz 1000000000000000000 does not match the 1 entries in the file");
}

TEST(MatrixMarket, EntriesToCscSumsMirroredDuplicates) {
  // The first two lines name the same place from both sides of the diagonal, and both are stored
  // as (1,0).
  const auto d = parse_mtx_text(kHeader + "2 2 3\n2 1 1.0\n1 2 2.0\n2 2 5\n", "m.mtx");
  ASSERT_TRUE(d);
  const auto m = mtx_entries_to_csc(d->entries, d->n);
  ASSERT_TRUE(m);
  // Column c holds the positions from col_ptr[c] up to but not including col_ptr[c + 1], so there
  // is one entry per column, both in row 1. The mirrored pair has become 1 + 2 = 3.
  EXPECT_EQ(m->col_ptr, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(m->row_idx, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(m->values, (std::vector<double>{3.0, 5.0}));
}

// Each value is finite and passes the parser; only their sum, 2e308, exceeds the largest double,
// about 1.8e308. The failure therefore comes from the conversion, with a different error kind and
// no file name.
TEST(MatrixMarket, EntriesToCscRefusesDuplicatesThatOverflow) {
  const auto d = parse_mtx_text(kHeader + "1 1 2\n1 1 1e308\n1 1 1e308\n", "m.mtx");
  ASSERT_TRUE(d);
  const auto m = mtx_entries_to_csc(d->entries, d->n);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CoreErrorKind::InvalidInput);
  EXPECT_EQ(m.error().text(),
            "duplicate entries at (0, 0) sum to a value beyond the range of a double");
}

// An excerpt is cut after 80 characters of the input, not of the escaped output. Control
// characters appear as escapes, and bytes that are not UTF-8 appear singly in the \x{..} form.
TEST(MatrixMarket, MessagesQuoteAShortEscapedExcerpt) {
  const std::string unsupported = "' (expected: %%MatrixMarket matrix coordinate real symmetric)";
  const std::string size = kHeader + "2 2 1\n";
  const std::string long_token(200, '7');
  // 79 letters and a two-byte character make 80 characters; the next one is cut.
  const std::string wide = std::string(79, 'a') + "\xc3\xa9" + "b";
  // In the first case the header has 47 characters, and the three carriage returns and two groups
  // of five bring it to 60, which leaves room for 20 of the 500 x. Texts with a NUL pass their
  // length, 20 and 7 bytes, because the constructor would otherwise stop at the NUL. The first 81
  // bytes of `wide` are its first 80 characters.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      // Carriage returns alone end no line: the header line is the whole file.
      {"carriage returns only",
       "%%MatrixMarket matrix coordinate real symmetric\r2 2 1\r1 1 1\r" + std::string(500, 'x'),
       "m.mtx: unsupported header '%%MatrixMarket matrix coordinate real symmetric\\r2 2 1\\r1 1 "
       "1\\r" +
           std::string(20, 'x') + "..." + unsupported},
      {"NUL and escape bytes", std::string("%%Matrix\0Market\x1b[2J\x7f", 20) + "\n",
       "m.mtx: unsupported header '%%Matrix\\0Market\\u{1b}[2J\\u{7f}" + unsupported},
      {"C1 control and bytes that are not UTF-8", "\xc2\x9b\xff\xe2\x82 x\n",
       "m.mtx: unsupported header '\\u{9b}\\x{ff}\\x{e2}\\x{82} x" + unsupported},
      {"exactly 80 characters", wide.substr(0, 81) + "\n",
       "m.mtx: unsupported header '" + wide.substr(0, 81) + unsupported},
      {"cut after 80 characters", wide + "\n",
       "m.mtx: unsupported header '" + wide.substr(0, 81) + "..." + unsupported},
      {"tab inside a size line", kHeader + "3\t3\n",
       "m.mtx: line 2: expected 'rows cols nnz', got '3\\t3'"},
      {"long count", kHeader + "2 2 " + long_token + "\n",
       "m.mtx: line 2: invalid nnz '" + long_token.substr(0, 80) + "...'"},
      {"long value", size + "1 1 " + long_token + "x\n",
       "m.mtx: line 3: invalid value '" + long_token.substr(0, 80) + "...'"},
      {"NUL in an index", size + std::string("1\0 1 1\n", 7),
       "m.mtx: line 3: invalid row index '1\\0'"},
      {"vertical tab in a value", size + "1 1 1\v5\n",
       "m.mtx: line 3: expected 'i j value', got '1 1 1\\u{b}5'"},
  };
  // Prints the name of the case, since the texts hold control bytes.
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.text), c.message) << c.name;
}

// gtest builds a new fixture for each test, so each one starts with an empty directory of its own
// and must create the files it reads.
class MatrixMarketFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / cat("kelvo-mtx-test-", ::getpid());
    fs::create_directories(dir_);
  }
  // Removes the whole tree, so dir_ must not point at a directory that holds anything else.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode and an explicit size keep the bytes as given, including line ends and invalid
  // UTF-8. The file is closed before the path is returned, so a reader finds it complete.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return p;
  }

  // The counterpart of parse_message for files, without the check of the error kind.
  static std::string message(const fs::path& p) {
    const auto r = read_mtx(p);
    return r ? "ok" : r.error().text();
  }

  fs::path dir_;
};

TEST_F(MatrixMarketFiles, ReadsAFile) {
  const auto p = write("a.mtx", kHeader + "3 3 2\n1 1 4\n3 2 -1\n");
  const auto r = read_mtx(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(entries_text(*r), "n=3 (0,0)=4 (2,1)=-1");
}

// Here the messages begin with the full path, where the in-memory cases have the name m.mtx.
TEST_F(MatrixMarketFiles, ReportsFileFailuresWithThePath) {
  const fs::path missing = dir_ / "missing.mtx";
  EXPECT_EQ(message(missing), missing.string() + ": No such file or directory");
  EXPECT_EQ(message(dir_), dir_.string() + ": Is a directory");
  // The byte 0xff cannot occur in UTF-8. The file is refused as a whole, so the message has no
  // line number and does not speak of an invalid value.
  const auto bad = write("bad.mtx", kHeader + "1 1 1\n1 1 \xff\n");
  EXPECT_EQ(message(bad), bad.string() + ": stream did not contain valid UTF-8");
  // Invalid UTF-8 in the path is shown as U+FFFD.
  const fs::path odd = dir_ / "odd\xff\xfe.mtx";
  // Two bad bytes give two replacement characters, each three bytes long in UTF-8. The file was
  // not created, so only the display of the path is tested.
  EXPECT_EQ(message(odd),
            dir_.string() + "/odd\xef\xbf\xbd\xef\xbf\xbd.mtx: No such file or directory");
  // This file does exist under its raw name. The complaint about its size line proves that it was
  // opened by the real bytes, and that only the message uses the replaced form.
  const auto odd_file = write("x\xc3.mtx", kHeader + "2 3 1\n");
  EXPECT_EQ(message(odd_file),
            dir_.string() + "/x\xef\xbf\xbd.mtx: symmetric matrix must be square, got 2x3");
}

}  // namespace
}  // namespace kelvo
