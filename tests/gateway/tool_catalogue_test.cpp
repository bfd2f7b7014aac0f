// The tool catalogue: the 21 descriptors with their schemas, the ops, the row caps and the
// footer set.
#include "gateway/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace talvoreen::gateway {
namespace {

// Pins the tool catalogue to literal expectations, so a change to a name, an order, a schema or a
// cap shows up as a failed comparison. The descriptor tests walk TOOLS(), with keys_of turning an
// object into its key sequence and descriptor picking one tool by name. Key order therefore counts
// as much as content. The last test compares the tables keyed by tool name: ops, row caps and
// footers. Adding or renaming a tool means updating several of these lists together, because the
// count of 21 and the names are spelled out separately.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Searches in sequence and returns a reference into what TOOLS() yields, so that sequence has to
// outlive the call. An unknown name throws with the name as its message, so a misspelt name fails
// the test instead of reaching into a wrong descriptor.
const Json& descriptor(const std::string& name) {
  for (const Json& t : TOOLS()) {
    if (t["name"] == name) return t;
  }
  throw std::out_of_range(name);
}

TEST(ToolCatalogue, TwentyOneDescriptorsInOrderWithExactlyThreeKeys) {
  std::vector<std::string> names;
  for (const Json& t : TOOLS()) {
    names.push_back(t["name"].get<std::string>());
    // Comparing vectors rather than sets makes an extra key, a missing key and a changed order all
    // fail.
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "remember",   "remember_batch", "search",  "recall",      "ask",    "briefing",
                "get",        "revise",         "recap",   "timeline",    "events", "history",
                "file_brief", "file_at",        "related", "deep_recall", "list",   "pin",
                "forget",     "edit_core",      "feedback"}));
}

// What a client that validates schemas checks: an object schema whose properties are schemas of
// the known types, enums of texts, items where the type is an array, required names that exist.
TEST(ToolCatalogue, EveryInputSchemaIsAWellFormedObjectSchema) {
  // "object" is left out, so an argument that is itself an object fails. An array of objects still
  // passes, because the type inside "items" is not looked up here.
  const std::set<std::string> types{"string", "integer", "number", "boolean", "array"};
  for (const Json& t : TOOLS()) {
    SCOPED_TRACE(t["name"].get<std::string>());
    const Json& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // This has to stop the test, since the loop below iterates over the value as an object.
    ASSERT_TRUE(schema["properties"].is_object());
    const std::vector<std::string> keys = keys_of(schema);
    // With "type" first and "properties" last, a "required" list can only stand between them:
    // type, required, properties passes, while type, properties, required fails.
    EXPECT_EQ(keys.front(), "type");
    EXPECT_EQ(keys.back(), "properties");
    for (const auto& [arg, s] : schema["properties"].items()) {
      SCOPED_TRACE(arg);
      ASSERT_TRUE(s.is_object());
      EXPECT_TRUE(types.contains(s["type"].get<std::string>()));
      EXPECT_EQ(keys_of(s).front(), "type");
      for (const auto& [key, value] : s.items()) {
        EXPECT_TRUE(key == "type" || key == "enum" || key == "items" || key == "description")
            << key;
      }
      if (s.contains("enum")) {
        EXPECT_EQ(s["type"], "string");
        for (const Json& v : s["enum"]) EXPECT_TRUE(v.is_string());
      }
      // Comparing the two conditions checks both directions: an array without "items" fails, and
      // so does "items" on a string.
      EXPECT_EQ(s.contains("items"), s["type"] == "array");
      if (s.contains("items")) {
        EXPECT_EQ(keys_of(s["items"]), std::vector<std::string>{"type"});
      }
    }
    if (schema.contains("required")) {
      // A tool with no required arguments has to leave the key out; an empty list is refused.
      ASSERT_FALSE(schema["required"].empty());
      for (const Json& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r));
    }
  }
}

