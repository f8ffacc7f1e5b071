#include "tabular/dataset_lookup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/secret.h"
#include "platform/unicode.h"
#include "tabular/dataset_import.h"

namespace vir::local_tabular_connector {
namespace {

// Wipes what the load answered however the call ends.
struct LoadedHead {
  StoredDataset dataset;
  ~LoadedHead() { wipe(dataset); }
};

std::string row_reference(std::uint64_t source_row_number) {
  return "row-" + std::to_string(source_row_number);
}

// The columns that make up a name, in column order, and their values in a row. The rows of one list
// mostly hold the same ids in the same places, so an id is first looked for where the last row had it.
class NameColumns {
 public:
  explicit NameColumns(const StoredDataset& dataset) {
    for (const StoredColumn& column : dataset.columns) {
      if (column.presentation == "company" || column.presentation == "person")
        columns_.push_back({column.id});
    }
  }

  // Each value the row holds of a name column, in column order.
  template <typename Visit>
  void each_value(const RowView& row, Visit&& visit) {
    const auto& values = row.values;
    for (Column& column : columns_) {
      if (column.at >= values.size() || values[column.at].first != column.id) {
        auto found =
            std::lower_bound(values.begin(), values.end(), column.id,
                             [](const auto& entry, std::string_view id) { return entry.first < id; });
        if (found == values.end() || found->first != column.id) continue;
        column.at = static_cast<std::size_t>(found - values.begin());
      }
      visit(values[column.at].second);
    }
  }

 private:
  struct Column {
    std::string id;
    std::size_t at = 0;
  };
  std::vector<Column> columns_;
};

// Buffers reused from row to row, wiped when dropped.
struct HitScratch {
  HitScratch() = default;
  HitScratch(const HitScratch&) = delete;
  HitScratch& operator=(const HitScratch&) = delete;
  ~HitScratch() {
    for (std::string& number : renewed) platform::wipe_capacity(number);
    platform::wipe_capacity(name);
    platform::wipe_capacity(lowered);
  }
  // Appends without leaving a copy behind: a buffer too small moves to a larger one and is wiped.
  static void append(std::string& out, std::string_view part) {
    if (part.size() > out.capacity() - out.size()) {
      std::string larger;
      larger.reserve(std::max(2 * out.capacity(), out.size() + part.size()));
      larger.assign(out);
      platform::wipe_capacity(out);
      out = std::move(larger);
    }
    out.append(part);
  }
  std::vector<std::string_view> numbers;
  // Numbers of an earlier import read in today's form; the row's numbers are views into these.
  std::array<std::string, kMaxSearchNumbers> renewed;
  std::string name;
  std::string lowered;
  platform::LowerCasing casing;
};

// Lower-cases the ASCII letters of `text` in place as platform::to_lower does, eight bytes at a time;
// false when a byte is not ASCII (the text is then of no use).
bool lower_ascii(char* text, std::size_t size) {
  constexpr std::uint64_t kBytes = 0x0101010101010101;
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + at, 8);
    seen |= word;
    // Bit 7 of each byte's low seven bits plus an offset: set from 'A' on, and above 'Z'; no carry
    // crosses a byte.
    const std::uint64_t low = word & (0x7F * kBytes);
    const std::uint64_t from_a = low + (0x80 - 'A') * kBytes;
    const std::uint64_t above_z = low + (0x80 - 'Z' - 1) * kBytes;
    word |= (from_a & ~above_z & (0x80 * kBytes)) >> 2;
    std::memcpy(text + at, &word, 8);
  }
  for (; at < size; ++at) {
    seen |= static_cast<unsigned char>(text[at]);
    text[at] = platform::ascii_lower(text[at]);
  }
  return (seen & (0x80 * kBytes)) == 0;
}

// The hit a query makes of a row, with what it needs from row to row: the name columns, the text's
// skip table, buffers.
class RowMatcher {
 public:
  RowMatcher(const StoredDataset& head, const SearchQuery& query)
      : query_(query), names_(head), text_(query.text.begin(), query.text.end()) {}

