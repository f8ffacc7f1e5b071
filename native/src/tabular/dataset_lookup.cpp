#include "tabular/dataset_lookup.h"

#include <algorithm>

#include "platform/unicode.h"
#include "tabular/dataset_import.h"

namespace vir::local_tabular_connector {
namespace {

// Wipes the loaded dataset however the call ends.
struct Loaded {
  StoredDataset dataset;
  ~Loaded() { wipe(dataset); }
};

std::string row_reference(const StoredRow& row) { return "row-" + std::to_string(row.source_row_number); }

const std::string* value_of(const StoredRow& row, std::string_view id) {
  auto found = std::lower_bound(row.values.begin(), row.values.end(), id,
                                [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (found == row.values.end() || found->first != id) return nullptr;
  return &found->second;
}

// The ids of the columns that make up a name, in column order.
std::vector<std::string_view> name_columns(const StoredDataset& dataset) {
  std::vector<std::string_view> ids;
  for (const StoredColumn& column : dataset.columns) {
    if (column.presentation == "company" || column.presentation == "person") ids.push_back(column.id);
  }
  return ids;
}

std::optional<SearchContact> hit_for(const StoredRow& row, const std::vector<std::string_view>& names,
                                     const SearchQuery& query) {
  std::vector<std::string> numbers;
  auto consider = [&](const std::string& candidate) {
    if (numbers.size() >= kMaxSearchNumbers) return;
    auto normal = normalize_phone(candidate, std::nullopt);
    if (!normal || *normal != candidate) return;
    if (std::find(numbers.begin(), numbers.end(), candidate) == numbers.end()) numbers.push_back(candidate);
  };
  for (const std::string& number : row.phone_numbers) consider(number);
  if (row.phone_number) consider(*row.phone_number);
  if (numbers.empty()) return std::nullopt;

  std::string name;
  for (std::string_view id : names) {
    const std::string* value = value_of(row, id);
    if (!value) continue;
    if (!name.empty()) name.push_back(' ');
    name.append(*value);
  }
  if (query.digits) {
    const bool any = std::any_of(numbers.begin(), numbers.end(), [&](const std::string& number) {
      return number.find(*query.digits) != std::string::npos;
    });
    if (!any) return std::nullopt;
  } else {
    auto lower = platform::to_lower(name);
    if (!lower || lower->find(query.text) == std::string::npos) return std::nullopt;
  }
  return SearchContact{row_reference(row),
                       name.empty() ? "Ohne Namen" : contact_search::bounded_display_name(name),
                       std::move(numbers)};
}

}  // namespace

std::optional<SearchContact> search_dataset(const StoredDataset& dataset, const StoredRow& row,
                                            const SearchQuery& query) {
  return hit_for(row, name_columns(dataset), query);
}

std::expected<nlohmann::json, Code> lookup(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::unexpected(kLocalTabularLookupInvalid);
  auto number_field = body->find("phoneNumber");
  if (number_field == body->end() || !number_field->is_string())
    return std::unexpected(kLocalTabularLookupInvalid);
  const std::string& phone_number = number_field->get_ref<const std::string&>();

  auto loaded_dataset = load_dataset(app, vault, provider_key);
  if (!loaded_dataset) return std::unexpected(loaded_dataset.error());
  Loaded loaded{std::move(*loaded_dataset)};
  const StoredDataset& dataset = loaded.dataset;

  auto number = normalize_phone(phone_number, dataset.default_country_code);
  if (!number) return std::unexpected(kLocalTabularLookupInvalid);
  const StoredRow* match = nullptr;
  std::size_t matches = 0;
  for (const StoredRow& row : dataset.rows) {
    const bool holds =
        (row.phone_number && *row.phone_number == *number) ||
        std::find(row.phone_numbers.begin(), row.phone_numbers.end(), *number) != row.phone_numbers.end();
    if (!holds) continue;
    ++matches;
    match = &row;
  }
  if (matches == 0) return nlohmann::json{{"status", "not-found"}};
  if (matches > 1) return nlohmann::json{{"status", "ambiguous"}};
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [id, value] : match->values) values[id] = value;
  return nlohmann::json{
      {"status", "resolved"}, {"rowReference", row_reference(*match)}, {"values", std::move(values)}};
}

std::expected<nlohmann::json, Code> search(shell::Application& app, BusinessCredentialVault& vault,
                                           std::string_view provider_key,
                                           const std::optional<nlohmann::json>& body) {
  if (!body) return std::unexpected(kContactSearchInvalid);
  auto input = SearchInput::read(*body);
  if (!input) return std::unexpected(input.error());
  auto query = SearchQuery::parse(input->query);
  if (!query) return std::unexpected(query.error());

  auto loaded_dataset = load_dataset(app, vault, provider_key);
  if (!loaded_dataset) return std::unexpected(loaded_dataset.error());
  Loaded loaded{std::move(*loaded_dataset)};
  const std::vector<std::string_view> names = name_columns(loaded.dataset);
  std::size_t next = 0;
  const std::vector<StoredRow>& rows = loaded.dataset.rows;
  SearchProjection projection = contact_search::bounded_results([&]() -> std::optional<SearchContact> {
    while (next < rows.size()) {
      if (auto hit = hit_for(rows[next++], names, *query)) return hit;
    }
    return std::nullopt;
  });
  try {
    const nlohmann::ordered_json written = projection;
    return nlohmann::json(written);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kContactSearchUnavailable);
  }
}

}  // namespace vir::local_tabular_connector
