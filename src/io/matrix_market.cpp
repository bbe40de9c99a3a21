// Matrix Market reader.
//
// The whole file is read into memory, checked for UTF-8 and parsed line by line without copying:
// lines and tokens are views into the text, numbers go through the exact grammars of
// base/parse.hpp, and the entry vector is reserved once. The first rule broken, in file order,
// is the error reported.
#include "io/matrix_market.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "base/parse.hpp"
#include "base/text.hpp"

namespace kelvo {

namespace {

using base::cat;

constexpr std::string_view kHeaderWords[] = {"%%MatrixMarket", "matrix", "coordinate", "real",
                                             "symmetric"};
/// The shortest entry line ("1 1 1" and a line feed): no file of L bytes holds more entries than
/// L / kMinEntryLineBytes, so a false nnz cannot reserve much beyond the file's size.
constexpr std::size_t kMinEntryLineBytes = 6;

/// The lines of a text, numbered from 1: split at each line feed, a carriage return right before
/// a line feed removed with it, no empty last line after a final line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) noexcept : text_(text) {}

  /// The next line, or nothing at the end of the text.
  std::optional<std::string_view> next() noexcept {
    if (pos_ >= text_.size()) return std::nullopt;
    ++number_;
    const char* begin = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
    std::size_t len = lf != nullptr ? static_cast<std::size_t>(lf - begin) : left;
    pos_ += lf != nullptr ? len + 1 : len;
    if (lf != nullptr && len > 0 && begin[len - 1] == '\r') --len;
    return std::string_view(begin, len);
  }

  /// The number of the line last returned.
  std::uint64_t number() const noexcept { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t number_ = 0;
};

CoreError io_error(std::string message) { return CoreError::io_error(std::move(message)); }

/// The most characters of the file that a message quotes: a line with no line feed (a file
/// written with carriage returns alone, or binary data) could otherwise put the whole file into
/// one message.
constexpr std::size_t kQuotedChars = 80;

/// Appends a piece of the file as a message quotes it: its first kQuotedChars characters, then
/// "..." when there was more. Control characters (C0, DEL and C1) are escaped as the debugging
/// form of a text escapes them, and bytes that are not UTF-8 as \x{..}, so a hostile file can
/// neither cut a message short with a NUL nor send terminal control sequences through it.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append_hex = [&](const char* prefix, unsigned c) {
    out += prefix;
    if (c >= 0x10) out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
    out.push_back('}');
  };
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < kQuotedChars; ++chars) {
    const base::Utf8Step st = base::utf8_step(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (!st.valid) {
      for (std::size_t b = 0; b < st.len; ++b) {
        append_hex("\\x{", static_cast<unsigned char>(text[i + b]));
      }
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex("\\u{", c);
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A valid two-byte character from U+0080 to U+009F: a C1 control character.
      append_hex("\\u{", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, st.len));
    }
    i += st.len;
  }
  if (i < text.size()) out += "...";
}

/// "{path}: line {line_no}: {what} '{text}'", the form of every message about one line's text.
[[gnu::cold]] CoreError line_error(std::string_view path, std::uint64_t line_no,
                                   std::string_view what, std::string_view text) {
  std::string message = cat(path, ": line ", line_no, ": ", what, " '");
  append_quoted(message, text);
  message += "'";
  return io_error(std::move(message));
}

bool is_header(std::string_view line) noexcept {
  base::Tokenizer tokens(line);
  for (const std::string_view word : kHeaderWords) {
    if (!base::equals_ascii_ignore_case(tokens.next(), word)) return false;
  }
  return tokens.at_end();
}

/// The three tokens of a line, or nothing when it has another number of tokens.
struct Three {
  std::string_view a, b, c;
};
std::optional<Three> three_tokens(std::string_view line) noexcept {
  base::Tokenizer tokens(line);
  Three t{tokens.next(), tokens.next(), tokens.next()};
  if (t.c.empty() || !tokens.at_end()) return std::nullopt;
  return t;
}

