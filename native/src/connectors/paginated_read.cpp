/*
 * Reads a paginated catalog operation page after page and merges the pages into one JSON object.
 * execute_paginated_operation checks the pagination settings, then runs one of two loops: counting
 * page numbers, or following the link each page names. Each loop fetches a page, adds its size to
 * a running total, merges it into a MergedPages and stops at the last page. The items are joined
 * as text, while the other members of the answer come from the first page alone. At least one page
 * must be merged before a finish function can build the answer, and a failure at any page discards
 * what was read before it.
 */
#include "connectors/paginated_read.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "connectors/url_origin.h"
#include "platform/json.h"
#include "platform/unicode.h"

namespace vir::business_connectors {
namespace {

// These bound what the catalog may ask for and are compared with its settings before the first
// request. The loops themselves run on the catalog's own, possibly smaller, values.
constexpr std::uint64_t kMaximumPages = 40;
constexpr std::uint64_t kMaximumDelayMilliseconds = 10'000;
// 20 x 1,024 x 1,024 bytes, summed over the page bodies as received.
constexpr std::uint64_t kMaximumAccumulatedBytes = 20'971'520;
// With 40 pages at most, a page-number read can be configured for up to 250 x 40 = 10,000 items,
// so the product in merge_page_number_page stays small.
constexpr std::uint64_t kMaximumPageSize = 250;
constexpr std::uint64_t kMaximumItems = 10'000;
constexpr std::size_t kMaximumContinuationNames = 8;
// Applies to the link as the page writes it and, separately, to each decoded continuation value.
constexpr std::size_t kMaximumLinkBytes = 4096;

// An unexpected Code converts to the result type of each function here, whatever that function's
// value type is.
const auto kCatalogInvalid = std::unexpected(kBusinessConnectorCatalogInvalid);
const auto kLinkForbidden = std::unexpected(kBusinessConnectorPaginationLinkForbidden);
const auto kResponseInvalid = std::unexpected(kBusinessConnectorResponseInvalid);

using platform::is_ascii_alpha;
using platform::is_ascii_digit;

// An optional leading `lead`, then a letter, then letters, digits and `others`.
bool follows_name_rule(std::string_view name, char lead, std::string_view others) {
  // The 80 bytes include the lead character, as the size is taken before it is removed.
  if (name.empty() || name.size() > 80) return false;
  // Only one lead is removed, so "$skip" passes with '$' as lead but "$$skip" fails at its second
  // '$'. A lone "$" leaves nothing and fails the empty check.
  if (name.front() == lead) name.remove_prefix(1);
  if (name.empty() || !is_ascii_alpha(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || others.find(c) != std::string_view::npos;
  });
}

// '@' may lead and may also stand inside, so both "@odata.nextLink" and "a@b" pass.
bool is_property_name(std::string_view name) { return follows_name_rule(name, '@', "._-@"); }
// '$' is accepted only as the first character.
bool is_continuation_name(std::string_view name) { return follows_name_rule(name, '$', "._-"); }

using platform::equals_ignoring_ascii_case;
using platform::has_control_character;

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must be there: in "%4" the size is 2 and 0 + 2 >= 2 refuses it, while "%41"
      // has size 3 and decodes to 4 x 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step moves past the '%'.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Names and values are compared decoded, so that two spellings of one name count as the same. The
// raw text is kept to copy a pair into another query without encoding it again.
struct QueryPair {
  std::string name;   // decoded
  std::string value;  // decoded
  std::string raw;    // as written, "name=value"
};

// The pairs of a query text in order; empty pieces ("a=1&&b=2") are skipped.
std::optional<std::vector<QueryPair>> query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece has no '&' after it, so the rest becomes empty and ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c", and "flag" is a
    // name with an empty value.
    const auto equals = piece.find('=');
    auto name = form_decode(piece.substr(0, equals));
    auto value =
        form_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    // One broken escape fails the whole query instead of dropping the pair, so a caller never
    // judges a URL by only part of its pairs.
    if (!name || !value) return std::nullopt;
    pairs.push_back({std::move(*name), std::move(*value), std::string(piece)});
  }
  return pairs;
}

