#include "tabular/csv_reader.h"

#include <array>
#include <map>

#include "platform/unicode.h"

namespace vir::local_tabular_connector {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::array<char, 3> kDelimiters = {';', ',', '\t'};

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Unicode white space and U+FEFF at both ends, as the import dialog trims (JavaScript's trim takes
// U+FEFF for white space too): both sides must see the same header and the same cells.
std::string_view trim_like_the_dialog(std::string_view cell) {
  for (;;) {
    std::string_view trimmed = platform::trim_white_space(cell);
    if (trimmed.starts_with(kByteOrderMark)) {
      trimmed.remove_prefix(kByteOrderMark.size());
    } else if (trimmed.ends_with(kByteOrderMark)) {
      trimmed.remove_suffix(kByteOrderMark.size());
    } else {
      return trimmed;
    }
    cell = trimmed;
  }
}

// Most cells start and end with a plain ASCII character; only the others need the full rule.
std::string_view trim_cell(std::string_view cell) {
  if (cell.empty()) return cell;
  const auto first = static_cast<unsigned char>(cell.front());
  const auto last = static_cast<unsigned char>(cell.back());
  if (first < 0x80 && last < 0x80 && !is_ascii_space(first) && !is_ascii_space(last)) return cell;
  return trim_like_the_dialog(cell);
}

// The records of one read, one at a time. Unquoted fields are handed out as views into the content;
// a quoted field is unquoted into a scratch buffer that the next field reuses.
class Records {
 public:
  Records(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
    if (text_.starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
  }

  // Calls `field` with each field of the next record, unquoted, untrimmed. False at the end of the
  // content, when no record is left.
  template <typename Field>
  bool next(Field&& field) {
    while (position_ < text_.size() && (text_[position_] == '\r' || text_[position_] == '\n')) ++position_;
    if (position_ >= text_.size()) return false;
    while (read_field(field)) {
    }
    return true;
  }

 private:
  // Reads one field; true when a delimiter follows it, so the record goes on.
  template <typename Field>
  bool read_field(Field& field) {
    const std::size_t size = text_.size();
    if (position_ < size && text_[position_] == '"') {
      ++position_;
      scratch_.clear();
      for (;;) {
        const std::size_t quote = text_.find('"', position_);
        if (quote == std::string_view::npos) {
          // Left open: the field runs to the end of the content.
          scratch_.append(text_.substr(position_));
          position_ = size;
          field(std::string_view(scratch_));
          return false;
        }
        scratch_.append(text_.substr(position_, quote - position_));
        if (quote + 1 < size && text_[quote + 1] == '"') {
          scratch_.push_back('"');
          position_ = quote + 2;
          continue;
        }
        position_ = quote + 1;
        break;
      }
      const std::size_t end = field_end();
      scratch_.append(text_.substr(position_, end - position_));
      position_ = end;
      field(std::string_view(scratch_));
    } else {
      const std::size_t end = field_end();
      field(text_.substr(position_, end - position_));
      position_ = end;
    }
    return step_over_terminator();
  }

  std::size_t field_end() const {
    std::size_t index = position_;
    while (index < text_.size()) {
      const char c = text_[index];
      if (c == delimiter_ || c == '\r' || c == '\n') break;
      ++index;
    }
    return index;
  }

  bool step_over_terminator() {
    if (position_ >= text_.size()) return false;
    const char c = text_[position_++];
    if (c == delimiter_) return true;
    if (c == '\r' && position_ < text_.size() && text_[position_] == '\n') ++position_;
    return false;
  }

  std::string_view text_;
  char delimiter_;
  std::size_t position_ = 0;
  std::string scratch_;
};

struct Shape {
  std::size_t columns = 0;
  std::size_t rows = 0;
};

// One read with one delimiter. With `sink` the header's labels and then each record's trimmed cells
// are handed over; without, only the shape is found, which is all the choice between the delimiters
// needs. Gives up at the first record that breaks a rule.
std::optional<Shape> read_with(std::string_view contents, char delimiter, const LocalTabularLimits& limits,
                               const CsvSink* sink) {
  Records records(contents, delimiter);
  std::vector<std::string> header;
  std::size_t columns = 0;
  records.next([&](std::string_view field) {
    ++columns;
    if (sink && columns <= limits.maximum_columns) header.emplace_back(trim_cell(field));
  });
  if (columns < 2 || columns > limits.maximum_columns) return std::nullopt;
  if (sink) sink->header(display_headers(header));

  Shape shape{columns, 0};
  // One record's cells, their buffers reused from record to record unless the sink takes them.
  std::vector<std::string> cells(sink ? columns : 0);
  for (;;) {
    std::size_t count = 0;
    const bool found = records.next([&](std::string_view field) {
      ++count;
      if (sink && count <= columns) cells[count - 1].assign(trim_cell(field));
    });
    if (!found) break;
    if (shape.rows >= limits.maximum_rows || count != columns) return std::nullopt;
    ++shape.rows;
    if (sink) sink->record(cells);
  }
  if (shape.rows == 0) return std::nullopt;
  return shape;
}

// A read that keeps the labels and the first `keep` records.
std::optional<ParsedCsv> collect(std::string_view contents, char delimiter, const LocalTabularLimits& limits,
                                 std::size_t keep) {
  ParsedCsv parsed;
  parsed.delimiter = delimiter;
  const CsvSink sink{[&](std::vector<std::string> labels) { parsed.headers = std::move(labels); },
                     [&](std::vector<std::string>& cells) {
                       if (parsed.rows.size() < keep) parsed.rows.push_back(cells);
                     }};
  auto shape = read_with(contents, delimiter, limits, &sink);
  if (!shape) return std::nullopt;
  parsed.row_count = shape->rows;
  return parsed;
}

}  // namespace

std::expected<void, Code> validate_file_name(std::string_view file_name) {
  if (file_name.empty() || file_name.size() > kMaxFileNameBytes)
    return std::unexpected(kLocalTabularFileNameInvalid);
  std::size_t index = 0;
  while (index < file_name.size()) {
    auto c = platform::next_code_point(file_name, index);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return std::unexpected(kLocalTabularFileNameInvalid);
  }
  auto lower = platform::to_lower(file_name);
  if (!lower || !lower->ends_with(".csv")) return std::unexpected(kLocalTabularFileNameInvalid);
  return {};
}

namespace {

std::expected<char, Code> choose_delimiter(std::string_view contents, const LocalTabularLimits& limits) {
  if (contents.empty() || contents.size() > limits.maximum_file_bytes)
    return std::unexpected(kLocalTabularFileSizeInvalid);
  // A file in another encoding arrives with U+FFFD for every byte the browser could not decode: its
  // umlauts would be stored garbled.
  if (!platform::is_valid_utf8(contents) || contents.find(kReplacementCharacter) != std::string_view::npos)
    return std::unexpected(kLocalTabularCsvInvalid);
  std::optional<char> chosen;
  Shape best;
  for (char delimiter : kDelimiters) {
    auto shape = read_with(contents, delimiter, limits, nullptr);
    if (!shape) continue;
    // ">=" on a full tie: the later delimiter wins.
    if (!chosen || shape->columns > best.columns ||
        (shape->columns == best.columns && shape->rows >= best.rows)) {
      chosen = delimiter;
      best = *shape;
    }
  }
  if (!chosen) return std::unexpected(kLocalTabularCsvInvalid);
  return *chosen;
}

}  // namespace

std::expected<std::size_t, Code> read_csv(std::string_view contents, const LocalTabularLimits& limits,
                                          const CsvSink& sink) {
  auto delimiter = choose_delimiter(contents, limits);
  if (!delimiter) return std::unexpected(delimiter.error());
  auto shape = read_with(contents, *delimiter, limits, &sink);
  if (!shape) return std::unexpected(kLocalTabularCsvInvalid);
  return shape->rows;
}

std::expected<ParsedCsv, Code> parse_csv(std::string_view contents, const LocalTabularLimits& limits,
                                         std::size_t keep_rows) {
  auto delimiter = choose_delimiter(contents, limits);
  if (!delimiter) return std::unexpected(delimiter.error());
  auto parsed = collect(contents, *delimiter, limits, keep_rows);
  if (!parsed) return std::unexpected(kLocalTabularCsvInvalid);
  return std::move(*parsed);
}

std::optional<ParsedCsv> parse_with_delimiter(std::string_view contents, char delimiter,
                                              const LocalTabularLimits& limits) {
  return collect(contents, delimiter, limits, std::numeric_limits<std::size_t>::max());
}

std::vector<std::string> display_headers(const std::vector<std::string>& cells) {
  std::vector<std::string> labels;
  labels.reserve(cells.size());
  std::map<std::string, std::size_t, std::less<>> seen;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string_view cell = trim_like_the_dialog(cells[i]);
    std::string base =
        cell.empty() ? "Spalte " + std::to_string(i + 1) : std::string(concise(cell, kLabelUnits));
    const std::size_t count = ++seen[base];
    labels.push_back(count == 1 ? std::move(base) : base + " (" + std::to_string(count) + ")");
  }
  return labels;
}

std::string_view concise(std::string_view text, std::size_t units) {
  return platform::utf16_prefix(text, units);
}

std::string_view delimiter_name(char delimiter) {
  switch (delimiter) {
    case ';':
      return "Semikolon";
    case ',':
      return "Komma";
    default:
      return "Tabulator";
  }
}

nlohmann::ordered_json inspect(std::string_view file_name, const ParsedCsv& parsed) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["specVersion"] = "1.0";
  reply["fileName"] = file_name;
  reply["detectedDelimiter"] = delimiter_name(parsed.delimiter);
  reply["rowCount"] = parsed.row_count;
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < parsed.headers.size(); ++i) {
    nlohmann::ordered_json column = nlohmann::ordered_json::object();
    column["index"] = i;
    column["label"] = parsed.headers[i];
    columns.push_back(std::move(column));
  }
  reply["columns"] = std::move(columns);
  nlohmann::ordered_json preview = nlohmann::ordered_json::array();
  for (std::size_t r = 0; r < parsed.rows.size() && r < kPreviewRows; ++r) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (const std::string& cell : parsed.rows[r]) cells.push_back(concise(cell, kPreviewCellUnits));
    preview.push_back(std::move(cells));
  }
  reply["previewRows"] = std::move(preview);
  return reply;
}

}  // namespace vir::local_tabular_connector
