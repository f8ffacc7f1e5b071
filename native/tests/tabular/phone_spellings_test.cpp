// The CSV rule against libphonenumber: German, Austrian and Swiss numbers in the spellings offices use
// (fixtures/phone_spellings.json, generated once from libphonenumber with the script beside it, which
// read every spelling as its number).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tabular/dataset_import.h"

namespace vir::test {
namespace {

using local_tabular_connector::normalize_phone;
using nlohmann::json;

const json& corpus() {
  static const json parsed = [] {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "fixtures" / "phone_spellings.json");
    return json::parse(in);
  }();
  return parsed;
}

const std::map<std::string, std::string> kCountryCodes = {{"DE", "+49"}, {"AT", "+43"}, {"CH", "+41"}};

struct Spelling {
  std::string number;
  std::string region;
  std::string style;
  bool international;
  std::string text;
};

std::vector<Spelling> spellings() {
  std::vector<Spelling> out;
  const json& styles = corpus().at("styles");
  for (const json& number : corpus().at("numbers")) {
    const json& texts = number.at("spellings");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out.push_back({number.at("number"), number.at("region"), styles[i].at("id"),
                     styles[i].at("kind") == "international", texts[i]});
    }
  }
  return out;
}

// The spellings whose reading is not the expected one, a few of them shown.
void expect_all(const std::vector<Spelling>& all, auto&& expected, auto&& code_of) {
  std::size_t wrong = 0;
  std::size_t checked = 0;
  for (const Spelling& spelling : all) {
    const std::optional<std::string> want = expected(spelling);
    const auto got = normalize_phone(spelling.text, code_of(spelling));
    ++checked;
    if (got == want) continue;
    if (++wrong <= 5)
      ADD_FAILURE() << spelling.style << " " << json(spelling.text).dump() << " gives "
                    << got.value_or("none") << ", not " << want.value_or("none");
  }
  EXPECT_EQ(wrong, 0u) << "of " << checked << " spellings";
  EXPECT_GT(checked, 10'000u);
}

TEST(PhoneSpellings, EverySpellingGivesItsNumberWithTheListsOwnCountryCode) {
  expect_all(
      spellings(), [](const Spelling& s) { return std::optional(s.number); },
      [](const Spelling& s) { return std::optional(kCountryCodes.at(s.region)); });
}

// The import dialog's default code: every German spelling and every international one is read as
// its number; an Austrian or Swiss number written nationally is read as German, as the list says.
TEST(PhoneSpellings, WithTheDefaultGermanCodeEveryInternationalSpellingGivesItsNumber) {
  const std::optional<std::string> de = "+49";
  expect_all(
      spellings(),
      [&](const Spelling& s) -> std::optional<std::string> {
        if (s.international || s.region == "DE") return s.number;
        return normalize_phone(s.text, de);
      },
      [&](const Spelling&) { return de; });
  for (const Spelling& s : spellings()) {
    if (!s.international && s.region != "DE") {
      auto read = normalize_phone(s.text, de);
      ASSERT_TRUE(read) << s.text;
      EXPECT_TRUE(read->starts_with("+49")) << s.text;
    }
  }
}

TEST(PhoneSpellings, WithoutACountryCodeOnlyInternationalSpellingsAreNumbers) {
  expect_all(
      spellings(), [](const Spelling& s) { return s.international ? std::optional(s.number) : std::nullopt; },
      [](const Spelling&) { return std::optional<std::string>(); });
}

// What the rule reads from every spelling, with the list's own code and with the dialog's default
// +49, written to the file VIR_PHONE_ANSWERS names (scripts/phone-figures compares them with
// libphonenumber). Not run by default.
TEST(PhoneSpellings, DISABLED_WritesAnswers) {
  const char* path = std::getenv("VIR_PHONE_ANSWERS");
  ASSERT_NE(path, nullptr);
  json own = json::array();
  json german = json::array();
  for (const json& number : corpus().at("numbers")) {
    json own_row = json::array();
    json german_row = json::array();
    for (const json& text : number.at("spellings")) {
      auto with_own = normalize_phone(text.get<std::string>(), kCountryCodes.at(number.at("region")));
      auto with_german = normalize_phone(text.get<std::string>(), std::string("+49"));
      own_row.push_back(with_own ? json(*with_own) : json(nullptr));
      german_row.push_back(with_german ? json(*with_german) : json(nullptr));
    }
    own.push_back(std::move(own_row));
    german.push_back(std::move(german_row));
  }
  std::ofstream(path) << json{{"ownCode", std::move(own)}, {"germanCode", std::move(german)}}.dump();
}

}  // namespace
}  // namespace vir::test