// A URL without a query gives an empty list; nullopt is kept for a query that cannot be decoded.
std::optional<std::vector<QueryPair>> url_query_pairs(const boost::urls::url_view_base& url) {
  if (!url.has_query()) return std::vector<QueryPair>();
  return query_pairs(url.encoded_query());
}

// The two pairs a page-number pagination adds to each page's query.
struct PageQuery {
  // The names are views of text held by the pagination settings, which must therefore outlive the
  // page requests.
  std::string_view page_parameter;
  std::string_view size_parameter;
  std::uint64_t page_size = 0;
};

// The operation URL with two more pairs appended to its query.
std::string page_url(std::string_view operation_url, const PageQuery& paging, std::uint64_t page) {
  std::string base(operation_url);
  std::string query;
  // The existing query is taken off and extended, so "/items?a=1" with the names "page" and
  // "size", page 2 and size 100 becomes "/items?a=1&page=2&size=100".
  if (auto mark = base.find('?'); mark != std::string::npos) {
    query = base.substr(mark + 1);
    base.resize(mark);
  }
  append_form_pair(query, paging.page_parameter, std::to_string(page));
  append_form_pair(query, paging.size_parameter, std::to_string(paging.page_size));
  return base + "?" + query;
}

std::expected<std::uint64_t, Code> add_page_bytes(std::uint64_t accumulated, std::size_t page_bytes,
                                                  const RuntimePagination& pagination) {
  // Compares against the room left before adding, because an unsigned sum that wrapped round would
  // look small and pass the limit below.
  if (page_bytes > std::numeric_limits<std::uint64_t>::max() - accumulated)
    return std::unexpected(kBusinessConnectorResponseTooLarge);
  const std::uint64_t sum = accumulated + page_bytes;
  // A total equal to the limit still passes.
  if (sum > pagination.maximum_accumulated_response_bytes)
    return std::unexpected(kBusinessConnectorResponseTooLarge);
  return sum;
}

using platform::is_json_space;

// What lies between an array text's brackets, white space around it dropped: "" for an empty one.
std::optional<std::string_view> array_items_text(std::string_view array) {
  // Two bytes are the least an array can have; a lone "[" would otherwise make the length below
  // wrap round.
  if (array.size() < 2 || array.front() != '[' || array.back() != ']') return std::nullopt;
  array = array.substr(1, array.size() - 2);
  while (!array.empty() && is_json_space(array.front())) array.remove_prefix(1);
  while (!array.empty() && is_json_space(array.back())) array.remove_suffix(1);
  return array;
}

// One page split for merging: its members but the items, read, and its items as text: as the page
// writes them, or written again when the page had to be read whole.
struct PageParts {
  nlohmann::json rest = nlohmann::json::object();
  // Points into the page text given to split_page, so that text must stay alive until append_items
  // has copied it.
  std::string_view items;
  // Filled only when the page was read whole; if not empty, append_items takes it in place of the
  // view.
  std::string written_items;
  std::size_t item_count = 0;
};

