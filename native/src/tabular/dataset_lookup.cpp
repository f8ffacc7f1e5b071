#include "tabular/dataset_lookup.h"

#include <algorithm>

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

std::optional<std::string_view> value_of(const RowView& row, std::string_view id) {
  auto found = std::lower_bound(row.values.begin(), row.values.end(), id,
                                [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (found == row.values.end() || found->first != id) return std::nullopt;
  return found->second;
}

// The ids of the columns that make up a name, in column order.
std::vector<std::string> name_columns(const StoredDataset& dataset) {
  std::vector<std::string> ids;
  for (const StoredColumn& column : dataset.columns) {
    if (column.presentation == "company" || column.presentation == "person") ids.push_back(column.id);
  }
  return ids;
}

// Buffers reused from row to row.
struct HitScratch {
  HitScratch() = default;
  HitScratch(const HitScratch&) = delete;
  HitScratch& operator=(const HitScratch&) = delete;
  ~HitScratch() {
    platform::wipe_text(name);
    platform::wipe_text(lowered);
  }
  std::vector<std::string_view> numbers;
  std::string name;
  std::string lowered;
};

// Whether the lower-cased name holds `text`; an ASCII name is lower-cased in place, as
// platform::to_lower does it, without a string of its own.
bool name_holds(std::string_view name, std::string_view text, std::string& lowered) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    auto lower = platform::to_lower(name);
    return lower && lower->find(text) != std::string::npos;
  }
  lowered.assign(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(text) != std::string::npos;
}

std::optional<SearchContact> hit_for(const RowView& row, const std::vector<std::string>& names,
                                     const SearchQuery& query, HitScratch& scratch) {
  std::vector<std::string_view>& numbers = scratch.numbers;
  numbers.clear();
  auto consider = [&](std::string_view candidate) {
    if (numbers.size() >= kMaxSearchNumbers) return;
    if (!is_normal_phone(candidate)) return;
    if (std::find(numbers.begin(), numbers.end(), candidate) == numbers.end()) numbers.push_back(candidate);
  };
  for (std::string_view number : row.phone_numbers) consider(number);
  if (row.phone_number) consider(*row.phone_number);
  if (numbers.empty()) return std::nullopt;

  // Digits match the numbers only; the name is built for the hits alone then.
  if (query.digits) {
    const bool any = std::any_of(numbers.begin(), numbers.end(), [&](std::string_view number) {
      return number.find(*query.digits) != std::string_view::npos;
    });
    if (!any) return std::nullopt;
  }
  std::string& name = scratch.name;
  name.clear();
  for (const std::string& id : names) {
    auto value = value_of(row, id);
    if (!value) continue;
    if (!name.empty()) name.push_back(' ');
    name.append(*value);
  }
  if (!query.digits && !name_holds(name, query.text, scratch.lowered)) return std::nullopt;
  return SearchContact{row_reference(row.source_row_number),
                       name.empty() ? "Ohne Namen" : contact_search::bounded_display_name(name),
                       std::vector<std::string>(numbers.begin(), numbers.end())};
}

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
  }
  void row(const RowView& row) override {
    if (!number_) return;
    const bool holds =
        (row.phone_number && *row.phone_number == *number_) ||
        std::find(row.phone_numbers.begin(), row.phone_numbers.end(), *number_) != row.phone_numbers.end();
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
  std::size_t matches_ = 0;
  std::uint64_t source_row_number_ = 0;
  RowValues values_;
};

// Collects hits in row order until it has one more than a page holds.
class SearchHits final : public RowVisitor {
 public:
  explicit SearchHits(const SearchQuery& query) : query_(query) {}

  void head(const StoredDataset& head) override { names_ = name_columns(head); }
  void row(const RowView& row) override {
    if (hits_.size() > contact_search::kMaxResults) return;
    if (auto hit = hit_for(row, names_, query_, scratch_)) hits_.push_back(std::move(*hit));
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
  std::vector<std::string> names_;
  HitScratch scratch_;
  std::vector<SearchContact> hits_;
};

}  // namespace

std::optional<SearchContact> search_dataset(const StoredDataset& dataset, const StoredRow& row,
                                            const SearchQuery& query) {
  const std::vector<std::string_view> numbers(row.phone_numbers.begin(), row.phone_numbers.end());
  const std::vector<std::pair<std::string_view, std::string_view>> values(row.values.begin(),
                                                                          row.values.end());
  const RowView view{row.source_row_number, row.phone_number, numbers, values};
  HitScratch scratch;
  return hit_for(view, name_columns(dataset), query, scratch);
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
