/*
 * Drives the local CSV connector through its IPC commands and compares the answers as exact text,
 * so field order and error codes are part of what is checked. Each test goes from the fixture's
 * helpers through the harness to a command, then looks at the dataset file and the stored key for
 * side effects. The tests cover refusals, the preview, the accepted argument shapes of an import,
 * and the life of a dataset from import to disconnect.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/tabular_harness.h"
#include "tabular/local_tabular_connector.h"

namespace vir::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One header row and one data row. The national number needs a country code: with +49, "030
// 1234567" is stored as +49301234567.
const std::string kCsv = "Name;Telefon\r\nAnna;030 1234567\r\n";

class TabularCommands : public ::testing::Test {
 protected:
  // Flattens an answer to one string: "OK:" followed by the JSON on success, or the bare error
  // code on refusal. `label` is the window the call claims to come from.
  std::string run(std::string label, std::string command, const json& arguments) {
    return harness.code_of(harness.call(std::move(label), std::move(command), arguments));
  }
  std::string main(std::string command, const json& arguments) {
    return run("main", std::move(command), arguments);
  }
  // The import's arguments, which callers wrap under "input". Column indexes count from zero, so 1
  // is Telefon.
  static json input(std::string provider = "csv") {
    return {{"providerKey", std::move(provider)},
            {"fileName", "kontakte.csv"},
            {"contents", kCsv},
            {"phoneColumnIndexes", {1}},
            {"defaultCountryCode", "+49"}};
  }
  // Inspect takes its fields at the top level, without a wrapper, and needs no phone column or
  // country code.
  static json inspection(std::string provider = "csv") {
    return {{"providerKey", std::move(provider)}, {"fileName", "kontakte.csv"}, {"contents", kCsv}};
  }

  // googletest builds a new fixture for each test, so no test sees a dataset imported by another.
  TabularHarness harness;
};

TEST_F(TabularCommands, RefuseOtherWindowsFirstThenProvidersThatAreNoLocalList) {
  // The provider key is malformed on purpose. Were it checked before the window, these calls would
  // give a provider error, as the same import from "main" does below.
  for (const char* window : {"call-popup", "popup-preview"}) {
    EXPECT_EQ(run(window, "inspect_business_connector_file", inspection("NOT A KEY")),
              "BUSINESS_CONNECTOR_CALLER_FORBIDDEN");
    EXPECT_EQ(run(window, "import_business_connector_file", {{"input", input("NOT A KEY")}}),
              "BUSINESS_CONNECTOR_CALLER_FORBIDDEN");
  }
  // From the allowed window a key can fail in three ways: a provider that is no local list, one
  // that is unavailable, and text that is no valid key.
  EXPECT_EQ(main("inspect_business_connector_file", inspection("hubspot")),
            "LOCAL_TABULAR_CONFIGURATION_INVALID");
  EXPECT_EQ(main("import_business_connector_file", {{"input", input("hubspot")}}),
            "LOCAL_TABULAR_CONFIGURATION_INVALID");
  EXPECT_EQ(main("inspect_business_connector_file", inspection("webex-calling")),
            "BUSINESS_CONNECTOR_PROVIDER_UNAVAILABLE");
  EXPECT_EQ(main("import_business_connector_file", {{"input", input("NOT A KEY")}}),
            "BUSINESS_CONNECTOR_PROVIDER_INVALID");
  EXPECT_FALSE(fs::exists(harness.dataset_file()));
  EXPECT_FALSE(harness.stored_key());
}

TEST_F(TabularCommands, InspectAnswersThePreviewAndStoresNothing) {
  // The row count leaves out the header, and the preview shows the phone number as written in the
  // file, not normalized.
  EXPECT_EQ(
      main("inspect_business_connector_file", inspection()),
      R"(OK:{"specVersion":"1.0","fileName":"kontakte.csv","detectedDelimiter":"Semikolon","rowCount":1,)"
      R"("columns":[{"index":0,"label":"Name"},{"index":1,"label":"Telefon"}],)"
      R"("previewRows":[["Anna","030 1234567"]]})");
  json bad = inspection();
  bad["fileName"] = "kontakte.xlsx";
  EXPECT_EQ(main("inspect_business_connector_file", bad), "LOCAL_TABULAR_FILE_NAME_INVALID");
  bad = inspection();
  bad["contents"] = "";
  EXPECT_EQ(main("inspect_business_connector_file", bad), "LOCAL_TABULAR_FILE_SIZE_INVALID");
  // Checks the directory rather than the file: inspecting must not even create the place where
  // datasets are kept.
  EXPECT_FALSE(fs::exists(harness.dataset_file().parent_path()));
}

TEST_F(TabularCommands, ImportReadsTheObjectAndTheArrayFormAndRefusesUnknownOrRepeatedKeys) {
  // Closes both the summary and the whole answer, so it has to stay the last part of the expected
  // text. The exact time holds only while the harness supplies a fixed clock.
  const std::string summary =
      R"("summary":{"fileName":"kontakte.csv","sourceRowCount":1,"importedRowCount":1,"invalidPhoneRows":0,)"
      R"("duplicatePhoneNumbers":0,"importedAt":"2026-03-14T09:00:26.535Z"}})";
  // The phone column is missing from the discovered columns; only Name remains, and its id carries
  // its zero-based index.
  EXPECT_EQ(main("import_business_connector_file", {{"input", input()}}),
            R"(OK:{"providerKey":"csv","connected":true,"discoveryPayload":{"columns":[{"id":"column.c0",)"
            R"("label":"Name","presentation":"person"}],"fileName":"kontakte.csv","importedAt":)"
            R"("2026-03-14T09:00:26.535Z","rowCount":1},)" +
                summary);
  EXPECT_EQ(main("import_business_connector_file",
                 {{"input", json::array({"csv", "kontakte.csv", kCsv, json::array({1}), "+49"})}})
                .substr(0, 38),
            R"(OK:{"providerKey":"csv","connected":tr)");
  // Four elements are a valid shape, as the country code may be left out. The import then fails
  // later, on the data: without a code "030 1234567" gives no number, and no row is left.
  EXPECT_EQ(
      main("import_business_connector_file", {{"input", json::array({"csv", "kontakte.csv", kCsv, {1}})}}),
      "LOCAL_TABULAR_NO_VALID_PHONE_ROWS");

  // The first five cases each change one thing in a valid object, so nothing else can explain the
  // refusal. The last three are an array too short, an array too long, and a value that is neither
  // object nor array.
  const std::vector<json> refused = {
      [] {
        json value = input();
        value["extra"] = 1;
        return value;
      }(),
      [] {
        json value = input();
        value.erase("phoneColumnIndexes");
        return value;
      }(),
      [] {
        json value = input();
        value["phoneColumnIndexes"] = {-1};
        return value;
      }(),
      [] {
        json value = input();
        value["phoneColumnIndexes"] = {1.5};
        return value;
      }(),
      [] {
        json value = input();
        value["defaultCountryCode"] = 49;
        return value;
      }(),
      json::array({"csv", "kontakte.csv", kCsv}),
      json::array({"csv", "kontakte.csv", kCsv, {1}, "+49", "more"}),
      json("csv"),
  };
  for (const json& value : refused) {
    IpcAnswer answer = harness.call("main", "import_business_connector_file", {{"input", value}});
    EXPECT_EQ(answer.status, 400) << value.dump();
    // A refusal must not echo contact data from the list back to the caller.
    EXPECT_EQ(answer.text.find("Anna"), std::string::npos) << answer.text;
  }
  // Sent as raw text because a json object holds a key only once, so the repetition would be lost
  // before the call.
  IpcAnswer twice = harness.call_text(
      "main", "import_business_connector_file",
      R"({"input":{"providerKey":"csv","providerKey":"csv","fileName":"a.csv","contents":"a;b\n1;2","phoneColumnIndexes":[1]}})");
  EXPECT_EQ(twice.status, 400);
}

TEST_F(TabularCommands, TheConnectorCommandsAnswerTheCsvProviderFromItsDataset) {
  EXPECT_EQ(main("business_connector_status", {{"providerKey", "csv"}}),
            R"(OK:{"providerKey":"csv","connected":false})");
  EXPECT_EQ(
      main("hydrate_business_connector", {{"providerKey", "csv"}}),
      R"(OK:{"providerKey":"csv","connected":false,"refreshRequired":false,"reauthorizationRequired":false,)"
      R"("discoveryPayload":null})");
  // Spelled differently from the list on purpose: the lookup matches only if both spellings are
  // reduced to the same number.
  const json lookup = {{"input",
                        {{"providerKey", "csv"},
                         {"operationId", "lookup-contact"},
                         {"body", {{"phoneNumber", "+49 30 1234567"}}}}}};
  // Without a dataset, a lookup is an error and not an empty result, while status and hydrate
  // above simply answer "not connected".
  EXPECT_EQ(main("execute_business_connector_operation", lookup), "LOCAL_TABULAR_READ_FAILED");

  ASSERT_EQ(main("import_business_connector_file", {{"input", input()}}).substr(0, 3), "OK:");
  EXPECT_EQ(main("business_connector_status", {{"providerKey", "csv"}}),
            R"(OK:{"providerKey":"csv","connected":true})");
  // The same payload the import answered, including its time, now given by a separate command.
  EXPECT_EQ(
      main("hydrate_business_connector", {{"providerKey", "csv"}}),
      R"(OK:{"providerKey":"csv","connected":true,"refreshRequired":false,"reauthorizationRequired":false,)"
      R"("discoveryPayload":{"columns":[{"id":"column.c0","label":"Name","presentation":"person"}],)"
      R"("fileName":"kontakte.csv","importedAt":"2026-03-14T09:00:26.535Z","rowCount":1}})");
  // Row references count the header as row 1, so the first contact is row-2.
  EXPECT_EQ(main("execute_business_connector_operation", lookup),
            R"(OK:{"rowReference":"row-2","status":"resolved","values":{"column.c0":"Anna"}})");
  EXPECT_EQ(
      main("execute_business_connector_operation",
           {{"input",
             {{"providerKey", "csv"}, {"operationId", "search-contacts"}, {"body", {{"query", "ann"}}}}}}),
      R"(OK:{"results":[{"displayName":"Anna","phoneNumbers":["+49301234567"],"recordReference":"row-2"}],)"
      R"("truncated":false})");

  // Disconnecting removes the encrypted list's file and its key together, after which the status
  // is the same as before the first import.
  EXPECT_EQ(main("disconnect_business_connector", {{"providerKey", "csv"}}),
            R"(OK:{"providerKey":"csv","connected":false})");
  EXPECT_FALSE(fs::exists(harness.dataset_file()));
  EXPECT_FALSE(harness.stored_key());
  EXPECT_EQ(main("business_connector_status", {{"providerKey", "csv"}}),
            R"(OK:{"providerKey":"csv","connected":false})");
}

}  // namespace
}  // namespace vir::test