// The page must be an object holding its items as an array; of a repeated key the last one counts, as
// everywhere else.
std::expected<PageParts, Code> split_page(std::string_view page, const RuntimePagination& pagination) {
  PageParts parts;
  // The usual path: the other members are parsed one by one, but the items stay text and are never
  // built as JSON values.
  if (auto members = bounded_json_members(page)) {
    const platform::JsonMemberText* content = nullptr;
    for (const platform::JsonMemberText& member : *members) {
      // A later member with the same key replaces the pointer, just as the assignment to rest
      // below replaces an earlier value.
      if (member.key == pagination.content_property) {
        content = &member;
        continue;
      }
      auto value = read_bounded_json(member.text);
      if (!value) return std::unexpected(value.error());
      parts.rest[member.key] = std::move(*value);
    }
    if (content == nullptr || !content->is_array) return kResponseInvalid;
    auto items = array_items_text(content->text);
    if (!items) return kResponseInvalid;
    parts.items = *items;
    // The count comes from the member reader, so the items need no parsing to be counted.
    parts.item_count = content->array_length;
    return parts;
  }
  // A page the fast reader leaves alone is read whole and its items written again.
  auto value = read_bounded_json(page);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return kResponseInvalid;
  auto content = value->find(pagination.content_property);
  if (content == value->end() || !content->is_array()) return kResponseInvalid;
  // dump() throws on a string that is not valid UTF-8; that becomes an error code here.
  try {
    for (const nlohmann::json& item : *content) {
      // The count before the increment decides the comma: 0 for the first item, so none is written
      // ahead of it.
      if (parts.item_count++ > 0) parts.written_items.push_back(',');
      parts.written_items += item.dump();
    }
  } catch (const nlohmann::json::exception&) {
    return kResponseInvalid;
  }
  // Done after the items have been written out, since it destroys them. What remains has the same
  // shape as rest on the other path: everything but the items.
  value->erase(content);
  parts.rest = std::move(*value);
  return parts;
}

// Leaves merged.text open between pages: with the items' property "results", pages holding "1,2"
// and "3" give {"results":[1,2,3 and payload_text closes it.
void append_items(MergedPages& merged, const PageParts& parts, const RuntimePagination& pagination) {
  if (merged.text.empty()) {
    merged.text.push_back('{');
    // Going through a JSON string value quotes the name and escapes it where needed.
    merged.text += nlohmann::json(pagination.content_property).dump();
    merged.text += ":[";
  }
  // Comes after the opening has been written, so a read without items still yields an empty array,
  // and an empty page between two others leaves no doubled comma.
  if (parts.item_count == 0) return;
  if (merged.item_count > 0) merged.text.push_back(',');
  merged.text += parts.written_items.empty() ? parts.items : std::string_view(parts.written_items);
  merged.item_count += parts.item_count;
}

// The items' member closed, then the first page's other members.
std::expected<JsonText, Code> payload_text(MergedPages& merged) {
  // No page merged means there is nothing to close; both fields are set by the first successful
  // merge.
  if (!merged.first_page || merged.text.empty()) return kResponseInvalid;
  std::string head;
  try {
    head = merged.first_page->dump();
  } catch (const nlohmann::json::exception&) {
    return kResponseInvalid;
  }
  merged.text += "]";
  // An empty object is written as "{}", two characters, and then no member follows that would need
  // a comma.
  if (head.size() > 2) merged.text += ",";
  // With a std::string argument the 1 is a start position, not a length: it skips the opening
  // brace. So [1,2,3] followed by {"total":3} ends as [1,2,3],"total":3} and the head's closing
  // brace closes the whole answer.
  merged.text.append(head, 1);
  return JsonText{std::move(merged.text)};
}

