// The pop-up layout store: the reading rules, the validation, and the load and save commands.

#include "contacts/popup_layout_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "ipc/ipc_dispatcher.h"
#include "platform/unicode.h"
#include "support/contacts_harness.h"

namespace vir::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds the layout store from two sides: JSON arguments that are read and saved, and file texts
// that are planted on disk and loaded. The builders make a valid layout, and a case then changes
// one place in it. Reading comes first and judges types, ranges and unknown keys; validation
// follows and judges limits, patterns and duplicates. The fixture's save() keeps the two apart by
// giving a reading failure a code of its own. Several tests store a layout named "kept" first, to
// show that a refused or failed save leaves it as it was.
json widget(std::string id, int order, json source = json{{"kind", "general"}}) {
  return json{{"id", std::move(id)},
              {"label", "Name"},
              {"description", "Der Name"},
              {"presentation", "person"},
              {"source", std::move(source)},
              {"area", "normal"},
              {"enabled", true},
              {"order", order}};
}

// A source that passes validation as it stands; tests erase or replace single members of it.
json integration_source() {
  return json{{"kind", "integration"},
              {"integrationId", "hubspot"},
              {"integrationName", "HubSpot"},
              {"brandColor", "#ff7a59"}};
}

// The size lies inside the limits of 300 to 720 by 240 to 840, and an empty widget list is valid,
// so the plain call gives a layout that can be saved.
json layout(json widgets = json::array()) {
  return json{{"templateId", "standard"},
              {"widthPx", 420},
              {"heightPx", 430},
              {"density", "comfortable"},
              {"compactAreaEnabled", true},
              {"widgets", std::move(widgets)}};
}

// The argument as the bridge reads it: from its text, where a non-negative number is unsigned.
std::expected<PopupLayout, std::string> read_argument(const json& value) {
  // A JSON value built from a C++ int holds 420 as a signed number, while the parser stores it as
  // unsigned. The trip through text removes that difference.
  return read_ipc_argument(json::parse(value.dump()), std::type_identity<PopupLayout>{});
}

// The helpers hand back results and assert nothing, so a test can expect a failure as easily as a
// success.
class PopupLayoutStore : public ContactsTest {
 protected:
  // The place where the store itself looks, so a test can plant a file there or read what a save
  // wrote.
  fs::path file() { return config_path(home, popup_layout_store::kFileName); }
  CommandResult<std::optional<PopupLayout>> load() {
    return popup_layout_store::load_popup_layout(program->app());
  }
  // The load as the page receives it: the JSON text, or the failure code.
  std::string loaded_text() {
    // A failure comes back as its bare code, which cannot be mistaken for the JSON text of a
    // layout.
    auto loaded = load();
    if (!loaded) return std::string(loaded.error().text);
    return write_ipc_answer(*loaded).dump();
  }
  // The code UNREADABLE belongs to this test alone. A test that expects the store's own code for
  // an invalid layout therefore also proves that the argument got past the reading.
  CommandResult<void> save(const json& value) {
    auto read = read_argument(value);
    if (!read) return std::unexpected(Code{"UNREADABLE"});
    return popup_layout_store::save_popup_layout(program->app(), std::move(*read));
  }
};

TEST_F(PopupLayoutStore, WithoutAFileThereIsNoLayoutAndNothingToDelete) {
  // The outer result is a success and the optional inside it is empty: having no layout is not a
  // failure.
  EXPECT_EQ(load(), (CommandResult<std::optional<PopupLayout>>(std::optional<PopupLayout>())));
  EXPECT_TRUE(popup_layout_store::delete_account_popup_layout(program->app()));
}

