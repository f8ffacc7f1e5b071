#include "connectors/paginated_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include "support/connector_harness.h"
#include "support/printers.h"

namespace vir::business_connectors {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BusinessApiServer;
using test::HttpTestRequest;
using test::HttpTestResponse;
using test::json_answer;

using test::operation;
using test::provider;

const std::string kGraphUrl = *operation_url_with_query(
    provider("microsoft-365"), operation("microsoft-365", "lookup-contacts"), std::nullopt);
const RuntimePagination& graph_pages() { return *operation("microsoft-365", "lookup-contacts").pagination; }
const RuntimePagination& lexware_pages() { return *operation("lexware", "lookup-contacts").pagination; }
const RuntimePagination& superchat_pages() { return *operation("superchat", "search-contacts").pagination; }

TEST(PaginationRecord, TheCatalogsRecordsPassTheirChecks) {
  for (auto [key, id] :
       {std::pair{"lexware", "lookup-contacts"}, std::pair{"lexware", "lookup-vouchers"},
        std::pair{"microsoft-365", "lookup-contacts"}, std::pair{"superchat", "search-contacts"}}) {
    const RuntimeOperation& op = operation(key, id);
    auto url = operation_url_with_query(provider(key), op, std::nullopt);
    EXPECT_TRUE(validate_pagination(op, *op.pagination, *url).has_value()) << key << " " << id;
  }
}

TEST(PaginationRecord, ARecordThatBreaksARuleFailsBeforeAnyRequest) {
  using Change = std::function<void(RuntimeOperation&, RuntimePagination&)>;
  struct Case {
    const char* name;
    const char* provider;
    const char* id;
    Change change;
  };
  const Case cases[] = {
      {"a POST", "lexware", "lookup-contacts", [](auto& o, auto&) { o.method = "POST"; }},
      {"no pages", "lexware", "lookup-contacts", [](auto&, auto& p) { p.maximum_pages = 0; }},
      {"41 pages", "lexware", "lookup-contacts", [](auto&, auto& p) { p.maximum_pages = 41; }},
      {"content in capitals", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.content_property = "Content"; }},
      {"a delay over 10 s", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.minimum_delay_milliseconds = 10'001; }},
      {"a total over 20 MiB", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.maximum_accumulated_response_bytes = 20'971'521; }},
      {"a total below one page", "lexware", "lookup-contacts",
       [](auto& o, auto& p) { p.maximum_accumulated_response_bytes = o.maximum_response_bytes - 1; }},
      {"an unknown strategy", "lexware", "lookup-contacts", [](auto&, auto& p) { p.strategy = "cursor"; }},
      {"no page parameter", "lexware", "lookup-contacts", [](auto&, auto& p) { p.page_parameter.reset(); }},
      {"page and size alike", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.size_parameter = "page"; }},
      {"page size 251", "lexware", "lookup-contacts", [](auto&, auto& p) { p.page_size = 251; }},
      {"page size 0", "lexware", "lookup-contacts", [](auto&, auto& p) { p.page_size = 0; }},
      {"no last-page flag", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.last_page_property.reset(); }},
      {"a next link on page numbers", "lexware", "lookup-contacts",
       [](auto&, auto& p) { p.next_link_property = "next"; }},
      {"the path carries the page pair", "lexware", "lookup-contacts",
       [](auto& o, auto&) { o.path += "?page=3"; }},
      {"a page size on next links", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.page_size = 10; }},
      {"no item limit", "microsoft-365", "lookup-contacts", [](auto&, auto& p) { p.maximum_items.reset(); }},
      {"10,001 items", "microsoft-365", "lookup-contacts", [](auto&, auto& p) { p.maximum_items = 10'001; }},
      {"no link property", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.next_link_property.reset(); }},
      {"a link property with a blank", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.next_link_property = "@odata next"; }},
      {"no continuation names", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.continuation_query_parameters = std::vector<std::string>{}; }},
      {"nine continuation names", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.continuation_query_parameters = std::vector<std::string>(9, "a"); }},
      {"a continuation name twice", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.continuation_query_parameters = std::vector<std::string>{"$skip", "$skip"}; }},
      {"a continuation name with @", "microsoft-365", "lookup-contacts",
       [](auto&, auto& p) { p.continuation_query_parameters = std::vector<std::string>{"@skip"}; }},
      {"the container is the content", "superchat", "search-contacts",
       [](auto&, auto& p) { p.next_link_container_property = "results"; }},
  };
  for (const Case& c : cases) {
    RuntimeOperation changed = operation(c.provider, c.id);
    c.change(changed, *changed.pagination);
    auto url = operation_url_with_query(provider(c.provider), changed, std::nullopt);
    ASSERT_TRUE(url.has_value()) << c.name;
    EXPECT_EQ(validate_pagination(changed, *changed.pagination, *url).error(),
              kBusinessConnectorCatalogInvalid)
        << c.name;
  }
}