// Asks for pages by number until one says it is the last. The answer is built only then, so a read
// cut short returns an error and no partial list.
platform::Task<std::expected<JsonText, Code>> execute_page_number_pagination(
    const OperationClient& client, const std::string& operation_url, const RuntimeProvider& provider,
    const RuntimeOperation& operation, const std::string& token, const RuntimePagination& pagination) {
  // validate_page_number_pagination has required all three.
  if (!pagination.page_parameter || !pagination.size_parameter || !pagination.page_size)
    co_return std::unexpected(kBusinessConnectorCatalogInvalid);
  const PageQuery paging{*pagination.page_parameter, *pagination.size_parameter, *pagination.page_size};
  MergedPages merged;
  std::uint64_t accumulated = 0;
  // Page numbers start at 0: a maximum of 3 asks for pages 0, 1 and 2.
  for (std::uint64_t page = 0; page < pagination.maximum_pages; ++page) {
    // The pause lies between pages, so the first request goes out at once. A wait that ends other
    // than by elapsing, such as on cancellation, ends the read.
    if (page > 0 && co_await client.clock->wait(std::chrono::milliseconds(
                        pagination.minimum_delay_milliseconds)) != platform::Wake::Elapsed)
      co_return std::unexpected(kBusinessConnectorRequestFailed);
    auto answer = co_await execute_request(client, page_url(operation_url, paging, page), provider, operation,
                                           token, std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    // Counted before merging, so a page that breaks the limit is neither parsed nor copied.
    auto sum = add_page_bytes(accumulated, answer->size(), pagination);
    if (!sum) co_return std::unexpected(sum.error());
    accumulated = *sum;
    auto last = merge_page_number_page(merged, *answer, pagination);
    if (!last) co_return std::unexpected(last.error());
    if (*last) co_return finish_page_number_payload(std::move(merged), pagination);
  }
  // Reached when the last allowed page still did not call itself the last.
  co_return std::unexpected(kBusinessConnectorPaginationLimitExceeded);
}

// Starts at the operation's own URL and then requests what each page's link resolves to, until a
// page names no further one.
platform::Task<std::expected<JsonText, Code>> execute_next_link_pagination(
    const OperationClient& client, const std::string& operation_url, const RuntimeProvider& provider,
    const RuntimeOperation& operation, const std::string& token, const RuntimePagination& pagination) {
  MergedPages merged;
  std::uint64_t accumulated = 0;
  std::string current = operation_url;
  for (std::uint64_t page = 0;; ++page) {
    if (page >= pagination.maximum_pages)
      co_return std::unexpected(kBusinessConnectorPaginationLimitExceeded);
    if (page > 0 && co_await client.clock->wait(std::chrono::milliseconds(
                        pagination.minimum_delay_milliseconds)) != platform::Wake::Elapsed)
      co_return std::unexpected(kBusinessConnectorRequestFailed);
    auto answer = co_await execute_request(client, current, provider, operation, token, std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    auto sum = add_page_bytes(accumulated, answer->size(), pagination);
    if (!sum) co_return std::unexpected(sum.error());
    accumulated = *sum;
    auto merged_page = merge_next_link_page(merged, *answer, pagination);
    if (!merged_page) co_return std::unexpected(merged_page.error());
    // Refers into merged_page, which lives until the end of this round.
    const std::optional<std::string>& link = *merged_page;
    if (!link) co_return finish_next_link_payload(std::move(merged));
    // Nothing fetched so far is answered when the last allowed page still names another.
    if (page + 1 >= pagination.maximum_pages)
      co_return std::unexpected(kBusinessConnectorPaginationLimitExceeded);
    // Each link is checked against the operation's URL, not the previous page's, so the target
    // cannot drift step by step. This must precede the next request, which carries the token.
    auto next = validate_next_link(operation_url, *link, pagination);
    if (!next) co_return std::unexpected(next.error());
    current = std::move(*next);
  }
}

}  // namespace

// Checks the settings both strategies share, then hands over to the strategy's own check. An
// unknown strategy is refused.
std::expected<void, Code> validate_pagination(const RuntimeOperation& operation,
                                              const RuntimePagination& pagination,
                                              std::string_view operation_url) {
  // The accumulated limit may not be below the limit for a single response, or one page of
  // permitted size could already exceed it.
  if (operation.method != "GET" || pagination.maximum_pages < 1 || pagination.maximum_pages > kMaximumPages ||
      !is_catalog_key(pagination.content_property) ||
      pagination.minimum_delay_milliseconds > kMaximumDelayMilliseconds ||
      pagination.maximum_accumulated_response_bytes > kMaximumAccumulatedBytes ||
      pagination.maximum_accumulated_response_bytes < operation.maximum_response_bytes)
    return kCatalogInvalid;
  if (pagination.strategy == "next-link") return validate_next_link_pagination(pagination);
  if (pagination.strategy == "page-number") return validate_page_number_pagination(pagination, operation_url);
  return kCatalogInvalid;
}

std::expected<void, Code> validate_page_number_pagination(const RuntimePagination& pagination,
                                                          std::string_view operation_url) {
  if (!pagination.page_parameter || !pagination.size_parameter ||
      !is_catalog_key(*pagination.page_parameter) || !is_catalog_key(*pagination.size_parameter) ||
      *pagination.page_parameter == *pagination.size_parameter)
    return kCatalogInvalid;
  if (!pagination.page_size || *pagination.page_size < 1 || *pagination.page_size > kMaximumPageSize)
    return kCatalogInvalid;
  if (!pagination.last_page_property || !is_catalog_key(*pagination.last_page_property))
    return kCatalogInvalid;
  // These settings belong to the next-link strategy; an entry mixing both is refused instead of
  // having some of its settings ignored.
  if (pagination.maximum_items || pagination.next_link_property || pagination.next_link_container_property ||
      pagination.continuation_query_parameters)
    return kCatalogInvalid;
  // The absolute-URI form has no fragment, so the pairs page_url appends at the end do land in the
  // query.
  auto url = boost::urls::parse_absolute_uri(operation_url);
  if (!url) return kCatalogInvalid;
  auto pairs = url_query_pairs(*url);
  if (!pairs) return kCatalogInvalid;
  // The URL may not already carry either name, or each page request would hold it twice. The
  // comparison is on decoded names, so "%70age" counts as "page".
  for (const QueryPair& pair : *pairs) {
    if (pair.name == *pagination.page_parameter || pair.name == *pagination.size_parameter)
      return kCatalogInvalid;
  }
  return {};
}

std::expected<void, Code> validate_next_link_pagination(const RuntimePagination& pagination) {
  if (pagination.page_parameter || pagination.size_parameter || pagination.page_size ||
      pagination.last_page_property)
    return kCatalogInvalid;
  // The container cannot be the items' property, because split_page takes that member out before
  // the link is looked for.
  if (pagination.next_link_container_property &&
      (!is_property_name(*pagination.next_link_container_property) ||
       *pagination.next_link_container_property == pagination.content_property))
    return kCatalogInvalid;
  if (!pagination.maximum_items || *pagination.maximum_items < 1 || *pagination.maximum_items > kMaximumItems)
    return kCatalogInvalid;
  if (!pagination.next_link_property || !is_property_name(*pagination.next_link_property))
    return kCatalogInvalid;
  const auto& names = pagination.continuation_query_parameters;
  if (!names || names->empty() || names->size() > kMaximumContinuationNames) return kCatalogInvalid;
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (!is_continuation_name((*names)[i])) return kCatalogInvalid;
    // Searches only the names after this one, which finds each duplicate once; with at most eight
    // names the repeated search costs little.
    if (std::find(names->begin() + static_cast<std::ptrdiff_t>(i) + 1, names->end(), (*names)[i]) !=
        names->end())
      return kCatalogInvalid;
  }
  return {};
}