TEST(ToolCatalogue, OnlySixToolsGoWithoutRequiredArguments) {
  std::vector<std::string> without;
  for (const Json& t : TOOLS()) {
    if (!t["inputSchema"].contains("required")) without.push_back(t["name"].get<std::string>());
  }
  // The names were collected while walking the catalogue, so they are expected in catalogue order.
  EXPECT_EQ(without, (std::vector<std::string>{"briefing", "recap", "timeline", "events", "file_at",
                                               "list"}));
  // The rendered text is compared, so "properties" has to be present as an empty object, after
  // "type", even for a tool that takes no arguments.
  EXPECT_EQ(descriptor("briefing")["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(descriptor("revise")["inputSchema"]["required"], (Json{"id", "text"}));
  EXPECT_EQ(descriptor("feedback")["inputSchema"]["properties"]["verdict"]["enum"],
            (Json{"helpful", "wrong", "stale"}));
}

// A few texts byte for byte, with their dashes, arrows and quotes.
TEST(ToolCatalogue, TextsKeepTheirPunctuation) {
  EXPECT_EQ(descriptor("recall")["description"],
            "Get the assembled memory context for a task \u2014 the same budget-aware block that "
            "hooked agents receive automatically per prompt (core rules + top-ranked relevant "
            "memories, warnings marked, each line ending [m:id]). Call this ONCE when starting "
            "work if your host does not inject memory automatically; pass your task "
            "description.");
  EXPECT_EQ(descriptor("events")["inputSchema"]["properties"]["flips"]["description"],
            "Instead of raw events, return OUTCOME TRANSITIONS \u2014 exactly when a command/test "
            "flipped pass\u2192fail (broke) or fail\u2192pass (fixed).");
  EXPECT_EQ(descriptor("remember")["inputSchema"]["properties"]["relations"].dump(),
            R"({"type":"array","items":{"type":"object"},"description":"Entity links )"
            R"([{src,rel,dst}] feeding the knowledge graph. Prefer CAUSAL rels where true )"
            "\u2014 requires, causes, enables, blocks, preceded_by \u2014 they power dependency "
            "reasoning (e.g. {src:'deploying hooks',rel:'requires',dst:'build/build-hooks.sh'}); "
            "plain links (deploys_to, uses) stay fine.\"}");
  EXPECT_EQ(descriptor("list")["description"],
            "List current memory entries (optionally for one scope).");
}

TEST(ToolCatalogue, OpsCapsAndFooterTools) {
  // The loop below would pass on an empty map, so the size is checked first.
  EXPECT_EQ(_OP().size(), 21u);
  for (const auto& [tool, op] : _OP()) {
    // Two tools run under another op: remember_batch shares "remember" and recall maps to
    // "retrieve". The rest use their own name.
    const std::string expected = tool == "remember_batch" ? "remember"
                                 : tool == "recall"       ? "retrieve"
                                                          : tool;
    EXPECT_EQ(op, expected);
  }
  // "retrieve" is an op but not a tool, so looking it up as a tool finds nothing.
  EXPECT_EQ(op_of("retrieve"), std::nullopt);
  EXPECT_EQ(op_of(""), std::nullopt);

  // The comparator is part of the map's type and has to match for the comparison with RENDER_CAP()
  // to compile.
  const std::map<std::string, int64_t, std::less<>> caps{{"search", 10},   {"list", 25},
                                                         {"history", 25},  {"events", 25},
                                                         {"timeline", 25}, {"related", 12}};
  EXPECT_EQ(RENDER_CAP(), caps);
  EXPECT_EQ(render_cap("get"), std::nullopt);
  // These nine are the six capped tools plus recall, briefing and deep_recall.
  EXPECT_EQ(_FOOTER_TOOLS(),
            (std::set<std::string, std::less<>>{"search", "list", "history", "events", "timeline",
                                                "related", "recall", "briefing", "deep_recall"}));
  // The remaining twelve tools; with the nine above they make up the whole catalogue of 21, so a
  // new tool belongs in one of the two lists.
  for (const char* no : {"get", "ask", "remember", "remember_batch", "revise", "pin", "forget",
                         "feedback", "edit_core", "file_at", "recap", "file_brief"}) {
    EXPECT_FALSE(gets_footer(no)) << no;
  }
  EXPECT_EQ(PROTOCOL_VERSION, "2024-11-05");
}

}  // namespace
}  // namespace talvoreen::gateway