TEST(NextLink, StaysOnTheOperationsOriginAndPathAndOnlyAddsContinuationPairs) {
  const std::string base = kGraphUrl;
  const std::string query = base.substr(base.find('?'));
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> next;  // none: refused
  };
  const Case cases[] = {
      {"a relative query", "?$skiptoken=abc%3D",
       "https://graph.microsoft.com/v1.0/me/contacts?$skiptoken=abc%3D&" + query.substr(1)},
      {"the full link", base + "&$skip=250", base + "&$skip=250"},
      {"pairs left out are carried over", "https://graph.microsoft.com/v1.0/me/contacts?$skip=500",
       "https://graph.microsoft.com/v1.0/me/contacts?$skip=500&" + query.substr(1)},
      {"the default port written out",
       "https://graph.microsoft.com:443/v1.0/me/contacts" + query + "&$skip=1",
       "https://graph.microsoft.com:443/v1.0/me/contacts" + query + "&$skip=1"},
      {"another host", "https://graph.example.com/v1.0/me/contacts" + query + "&$skip=1", std::nullopt},
      {"another port", "https://graph.microsoft.com:8443/v1.0/me/contacts" + query + "&$skip=1",
       std::nullopt},
      {"another path", "https://graph.microsoft.com/v1.0/me/people" + query + "&$skip=1", std::nullopt},
      {"a relative path", "people" + query + "&$skip=1", std::nullopt},
      {"plain http", "http://graph.microsoft.com/v1.0/me/contacts" + query + "&$skip=1", std::nullopt},
      {"user information", "https://u:p@graph.microsoft.com/v1.0/me/contacts" + query + "&$skip=1",
       std::nullopt},
      {"a fragment", base + "&$skip=1#top", std::nullopt},
      {"a backslash", "https://graph.microsoft.com\\v1.0/me/contacts?$skip=1", std::nullopt},
      {"a control character", base + "&$skip=1\t", std::nullopt},
      {"a changed pair", "?$top=999&$skip=1", std::nullopt},
      {"a repeated pair", base + "&$top=250&$skip=1", std::nullopt},
      {"an unlisted pair", base + "&$filter=x&$skip=1", std::nullopt},
      {"a continuation pair twice", base + "&$skip=1&$skip=2", std::nullopt},
      {"no continuation pair", base, std::nullopt},
      {"an empty continuation value", base + "&$skip=", std::nullopt},
      {"a continuation value of 4,097 bytes", base + "&$skip=" + std::string(4097, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    auto next = validate_next_link(base, c.link, graph_pages());
    if (c.next)
      EXPECT_EQ(next, *c.next) << c.name;
    else
      EXPECT_EQ(next.error(), kBusinessConnectorPaginationLinkForbidden) << c.name;
  }
  RuntimePagination unlisted = graph_pages();
  unlisted.continuation_query_parameters.reset();
  EXPECT_EQ(validate_next_link(base, "?$skip=1", unlisted).error(), kBusinessConnectorCatalogInvalid);
}

// The merged answer as a reader of it sees it: the key order of the text is not kept.
json read(const std::expected<JsonText, Code>& text) { return json::parse(text.value().text); }

TEST(PageMerge, PageNumberPagesKeepTheFirstPageAndGatherTheItems) {
  MergedPages merged;
  EXPECT_EQ(merge_page_number_page(merged, R"({"content":[1,2],"last":false,"totalPages":2,"number":0})",
                                   lexware_pages()),
            false);
  EXPECT_EQ(merge_page_number_page(merged, R"({"content":[3],"last":true,"totalPages":9,"number":1})",
                                   lexware_pages()),
            true);
  EXPECT_EQ(
      read(finish_page_number_payload(std::move(merged), lexware_pages())),
      json::parse(
          R"({"content":[1,2,3],"first":true,"last":true,"number":0,"numberOfElements":3,"totalPages":2})"));

  for (const char* page :
       {R"([1])", R"({"last":true})", R"({"content":{},"last":true})", R"({"content":[]})",
        R"({"content":[],"last":"true"})", R"({"content":[],"content":{},"last":true})", R"({"content":[)"}) {
    MergedPages fresh;
    EXPECT_EQ(merge_page_number_page(fresh, page, lexware_pages()).error(), kBusinessConnectorResponseInvalid)
        << page;
  }
  EXPECT_EQ(finish_page_number_payload(MergedPages{}, lexware_pages()).error(),
            kBusinessConnectorResponseInvalid);
}

// Items are taken as they are written; a page read the slow way (a byte-order mark, a lone surrogate
// escape that only the slow reader refuses) merges to the same answer.
TEST(PageMerge, ItemsKeepTheirTextAndEveryPageMergesToTheSameAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::optional<std::string> merged;  // none: refused
  };
  const Case cases[] = {
      {"white space and nesting",
       {" {\n \"value\" : [ {\"a\" : [1, {\"b\":null}]} ,\t2 ] , \"@odata.nextLink\":\"?$skip=2\"} ",
        R"({"value":[ ],"@odata.context":"c"})", R"({"value":["x\u00e9\"]"]})"},
       R"({"value":[{"a":[1,{"b":null}]},2,"xé\"]"]})"},
      {"a repeated key: the last one counts",
       {R"({"value":{"no":1},"n":1,"value":[1],"n":2})"},
       R"({"n":2,"value":[1]})"},
      {"a byte-order mark",
       {"\xEF\xBB\xBF"
        R"({"value":[1,2],"@odata.nextLink":"?$skip=2"})",
        R"({"value":[3]})"},
       R"({"value":[1,2,3]})"},
      {"a lone surrogate escape", {R"({"value":["\udc00"]})"}, std::nullopt},
      {"numbers as written",
       {R"({"value":[1.50,-0,1e2,18446744073709551615]})"},
       R"({"value":[1.5,-0.0,100.0,18446744073709551615]})"},
  };
  for (const Case& c : cases) {
    MergedPages merged;
    std::expected<std::optional<std::string>, Code> link;
    for (const std::string& page : c.pages) {
      link = merge_next_link_page(merged, page, graph_pages());
      if (!link) break;
    }
    if (!c.merged) {
      EXPECT_EQ(link.error(), kBusinessConnectorResponseInvalid) << c.name;
      continue;
    }
    ASSERT_TRUE(link.has_value()) << c.name;
    EXPECT_EQ(*link, std::nullopt) << c.name;
    auto text = finish_next_link_payload(std::move(merged));
    EXPECT_EQ(read(text), json::parse(*c.merged)) << c.name << ": " << text->text;
  }
}