TEST_F(PopupLayoutStore, ASavedLayoutIsWrittenCompactWithEveryDefaultAndNoTemporaryLeft) {
  // The orders 5 and 9 leave gaps on purpose; the expected text shows them written as given,
  // without renumbering.
  json general = widget("general.name", 5);
  general["source"]["ignored"] = "dropped";  // extra keys of a general source are ignored
  // The missing area comes back as "normal" and the missing colour as null.
  json without_area = widget("hubspot.phone", 9, integration_source());
  without_area.erase("area");
  without_area["source"].erase("brandColor");
  json value = layout(json::array({general, without_area}));
  // The builder sets this to true, so the false in the expected text can only come from the
  // default.
  value.erase("compactAreaEnabled");
  ASSERT_TRUE(save(value));

  // Key order and the absence of white space are part of the comparison. The ignored key of the
  // general source is gone, and the missing colour is spelled out as null.
  const std::string expected =
      R"({"templateId":"standard","widthPx":420,"heightPx":430,"density":"comfortable","compactAreaEnabled":false,)"
      R"("widgets":[{"id":"general.name","label":"Name","description":"Der Name","presentation":"person",)"
      R"("source":{"kind":"general"},"area":"normal","enabled":true,"order":5},)"
      R"({"id":"hubspot.phone","label":"Name","description":"Der Name","presentation":"person",)"
      R"("source":{"kind":"integration","integrationId":"hubspot","integrationName":"HubSpot","brandColor":null},)"
      R"("area":"normal","enabled":true,"order":9}]})";
  EXPECT_EQ(read_text(file()), expected);
  // The load gives the same text as the file, so what a save writes also passes the reading rules.
  EXPECT_EQ(loaded_text(), expected);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  // Counting the entries also catches a leftover under some name other than the layout's with
  // ".tmp" added.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(2));  // the layout and the fixture's capture switch
}