/// Parses the size line; on success sets n and nnz.
Result<void> parse_size_line(std::string_view line, std::uint64_t line_no, std::string_view path,
                             std::uint64_t& n, std::uint64_t& nnz) {
  const std::string_view trimmed = base::trim_white_space(line);
  const auto t = three_tokens(trimmed);
  if (!t) {
    return fail(line_error(path, line_no, "expected 'rows cols nnz', got", trimmed));
  }
  const auto rows = base::parse_unsigned<std::uint64_t>(t->a);
  if (!rows) return fail(line_error(path, line_no, "invalid row count", t->a));
  const auto cols = base::parse_unsigned<std::uint64_t>(t->b);
  if (!cols) return fail(line_error(path, line_no, "invalid col count", t->b));
  const auto count = base::parse_unsigned<std::uint64_t>(t->c);
  if (!count) return fail(line_error(path, line_no, "invalid nnz", t->c));
  if (*rows != *cols) {
    return fail(io_error(cat(path, ": symmetric matrix must be square, got ", *rows, "x", *cols)));
  }
  if (dimension_exceeds_memory(*rows)) {
    return fail(io_error(cat(path, ": matrix dimension ", *rows, " too large")));
  }
  n = *rows;
  nnz = *count;
  return {};
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

/// Digits of an index token of the fast path: plain digits only, short enough not to overflow.
constexpr std::size_t kFastIndexDigits = 18;
/// A value token of at most this many digits and no point or exponent is an integer that a
/// double holds exactly.
constexpr std::size_t kExactIntegerDigits = 15;

const char* skip_blanks(const char* p, const char* end) noexcept {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

/// Reads a run of at most kFastIndexDigits digits ending at a blank or the end; 0 digits or a
/// longer run fail.
const char* fast_index(const char* p, const char* end, std::uint64_t& v) noexcept {
  const char* begin = p;
  v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
  const auto len = static_cast<std::size_t>(p - begin);
  if (len == 0 || len > kFastIndexDigits || (p < end && !is_blank(*p))) return nullptr;
  return p;
}

/// The value of the fast path: a plain integer of at most kExactIntegerDigits digits converts
/// directly (a double holds it exactly); anything else goes through the full grammar. False for
/// a value that is invalid or not finite.
bool fast_value(std::string_view token, double& v) noexcept {
  std::size_t k = token[0] == '-' || token[0] == '+' ? 1 : 0;
  const std::size_t digits = token.size() - k;
  if (digits >= 1 && digits <= kExactIntegerDigits) {
    std::uint64_t magnitude = 0;
    for (; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(token[k] - '0');
    }
    if (k == token.size()) {
      v = static_cast<double>(magnitude);
      if (token[0] == '-') v = -v;
      return true;
    }
  }
  const auto parsed = base::parse_decimal(token);
  if (!parsed || !std::isfinite(*parsed)) return false;
  v = *parsed;
  return true;
}

/// The common line of real files, ASCII blanks between plain indices and a value, read in one
/// pass. Returns false whenever the line is anything else (then the general path decides,
/// including which error to report), so both paths accept exactly the same lines.
bool fast_entry(std::string_view line, std::uint64_t n, std::vector<MtxEntry>& entries) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::uint64_t i = 0;
  std::uint64_t j = 0;
  p = skip_blanks(p, end);
  if ((p = fast_index(p, end, i)) == nullptr) return false;
  p = skip_blanks(p, end);
  if ((p = fast_index(p, end, j)) == nullptr) return false;
  p = skip_blanks(p, end);
  const char* const value_begin = p;
  while (p<end&& static_cast<unsigned char>(*p)> ' ' && static_cast<unsigned char>(*p) < 0x7f) {
    ++p;
  }
  const auto value_len = static_cast<std::size_t>(p - value_begin);
  double v;
  if (value_len == 0 || skip_blanks(p, end) != end ||
      !fast_value(std::string_view(value_begin, value_len), v)) {
    return false;
  }
  if (i == 0 || i > n || j == 0 || j > n) return false;
  const bool lower = i >= j;
  entries.push_back(MtxEntry{(lower ? i : j) - 1, (lower ? j : i) - 1, v});
  return true;
}

/// Parses one non-empty entry line and appends its entry.
Result<void> parse_entry_line(std::string_view line, std::uint64_t line_no, std::string_view path,
                              std::uint64_t n, std::vector<MtxEntry>& entries) {
  const auto t = three_tokens(line);
  if (!t) {
    return fail(
        line_error(path, line_no, "expected 'i j value', got", base::trim_white_space(line)));
  }
  const auto i = base::parse_unsigned<std::uint64_t>(t->a);
  if (!i) return fail(line_error(path, line_no, "invalid row index", t->a));
  const auto j = base::parse_unsigned<std::uint64_t>(t->b);
  if (!j) return fail(line_error(path, line_no, "invalid col index", t->b));
  const auto v = base::parse_decimal(t->c);
  if (!v) return fail(line_error(path, line_no, "invalid value", t->c));
  if (!std::isfinite(*v)) {
    return fail(line_error(path, line_no, "non-finite value", t->c));
  }
  // 1-based indices: 0 and anything above n are out of bounds.
  if (*i == 0 || *i > n || *j == 0 || *j > n) {
    return fail(io_error(cat(path, ": line ", line_no, ": index (", *i, ", ", *j,
                             ") out of bounds for ", n, "x", n, " matrix")));
  }
  const bool lower = *i >= *j;
  entries.push_back(MtxEntry{(lower ? *i : *j) - 1, (lower ? *j : *i) - 1, *v});
  return {};
}

/// The system's description of an errno value.
std::string describe_errno(int err) {
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

/// Reads a whole file into `out`; on failure returns the errno value.
int read_whole_file(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  // A regular file is read in one buffer of its size plus one byte (to see the end); anything
  // else grows the buffer by doubling.
  std::size_t room = std::size_t{1} << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  out.resize(room);
  int err = 0;
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(2 * out.size());
    const ssize_t got = ::read(fd, out.data() + len, out.size() - len);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (got == 0) break;
    len += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(len);
  return err;
}

}  // namespace

Result<MtxData> read_mtx(const std::filesystem::path& path) {
  const std::string shown = base::utf8_lossy(path.native());
  std::string text;
  if (const int err = read_whole_file(path.c_str(), text); err != 0) {
    return fail(io_error(cat(shown, ": ", describe_errno(err))));
  }
  if (!base::is_valid_utf8(text)) {
    return fail(io_error(cat(shown, ": stream did not contain valid UTF-8")));
  }
  return parse_mtx_text(text, shown);
}

Result<MtxData> parse_mtx_text(std::string_view text, std::string_view path) {
  Lines lines(text);
  const auto header = lines.next();
  if (!header) return fail(io_error(cat(path, ": empty file")));
  if (!is_header(*header)) {
    std::string message = cat(path, ": unsupported header '");
    append_quoted(message, base::trim_white_space(*header));
    message += "' (expected: %%MatrixMarket matrix coordinate real symmetric)";
    return fail(io_error(std::move(message)));
  }

  std::optional<std::string_view> size_line;
  while ((size_line = lines.next())) {
    const std::string_view t = base::trim_white_space(*size_line);
    if (!t.empty() && t.front() != '%') break;
  }
  if (!size_line) return fail(io_error(cat(path, ": missing size line")));
  MtxData out;
  std::uint64_t nnz = 0;
  if (auto ok = parse_size_line(*size_line, lines.number(), path, out.n, nnz); !ok) {
    return fail(std::move(ok.error()));
  }

  out.entries.reserve(std::min<std::uint64_t>(nnz, text.size() / kMinEntryLineBytes));
  while (const auto line = lines.next()) {
    if (fast_entry(*line, out.n, out.entries)) continue;
    // Lines starting with % are not comments here: they fail as entry lines.
    base::Tokenizer probe(*line);
    if (probe.at_end()) continue;
    if (auto ok = parse_entry_line(*line, lines.number(), path, out.n, out.entries); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  if (out.entries.size() != nnz) {
    return fail(io_error(cat(path, ": declared nnz ", nnz, " does not match the ",
                             out.entries.size(), " entries in the file")));
  }
  return out;
}

Result<CscMatrix> mtx_entries_to_csc(std::span<const MtxEntry> entries, std::uint64_t n) {
  std::vector<std::uint64_t> rows(entries.size());
  std::vector<std::uint64_t> cols(entries.size());
  std::vector<double> vals(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    rows[k] = entries[k].row;
    cols[k] = entries[k].col;
    vals[k] = entries[k].value;
  }
  return CscMatrix::from_triplet(n, rows, cols, vals);
}

}  // namespace kelvo