TEST(PageMerge, NextLinkPagesLoseTheirLinkAndContainer) {
  MergedPages merged;
  auto link = merge_next_link_page(
      merged, R"({"results":[{"id":1}],"pagination":{"next_url":"?after=x","previous_url":null},"total":2})",
      superchat_pages());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, std::optional<std::string>("?after=x"));
  link = merge_next_link_page(merged, R"({"results":[{"id":2}],"pagination":{"next_url":null}})",
                              superchat_pages());
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, std::optional<std::string>());
  EXPECT_EQ(read(finish_next_link_payload(std::move(merged))),
            json::parse(R"({"results":[{"id":1},{"id":2}],"total":2})"));

  MergedPages graph;
  EXPECT_EQ(merge_next_link_page(graph, R"({"value":[],"@odata.context":"c"})", graph_pages()).value(),
            std::optional<std::string>());
  // The items come first: the answer is finished where they were gathered.
  EXPECT_EQ(finish_next_link_payload(std::move(graph))->text, R"({"value":[],"@odata.context":"c"})");

  struct Case {
    const char* name;
    std::string page;
    const RuntimePagination& pagination;
  };
  const Case cases[] = {
      {"an empty link", R"({"value":[],"@odata.nextLink":""})", graph_pages()},
      {"a link of 4,097 bytes", R"({"value":[],"@odata.nextLink":")" + std::string(4097, 'a') + "\"}",
       graph_pages()},
      {"a link that is a number", R"({"value":[],"@odata.nextLink":1})", graph_pages()},
      {"no container", R"({"results":[]})", superchat_pages()},
      {"a container that is a list", R"({"results":[],"pagination":[]})", superchat_pages()},
      {"no content", R"({"pagination":{}})", superchat_pages()},
  };
  for (const Case& c : cases) {
    MergedPages fresh;
    EXPECT_EQ(merge_next_link_page(fresh, c.page, c.pagination).error(), kBusinessConnectorResponseInvalid)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Runs against the HTTPS double.

std::optional<std::uint64_t> pair_value(std::string_view target, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = target.find(key); at != std::string_view::npos; at = target.find(key, at + 1)) {
    if (at == 0 || (target[at - 1] != '&' && target[at - 1] != '?')) continue;
    std::uint64_t value = 0;
    auto rest = target.substr(at + key.size());
    std::from_chars(rest.data(), rest.data() + rest.size(), value);
    return value;
  }
  return std::nullopt;
}