// Returns whether this page is the last.
std::expected<bool, Code> merge_page_number_page(MergedPages& merged, std::string_view page,
                                                 const RuntimePagination& pagination) {
  auto parts = split_page(page, pagination);
  if (!parts) return std::unexpected(parts.error());
  if (!pagination.last_page_property) return kResponseInvalid;
  auto last = parts->rest.find(*pagination.last_page_property);
  // A missing or non-boolean flag is an error; guessing either way would cut the list short or ask
  // for pages past its end.
  if (last == parts->rest.end() || !last->is_boolean()) return kResponseInvalid;
  // Copied out now because the iterator points into rest, which is moved away below.
  const bool is_last = last->get<bool>();
  append_items(merged, *parts, pagination);
  if (!merged.first_page) merged.first_page = std::move(parts->rest);
  // The bound covers the whole read, not one page: 100 items a page and 5 pages allow 500 in
  // total.
  const std::uint64_t bound = pagination.page_size.value_or(0) * pagination.maximum_pages;
  if (merged.item_count > bound) return std::unexpected(kBusinessConnectorResponseTooLarge);
  return is_last;
}

std::expected<JsonText, Code> finish_page_number_payload(MergedPages merged,
                                                         const RuntimePagination& pagination) {
  if (!merged.first_page || !pagination.last_page_property) return kResponseInvalid;
  // The first page's members described only that page, so they are rewritten to describe a single
  // page holding all items. Its remaining members stay as the provider wrote them.
  nlohmann::json& head = *merged.first_page;
  head[*pagination.last_page_property] = true;
  head["first"] = true;
  head["number"] = 0;
  head["numberOfElements"] = merged.item_count;
  return payload_text(merged);
}

