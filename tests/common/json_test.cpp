#include "common/json.h"

#include <gtest/gtest.h>

namespace quorvel::json {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  const char* error_part;  // expected in the error text when !ok
};

TEST(ParseStrict, AcceptsAndRejects) {
  const ParseCase cases[] = {
      {"object", R"({"a":1})", true, ""},
      {"surrounding whitespace", " \n\t{\"a\":1}\r\n ", true, ""},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":2}})", true, ""},
      {"same key at two depths", R"({"k":{"k":1}})", true, ""},
      {"repeated key", R"({"a":1,"a":2})", false, "duplicate field `a`"},
      {"repeated key nested in array", R"([{"x":1},{"x":1,"x":2}])", false, "duplicate field `x`"},
      {"trailing text", R"({"a":1} x)", false, ""},
      {"two values", R"({} {})", false, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "line 1 column 1"},
      {"comment", "{/*c*/}", false, ""},
      {"empty", "", false, ""},
      {"bad utf8 in string", "{\"a\":\"\xff\"}", false, ""},
      {"text after a NUL byte", std::string("{\"a\":1}\0{", 9), false, "unexpected NUL byte at line 1 column 8"},
      {"NUL inside a string", std::string("{\"a\":\"x\0\"}", 10), false, "NUL byte"},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), true, ""},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), false, "nesting deeper than 64 levels"},
      {"objects in arrays, 65 levels", "{\"a\":" + std::string(63, '[') + "{}" + std::string(63, ']') + "}", false,
       "nesting deeper than 64 levels"},
      // A few hundred kilobytes, enough to end the process when values are copied level by level.
      {"100,000 levels", std::string(100000, '[') + std::string(100000, ']'), false, "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && r.has_value() == false) {
      EXPECT_NE(r.error().what().find(c.error_part), std::string::npos)
          << c.name << ": " << r.error().what();
      EXPECT_EQ(r.error().what().find("[json.exception"), std::string::npos) << c.name;
    }
  }
}

TEST(ParseLenient, KeepsTheLastOfARepeatedKeyAndSaysWhere) {
  std::vector<std::string> repeats;
  auto r = parse_lenient("\xEF\xBB\xBF" R"({"a":1,"a":2,"p":{"q":[{"k":1,"k":2}],"r":{"s":1,"s":2}}})",
                         [&](const KeyPath& path, const std::string& key) {
                           std::string where;
                           for (const auto& p : path) where += p + "/";
                           repeats.push_back(where + key);
                         });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(compact(*r), R"({"a":2,"p":{"q":[{"k":2}],"r":{"s":2}}})");
  EXPECT_EQ(repeats, (std::vector<std::string>{"a", "p//k", "p/r/s"}));
  auto deep = parse_lenient(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what(), "nesting deeper than 64 levels");
  EXPECT_FALSE(parse_lenient(std::string("1\0 2", 4)));
}

TEST(ParseStrict, KeepsMemberOrder) {
  auto r = parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(*r), R"({"z":1,"a":2,"m":3})");
}

TEST(Writers, EscapesAndLayout) {
  Json j = Json::object();
  j["text"] = std::string("q\"b\\\b\t\n\f\r\x01\x1f é");
  j["empty"] = Json::array();
  j["list"] = Json::array({1, 2});
  EXPECT_EQ(compact(j), "{\"text\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f é\",\"empty\":[],\"list\":[1,2]}");
  EXPECT_EQ(pretty(j),
            "{\n  \"text\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f é\",\n  \"empty\": [],\n"
            "  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(Writers, NeverThrowOnBadUtf8) {
  Json j = std::string("a\xff" "b");
  EXPECT_NO_THROW(compact(j));
}

struct Rec {
  std::string name;
  bool flag = true;
  std::uint16_t port = 7;
  std::optional<std::string> note = "default";
  std::vector<std::string> tags;
};

Result<Rec> read_rec(std::string_view text) {
  TRY(Json v, parse_strict(text));
  Rec r;
  TRY_VOID(read_struct<Rec>(v, "Rec",
                            {field("name", &Rec::name, Presence::Required), field("flag", &Rec::flag),
                             field("port", &Rec::port), field("note", &Rec::note),
                             field("tags", &Rec::tags)},
                            r));
  return r;
}

TEST(ReadStruct, TypesAreStrict) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"name":"n"})", nullptr},
      {R"({"name":"n","unknown":{"deep":[1,2]}})", nullptr},
      {R"({"name":"n","port":65535})", nullptr},
      {R"(["n",false,9,null,["t"]])", nullptr},
      {R"(["n"])", nullptr},
      {R"({})", "missing field `name`"},
      {R"({"NAME":"n"})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct Rec with 5 elements"},
      {R"(["n",true,1,null,[],"extra"])", "invalid length 6, expected struct Rec with 5 elements"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"n","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","port":8.0})", "invalid type: floating point `8.0`, expected u16"},
      {R"({"name":"n","port":1e3})", "expected u16"},
      {R"({"name":"n","tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().what());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.text << " gave " << r.error().what();
    }
  }
}

TEST(ReadStruct, DefaultsNullAndArrayForm) {
  auto r = read_rec(R"({"name":"n"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->note, "default");  // missing keeps the default
  r = read_rec(R"({"name":"n","note":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->note.has_value());  // null means absent
  r = read_rec(R"(["n",false,9])");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->port, 9);
  EXPECT_EQ(r->note, "default");
}

}  // namespace
}  // namespace quorvel::json