// Items of `count` contacts, each a small object of its own.
json contacts(std::uint64_t first, std::uint64_t count) {
  json items = json::array();
  for (std::uint64_t i = first; i < first + count; ++i)
    items.push_back({{"id", "c" + std::to_string(i)},
                     {"phoneNumbers", {{"business", {"+49301234" + std::to_string(i)}}}}});
  return items;
}

class PaginatedRuns : public ::testing::Test {
 protected:
  std::expected<json, Code> run(std::string_view key, std::string_view id) {
    const ConnectorClock connector_clock = clock.clock();
    auto answer = test::run_to_end(
        runtime, execute_operation(provider(key), operation(key, id), "token-0123456789abcdef", std::nullopt,
                                   std::nullopt, connector_clock));
    if (!answer) return std::unexpected(answer.error());
    return json::parse(answer->text);
  }

  platform::Runtime runtime{2};
  test::RecordingClock clock;
};

TEST_F(PaginatedRuns, ALexwareReadOfFortyPagesGathersTenThousandContacts) {
  BusinessApiServer server([](const HttpTestRequest& request) {
    const auto page = *pair_value(request.target, "page");
    return json_answer(200, {{"content", contacts(page * 250, 250)},
                             {"last", page == 39},
                             {"totalPages", 40},
                             {"number", page},
                             {"first", page == 0}});
  });
  auto merged = run("lexware", "lookup-contacts");
  ASSERT_TRUE(merged.has_value()) << merged.error().text;
  EXPECT_EQ((*merged)["content"].size(), 10'000u);
  EXPECT_EQ((*merged)["content"][9999]["id"], "c9999");
  EXPECT_EQ((*merged)["numberOfElements"], 10'000);
  EXPECT_EQ((*merged)["number"], 0);
  EXPECT_EQ((*merged)["totalPages"], 40);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 40u);
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].target, "/v1/contacts?page=" + std::to_string(i) + "&size=250");
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>(39, 500ms));
}

TEST_F(PaginatedRuns, APageNumberReadThatNeverEndsOrOverflowsFails) {
  {
    BusinessApiServer server([](const HttpTestRequest& request) {
      const auto page = *pair_value(request.target, "page");
      return json_answer(200, {{"content", contacts(page, 1)}, {"last", false}});
    });
    EXPECT_EQ(run("lexware", "lookup-contacts").error(), kBusinessConnectorPaginationLimitExceeded);
    // The forty-first page is never asked for.
    EXPECT_EQ(server.request_count(), 40u);
  }
  {
    BusinessApiServer server([](const HttpTestRequest& request) {
      const auto page = *pair_value(request.target, "page");
      return json_answer(200, {{"content", contacts(page * 300, 300)}, {"last", false}});
    });
    EXPECT_EQ(run("lexware", "lookup-contacts").error(), kBusinessConnectorResponseTooLarge);
    // 34 pages of 300 pass 10,000 items on the 34th.
    EXPECT_EQ(server.request_count(), 34u);
  }
}