  std::optional<SearchContact> hit(const RowView& row) {
    // Text matches the name only: a row whose name does not hold it is left before its numbers are read.
    if (!query_.digits && !name_holds(row)) return std::nullopt;
    std::vector<std::string_view>& numbers = scratch_.numbers;
    numbers.clear();
    std::size_t renewed = 0;
    auto consider = [&](std::string_view candidate) {
      if (numbers.size() >= kMaxSearchNumbers) return;
      if (!is_normal_phone(candidate)) {
        auto number = from_earlier_import(candidate);
        if (!number) return;
        std::string& kept = scratch_.renewed[renewed];
        kept.assign(*number);
        platform::wipe_text(*number);
        candidate = kept;
        if (std::find(numbers.begin(), numbers.end(), candidate) != numbers.end()) return;
        ++renewed;
      }
      if (std::find(numbers.begin(), numbers.end(), candidate) == numbers.end()) numbers.push_back(candidate);
    };
    for (std::string_view number : row.phone_numbers) consider(number);
    if (row.phone_number) consider(*row.phone_number);
    if (numbers.empty()) return std::nullopt;

    // Digits match the numbers only; the shown name is built for the hits alone.
    if (query_.digits) {
      const bool any = std::any_of(numbers.begin(), numbers.end(), [&](std::string_view number) {
        return number.find(*query_.digits) != std::string_view::npos;
      });
      if (!any) return std::nullopt;
    }
    const std::string& name = joined_name(row);
    return SearchContact{row_reference(row.source_row_number),
                         name.empty() ? "Ohne Namen" : contact_search::bounded_display_name(name),
                         std::vector<std::string>(numbers.begin(), numbers.end())};
  }

 private:
  // The row's name: its name columns' values in column order, joined by a space after any text.
  template <typename Append>
  void join_name(const RowView& row, Append&& append) {
    bool any = false;
    names_.each_value(row, [&](std::string_view value) {
      if (any) append(std::string_view(" "));
      append(value);
      any = any || !value.empty();
    });
  }

  const std::string& joined_name(const RowView& row) {
    std::string& name = scratch_.name;
    name.clear();
    join_name(row, [&](std::string_view part) { HitScratch::append(name, part); });
    return name;
  }

  bool holds_text(std::string_view lowered) const {
    return std::search(lowered.begin(), lowered.end(), text_) != lowered.end();
  }

  // Whether the lower-cased name holds the text. An ASCII name is lower-cased as it is joined, exactly
  // as platform::to_lower does it; any other name is lower-cased whole, since full lower-casing looks
  // at a character's neighbours (a final sigma).
  bool name_holds(const RowView& row) {
    std::string& lowered = scratch_.lowered;
    lowered.clear();
    bool ascii = true;
    join_name(row, [&](std::string_view part) {
      const std::size_t at = lowered.size();
      HitScratch::append(lowered, part);
      ascii = lower_ascii(lowered.data() + at, part.size()) && ascii;
    });
    if (ascii) return holds_text(lowered);
    auto lower = scratch_.casing.lower(joined_name(row));
    return lower && holds_text(*lower);
  }

  const SearchQuery& query_;
  NameColumns names_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> text_;
  HitScratch scratch_;
};

// Counts the rows that hold the number, keeping the values of the first.
class NumberMatch final : public RowVisitor {
 public:
  explicit NumberMatch(std::string_view typed) : typed_(typed) {}
  ~NumberMatch() {
    for (auto& [id, value] : values_) {
      platform::wipe_text(id);
      platform::wipe_text(value);
    }
  }
  NumberMatch(const NumberMatch&) = delete;
  NumberMatch& operator=(const NumberMatch&) = delete;

