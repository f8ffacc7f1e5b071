#pragma once

// Paginated reads: a catalog operation with a pagination record fetches its pages one after another,
// each as one request with its attempts, and merges them into one JSON object, which is the answer as
// a single response would be. Two strategies: "page-number" (page and size query pairs, a last-page
// flag per page) and "next-link" (each page names the URL of the next one, which must stay on the
// operation's origin and path and may only add listed continuation pairs). The items themselves are
// merged as they are written, never judged or read.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/operation_execution.h"
#include "connectors/provider_catalog.h"
#include "ipc/code.h"
#include "platform/runtime.h"

namespace vir::business_connectors {

inline constexpr Code kBusinessConnectorPaginationLimitExceeded{
    "BUSINESS_CONNECTOR_PAGINATION_LIMIT_EXCEEDED"};
inline constexpr Code kBusinessConnectorPaginationLinkForbidden{
    "BUSINESS_CONNECTOR_PAGINATION_LINK_FORBIDDEN"};

// The record's checks, run at every call before any request; "BUSINESS_CONNECTOR_CATALOG_INVALID".
std::expected<void, Code> validate_pagination(const RuntimeOperation& operation,
                                              const RuntimePagination& pagination,
                                              std::string_view operation_url);
std::expected<void, Code> validate_page_number_pagination(const RuntimePagination& pagination,
                                                          std::string_view operation_url);
std::expected<void, Code> validate_next_link_pagination(const RuntimePagination& pagination);

// What a run has merged so far: the first page without its items (and link), and the answer's text:
// its items' member opened, then every item as its page writes it. The items are never read, and the
// answer is finished where they are gathered (the first page's members follow them), never copied.
struct MergedPages {
  std::optional<nlohmann::json> first_page;
  std::string text;
  std::size_t item_count = 0;
};

// Takes one page's body in; answers whether it said it was the last.
std::expected<bool, Code> merge_page_number_page(MergedPages& merged, std::string_view page,
                                                 const RuntimePagination& pagination);
std::expected<JsonText, Code> finish_page_number_payload(MergedPages merged,
                                                         const RuntimePagination& pagination);

// Takes one page's body in; answers its next link, if it has one.
std::expected<std::optional<std::string>, Code> merge_next_link_page(MergedPages& merged,
                                                                     std::string_view page,
                                                                     const RuntimePagination& pagination);
std::expected<JsonText, Code> finish_next_link_payload(MergedPages merged);

// The URL of the next request for a page's link, checked against the operation URL (never against the
// previous page's): same https origin and path, no user information or fragment, the operation URL's
// pairs unchanged (carried over when the link leaves them out), and at least one listed continuation
// pair. Every refusal is "BUSINESS_CONNECTOR_PAGINATION_LINK_FORBIDDEN".
std::expected<std::string, Code> validate_next_link(std::string_view operation_url, std::string_view link,
                                                    const RuntimePagination& pagination);

// Checks the record, then runs its strategy.
platform::Task<std::expected<JsonText, Code>> execute_paginated_operation(const OperationClient& client,
                                                                          const std::string& operation_url,
                                                                          const RuntimeProvider& provider,
                                                                          const RuntimeOperation& operation,
                                                                          const std::string& token);

}  // namespace vir::business_connectors