// A page body of exactly `bytes` bytes.
std::string padded_page(std::size_t bytes, bool last) {
  json page = {{"content", json::array({1})}, {"last", last}, {"pad", ""}};
  const std::size_t base = page.dump().size();
  page["pad"] = std::string(bytes - base, 'p');
  return page.dump();
}

TEST_F(PaginatedRuns, ThePagesTogetherMayHoldExactlyTheTotalLimit) {
  const std::size_t page_bytes = operation("lexware", "lookup-contacts").maximum_response_bytes;  // a quarter
  for (bool one_byte_more : {false, true}) {
    BusinessApiServer server([&](const HttpTestRequest& request) {
      const auto page = *pair_value(request.target, "page");
      test::HttpTestResponse response;
      if (page < 4) {
        response.body = padded_page(page_bytes, !one_byte_more && page == 3);
      } else {
        response.body = padded_page(40, true);
      }
      return response;
    });
    auto merged = run("lexware", "lookup-contacts");
    if (one_byte_more) {
      EXPECT_EQ(merged.error(), kBusinessConnectorResponseTooLarge);
      EXPECT_EQ(server.request_count(), 5u);
    } else {
      ASSERT_TRUE(merged.has_value()) << merged.error().text;
      EXPECT_EQ((*merged)["content"].size(), 4u);
    }
  }
}

TEST_F(PaginatedRuns, AMicrosoftReadFollowsItsNextLinksToTheItemLimit) {
  BusinessApiServer server([](const HttpTestRequest& request) {
    const auto skip = pair_value(request.target, "$skip").value_or(0);
    json page = {{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#users('me')/contacts"},
                 {"value", contacts(skip, 250)}};
    if (skip + 250 < 10'000) page["@odata.nextLink"] = kGraphUrl + "&$skip=" + std::to_string(skip + 250);
    return json_answer(200, page);
  });
  auto merged = run("microsoft-365", "lookup-contacts");
  ASSERT_TRUE(merged.has_value()) << merged.error().text;
  EXPECT_EQ((*merged)["value"].size(), 10'000u);
  EXPECT_FALSE(merged->contains("@odata.nextLink"));
  EXPECT_EQ(server.request_count(), 40u);
  EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>(39, 0ms));
}

TEST_F(PaginatedRuns, ANextLinkOnTheLastAllowedPageOrOffTheOriginFails) {
  {
    BusinessApiServer server([](const HttpTestRequest& request) {
      const auto skip = pair_value(request.target, "$skip").value_or(0);
      return json_answer(
          200, {{"value", contacts(skip, 1)}, {"@odata.nextLink", "?$skip=" + std::to_string(skip + 1)}});
    });
    EXPECT_EQ(run("microsoft-365", "lookup-contacts").error(), kBusinessConnectorPaginationLimitExceeded);
    EXPECT_EQ(server.request_count(), 40u);
  }
  clock.clear();
  {
    BusinessApiServer server([](const HttpTestRequest& request) {
      if (request.target.find("after=") == std::string::npos)
        return json_answer(
            200,
            {{"results", contacts(0, 2)},
             {"pagination", {{"next_url", "https://api.superchat.com/v1.0/contacts?limit=100&after=p2"}}}});
      return json_answer(
          200, {{"results", contacts(2, 1)},
                {"pagination", {{"next_url", "https://evil.example/v1.0/contacts?limit=100&after=p3"}}}});
    });
    EXPECT_EQ(run("superchat", "search-contacts").error(), kBusinessConnectorPaginationLinkForbidden);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1.0/contacts?limit=100&after=p2");
    EXPECT_EQ(clock.waits(), std::vector{250ms});
  }
}

}  // namespace
}  // namespace vir::business_connectors