// An empty optional means there is no further page. A returned link is still unchecked and has to
// pass validate_next_link before it is requested.
std::expected<std::optional<std::string>, Code> merge_next_link_page(MergedPages& merged,
                                                                     std::string_view page,
                                                                     const RuntimePagination& pagination) {
  auto parts = split_page(page, pagination);
  if (!parts) return std::unexpected(parts.error());
  if (!pagination.next_link_property) return kResponseInvalid;
  nlohmann::json& rest = parts->rest;
  nlohmann::json* holder = &rest;
  if (pagination.next_link_container_property) {
    auto container = rest.find(*pagination.next_link_container_property);
    // With a container configured, each page must have it as an object, including the last one;
    // only the link inside may be absent.
    if (container == rest.end() || !container->is_object()) return kResponseInvalid;
    holder = &*container;
  }
  std::optional<std::string> link;
  if (auto found = holder->find(*pagination.next_link_property); found != holder->end()) {
    if (found->is_string()) {
      const auto& text = found->get_ref<const std::string&>();
      // An empty string is refused and not taken as the end; a missing or null link is what ends
      // the read.
      if (text.empty() || text.size() > kMaximumLinkBytes) return kResponseInvalid;
      link = text;
    } else if (!found->is_null()) {
      return kResponseInvalid;
    }
    // Removes the link so that the merged answer does not point to a page it already contains. The
    // text was copied into link above, as this destroys the original.
    holder->erase(found);
  }
  // The whole container goes, along with anything else in it. holder points into it and must not
  // be used afterwards.
  if (pagination.next_link_container_property) rest.erase(*pagination.next_link_container_property);
  append_items(merged, *parts, pagination);
  if (!merged.first_page) merged.first_page = std::move(rest);
  if (merged.item_count > pagination.maximum_items.value_or(0))
    return std::unexpected(kBusinessConnectorResponseTooLarge);
  return link;
}

std::expected<JsonText, Code> finish_next_link_payload(MergedPages merged) { return payload_text(merged); }