  void head(const StoredDataset& head) override {
    number_ = normalize_phone(typed_, head.default_country_code);
    if (number_) earlier_form_ = earlier_import_form(*number_);
  }
  void row(const RowView& row) override {
    if (!number_) return;
    // A list imported before the trunk 0 was dropped may hold the number with it.
    auto is_number = [&](std::string_view stored) {
      return stored == *number_ || (earlier_form_ && stored == *earlier_form_);
    };
    const bool holds = (row.phone_number && is_number(*row.phone_number)) ||
                       std::any_of(row.phone_numbers.begin(), row.phone_numbers.end(), is_number);
    if (!holds || ++matches_ > 1) return;
    source_row_number_ = row.source_row_number;
    values_.assign(row.values.begin(), row.values.end());
  }

  // Once the load has succeeded.
  std::expected<nlohmann::json, Code> answer() const {
    if (!number_) return std::unexpected(kLocalTabularLookupInvalid);
    if (matches_ == 0) return nlohmann::json{{"status", "not-found"}};
    if (matches_ > 1) return nlohmann::json{{"status", "ambiguous"}};
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [id, value] : values_) values[id] = value;
    return nlohmann::json{{"status", "resolved"},
                          {"rowReference", row_reference(source_row_number_)},
                          {"values", std::move(values)}};
  }

 private:
  std::string_view typed_;
  std::optional<std::string> number_;
  std::optional<std::string> earlier_form_;
  std::size_t matches_ = 0;
  std::uint64_t source_row_number_ = 0;
  RowValues values_;
};

// Collects hits in row order until it has one more than a page holds.
class SearchHits final : public RowVisitor {
 public:
  explicit SearchHits(const SearchQuery& query) : query_(query) {}

  void head(const StoredDataset& head) override { matcher_.emplace(head, query_); }
  void row(const RowView& row) override {
    // Every read hands the head over before the rows.
    if (!matcher_ || hits_.size() > contact_search::kMaxResults) return;
    if (auto hit = matcher_->hit(row)) hits_.push_back(std::move(*hit));
  }

  SearchProjection projection() {
    std::size_t next = 0;
    return contact_search::bounded_results([&]() -> std::optional<SearchContact> {
      if (next == hits_.size()) return std::nullopt;
      return std::move(hits_[next++]);
    });
  }

 private:
  const SearchQuery& query_;
  std::optional<RowMatcher> matcher_;
  std::vector<SearchContact> hits_;
};

}  // namespace

std::optional<SearchContact> search_dataset(const StoredDataset& dataset, const StoredRow& row,
                                            const SearchQuery& query) {
  const std::vector<std::string_view> numbers(row.phone_numbers.begin(), row.phone_numbers.end());
  const std::vector<std::pair<std::string_view, std::string_view>> values(row.values.begin(),
                                                                          row.values.end());
  const RowView view{row.source_row_number, row.phone_number, numbers, values};
  return RowMatcher(dataset, query).hit(view);
}

std::expected<nlohmann::json, Code> lookup(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::unexpected(kLocalTabularLookupInvalid);
  auto number_field = body->find("phoneNumber");
  if (number_field == body->end() || !number_field->is_string())
    return std::unexpected(kLocalTabularLookupInvalid);

  // The number is normalised with the dataset's country code, once the head has been read; a number
  // that cannot be is refused only after the whole load has succeeded.
  NumberMatch match(number_field->get_ref<const std::string&>());
  auto head = scan_dataset(app, vault, provider_key, match);
  if (!head) return std::unexpected(head.error());
  const LoadedHead loaded{std::move(*head)};
  return match.answer();
}

std::expected<nlohmann::json, Code> search(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body) {
  if (!body) return std::unexpected(kContactSearchInvalid);
  auto input = SearchInput::read(*body);
  if (!input) return std::unexpected(input.error());
  auto query = SearchQuery::parse(input->query);
  if (!query) return std::unexpected(query.error());

  SearchHits hits(*query);
  auto head = scan_dataset(app, vault, provider_key, hits);
  if (!head) return std::unexpected(head.error());
  const LoadedHead loaded{std::move(*head)};
  const SearchProjection projection = hits.projection();
  try {
    const nlohmann::ordered_json written = projection;
    return nlohmann::json(written);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kContactSearchUnavailable);
  }
}

}  // namespace vir::local_tabular_connector
