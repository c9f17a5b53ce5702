#include "utils/json_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Inner {
  std::string Name;
  bool On = false;
};

struct Rec {
  std::string Alpha;
  std::string Beta;
  bool Flag = false;
  std::string Excluded;  // never read from a file
  std::vector<Inner> Items;
};

const utils::JsonFields<Rec>& fields() {
  static const auto f = utils::JsonFields<Rec>("Rec")
                            .text("Alpha", &Rec::Alpha)
                            .text("Beta", &Rec::Beta)
                            .flag("Flag", &Rec::Flag)
                            .list("Items", &Rec::Items,
                                  utils::JsonFields<Inner>("Inner").text("Name", &Inner::Name).flag("On", &Inner::On));
  return f;
}

struct Case {
  const char* name;
  const char* json;
  bool ok;
  Rec want;
};

}  // namespace

class JsonRules : public ::testing::TestWithParam<Case> {};

TEST_P(JsonRules, Decodes) {
  const Case& c = GetParam();
  auto got = fields().decode(c.json);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string("decoded") : got.error().message());
  if (!c.ok) {
    EXPECT_FALSE(got.error().message().empty());
    return;
  }
  EXPECT_EQ(got->Alpha, c.want.Alpha);
  EXPECT_EQ(got->Beta, c.want.Beta);
  EXPECT_EQ(got->Flag, c.want.Flag);
  EXPECT_EQ(got->Excluded, "");
  ASSERT_EQ(got->Items.size(), c.want.Items.size());
  for (std::size_t i = 0; i < c.want.Items.size(); ++i) {
    EXPECT_EQ(got->Items[i].Name, c.want.Items[i].Name);
    EXPECT_EQ(got->Items[i].On, c.want.Items[i].On);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonRules,
    ::testing::Values(
        Case{"exact_keys", R"({"Alpha":"a","Beta":"b","Flag":true})", true, {"a", "b", true, "", {}}},
        Case{"case_insensitive", R"({"alpha":"a","BETA":"b","fLaG":true})", true, {"a", "b", true, "", {}}},
        Case{"unknown_keys_ignored", R"({"Gamma":1,"Alpha":"a","nested":{"x":[1,2]}})", true, {"a", "", false, "", {}}},
        Case{"later_duplicate_wins", R"({"Alpha":"first","Alpha":"second"})", true, {"second", "", false, "", {}}},
        Case{"file_order_across_case", R"({"Alpha":"exact","ALPHA":"upper"})", true, {"upper", "", false, "", {}}},
        Case{"file_order_across_case_reversed",
             R"({"ALPHA":"upper","Alpha":"exact"})",
             true,
             {"exact", "", false, "", {}}},
        Case{"excluded_field_never_set", R"({"Excluded":"x","excluded":"y"})", true, {"", "", false, "", {}}},
        Case{"null_leaves_text_and_flag", R"({"Alpha":null,"Flag":null})", true, {"", "", false, "", {}}},
        Case{"null_after_value_keeps_value", R"({"Alpha":"a","Alpha":null})", true, {"a", "", false, "", {}}},
        Case{"null_empties_list", R"({"Items":[{"Name":"x"}],"Items":null})", true, {"", "", false, "", {}}},
        Case{"nested_case_insensitive",
             R"({"items":[{"name":"x","ON":true},null,{"Name":"z"}]})",
             true,
             {"", "", false, "", {{"x", true}, {"", false}, {"z", false}}}},
        Case{"only_first_value_read", "{\"Alpha\":\"a\"} trailing garbage {", true, {"a", "", false, "", {}}},
        Case{"top_level_null", "null", true, {"", "", false, "", {}}},
        Case{"leading_whitespace", " \n\t{\"Beta\":\"b\"}", true, {"", "b", false, "", {}}},
        Case{"escapes_decoded", R"({"Alpha":"a\u00e9\n\"q\""})", true, {"a\xc3\xa9\n\"q\"", "", false, "", {}}},
        Case{"number_for_text", R"({"Beta":5})", false, {}}, Case{"object_for_text", R"({"Beta":{}})", false, {}},
        Case{"text_for_flag", R"({"Flag":"true"})", false, {}}, Case{"object_for_list", R"({"Items":{}})", false, {}},
        Case{"non_object_element", R"({"Items":["x"]})", false, {}},
        Case{"wrong_kind_nested", R"({"Items":[{"On":1}]})", false, {}}, Case{"top_level_array", "[1,2]", false, {}},
        Case{"top_level_string", "\"x\"", false, {}}, Case{"malformed", R"({"Alpha":"a",})", false, {}},
        Case{"truncated", R"({"Alpha":"a")", false, {}}, Case{"empty_file", "", false, {}},
        Case{"blank_file", "  \n ", false, {}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