// Accepts a link only if it continues the same operation: same origin and path, the operation's
// own query pairs unchanged, and otherwise only permitted continuation pairs. Example: for
// "/items?limit=50" the link "?after=2" resolves to "/items?after=2", gets the missing pair back
// and is returned as "/items?after=2&limit=50", made absolute.
std::expected<std::string, Code> validate_next_link(std::string_view operation_url, std::string_view link,
                                                    const RuntimePagination& pagination) {
  // Some URL readers treat a backslash as a slash, so a link holding one could mean different
  // places to different readers.
  if (has_control_character(link) || link.find('\\') != std::string_view::npos) return kLinkForbidden;
  auto base = boost::urls::parse_absolute_uri(operation_url);
  auto reference = boost::urls::parse_uri_reference(link);
  if (!base || !reference) return kLinkForbidden;
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) return kLinkForbidden;
  // Scheme and host ignore letter case, but the path must match byte for byte in its encoded form.
  // The token is sent to whatever passes here.
  if (!equals_ignoring_ascii_case(resolved.scheme(), "https") ||
      !equals_ignoring_ascii_case(base->scheme(), "https") ||
      !equals_ignoring_ascii_case(resolved.encoded_host(), base->encoded_host()) ||
      effective_port(resolved) != effective_port(*base) || resolved.encoded_path() != base->encoded_path() ||
      resolved.has_userinfo() || resolved.has_fragment())
    return kLinkForbidden;

  auto operation_pairs = url_query_pairs(*base);
  auto link_pairs = url_query_pairs(resolved);
  if (!operation_pairs || !link_pairs) return kLinkForbidden;
  // The operation URL's pairs that the link leaves out are carried over as they were written.
  std::string query = resolved.has_query() ? std::string(resolved.encoded_query()) : std::string();
  for (const QueryPair& pair : *operation_pairs) {
    const bool named =
        std::ranges::any_of(*link_pairs, [&](const QueryPair& p) { return p.name == pair.name; });
    if (named) continue;
    if (!query.empty()) query.push_back('&');
    query += pair.raw;
    // The pair joins the link's list as well, or the count below would find none and refuse the
    // link.
    link_pairs->push_back(pair);
  }

  if (!pagination.continuation_query_parameters) return kCatalogInvalid;
  const auto& continuation = *pagination.continuation_query_parameters;
  // Each of the operation's pairs must appear exactly once with its own value: for "limit=50",
  // both "limit=100" and "limit=50&limit=50" are refused.
  for (const QueryPair& pair : *operation_pairs) {
    const auto count =
        std::ranges::count_if(*link_pairs, [&](const QueryPair& p) { return p.name == pair.name; });
    const auto same =
        std::ranges::find_if(*link_pairs, [&](const QueryPair& p) { return p.name == pair.name; });
    // The count is tested first because same is the end iterator when there is no match.
    if (count != 1 || same->value != pair.value) return kLinkForbidden;
  }
  std::vector<std::string> seen;
  // What is not one of the operation's pairs must be a continuation pair: a listed name, used
  // once, with a value that is not empty, too long or holding control characters.
  for (const QueryPair& pair : *link_pairs) {
    if (std::ranges::any_of(*operation_pairs, [&](const QueryPair& p) { return p.name == pair.name; }))
      continue;
    if (std::ranges::find(continuation, pair.name) == continuation.end() ||
        std::ranges::find(seen, pair.name) != seen.end() || !is_continuation_name(pair.name) ||
        pair.value.empty() || pair.value.size() > kMaximumLinkBytes || has_control_character(pair.value))
      return kLinkForbidden;
    seen.push_back(pair.name);
  }
  // Without a continuation pair the link would ask for the operation's own URL again, and so for
  // the first page.
  if (seen.empty()) return kLinkForbidden;

  try {
    // Sets the text in its encoded form, so escapes stay as written; Boost.URL throws if it cannot
    // accept the text.
    resolved.set_encoded_query(query);
  } catch (const std::exception&) {
    return kLinkForbidden;
  }
  // buffer() is a view into resolved, so the text is copied before that object goes.
  return std::string(resolved.buffer());
}

// The entry point. Its arguments are references used across suspensions, so the caller must keep
// them alive until the task has finished.
platform::Task<std::expected<JsonText, Code>> execute_paginated_operation(const OperationClient& client,
                                                                          const std::string& operation_url,
                                                                          const RuntimeProvider& provider,
                                                                          const RuntimeOperation& operation,
                                                                          const std::string& token) {
  if (!operation.pagination) co_return std::unexpected(kBusinessConnectorCatalogInvalid);
  const RuntimePagination& pagination = *operation.pagination;
  // Runs before any request; both loops and the merge functions rely on the settings it has
  // checked.
  if (auto valid = validate_pagination(operation, pagination, operation_url); !valid)
    co_return std::unexpected(valid.error());
  if (pagination.strategy == "page-number")
    co_return co_await execute_page_number_pagination(client, operation_url, provider, operation, token,
                                                      pagination);
  // Only "next-link" is left here, as validate_pagination has refused every other name.
  co_return co_await execute_next_link_pagination(client, operation_url, provider, operation, token,
                                                  pagination);
}

}  // namespace vir::business_connectors