TEST_F(PopupLayoutStore, AFileThatBreaksTheReadingRulesOrTheValidationLoadsAsNone) {
  // Kept as text because some cases cut it up or add to it.
  const std::string good = layout(json::array({widget("a", 1)})).dump();
  json unknown_layout = layout();
  unknown_layout["version"] = 1;
  json unknown_widget = layout(json::array({widget("a", 1)}));
  unknown_widget["widgets"][0]["hint"] = "x";
  json unknown_integration = layout(json::array({widget("a", 1, integration_source())}));
  unknown_integration["widgets"][0]["source"]["logo"] = "x";
  // The key that makes an integration source unreadable is ignored in a general one, so this file
  // is expected to load.
  json general_extra = layout(json::array({widget("a", 1)}));
  general_extra["widgets"][0]["source"]["logo"] = "x";
  // A null area is refused although a missing one gets the default, as the save test above shows.
  json null_area = layout(json::array({widget("a", 1)}));
  null_area["widgets"][0]["area"] = nullptr;
  // The last member tells whether a layout comes out. The load itself succeeds in every row.
  struct Case {
    const char* why;
    std::string file;
    bool loads;
  };
  // The repeated key has to be spliced in as text, since a JSON object in memory holds each key
  // once.
  const Case cases[] = {
      {"as written", good, true},
      {"white space after the value", good + " \t\r\n", true},
      {"text after the value", good + " x", false},
      {"empty", "", false},
      {"an unknown key in the layout", unknown_layout.dump(), false},
      {"an unknown key in a widget", unknown_widget.dump(), false},
      {"an unknown key in an integration source", unknown_integration.dump(), false},
      {"an unknown key in a general source", general_extra.dump(), true},
      {"a repeated key", R"({"templateId":"standard","templateId":"standard",)" + good.substr(1), false},
      {"a null area", null_area.dump(), false},
      {"a fractional width",
       R"({"templateId":"standard","widthPx":420.5,)" + good.substr(good.find("\"heightPx\"")), false},
      {"too wide for validation",
       R"({"templateId":"standard","widthPx":721,)" + good.substr(good.find("\"heightPx\"")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row replaces the file while the same program keeps running, so the load has to read the
    // disk each time.
    write_text(file(), c.file);
    auto loaded = load();
    // Unusable content is reported as no layout, not as a failure. The test stops here if that is
    // broken, because the next line looks inside the result.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->has_value(), c.loads);
    // An unusable file stays where it is.
    EXPECT_EQ(read_text(file()), c.file);
  }
}

// `count` copies of `piece`.
std::string repeated(std::string_view piece, int count) {
  // The count is in pieces, not bytes: 80 umlauts make 160 bytes, and 40 emoji make 80 units in
  // 160 bytes. A count of zero gives an empty text.
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST_F(PopupLayoutStore, ValidationCountsUtf16UnitsAndChecksEveryWidget) {
  // Written as bytes, so the lengths do not depend on how the compiler reads the source.
  const std::string umlaut = "\xC3\xA4";         // one unit, two bytes
  const std::string emoji = "\xF0\x9F\x93\x9E";  // two units, four bytes
  // The change works in place on a fresh valid layout, so no row inherits anything from the one
  // before.
  struct Case {
    const char* why;
    std::function<void(json&)> change;
    bool valid;
  };
  // Turns a change to a widget into a change to a layout. The inner function holds its own copy,
  // because the parameter is gone once this call returns. It needs a layout with at least one
  // widget.
  const auto on_widget = [](std::function<void(json&)> change) {
    return [change](json& value) { change(value["widgets"][0]); };
  };
  // Most limits are tested on both sides, such as width 299 and 300 or an id of 160 and 161 bytes.
  // A label may have 80 units, so 40 emoji fit and 41, which make 82 units, do not.
  const Case cases[] = {
      {"the plain layout", [](json&) {}, true},
      {"width 299", [](json& v) { v["widthPx"] = 299; }, false},
      {"width 300", [](json& v) { v["widthPx"] = 300; }, true},
      {"width 720", [](json& v) { v["widthPx"] = 720; }, true},
      {"width 721", [](json& v) { v["widthPx"] = 721; }, false},
      {"height 239", [](json& v) { v["heightPx"] = 239; }, false},
      {"height 240", [](json& v) { v["heightPx"] = 240; }, true},
      {"height 840", [](json& v) { v["heightPx"] = 840; }, true},
      {"height 841", [](json& v) { v["heightPx"] = 841; }, false},
      {"another template", [](json& v) { v["templateId"] = "wide"; }, false},
      {"another density", [](json& v) { v["density"] = "cozy"; }, false},
      {"no widgets", [](json& v) { v["widgets"] = json::array(); }, true},
      {"200 widgets",
       [](json& v) {
         v["widgets"] = json::array();
         // The ids w0 to w199 and the orders 0 to 199 are all distinct, so only the number of
         // widgets is put to the test.
         for (int i = 0; i < 200; ++i) v["widgets"].push_back(widget("w" + std::to_string(i), i));
       },
       true},
      {"201 widgets",
       [](json& v) {
         v["widgets"] = json::array();
         // One widget more, and again no duplicate id or order that could cause the refusal
         // instead.
         for (int i = 0; i < 201; ++i) v["widgets"].push_back(widget("w" + std::to_string(i), i));
       },
       false},
      {"an id with two dots in a row", on_widget([](json& w) { w["id"] = "hubspot..phone"; }), true},
      {"an id that ends with a separator", on_widget([](json& w) { w["id"] = "-phone_"; }), true},
      {"an id with a capital", on_widget([](json& w) { w["id"] = "Phone"; }), false},
      {"an id with a space", on_widget([](json& w) { w["id"] = "my phone"; }), false},
      {"an id of 160 bytes", on_widget([](json& w) { w["id"] = std::string(160, 'a'); }), true},
      {"an id of 161 bytes", on_widget([](json& w) { w["id"] = std::string(161, 'a'); }), false},
      {"a label of 80 units", on_widget([](json& w) { w["label"] = std::string(80, 'x'); }), true},
      {"a label of 80 umlauts", on_widget([&](json& w) { w["label"] = repeated(umlaut, 80); }), true},
      {"a label of 81 umlauts", on_widget([&](json& w) { w["label"] = repeated(umlaut, 81); }), false},
      {"a label of 40 emoji", on_widget([&](json& w) { w["label"] = repeated(emoji, 40); }), true},
      {"a label of 41 emoji", on_widget([&](json& w) { w["label"] = repeated(emoji, 41); }), false},
      {"an empty label", on_widget([](json& w) { w["label"] = ""; }), false},
      {"an empty description", on_widget([](json& w) { w["description"] = ""; }), false},
      {"a description of 160 umlauts", on_widget([&](json& w) { w["description"] = repeated(umlaut, 160); }),
       true},
      {"a description of 161 units", on_widget([](json& w) { w["description"] = std::string(161, 'x'); }),
       false},
      {"another presentation", on_widget([](json& w) { w["presentation"] = "image"; }), false},
      {"another area", on_widget([](json& w) { w["area"] = "top"; }), false},
      {"a lower-case colour", on_widget([](json& w) { w["source"] = integration_source(); }), true},
      {"a null colour", on_widget([](json& w) {
         // The whole source is replaced first, because the base widget has a general source, where
         // a colour would be an ignored extra key.
         w["source"] = integration_source();
         w["source"]["brandColor"] = nullptr;
       }),
       true},
      {"an upper-case colour", on_widget([](json& w) {
         w["source"] = integration_source();
         w["source"]["brandColor"] = "#FF7A59";
       }),
       false},
      {"a colour without #", on_widget([](json& w) {
         w["source"] = integration_source();
         // Seven characters, as many as in "#ff7a59", so the refusal rests on the missing sign and
         // not on the length.
         w["source"]["brandColor"] = "ff7a59a";
       }),
       false},
      {"a colour of eight digits", on_widget([](json& w) {
         w["source"] = integration_source();
         // The first seven characters would be a valid colour; the two after them cause the
         // refusal.
         w["source"]["brandColor"] = "#ff7a5900";
       }),
       false},
      {"an integration id unlike the widget's", on_widget([](json& w) {
         w["source"] = integration_source();
         // The widget's own id is "a" in this case, and the two ids need not be related.
         w["source"]["integrationId"] = "lexware";
       }),
       true},
      {"an integration id with a capital", on_widget([](json& w) {
         w["source"] = integration_source();
         w["source"]["integrationId"] = "HubSpot";
       }),
       false},
      {"an integration name of 80 umlauts", on_widget([&](json& w) {
         w["source"] = integration_source();
         w["source"]["integrationName"] = repeated(umlaut, 80);
       }),
       true},
      {"an integration name of 81 units", on_widget([](json& w) {
         w["source"] = integration_source();
         w["source"]["integrationName"] = std::string(81, 'x');
       }),
       false},
      {"an empty integration name", on_widget([](json& w) {
         w["source"] = integration_source();
         w["source"]["integrationName"] = "";
       }),
       false},
      {"orders 5, 9, 12",
       [](json& v) { v["widgets"] = json::array({widget("a", 5), widget("b", 9), widget("c", 12)}); }, true},
      {"the same order twice", [](json& v) { v["widgets"] = json::array({widget("a", 5), widget("b", 5)}); },
       false},
      {"the same id twice", [](json& v) { v["widgets"] = json::array({widget("a", 5), widget("a", 6)}); },
       false},
  };
  // Gives the refused saves below something they could damage.
  ASSERT_TRUE(save(layout(json::array({widget("kept", 1)}))));
  // Taken from the file and not from the builder, because the store writes its keys in an order of
  // its own.
  const std::string kept = read_text(file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json value = layout(json::array({widget("a", 1)}));
    c.change(value);
    auto saved = save(value);
    if (c.valid) {
      EXPECT_TRUE(saved);
      // The valid save has just overwritten the file. Without putting the kept layout back, the
      // next refused row would be compared with the wrong text.
      ASSERT_TRUE(save(layout(json::array({widget("kept", 1)}))));
    } else {
      // This is the store's code and not UNREADABLE, so each refused row was readable and failed
      // in validation.
      EXPECT_EQ(saved, std::unexpected(kPopupLayoutInvalid));
      EXPECT_EQ(read_text(file()), kept);
      EXPECT_EQ(loaded_text(), kept);
    }
  }
}

TEST_F(PopupLayoutStore, AConnectorsCutDescriptionWithUmlautsSavesAndLoads) {
  // HubSpot cuts a property description to 157 units and appends "…": 158 units, 162 bytes here.
  std::string description = "Zuständige Person für " + std::string(135, 'x');
  // The words before the filler make 22 units but 24 bytes, because of the two umlauts: 22 + 135 =
  // 157.
  ASSERT_EQ(platform::utf16_length(description), 157u);
  description += "\xE2\x80\xA6";
  // 159 bytes and the three of the ellipsis. That is above 160, while the 158 units stay within
  // the limit, so a limit counted in bytes would refuse this description.
  ASSERT_EQ(description.size(), 162u);
  json cut = widget("hubspot.owner", 1, integration_source());
  cut["description"] = description;
  cut["label"] = "Kontaktinhaber (Größe, Übersicht)";
  ASSERT_TRUE(save(layout(json::array({cut}))));
  auto loaded = load();
  // Checks for a failure first and for an absent layout second, since the next line reads through
  // both.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->widgets.at(0).description, description);

  // A file written before, under the byte rule, opens unchanged.
  const std::string earlier = layout(json::array({widget("a", 1)})).dump();
  write_text(file(), earlier);
  EXPECT_TRUE(load() && *load());
}

TEST_F(PopupLayoutStore, TheArgumentFollowsTheReadingRulesBeforeValidation) {
  json value = layout();
  // A fraction, a negative number, a number one above the 16-bit range and a string: none can be
  // read as a width, so validation does not get to see them.
  for (const json& width : {json(300.5), json(-1), json(65536), json("300")}) {
    SCOPED_TRACE(width.dump());
    value["widthPx"] = width;
    EXPECT_FALSE(read_argument(value));
  }
  // The largest 16-bit number can be read, but it lies far above the limit of 720. The same value
  // therefore passes the reading and fails the validation.
  value["widthPx"] = 65535;
  ASSERT_TRUE(read_argument(value));
  EXPECT_EQ(save(value), std::unexpected(kPopupLayoutInvalid));
  // The source has a member but no kind, so there is nothing to choose the form of the source by.
  value = layout(json::array({widget("a", 1, json{{"name", "general"}})}));
  EXPECT_FALSE(read_argument(value));
  // An unknown kind already fails in the reading, whereas an unknown template is readable and
  // fails in validation.
  value = layout(json::array({widget("a", 1, json{{"kind", "remote"}})}));
  EXPECT_FALSE(read_argument(value));
}

TEST_F(PopupLayoutStore, AFailedWriteKeepsTheStoredLayoutAndTheDeleteStopsAtAnything) {
  ASSERT_TRUE(save(layout(json::array({widget("kept", 1)}))));
  const std::string kept = read_text(file());
  // A folder with an entry in it takes the name of the temporary file, so the save cannot write
  // there.
  fs::create_directories(file().string() + ".tmp/entry");
  EXPECT_EQ(save(layout()), std::unexpected(kPopupLayoutWriteFailed));
  // The failure strikes before the stored file is replaced, so its text is still the old one.
  EXPECT_EQ(read_text(file()), kept);
  fs::remove_all(file().string() + ".tmp");

  EXPECT_TRUE(popup_layout_store::delete_account_popup_layout(program->app()));
  EXPECT_FALSE(fs::exists(file()));
  // Now a folder with an entry stands where the layout file belongs. The delete reports a failure
  // and does not clear the folder away.
  fs::create_directories(file() / "entry");
  EXPECT_EQ(popup_layout_store::delete_account_popup_layout(program->app()),
            std::unexpected(kPopupLayoutDeleteFailed));
  // Something that cannot be read as a file is a failure, unlike a file with unusable content,
  // which counts as no layout.
  EXPECT_EQ(load(), std::unexpected(kPopupLayoutReadFailed));
}

TEST_F(PopupLayoutStore, TheDesignersSyncMarkLivesBesideTheLayoutOwnerOnly) {
  const fs::path mark = file().parent_path() / popup_layout_store::kSyncMarkFileName;
  // A failure becomes a JSON string, so a comparison shows its code. Looking up a member in such a
  // string throws, which also fails the test.
  const auto marked = [&]() -> json {
    auto answer = popup_layout_store::load_popup_layout_with_sync_mark(program->app());
    if (!answer) return json(std::string(answer.error().text));
    return json::parse(answer->dump());
  };
  // Both members are present even when nothing is stored, each as null.
  EXPECT_EQ(marked(), (json{{"layout", nullptr}, {"syncMark", nullptr}}));

  auto read = read_argument(layout(json::array({widget("a", 1)})));
  ASSERT_TRUE(read);
  // The layout is passed without a move because the saves further down use it again.
  ASSERT_TRUE(popup_layout_store::save_popup_layout(program->app(), *read, R"({"userId":"u"})"));
  // The mark comes back as the same string. The store does not turn it into an object, although it
  // looks like JSON.
  EXPECT_EQ(marked()["syncMark"], R"({"userId":"u"})");
  EXPECT_EQ(marked()["layout"]["widgets"][0]["id"], "a");
  // Read and write for the owner, nothing for the group or others.
  EXPECT_EQ(file_mode(mark), 0600u);
  // The call pop-up's load is the layout alone.
  EXPECT_EQ(loaded_text(), write_ipc_answer(load().value()).dump());

  // Too long a mark is refused before anything is written; a save without one removes it.
  EXPECT_EQ(popup_layout_store::save_popup_layout(
                program->app(), *read, std::string(popup_layout_store::kMaxSyncMarkBytes + 1, 'x')),
            std::unexpected(kPopupLayoutInvalid));
  // The refused mark was one byte over the limit, and the earlier one is still in place.
  EXPECT_EQ(marked()["syncMark"], R"({"userId":"u"})");
  ASSERT_TRUE(popup_layout_store::save_popup_layout(program->app(), *read));
  // A mark left behind would stand beside a layout it was not saved with.
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(marked()["syncMark"], nullptr);

  // A mark without its layout counts for nothing, and the purge takes both.
  ASSERT_TRUE(popup_layout_store::save_popup_layout(program->app(), *read, "m"));
  // The save above has just written a mark, so the null expected next comes from the unusable
  // layout.
  write_text(file(), "not a layout");
  EXPECT_EQ(marked(), (json{{"layout", nullptr}, {"syncMark", nullptr}}));
  // The delete does not need a readable layout: the file holds plain words here and is removed
  // with its mark.
  EXPECT_TRUE(popup_layout_store::delete_account_popup_layout(program->app()));
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace vir::test
