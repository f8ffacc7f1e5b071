#pragma once

// Reading the CSV contact list the user picked: the file-name rule, the size rule, one full read per
// delimiter in a narrow, lenient dialect, the choice between the delimiters, the column labels and the
// inspection reply the import dialog previews. Nothing here keeps state or touches a file.
//
// The dialect: `"` opens a quoted field only as the field's first character; inside, `""` is one
// quote; text after the closing quote up to the next delimiter or line end is appended; a quote left
// open runs to the end of the content. Records end at CR, LF or CRLF; empty lines make no record; a
// leading UTF-8 byte-order mark is skipped; every record has the header's field count; every field is
// trimmed of White_Space after unquoting.
//
// Lengths that are cut (labels, preview cells) count UTF-16 code units at whole characters, as the web
// UI counts them.

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/provider_catalog.h"
#include "ipc/code.h"

namespace vir::local_tabular_connector {

inline constexpr Code kLocalTabularFileNameInvalid{"LOCAL_TABULAR_FILE_NAME_INVALID"};
inline constexpr Code kLocalTabularFileSizeInvalid{"LOCAL_TABULAR_FILE_SIZE_INVALID"};
inline constexpr Code kLocalTabularCsvInvalid{"LOCAL_TABULAR_CSV_INVALID"};

inline constexpr std::size_t kMaxFileNameBytes = 180;
inline constexpr std::size_t kLabelUnits = 70;
inline constexpr std::size_t kPreviewCellUnits = 120;
inline constexpr std::size_t kPreviewRows = 5;

using business_connectors::LocalTabularLimits;

struct ParsedCsv {
  std::vector<std::string> headers;            // display labels, one per column
  std::vector<std::vector<std::string>> rows;  // trimmed cells, exactly headers.size() per row
  std::size_t row_count = 0;                   // data records read, also those not kept in `rows`
  char delimiter = ';';
};

// Where a read hands its results: the header's labels once, then each data record's trimmed cells,
// which the receiver may take (their buffers are otherwise reused for the next record).
struct CsvSink {
  std::function<void(std::vector<std::string> labels)> header;
  std::function<void(std::vector<std::string>& cells)> record;
};

// 1 to 180 bytes, no C0 or C1 control character, ending in ".csv" in any letter case.
std::expected<void, Code> validate_file_name(std::string_view file_name);

// The size rule, then a text that is not UTF-8 or holds U+FFFD (what a browser puts where it could not
// decode a byte) is refused, then the read with the most columns, then rows, of ';', ',' and TAB wins;
// a tie goes to the later of the three.
// Only the first `keep_rows` records are kept (the preview); row_count counts them all.
std::expected<ParsedCsv, Code> parse_csv(std::string_view contents, const LocalTabularLimits& limits,
                                         std::size_t keep_rows = std::numeric_limits<std::size_t>::max());
// The same read, streamed: nothing is kept, each record goes to `sink` as it is read. Answers the
// number of data records. A record handed over may still be followed by a failure.
std::expected<std::size_t, Code> read_csv(std::string_view contents, const LocalTabularLimits& limits,
                                          const CsvSink& sink);

// One full read with one delimiter; none when the header has fewer than 2 or more than the maximum
// columns, a record's field count differs from the header's, there are no data rows, or a record
// follows the maximum number of rows.
std::optional<ParsedCsv> parse_with_delimiter(std::string_view contents, char delimiter,
                                              const LocalTabularLimits& limits);

// The labels of the header cells, trimmed as the import dialog trims (U+FEFF too), blanks named
// "Spalte <n>", cut to 70 units, repeats numbered "<label> (<k>)" against the base labels only.
std::vector<std::string> display_headers(const std::vector<std::string>& cells);

// The longest prefix of whole characters within `units` UTF-16 code units; nothing added.
std::string_view concise(std::string_view text, std::size_t units);

// "Semikolon", "Komma" or "Tabulator".
std::string_view delimiter_name(char delimiter);

// The reply of inspect_business_connector_file: {specVersion, fileName, detectedDelimiter, rowCount,
// columns [{index, label}], previewRows}, in this key order; the preview from the first rows kept.
nlohmann::ordered_json inspect(std::string_view file_name, const ParsedCsv& parsed);

}  // namespace vir::local_tabular_connector
