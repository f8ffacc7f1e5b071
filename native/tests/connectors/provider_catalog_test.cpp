/*
 * Checks the built-in provider catalog text and the functions that look up, validate and read it.
 * Several tests compare lookups with literal values, so a deliberate change to the catalog has to
 * be repeated here. The tests of the two readers parse the same text into an editable JSON value,
 * or splice the raw text, and pass the changed result on. Those edits address providers and
 * operations by index, so they rely on the order that the catalog-order test pins: csv, hubspot,
 * lexware, microsoft-365, superchat.
 */
#include "connectors/provider_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connectors/business_oauth.h"
#include "support/printers.h"

namespace vir::business_connectors {
namespace {

using nlohmann::ordered_json;

// Keeps the catalog's order, so comparing with a literal list checks order as well as content.
std::vector<std::string> keys_of(const std::vector<RuntimeProvider>& providers) {
  std::vector<std::string> keys;
  for (const auto& provider : providers) keys.push_back(provider.provider_key);
  return keys;
}

std::vector<std::string> ids_of(const RuntimeProvider& provider) {
  std::vector<std::string> ids;
  for (const auto& operation : provider.operations) ids.push_back(operation.id);
  return ids;
}

// The built-in text as an editable value, keys in the order they are written.
ordered_json built_in() { return ordered_json::parse(provider_catalog_text()); }

TEST(ProviderCatalog, TheBuiltInTextIsPrettyAsciiJsonEndingInALineFeed) {
  const std::string_view text = provider_catalog_text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Plain char may be signed, and a byte from 0x80 up would then be negative and pass the
  // comparison without the cast.
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  // Parsing and writing back with an indent of two must give the same bytes. This needs
  // ordered_json, since the default json type sorts keys, and the line feed is added because dump
  // ends without one.
  EXPECT_EQ(built_in().dump(2) + "\n", text);
}

TEST(ProviderCatalog, ListsTheFiveProvidersInCatalogOrderWithTheirOperations) {
  auto catalog = runtime_catalog();
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(keys_of(*catalog),
            (std::vector<std::string>{"csv", "hubspot", "lexware", "microsoft-365", "superchat"}));

  auto hubspot = find_provider("hubspot");
  ASSERT_TRUE(hubspot.has_value());
  EXPECT_EQ(ids_of(*hubspot),
            (std::vector<std::string>{"discover-contact-properties", "discover-company-properties",
                                      "lookup-contact", "create-contact", "lookup-associated-company",
                                      "get-account-details", "search-contact-notes", "search-contact-calls",
                                      "search-contact-emails", "search-contact-meetings"}));
  EXPECT_EQ(hubspot->api_origin, "https://api.hubapi.com");
  EXPECT_EQ(hubspot->record_url_origins,
            (std::vector<std::string>{"https://app.hubspot.com", "https://app-eu1.hubspot.com"}));

  auto lexware = find_provider("lexware");
  ASSERT_TRUE(lexware.has_value());
  // The result is dereferenced twice, once for the lookup's success value and once for the
  // pointer-like value inside it. The provider stays in a named local while that value is in use.
  auto vouchers = find_operation(*lexware, "lookup-vouchers");
  ASSERT_TRUE(vouchers.has_value());
  // The fixed filters and the sort order are part of the path itself; contactId is the one
  // parameter allowed besides them.
  EXPECT_EQ((*vouchers)->path,
            "/v1/voucherlist?voucherType=invoice,downpaymentinvoice&voucherStatus=any&archived=false&sort="
            "voucherDate,DESC");
  EXPECT_EQ((*vouchers)->allowed_query_parameters, std::vector<std::string>{"contactId"});
  ASSERT_TRUE((*vouchers)->pagination.has_value());
  EXPECT_EQ((*vouchers)->pagination->page_size, 250u);
  // An operation without allowedQueryParameters allows none; one without pagination has none.
  auto profile = find_operation(*lexware, "validate-profile");
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE((*profile)->allowed_query_parameters.empty());
  EXPECT_FALSE((*profile)->pagination.has_value());
}

TEST(ProviderCatalog, AMicrosoftPagedReadCanReachItsItemLimit) {
  auto provider = find_provider("microsoft-365");
  ASSERT_TRUE(provider.has_value());
  auto lookup = find_operation(*provider, "lookup-contacts");
  ASSERT_TRUE(lookup.has_value());
  const auto& pagination = *(*lookup)->pagination;
  // The 5 is the length of "$top=". What remains may carry further parameters, as stoull stops at
  // the first character that is not a digit.
  const auto top = (*lookup)->path.substr((*lookup)->path.find("$top=") + 5);
  // Page size times page count has to cover the item limit, or the page cap would end a read
  // early. With 100 items a page and 5 pages, a limit of 500 would pass and 501 would fail.
  EXPECT_GE(std::stoull(top) * pagination.maximum_pages, *pagination.maximum_items);
}

// A malformed key gives an invalid code, while a well-formed key that the catalog lacks gives an
// unavailable code. Callers can thus tell bad input from a missing provider or operation.
TEST(ProviderCatalog, KeysAndIdsAreCheckedBeforeTheyAreLookedUp) {
  struct Case {
    std::string key;
    Code code;
  };
  // The two long keys pin the length limit: 81 letters are malformed, while 80 are well formed and
  // merely absent.
  const Case cases[] = {
      {"HubSpot", kBusinessConnectorProviderInvalid},
      {"", kBusinessConnectorProviderInvalid},
      {"hub spot", kBusinessConnectorProviderInvalid},
      {std::string(81, 'a'), kBusinessConnectorProviderInvalid},
      {"hub/spot", kBusinessConnectorProviderInvalid},
      {"webex-calling", kBusinessConnectorProviderUnavailable},
      {"placetel-simulator", kBusinessConnectorProviderUnavailable},
      {std::string(80, 'a'), kBusinessConnectorProviderUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(find_provider(c.key).error(), c.code) << c.key;

  auto hubspot = find_provider("hubspot");
  ASSERT_TRUE(hubspot.has_value());
  EXPECT_EQ((*find_operation(*hubspot, "lookup-contact"))->method, "POST");
  // One letter more than hubspot's own id, and an id that microsoft-365 does have: the match is
  // exact and stays within the given provider.
  EXPECT_EQ(find_operation(*hubspot, "lookup-contacts").error(), kBusinessConnectorOperationUnavailable);
  // A dollar sign, an upper-case letter and an empty id each fail the format check, so they get
  // the invalid code and not the unavailable one.
  EXPECT_EQ(find_operation(*hubspot, "lookup-$contact").error(), kBusinessConnectorOperationInvalid);
  EXPECT_EQ(find_operation(*hubspot, "Lookup-contact").error(), kBusinessConnectorOperationInvalid);
  EXPECT_EQ(find_operation(*hubspot, "").error(), kBusinessConnectorOperationInvalid);
}

TEST(ProviderCatalog, CredentialConfigurationAndHeaderNames) {
  for (const char* key : {"hubspot", "lexware", "microsoft-365", "superchat"})
    EXPECT_TRUE(validate_credential_configuration(*find_provider(key)).has_value()) << key;
  EXPECT_EQ(validate_credential_configuration(*find_provider("csv")).error(),
            kBusinessConnectorCredentialKindUnsupported);

  EXPECT_EQ(credential_header_name(*find_provider("superchat")), "X-API-KEY");
  // Asking for hubspot's header name is a catalog error, not an empty name.
  EXPECT_EQ(credential_header_name(*find_provider("hubspot")).error(), kBusinessConnectorCatalogInvalid);

  struct Case {
    std::string name;
    bool valid;
  };
  // A valid name is "X-" followed by upper-case letters, digits or hyphens, 80 characters at most:
  // 2 + 78 passes and 2 + 79 does not. The bare prefix passes too.
  const Case cases[] = {
      {"X-", true},
      {"X-" + std::string(78, 'A'), true},
      {"X-API-KEY-2", true},
      {"x-api-key", false},
      {"API-KEY", false},
      {"X-API_KEY", false},
      {"X-" + std::string(79, 'A'), false},
      {"X-API KEY", false},
  };
  // A copy, so the edits stay in this test. Only the header name changes between cases, and both
  // functions must agree on each one.
  RuntimeProvider provider = *find_provider("superchat");
  for (const Case& c : cases) {
    provider.credential_header_name = c.name;
    EXPECT_EQ(credential_header_name(provider).has_value(), c.valid) << c.name;
    EXPECT_EQ(validate_credential_configuration(provider).has_value(), c.valid) << c.name;
  }
  // A bearer provider that names a header has no rule.
  RuntimeProvider bearer = *find_provider("lexware");
  // The same name is accepted for superchat above, so the refusal comes from the pairing and not
  // from the name's form.
  bearer.credential_header_name = "X-API-KEY";
  EXPECT_EQ(validate_credential_configuration(bearer).error(), kBusinessConnectorCredentialKindUnsupported);
}

TEST(ProviderCatalog, OnlyTheLocalProviderHasTabularLimits) {
  auto limits = local_tabular_limits(*find_provider("csv"));
  ASSERT_TRUE(limits.has_value());
  // 5 MiB: 5 * 1024 * 1024 = 5,242,880 bytes.
  EXPECT_EQ(limits->maximum_file_bytes, 5'242'880u);
  EXPECT_EQ(limits->maximum_rows, 50'000u);
  EXPECT_EQ(limits->maximum_columns, 100u);
  // A provider without tabular limits gives an error, so a caller cannot mistake it for one whose
  // limits are zero.
  for (const char* key : {"hubspot", "lexware", "microsoft-365", "superchat"})
    EXPECT_EQ(local_tabular_limits(*find_provider(key)).error(), kLocalTabularConfigurationInvalid) << key;
}

// Each case makes one change to the built-in text, so the refusal can be traced to that change. A
// new case should likewise leave the rest of the text valid.
TEST(ProviderCatalog, TheStrictReaderRefusesTheWholeTextForOneFault) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
  };
  const Case cases[] = {
      {"unknown provider key",
       [] {
         auto c = built_in();
         c[1]["extra"] = 1;
         return c.dump(2);
       }},
      {"unknown operation key",
       [] {
         auto c = built_in();
         c[2]["operations"][0]["extra"] = "x";
         return c.dump();
       }},
      {"unknown pagination key",
       [] {
         auto c = built_in();
         // The second lexware operation has to be one with pagination. The index operator creates
         // a missing key, and the case would then be refused for its absent fields instead of the
         // extra one.
         c[2]["operations"][1]["pagination"]["extra"] = true;
         return c.dump();
       }},
      {"missing required field",
       [] {
         auto c = built_in();
         c[3].erase("validationOperationId");
         return c.dump();
       }},
      {"missing pagination field",
       [] {
         auto c = built_in();
         c[2]["operations"][1]["pagination"].erase("maximumPages");
         return c.dump();
       }},
      {"key given twice",
       [] {
         // Edited as text because a parsed object holds a key only once. If the searched text is
         // gone from the catalog, find returns npos and replace throws, so the case cannot pass
         // unchanged.
         std::string text(provider_catalog_text());
         const std::string key = "\"providerKey\": \"lexware\",";
         return text.replace(text.find(key), key.size(), key + "\n    \"providerKey\": \"lexware\",");
       }},
      {"fractional number",
       [] {
         auto c = built_in();
         c[2]["operations"][0]["timeoutMilliseconds"] = 8000.5;
         return c.dump();
       }},
      {"integral number written as a fraction",
       [] {
         // The value is still 8000, so this shows that the reader goes by how the number is
         // written, not only by whether it is whole.
         std::string text(provider_catalog_text());
         const std::string value = "\"timeoutMilliseconds\": 8000";
         return text.replace(text.find(value), value.size(), value + ".0");
       }},
      {"negative number",
       [] {
         auto c = built_in();
         c[0]["maximumRows"] = -1;
         return c.dump();
       }},
      {"number beyond 64 bits",
       [] {
         std::string text(provider_catalog_text());
         // The new number is 2^64, one more than the largest unsigned 64-bit value, so it is
         // spliced in as digits.
         const std::string value = "\"maximumRows\": 50000";
         return text.replace(text.find(value), value.size(), "\"maximumRows\": 18446744073709551616");
       }},
      {"wrong type",
       [] {
         auto c = built_in();
         c[1]["requiredScopes"] = "oauth";
         return c.dump();
       }},
      {"null allowed query parameters",
       [] {
         auto c = built_in();
         // Leaving this field out means that no parameters are allowed, but an explicit null is
         // refused, unlike the two nulls accepted at the end of this test.
         c[2]["operations"][3]["allowedQueryParameters"] = nullptr;
         return c.dump();
       }},
      {"trailing text", [] { return std::string(provider_catalog_text()) + "x"; }},
      {"a second value", [] { return std::string(provider_catalog_text()) + "[]"; }},
      {"not an array", [] { return built_in()[0].dump(); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_runtime_catalog(c.text()).error(), kBusinessConnectorCatalogInvalid) << c.name;

  // Null stands for an absent optional field, and white space may follow the array.
  auto nulls = built_in();
  nulls[2]["credentialHeaderName"] = nullptr;
  nulls[2]["operations"][0]["pagination"] = nullptr;
  auto read = read_runtime_catalog(nulls.dump() + " \t\r\n");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE((*read)[2].credential_header_name.has_value());
  EXPECT_FALSE((*read)[2].operations[0].pagination.has_value());
}

TEST(ProviderCatalog, TheOAuthViewSkipsUnknownKeysAndFindsOnlyOAuthProviders) {
  auto catalog = built_in();
  // The braces build an object, so the lenient reader has to skip a whole nested value and not
  // just a scalar.
  catalog[1]["somethingNew"] = {{"nested", true}};
  auto view = business_oauth::read_oauth_catalog(catalog.dump());
  ASSERT_TRUE(view.has_value());
  // The view keeps all five providers, including those without OAuth; find_oauth_provider is what
  // turns the others away.
  ASSERT_EQ(view->size(), 5u);
  EXPECT_EQ((*view)[1].provider_key, "hubspot");
  EXPECT_EQ((*view)[1].required_scopes.size(), 6u);
  EXPECT_EQ(read_runtime_catalog(catalog.dump()).error(), kBusinessConnectorCatalogInvalid);

  // Lenience covers extra keys only: a missing requiredScopes still makes the whole text invalid.
  catalog[3].erase("requiredScopes");
  EXPECT_EQ(business_oauth::read_oauth_catalog(catalog.dump()).error(), kBusinessConnectorCatalogInvalid);

  EXPECT_EQ(business_oauth::find_oauth_provider("microsoft-365")->required_scopes,
            std::vector<std::string>{"Contacts.ReadWrite"});
  // A provider in the catalog without OAuth and one that is not in the catalog give the same code.
  // The malformed key below is told apart from both.
  EXPECT_EQ(business_oauth::find_oauth_provider("lexware").error(), kBusinessOAuthProviderUnavailable);
  EXPECT_EQ(business_oauth::find_oauth_provider("webex-calling").error(), kBusinessOAuthProviderUnavailable);
  EXPECT_EQ(business_oauth::find_oauth_provider("Hub").error(), kBusinessConnectorProviderInvalid);
}

}  // namespace
}  // namespace vir::business_connectors
